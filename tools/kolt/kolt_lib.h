// kolt's side of the library: loading it, host strings, the open table with its fields,
// and calls that move to a record told apart by what stood in their way (end of file, a
// lock held by another program, a failure).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "koltdb.h"

namespace kolt {

using Entry = int32_t (*)(int16_t, ...);
extern Entry db;

// Exit codes: a usage error is 2, everything the library or a file refused is 1.
[[noreturn]] void usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void refused(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Loads the library and initialises it. --lib 3 or --lib 4 names the dBASE III or dBASE
// IV library, a path (or a name ending in .so) is the library itself, any other value is
// a usage error. Without --lib the dBASE III library is taken when the table needs it
// (a dBASE III memo file, version 0x83, or NDX files wanted), else the dBASE IV library.
// A named or chosen library is taken from KOLTDB3_LIBRARY / KOLTDB4_LIBRARY when set,
// else the built copy next to kolt, else the installed one, else the loader's search path.
void load_library(const char* option, const std::string& table, bool ndx_wanted);

// A host string variable: `block` is the variable, ref() the reference handed over. Its
// length is fixed when it is made, as in BASIC; resize() makes a new block.
class HostString {
 public:
  explicit HostString(size_t length = 0) { resize(length); }
  HostString(const std::string& text, size_t length);
  HostString(HostString&& other) noexcept;
  ~HostString();
  HostString(const HostString&) = delete;
  HostString& operator=(const HostString&) = delete;
  void resize(size_t length);
  void** ref() { return &block_; }
  size_t length() const { return koltdb_string_length(block_); }
  const char* chars() const { return koltdb_string_chars(block_); }
  std::string text() const { return std::string(chars(), length()); }

 private:
  void* block_ = nullptr;
};

struct FieldInfo {
  std::string name;
  char type = ' ';
  int32_t length = 0;  // as the table stores it (a date is 8, a memo its block number's 10)
  int32_t decimals = 0;
  int32_t packed = 0;
  HostString value;    // receives the field's value, sized to it
};

struct Table {
  std::string path;
  int file = 0;
  int wait = 60;            // seconds a refused lock is retried (0 one attempt, -1 no limit)
  std::vector<FieldInfo> fields;
  int32_t recno = 0;        // the record kolt moved to last
  std::string tag;          // the order moves follow: a tag's name or an NDX file, "" for
                            // record order
};

// Opens the table or ends kolt saying why it could not be opened.
void open_table(Table& t, const std::string& path, int wait);
void close_table(Table& t);

// The library's message for the call that just failed, and the same with exit 1.
std::string library_message();
// When the library says only "Vantrel error", what kolt can see for itself: a file this
// user may only read, a memo or index form the loaded library does not write; "" when
// nothing is seen. memo: the failing call wrote a memo text.
std::string engine_error_reason(const Table& t, bool memo);
[[noreturn]] void library_failure(const Table& t, const std::string& what, bool memo = false);

// The value of a field of the current record as the library gives it, trailing blanks
// trimmed (numbers also lose leading blanks; a blank date is empty). A memo is read into a
// host string that grows until the text fits.
const std::string& read_field(const Table& t, FieldInfo& f, std::string& out);

FieldInfo& field_named(Table& t, const std::string& name);
int32_t record_count(const Table& t);

// Moves to a record for reading. A refused lock is retried within the wait; a record that
// stays locked, does not exist or cannot be read ends kolt with the reason.
void go_to(Table& t, int32_t recno);
// Takes the whole-file lock for the rest of the run, within the lock wait, or ends kolt
// saying that another program holds part of the table. Other programs then wait to write
// or append until kolt ends; the library reads the records ahead in stretches.
void lock_whole_table(Table& t);
// Opens index files by name (dBASE III tables: each is then kept current by the writes)
// and makes the first the order of the moves that follow.
void open_indexes(Table& t, const std::vector<std::string>& indexes);
// Makes the tag the order of the moves that follow; a name no tag has ends kolt.
void select_tag(Table& t, const std::string& name);
// Goes to the first record / the next one in the table's order; false at end of file.
bool to_first(Table& t);
bool to_next(Table& t);
// Seeks a key in the selected tag, within the full lock wait. True: on the record of an
// equal key (a character key may be a prefix of it). False: no equal key; t.recno is the
// record of the next greater key, 0 at end of file. A lock that stays held or a failure
// ends kolt.
bool seek(Table& t, const std::string& key);
// Saves the record buffer by moving to `recno` again, within the full lock wait. A move
// refused for another reason than a lock may have dropped the change, so `change` makes
// it again before each further attempt.
void save_by_moving(Table& t, int32_t recno, const char* what, const std::function<void()>& change);
// Moves to end of file without reading a record, then appends the buffer.
void to_end(Table& t);
int32_t append(Table& t);

}  // namespace kolt
