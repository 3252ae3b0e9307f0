// The NDX index code of the dBASE III engine, as its own files see each other: the file
// format, the open index and its cached nodes. An index reaches its engine context, its
// data file and its blocks by pointer. The record layer sees only index3.h.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "engine3/context3.h"
#include "engine3/pool3.h"
#include "table/block_store.h"
#include "table/btree_path.h"
#include "table/lock_regions.h"

struct DataFile3;
struct Expression3;

// ---- NDX file ------------------------------------------------------------------------
// 512-byte blocks, block n at byte n * 512; block 0 is the header, every other block a
// node. Integers little-endian. Only the first 280 header bytes are read and written.
//
// Header (block 0):
//   0  u32  root block
//   4  u32  next free block (blocks in the file; a new node takes it, then + 1)
//   8  u32  change counter (raised by every program that changes the index)
//  12  u16  key length 1..100
//  14  u16  keys per node 4..50 (and keys x entry size <= 504: the trailing child fits)
//  16  u16  key kind: 0 character, other numeric (8-byte double)
//  18  u16  entry size >= key length + 8
//  20  u16  (carried along)
//  22  u16  unique: nonzero = a key value is entered once
//  24  256  key expression, NUL-terminated
//
// Node:
//   0  u16  key count k (at most keys per node)
//   2  u16  (carried along; copied by a split)
//   4 + i * entry size: entry i = u32 child (0 in a leaf), u32 record, key, padding.
// A leaf holds k entries; a branch k keys and k + 1 children (entry k: child only). The
// key of branch entry i is the highest key below child i. Equal keys by record number.
constexpr int NDX_BLOCK = 512;
constexpr int NDX_HEADER = 280;
constexpr int NDX_MAX_KEY = 100;
constexpr int NDX_MAX_EXPRESSION = 256;
// Deepest tree the code follows: with at least two children per split node a tree of
// 2^32 keys is 32 levels deep.
constexpr int NDX_MAX_DEPTH = 40;
static_assert(NDX_MAX_DEPTH + 1 <= TREE_PATH_MAX, "the path holds the deepest tree and a split's block");
// Block numbers stay below this so that block * 512 + 512 fits a 32-bit position.
constexpr uint32_t NDX_BLOCK_LIMIT = 0x7FFFFFu;
// Replaced nodes kept for reuse per index (more are left unused in the file).
constexpr int NDX_SPARES = 64;

constexpr int NDX_HDR_ROOT = 0;
constexpr int NDX_HDR_NEXT_FREE = 4;
constexpr int NDX_HDR_VERSION = 8;
constexpr int NDX_HDR_KEY_LENGTH = 12;
constexpr int NDX_HDR_KEYS_PER_BLOCK = 14;
constexpr int NDX_HDR_NUMERIC = 16;
constexpr int NDX_HDR_ENTRY_SIZE = 18;
constexpr int NDX_HDR_UNIQUE = 22;
constexpr int NDX_HDR_EXPRESSION = 24;

// One cached node, an entry of the engine's block pool. On its index's path it is
// unlinked; off the path the links chain it into the cache list.
struct NdxBlock {
  Pool3Entry entry;
  NdxBlock* next;
  NdxBlock* prev;
  int16_t dirty;
  int16_t fresh;             // a number taken in this change, no tree on disk names it
  int16_t names_new;         // changed in place to name new nodes (a split below it)
  int32_t block_number;
  int16_t position;          // current entry
  unsigned char image[NDX_BLOCK];
};

