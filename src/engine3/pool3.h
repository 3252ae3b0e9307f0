// Handle pools: growable tables of fixed-size entries. Every object of the dBASE III engine
// lives in one: data files, index files and cached index blocks. A pool grows by a chunk of
// `growth` entries at a time and never moves an entry, so the engine holds entries by
// address. Each entry has a number (its place in the order the entries were made, from 0)
// that stays with it; field references name their data file by it.
//
// Free entries are chained from first_free, the most recently freed first; a new chunk's
// entries are chained in number order behind it.
#pragma once
#include <cstdint>

struct Engine3Context;

// Every pool entry begins with this header; the rest belongs to the entry's owner and is
// zero-filled whenever the entry is taken.
struct Pool3Entry {
  Pool3Entry* free_next;  // next free entry, while this one is free
  int16_t number;
  int16_t in_use;
};

struct Pool3Chunk;

struct Pool3 {
  Engine3Context* context;  // where failures are reported
  Pool3Chunk* chunks;       // newest first
  Pool3Entry* first_free;   // null when every entry is in use
  int16_t count;            // entries in the pool
  int16_t entry_size;
  int16_t growth;
  int16_t limit;            // entries the pool may hold
};

// Entries a pool may hold. The rule is a pool of at most 65,504 bytes (0xFFE0): an 8-byte
// header and its entries, so (65,504 - 8) / entry_size entries. Counted at the entry sizes
// the rule was set for (data file 232, index 378, block 528 bytes), that is 282 data
// files, 173 index files and 124 cached blocks. Those counts are the limits, whatever
// the entries of this build weigh; a pool that grows in steps from its first size may
// stop a few entries short of its limit.
constexpr int pool3_limit(int entry_size) { return (65504 - 8) / entry_size; }
constexpr int POOL3_DATA_FILES = pool3_limit(232);
constexpr int POOL3_INDEXES = pool3_limit(378);
constexpr int POOL3_BLOCKS = pool3_limit(528);
static_assert(POOL3_DATA_FILES == 282 && POOL3_INDEXES == 173 && POOL3_BLOCKS == 124, "pool limits");

// 0, or -1 (error 920 past the limit, 900 out of memory). count, entry_size and growth
// below 1 are taken as 1.
int h4create(Engine3Context* cx, Pool3* pool, int count, int entry_size, int growth, int limit);
// Frees every chunk; the pool is empty (count 0) afterwards.
void h4destroy(Pool3* pool);
// A fresh entry, zero-filled past its header; the pool grows by its step when it has no
// free entry. Null when it cannot grow (920 past the limit, 900) and then keeps its size.
void* h4take(Pool3* pool);
// Returns the entry to the front of the free chain. An entry not in use is fatal (950).
void h4free(Pool3* pool, void* entry);
// The entry in use with that number, or null.
void* h4entry(const Pool3* pool, int16_t number);
bool h4has_free(const Pool3* pool);
int16_t h4count(const Pool3* pool);

// Zero-filled memory of the engine (error 900 when none); release with h4free_memory.
void* h4alloc_memory(Engine3Context* cx, uint32_t size);
void h4free_memory(void* block);
