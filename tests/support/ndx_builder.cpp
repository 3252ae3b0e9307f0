/*
 * Prepares the keys of an NDX file for the shared writer: settles the key length, sorts the
 * entries by key and record number, and lays raw patches over the result. Numeric keys travel as 8
 * raw bytes and are turned back into doubles only for comparing.
 */
#include "support/ndx_builder.h"

#include <algorithm>
#include <cstring>

#include "support/dbf_builder.h"
#include "write/index_write.h"

namespace fixture {

std::string ndx_number_key(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  std::string key(8, '\0');
  // Shifting puts the low byte first on any host: 1.0 becomes six zero bytes, then F0 3F.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(bits >> (8 * i));
  return key;
}

std::string ndx_text_key(const std::string& text, int key_length) {
  std::string key = text.substr(0, static_cast<size_t>(key_length));
  key.resize(static_cast<size_t>(key_length), ' ');
  return key;
}

namespace {

double as_double(const std::string& key) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(key[i]);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

std::string ndx_bytes(const NdxSpec& spec) {
  koltwrite::NdxDef def;
  def.expression = spec.expression;
  def.key_length = spec.key_length;
  def.numeric = spec.numeric;
  def.unique = spec.unique;
  def.entry_size = spec.entry_size;
  def.keys_per_block = spec.keys_per_block;
  def.fill = spec.fill;
  def.version = spec.version;
  int key_length = koltwrite::ndx_geometry(def).key_length;
  auto entries = spec.entries;
  // Done before sorting, since cutting can make keys equal: at length 4, "ABCDE" and "ABCDF" both
  // become "ABCD" and then go by record number. Numeric keys must already have their 8 bytes.
  for (auto& e : entries)
    if (!spec.numeric) e.first = ndx_text_key(e.first, key_length);
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    if (spec.numeric) {
      // Byte order would be wrong here: 2.0 ends in 00 40 and would come before 1.0 with F0 3F.
      double x = as_double(a.first), y = as_double(b.first);
      if (x != y) return x < y;
    } else if (a.first != b.first) {
      return a.first < b.first;  // std::string compares as unsigned char
    }
    return a.second < b.second;
  });
  std::vector<koltwrite::Entry> sorted;
  // Duplicates are passed on even when unique is set.
  for (const auto& e : entries) sorted.push_back({e.second, e.first});
  std::string file = koltwrite::ndx_file(def, sorted);
  for (const auto& p : spec.patches) {
    if (file.size() < p.first + p.second.size()) file.resize(p.first + p.second.size(), '\0');
    file.replace(p.first, p.second.size(), p.second);
  }
  return file;
}

bool write_ndx(const std::string& path, const NdxSpec& spec) { return write_file(path, ndx_bytes(spec)); }

}  // namespace fixture