// One open NDX file, an entry of the engine's index pool.
struct NdxIndex {
  Pool3Entry entry;
  NdxIndex* next;            // links of its data file's index list
  NdxIndex* prev;
  Engine3Context* context;
  char name[NAME3_SIZE];     // completed name in upper case (lookups compare it)
  DiskFile file;
  int16_t header_locked;     // the lock byte is held and the header in memory is current
  // Taken under the owner's whole-file lock: kept, with the changes, until that lock
  // goes (i4end_steady), since no other program following the lock order changes the
  // index meanwhile.
  int16_t steady;
  DataFile3* owner;          // data file it belongs to; null for an index opened alone
  Expression3* expression;   // compiled key expression (index3.cpp)
  TreePath<NdxBlock> path;   // the path from the root (cached stays at depth: left nodes go to the cache list)
  NdxBlock* cache_oldest;    // nodes that left the path, linked oldest to newest
  NdxBlock* cache_newest;
  int16_t cached_count;
  int16_t max_cached;
  char key_type;             // type of the key expression: C, N or D
  int32_t last_version;
  // The header: raw bytes (written back as read apart from root, next free and counter)
  // and the decoded fields.
  unsigned char header[NDX_HEADER];
  uint32_t root_block;
  uint32_t next_free_block;
  uint32_t version;
  uint16_t key_length;
  uint16_t keys_per_block;
  uint16_t numeric_keys;
  uint16_t entry_size;
  uint16_t unique;
  // Blocks the file holds, taken once per lock when a new node is needed; 0 unknown.
  uint32_t file_blocks;
  // How the changes since the header was last written reach the disk (index3_file.cpp):
  // NDX_UNTOUCHED, NDX_IN_PLACE (only leaves changed over themselves) or NDX_COPIED.
  int16_t batch;
  // The counter on disk was raised in this hold of the lock: later batches of the same
  // hold write no header unless the root or the next free block moved (index3_file.cpp).
  int16_t counter_raised;
  // Some cached or path node holds a change not yet written (set by every change before
  // it marks a node): a release with none walks no nodes.
  int16_t has_dirty;
  // Some node changed in place names nodes new in this batch (a leaf split below a parent
  // with room): it is written after the header (index3_file.cpp).
  int16_t names_new;
  // Nodes no tree names any more, left by this program's copies: taken again for new
  // nodes before the file grows, while no other program has changed the index (the
  // format has no free list, so they are known only here). replaced: the nodes copied
  // in this change, spare once the header naming the copies is written.
  uint32_t spare[NDX_SPARES];
  int16_t spare_count;
  uint32_t replaced[NDX_SPARES];
  int16_t replaced_count;
  // Copies of the nodes as on disk, beyond the engine's pool of working blocks: as many
  // as the file has nodes (up to NDX_STORE_MOST), valid while the change counter stands.
  BlockStore store;
};
constexpr uint32_t NDX_STORE_MOST = 65536;  // 32 MB of nodes

enum { NDX_UNTOUCHED = 0, NDX_IN_PLACE = 1, NDX_COPIED = 2 };

// Records an engine error in the index's context and returns -1.
int i3fail(NdxIndex* index, int code);
// Records the index as damaged (error 320, or code) with the check that found it in the
// damage note (text, source line); returns -1. Called through I3_DAMAGED (I3_DAMAGED_AS).
int i3damaged(NdxIndex* index, int code, const char* text, const char* source, int line);
#define I3_DAMAGED(index, text) i3damaged((index), 320, (text), __FILE__, __LINE__)
#define I3_DAMAGED_AS(index, code, text) i3damaged((index), (code), (text), __FILE__, __LINE__)

// ---- Header and nodes (index3_file.cpp) -------------------------------------------------
constexpr uint32_t NDX_LOCK_OFFSET = LOCK_REGION_BASE;
// Decodes and checks the 280 header bytes; 0 or -1 (error 320 reported). With
// same_geometry the key length, node geometry and key kind must equal those held.
int i3decode_header(NdxIndex* index, const unsigned char* bytes, bool same_geometry);
uint16_t b3key_count(const NdxBlock* block);
void b3set_key_count(NdxBlock* block, int count);
unsigned char* b3entry(NdxIndex* index, NdxBlock* block, int i);
uint32_t b3child(NdxIndex* index, NdxBlock* block, int i);
uint32_t b3record(NdxIndex* index, NdxBlock* block, int i);
unsigned char* b3key(NdxIndex* index, NdxBlock* block, int i);
bool b4is_leaf_block(NdxIndex* index, NdxBlock* block);
// Writes the node (and keeps its copy in the store). 0, or -1 (reported).
int b4write(NdxIndex* index, NdxBlock* block);
// Fits the store's capacity to the nodes the header counts.
void i3size_store(NdxIndex* index);
// Writes every dirty block: new nodes first, then the one changed in place (see the
// write order in index3_file.cpp). 0, or -1 at the first failed write (the rest stays dirty).
int i3write_dirty(NdxIndex* index);
// A number for a new node: a spare one, else the next at the end of the file.
int i3new_block_number(NdxIndex* index, uint32_t* number);
// A node copied or emptied in this change: spare once the header is written.
void i3replaced(NdxIndex* index, uint32_t number);
// 0 when count more nodes can be numbered (spare ones first); -1 (reported) when the
// file cannot grow so far.
int i3room_for_blocks(NdxIndex* index, uint32_t count);
// Reads the nodes from the root down the left edge to the first leaf and checks that
// each fits the header's geometry: a key count within the node, a leaf with record
// numbers from 1 and no children, a branch with children among the file's nodes, keys
// in order. 0, or -1 (320 reported with the reason noted).
int i3check_first_nodes(NdxIndex* index);
// Opens the NDX file (by open_name; name is kept) and reads its header: the index, or
// null (reported). The entry stands alone, with no owner and no expression.
NdxIndex* i3open(Engine3Context* cx, const char* name, const char* open_name);
// Gives the index up: writes what it can, drops its lock, closes the file, takes it out
// of its list and frees the entry, also when a step fails. 0, or -1 when anything failed
// (reported). *neighbour (when given): the list's neighbour that stays, as list3_unlink.
int i3close(NdxIndex* index, NdxIndex** neighbour);
int i4lock_header(NdxIndex* index, int wait);
// Writes the batch (nodes, then the header when it changed) and keeps the lock: 0, or -1
// (reported; the lock and the changes stay for a retry).
int i3write_batch(NdxIndex* index);
// Writes the batch and gives the lock up (kept under the owner's whole-file lock).
int i4release_one(NdxIndex* index);

