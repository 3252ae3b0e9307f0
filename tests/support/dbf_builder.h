// Test fixtures: data files (.DBF) written byte by byte from a short description, and a
// temporary directory per test. Memo and index fixtures build on the same helpers
// (TempDir, the little-endian writers, read_file/write_file, patches).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// Little-endian numbers into / out of a byte string (grows the string when needed).
void put_u16(std::string& bytes, size_t offset, uint16_t value);
void put_u32(std::string& bytes, size_t offset, uint32_t value);
uint16_t get_u16(const std::string& bytes, size_t offset);
uint32_t get_u32(const std::string& bytes, size_t offset);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its files
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

struct FieldSpec {
  std::string name;     // up to 10 characters are stored (11 bytes, NUL-padded)
  char type = 'C';      // stored as given (lower case allowed)
  int length = 10;      // N/F: byte 16; other types: bytes 16-17 (so up to 65,535)
  int decimals = 0;     // N/F only (byte 17)
};

struct RecordSpec {
  // One text per field, stored as the engine stores it: C left-aligned and blank-filled,
  // N/F/M right-aligned, others left-aligned; longer texts are cut to the field length.
  std::vector<std::string> values;
  bool deleted = false;
  // When not empty, the record's bytes as they stand (deletion byte included); values
  // and deleted are then ignored.
  std::string raw;
};

struct DbfSpec {
  // 0x03 dBASE III, 0x83 dBASE III with memo, 0x8B dBASE IV with memo, 0x04 / 0x7B ...
  uint8_t version = 0x03;
  uint8_t date[3] = {124, 1, 2};  // year - 1900, month, day
  std::vector<FieldSpec> fields;
  std::vector<RecordSpec> records;
  int64_t stored_count = -1;      // header bytes 4-7; -1 = number of records
  int header_length = -1;         // bytes 8-9; -1 = computed; larger values pad with zeros
  int record_length = -1;         // bytes 10-11; -1 = 1 + sum of field lengths
  uint8_t byte28 = 0;             // production index flag
  uint8_t byte29 = 0;             // language driver in real dBASE IV files
  bool terminator = true;         // 0x0D after the descriptors
  bool eof_mark = true;           // 0x1A after the last record
  // Raw changes applied last: (offset, bytes) written over the finished file.
  std::vector<std::pair<size_t, std::string>> patches;
};

// A spec with the given fields and records in the given form; a convenience.
DbfSpec make_dbf(uint8_t version, std::vector<FieldSpec> fields,
                 std::vector<std::vector<std::string>> values = {});

// The record as stored (deletion byte included), record_length bytes from the fields.
std::string record_bytes(const DbfSpec& spec, const RecordSpec& record);
// The header length write_dbf uses (computed unless given).
int header_length(const DbfSpec& spec);
int record_length(const DbfSpec& spec);
std::string dbf_bytes(const DbfSpec& spec);
bool write_dbf(const std::string& path, const DbfSpec& spec);

// Offset of record n (1-based) in a file written from spec.
inline size_t record_offset(const DbfSpec& spec, int n) {
  return static_cast<size_t>(header_length(spec)) + static_cast<size_t>(n - 1) * record_length(spec);
}

}  // namespace fixture
