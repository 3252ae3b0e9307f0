// What kolt reads from a production index by itself. The library has no call that tells a
// tag's key, filter or type, nor which record a tag-order move was going for when it was
// refused, so kolt reads the index file with the index checker (tools/check), which trusts
// nothing in it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "check/index_check.h"

namespace kolt {

struct IndexView {
  std::string path;  // "" when the table announces no production index
  koltcheck::IndexReport report;
};

// The production index of a data file (as table_file() names it), read and checked
// against the table's record count.
IndexView read_index(const std::string& table);
// The tag of that name (any case, trailing blanks ignored), or null.
const koltcheck::TagReport* tag_named(const IndexView& index, const std::string& name);
// The file an order lives in: an NDX file named as the order (dBASE III tables), else the
// table's production index.
std::string order_file(const std::string& table, const std::string& order);
// The record that follows `recno` in an order (a tag or an NDX file) as the file holds it
// now (recno 0: the first); 0 when there is none or the order cannot be read.
int32_t record_after_in_order(const std::string& table, const std::string& order, int32_t recno);
// Whether the entry of `recno` in an NDX file (the order's file) is a character key that
// begins with `text`: a seek that stopped on it found what it was given as a prefix.
bool ndx_key_begins_with(const std::string& order, int32_t recno, const std::string& text);
// Whether another program holds a byte-range lock anywhere on the file (the library's
// locks in this process do not count).
bool file_locked_by_others(const std::string& path);

// `kolt check`: the data file's header, its memo file (its free chain and every memo the
// records refer to, for a dBASE IV memo file), then every tag of its production index walked by
// the checker (keys in order, separators, blocks used once, the free list); tags whose key
// is one field and that have no filter are also compared with the records' values. Prints
// what it finds; returns 0 when sound, 1 otherwise.
// The NDX files named (dBASE III tables) are walked too.
int check_table_files(const std::string& path, const std::vector<std::string>& ndx_files);

}  // namespace kolt
