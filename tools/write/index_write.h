// The index writer shared by kolt and the test fixtures: production index files (.MDX)
// and single-key index files (.NDX) built bottom-up from entries already in tag order.
// Every tree is sound: keys in order, equal keys by record number, every separator the
// highest key of its child. This file knows the formats only; keys come from the caller
// (table_keys.h builds them from records as the libraries do).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace koltwrite {

// One leaf entry: the record number and its key (exactly the key length).
struct Entry {
  uint32_t record;
  std::string key;
};

// Block images to be written: (block number, bytes).
using Blocks = std::vector<std::pair<uint32_t, std::string>>;

// ---- MDX -------------------------------------------------------------------------------

constexpr int kMdxMaxTags = 47;
constexpr int kMdxMaxKey = 100;
constexpr size_t kMdxTagTable = 544;      // 47 entries of 32 bytes
constexpr size_t kMdxTagEntry = 32;       // 0-3 tag header block, 4-14 name, 20 key type
constexpr size_t kTagKeyExpression = 24;  // in a tag header, 220 bytes
constexpr size_t kTagFilter = 762;        // in a tag header, 220 bytes
constexpr size_t kTagTextRoom = 220;
constexpr size_t kBlockEntries = 8;       // in a block: first entry after the key count
constexpr size_t kMdxHeaderLength = 544;
constexpr size_t kMdxCounterAt = 48;      // change counter in the file header
constexpr size_t kMdxNextFreeAt = 32;
constexpr size_t kMdxFreeHeadAt = 36;
constexpr size_t kMdxTagCountAt = 28;

struct MdxTagDef {
  std::string name;        // up to 10 characters, stored as given, zero-padded
  std::string expression;  // key expression text stored in the tag header
  std::string filter;      // "" = no filter
  char type = 'C';         // 'C', 'N' or 'D'
  int key_length = 0;      // 0: 12 for 'N', 8 for 'D' (a 'C' tag must give it)
  bool descending = false;
  bool unique = false;
  int max_keys = 0;        // keys per block; 0 = as many as fit
  int fill = 0;            // keys put into each block built; 0 = max_keys
  int entry_length = 0;    // 0 = key length + 4, rounded up to a multiple of 4
  int byte247 = -1;        // tag header byte 247; -1: 1 for a filtered tag, else 0
};

struct MdxGeometry {
  int key_length;
  int entry_length;
  int max_keys;
  int fill;
};

MdxGeometry mdx_geometry(const MdxTagDef& tag, int block_bytes);

// Where a tree went: its root, levels of block numbers (root level first, each left to
// right) and every block it uses.
struct MdxTree {
  uint32_t root = 0;
  int depth = 0;
  std::vector<std::vector<uint32_t>> levels;
};

// Hands out the number of the next block a tree takes.
using TakeBlock = std::function<uint32_t()>;

// Builds one tag's tree bottom-up (leaves first, root last) into blocks from take, images
// appended to blocks; returns the root.
uint32_t mdx_build_tree(const MdxGeometry& g, const std::vector<Entry>& entries, int units, const TakeBlock& take,
                        Blocks* blocks, MdxTree* tree = nullptr);
// The same into blocks numbered from *next on (one block = units 512-byte units).
uint32_t mdx_build_tree(const MdxGeometry& g, const std::vector<Entry>& entries, int units, uint32_t* next,
                        Blocks* blocks, MdxTree* tree = nullptr);
// Blocks the tree of that many entries takes.
size_t mdx_tree_blocks(const MdxGeometry& g, size_t entries);
// The tag header (at least 1024 bytes: it takes 982) naming root.
std::string mdx_tag_header(const MdxTagDef& tag, const MdxGeometry& g, uint32_t root, int block_bytes);

// A whole new index file: header, tag table, one header block per tag, each tag's tree.
struct MdxTagPlace {
  uint32_t header_block = 0;
  MdxTree tree;
};
struct MdxFile {
  std::string bytes;
  uint32_t next_free = 0;
  std::vector<MdxTagPlace> tags;
};
MdxFile mdx_file(const uint8_t date[3], int units, const std::vector<MdxTagDef>& tags,
                 const std::vector<std::vector<Entry>>& entries, uint32_t change_counter = 0,
                 uint8_t production = 1, bool aligned = true);

// Blocks of a tag header: a header takes 982 bytes, so at least two units.
inline int mdx_header_units(int units) { return units >= 2 ? units : 2; }

// ---- NDX -------------------------------------------------------------------------------

constexpr int kNdxBlock = 512;
constexpr int kNdxMaxKey = 100;
constexpr int kNdxMaxExpression = 255;  // text bytes; a zero follows in the 256-byte field

struct NdxDef {
  std::string expression;
  int key_length = 0;      // 0: 8 for numeric keys, 10 for character keys
  bool numeric = false;    // 8-byte double keys
  bool unique = false;
  int entry_size = 0;      // 0: key length + 8, rounded up to a multiple of 4
  int keys_per_block = 0;  // 0: as many as fit a node (at most 50)
  int fill = 0;            // keys per node when building; 0: keys_per_block
  uint32_t version = 1;    // change counter
};

struct NdxGeometry {
  int key_length;
  int entry_size;
  int keys_per_block;
  int fill;
};
NdxGeometry ndx_geometry(const NdxDef& def);

// Builds the tree into nodes numbered from *next on (*next advances by one a node) and
// returns the root. Entries must be in key order.
uint32_t ndx_build_tree(const NdxGeometry& g, const std::vector<Entry>& entries, const TakeBlock& take, Blocks* blocks);
size_t ndx_tree_blocks(const NdxGeometry& g, size_t entries);
// The header block (512 bytes) for a tree.
std::string ndx_header(const NdxDef& def, const NdxGeometry& g, uint32_t root, uint32_t next_free);
// A whole new file.
std::string ndx_file(const NdxDef& def, const std::vector<Entry>& entries);

// ---- Order -----------------------------------------------------------------------------

// Sorts into tag order the way the libraries compare keys (C bytes unsigned, N packed
// decimal, D day numbers); equal keys by record number. unique keeps the first record of
// each key.
void sort_mdx_entries(char type, bool descending, bool unique, std::vector<Entry>* entries);
// The same for an NDX: character bytes unsigned, numeric doubles within 1e-13.
void sort_ndx_entries(bool numeric, bool unique, std::vector<Entry>* entries);

// Little-endian writers into a byte string (grown when needed).
void put16(std::string& bytes, size_t at, uint32_t value);
void put32(std::string& bytes, size_t at, uint32_t value);
uint32_t get16(const std::string& bytes, size_t at);
uint32_t get32(const std::string& bytes, size_t at);

}  // namespace koltwrite
