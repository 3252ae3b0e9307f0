/*
 * Turns a table description into the exact bytes of a DBF file and offers the small file helpers
 * tests need around it. Rows go through make_dbf into a spec, dbf_bytes lays out header, field
 * descriptors, records and end mark in that order, and write_dbf hands the string to write_file.
 * The two length functions feed both the numbers stored in the header and the layout itself, so
 * the two normally agree. Values set explicitly in the spec override the computed ones, and
 * patches come last, which lets a test build a file that contradicts itself.
 */
#include "support/dbf_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fixture {

// Stores the low byte first and grows a short string with zero bytes, so a write past the end is
// allowed. 0x012C becomes 2C 01.
void put_u16(std::string& bytes, size_t offset, uint16_t value) {
  if (bytes.size() < offset + 2) bytes.resize(offset + 2, '\0');
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint16_t get_u16(const std::string& bytes, size_t offset) {
  // Too few bytes give 0, which a caller cannot tell from a stored zero.
  if (bytes.size() < offset + 2) return 0;
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended where char
  // is signed, which would spoil the high half.
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                               (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

uint32_t get_u32(const std::string& bytes, size_t offset) {
  if (bytes.size() < offset + 4) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string& path) {
  struct stat st;
  // -1 sets a missing file apart from an empty one, which gives 0.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/koltdb-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

DbfSpec make_dbf(uint8_t version, std::vector<FieldSpec> fields,
                 std::vector<std::vector<std::string>> values) {
  DbfSpec spec;
  spec.version = version;
  spec.fields = std::move(fields);
  for (auto& v : values) {
    RecordSpec r;
    r.values = std::move(v);
    spec.records.push_back(std::move(r));
  }
  return spec;
}

int record_length(const DbfSpec& spec) {
  // Zero counts as an explicit length; only a negative value asks for the sum.
  if (spec.record_length >= 0) return spec.record_length;
  // Starts at 1 for the deletion mark: fields of 10, 10, 8 and 10 bytes make a record of 39.
  int n = 1;
  for (const auto& f : spec.fields) n += f.length;
  return n;
}

int header_length(const DbfSpec& spec) {
  if (spec.header_length >= 0) return spec.header_length;
  // Four fields with a terminator give 32 + 128 + 1 = 161.
  return 32 + 32 * static_cast<int>(spec.fields.size()) + (spec.terminator ? 1 : 0);
}

static bool right_aligned(char type) {
  switch (type) {
    case 'N': case 'n': case 'F': case 'f': case 'M': case 'm': return true;
    default: return false;
  }
}

std::string record_bytes(const DbfSpec& spec, const RecordSpec& record) {
  // Raw bytes go out as they are, with no deletion mark, padding or length adjustment.
  if (!record.raw.empty()) return record.raw;
  std::string out(1, record.deleted ? '*' : ' ');
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec& f = spec.fields[i];
    // A row with too few values gets blank fields; surplus values are ignored.
    std::string v = i < record.values.size() ? record.values[i] : std::string();
    size_t len = static_cast<size_t>(f.length);
    // Cutting first keeps the unsigned subtraction for the padding from wrapping around. The
    // leading characters survive, in right-aligned fields too.
    if (v.size() > len) v.resize(len);
    std::string pad(len - v.size(), ' ');
    out += right_aligned(f.type) ? pad + v : v + pad;
  }
  // A stored record length that differs from the fields: keep the file consistent with it.
  size_t want = static_cast<size_t>(record_length(spec));
  if (want > 0 && out.size() != want) out.resize(want, ' ');
  return out;
}

/* Header written (little-endian):
   0 version | 1-3 date | 4-7 count | 8-9 header length | 10-11 record length |
   28 production index | 29 language driver | 32.. descriptors of 32 bytes
   (0-10 name, 11 type, 16 length, 17 decimals / high length byte), then 0x0D. */
std::string dbf_bytes(const DbfSpec& spec) {
  std::string b(32, '\0');
  b[0] = static_cast<char>(spec.version);
  for (int i = 0; i < 3; ++i) b[1 + i] = static_cast<char>(spec.date[i]);
  uint32_t count = spec.stored_count >= 0 ? static_cast<uint32_t>(spec.stored_count)
                                          : static_cast<uint32_t>(spec.records.size());
  put_u32(b, 4, count);
  int hl = header_length(spec);
  put_u16(b, 8, static_cast<uint16_t>(hl));
  put_u16(b, 10, static_cast<uint16_t>(record_length(spec)));
  b[28] = static_cast<char>(spec.byte28);
  b[29] = static_cast<char>(spec.byte29);
  for (const auto& f : spec.fields) {
    std::string d(32, '\0');
    // At most 10 bytes are copied into the zeroed descriptor, so byte 10 stays a null terminator
    // even for a longer name.
    std::memcpy(&d[0], f.name.data(), f.name.size() < 10 ? f.name.size() : 10);
    d[11] = f.type;
    bool numeric = f.type == 'N' || f.type == 'F' || f.type == 'n' || f.type == 'f';
    if (numeric) {
      d[16] = static_cast<char>(f.length & 0xFF);
      d[17] = static_cast<char>(f.decimals & 0xFF);
    } else {
      // Other types have no decimals here, so the length spreads over bytes 16 and 17, allowing
      // fields longer than 255.
      put_u16(d, 16, static_cast<uint16_t>(f.length));
    }
    b += d;
  }
  if (spec.terminator) b += '\r';
  if (static_cast<int>(b.size()) < hl) b.resize(static_cast<size_t>(hl), '\0');
  // A header length shorter than the descriptors: records start where it says (the
  // 32 fixed bytes always stay).
  if (static_cast<int>(b.size()) > hl) b.resize(static_cast<size_t>(hl > 32 ? hl : 32));
  for (const auto& r : spec.records) b += record_bytes(spec, r);
  if (spec.eof_mark) b += '\x1A';
  // Applied in order over the finished file, so a later patch wins where two overlap, and one
  // beyond the end extends the file with zero bytes.
  for (const auto& p : spec.patches) {
    if (b.size() < p.first + p.second.size()) b.resize(p.first + p.second.size(), '\0');
    b.replace(p.first, p.second.size(), p.second);
  }
  return b;
}

bool write_dbf(const std::string& path, const DbfSpec& spec) { return write_file(path, dbf_bytes(spec)); }

}  // namespace fixture
