// Test fixtures: NDX index files made by the shared index writer (tools/write) from a
// list of keys with chosen node capacities, so that deep trees appear with a few hundred
// keys, and raw patches over them.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct NdxSpec {
  std::string expression;           // key expression text
  int key_length = 0;               // 0: 8 for numeric keys, 10 for character keys
  bool numeric = false;             // header word 16: 8-byte double keys
  bool unique = false;
  int entry_size = 0;               // 0: key length + 8, rounded up to a multiple of 4
  int keys_per_block = 0;           // 0: as many as fit a node (at most 50)
  int fill = 0;                     // keys per node when building; 0: keys_per_block
  uint32_t version = 1;             // change counter
  // (key bytes, record number); sorted by the builder, keys cut or blank-padded (char).
  std::vector<std::pair<std::string, uint32_t>> entries;
  // Raw changes applied last: (offset, bytes) written over the finished file.
  std::vector<std::pair<size_t, std::string>> patches;
};

// An 8-byte numeric key (little-endian double).
std::string ndx_number_key(double value);
// A character key: the text cut or blank-padded to the key length.
std::string ndx_text_key(const std::string& text, int key_length);

std::string ndx_bytes(const NdxSpec& spec);
bool write_ndx(const std::string& path, const NdxSpec& spec);

// Offset of the entries of node `block` in the file, for patches.
inline size_t ndx_node_offset(uint32_t block) { return static_cast<size_t>(block) * 512; }

}  // namespace fixture

namespace fixture {

// The record numbers of an NDX file in Perl XBase's reading; false (with its output in
// `error`) when the reading fails.
bool perl_ndx_records(const std::string& ndx_path, std::vector<uint32_t>* records, std::string* error = nullptr);

}  // namespace fixture
