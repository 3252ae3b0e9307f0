// Independent checker of production index files (.MDX): it reads the file's bytes itself
// (no engine code) and walks every tag, so that tests and `kolt check` can tell a sound
// index from a damaged one. Every value in the file is treated as untrusted: a damaged
// file yields a list of problems, never a crash or a hang.
//
// Also here: the key forms of the three key types, which the test fixtures use to build
// index files and expected keys.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace koltcheck {

// ---- Key forms -------------------------------------------------------------------------

// Day number (Julian Day Number, Gregorian calendar) of a CCYYMMDD text: 0 for a blank
// date (8 blanks or empty), -1 for an invalid one.
int32_t day_number(const std::string& ccyymmdd);
// 8-byte date key: the day number as a little-endian IEEE 754 double.
std::string date_key(const std::string& ccyymmdd);
std::string date_key(double day);
// 12-byte packed decimal key of a number written as text ("-12.50", "  7", "");
// every integer digit counts in the exponent, the mantissa keeps the first 20 digits, the
// exponent byte stops at 255; zero and magnitudes below the exponent's range give the
// zero key (exponent 52, no digits, sign clear).
std::string numeric_key(const std::string& text);
// The same for a double, through its 15 significant decimal digits.
std::string numeric_key(double value);
// The key of the given type from a source text: 'C' the bytes cut or blank-padded to
// key_length, 'N' numeric_key, 'D' date_key (CCYYMMDD). Other types: the bytes as for 'C'.
std::string key_from_text(char type, const std::string& text, int key_length);

// Order of two keys of a tag: negative, 0 or positive. 'C' unsigned bytes, 'N' by value
// of the packed decimal (digit count held to 20), 'D' doubles equal within 1e-13, NaN
// equal to NaN and above every number. Descending reverses the result.
int compare_keys(char type, bool descending, const std::string& a, const std::string& b);
// Readable form of a key for problem reports ("'SMITH'", "-12.5", "2451545").
std::string key_text(char type, const std::string& key);

// ---- Checker ---------------------------------------------------------------------------

// The entries a sound tag holds: the key (key bytes, the tag's key length) of every
// admitted record. For a unique tag a record may be left out when another record with an
// equal key holds it.
struct ExpectedTag {
  std::string name;                      // tag name as listed, upper case, no padding
  std::map<uint32_t, std::string> keys;  // record number -> key bytes
  // Entries may be missing (a unique tag whose key holder changed keeps no entry for the
  // others); wrong keys and entries of records not listed are still reported.
  bool allow_missing = false;
};

struct TagReport {
  std::string name;
  std::string expression;  // key expression text (trailing blanks and zeros removed)
  std::string filter;      // filter text, "" when none
  char type = 0;           // header byte 9
  int key_length = 0;
  int max_keys = 0;
  int entry_length = 0;
  bool descending = false;
  bool unique = false;
  uint32_t header_block = 0;
  uint32_t root = 0;
  int depth = 0;                   // levels from the root to the deepest leaf reached
  std::vector<uint32_t> records;   // record numbers in tag order, as found
  std::vector<std::string> keys;   // their keys
};

struct IndexReport {
  std::vector<std::string> problems;  // one readable line each; empty when sound
  uint32_t block_units = 0;
  uint32_t next_free = 0;
  uint32_t change_counter = 0;
  std::vector<uint32_t> free_list;    // in chain order, as far as it could be followed
  std::vector<TagReport> tags;
  uint32_t tree_blocks = 0;  // blocks reached in the trees
  // 512-byte units below the next free block that neither the header and tag table, a
  // tag header, a tree nor the free list holds: space lost to the file (not a problem:
  // a program ended between writing a batch and listing the blocks it freed leaves it).
  uint32_t lost_units = 0;
  // Entries (with records and expected keys given) whose record gives another key, is not
  // admitted or does not exist, in tags where every admitted record has its own entry:
  // what a writer stopped between its writes leaves. Readers pass over them, so they are
  // not problems; when the index is damaged besides, they are listed with the problems.
  uint32_t stale_entries = 0;
  // No damage; ok: no damage and exactly the expected entries (no stale one either).
  bool sound() const { return problems.empty(); }
  bool ok() const { return problems.empty() && stale_entries == 0; }
};

// Checks an index file. record_count bounds the record numbers in leaves (0: not
// checked); expected, when given, lists per tag the entries it must hold exactly (tags
// not listed are checked for order and structure only).
IndexReport check_index(const std::string& mdx_path, uint32_t record_count = 0,
                        const std::vector<ExpectedTag>* expected = nullptr);
IndexReport check_index_bytes(const std::string& mdx_bytes, uint32_t record_count = 0,
                              const std::vector<ExpectedTag>* expected = nullptr);
// "" when the report has no problems, else one line per problem.
std::string problems_text(const IndexReport& report);
// Records in a data file as the engine counts them: (file length - header length) /
// record length; 0 when the header cannot be read.
uint32_t dbf_record_count(const std::string& dbf_path);

}  // namespace koltcheck