// ---- Block cache (index3_cache.cpp) -----------------------------------------------------
// The node at the end of the path, null when the path is empty.
inline NdxBlock* top_block(NdxIndex* index) { return tree_top(&index->path); }
// A block pushed on the path (read nothing yet); null when none can be had.
NdxBlock* b4get(NdxIndex* index);
// Puts a block that stands alone on top of the path.
void b3push(NdxIndex* index, NdxBlock* block);
// A block standing alone (not on the path), by the same rules as b4get.
NdxBlock* b3obtain(NdxIndex* index);
// Returns a block standing alone to the pool.
void b3give_back(NdxIndex* index, NdxBlock* block);
// Drops the cached block of a node that left the tree, unwritten (its number is taken
// again for another node).
void b3forget(NdxIndex* index, uint32_t number);
int b4drop_all(NdxIndex* index);
// The node's image as this program holds it (on the path, in the cache list, else its
// copy in the store), to be read until the next change or descent; null when it is not
// in memory.
const unsigned char* b3peek(NdxIndex* index, uint32_t number);
// Frees every cached and path block without writing (another program's change).
void b3discard_all(NdxIndex* index);
// Reads the child of the current entry (the root on an empty path) onto the path: 0;
// -1 when the top is a leaf (or has no child there), -2 damage or a failed read
// (reported), -3 no block to be had.
int b4descend(NdxIndex* index, int direction);
// Moves the top of the path to the cache list: 0; -1 when the top is the root (it stays),
// -2 when the path is empty.
int b4pop(NdxIndex* index);
int b4move_within(NdxIndex* index, int n);
int b4is_leaf(NdxIndex* index);
unsigned char* b4current_entry(NdxIndex* index);

// ---- Search and movement (index3_search.cpp) -------------------------------------------
// Compares a key with an entry's key over length bytes (character) or as numbers.
int i3compare(NdxIndex* index, const unsigned char* a, const unsigned char* b, int length);
int i4compare(NdxIndex* index, const unsigned char* a, const unsigned char* b);
// length: bytes of the given key to compare (character keys; the key length for full
// keys). 0 exact, 1 prefix match, 2 on the next greater key, 3 beyond the last key.
int i3seek(NdxIndex* index, const unsigned char* key, int length);
int i4seek_key(NdxIndex* index, const unsigned char* key);
int i4seek_entry(NdxIndex* index, const unsigned char* key, int32_t record);
// The entry of key and record anywhere in the run of equal keys (for runs another
// program stored out of record order): 0 positioned on it, 1 when missing, -1 failure.
int i3find_in_run(NdxIndex* index, const unsigned char* key, int32_t record);
int i4first_key(NdxIndex* index);
int i4last_key(NdxIndex* index);
int32_t i4skip(NdxIndex* index, int32_t n);
// The record number of the current entry, 0 when the current entry names no key.
int32_t i3current_record(NdxIndex* index);

// ---- The record layer's view (index3.cpp) ---------------------------------------------
// Seeks in the index for a seek text or number; results as i3seek. An index whose keys
// are not numbers answers 3 to a number.
int i4seek_text(NdxIndex* index, const char* text, int length);
int i4seek_number(NdxIndex* index, double value);
// The index a seek of the selected data file uses: its selected index, else its newest.
NdxIndex* i4for_seek(Engine3Context* cx);
// Places the index on the entry of record, whose image is in the record buffer: 0, -3
// when its key and number are not in the index, -1 on failure.
int i3position_on_record(NdxIndex* index, int32_t record);
int i4close_all(Engine3Context* cx);
int i4undo_record_keys(Engine3Context* cx);

// ---- Key maintenance (index3_maint.cpp) -----------------------------------------------
int i4add_key(NdxIndex* index, const unsigned char* key, int32_t record);
int I3REMOVE(NdxIndex* index, const unsigned char* key, int32_t record);
