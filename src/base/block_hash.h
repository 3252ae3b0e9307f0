// A lookup of cached blocks by block number: chains through a link inside each cached
// block, buckets in one array that doubles as the cache grows, so that finding a block
// costs the same among 50 or 50,000. The table owns only its bucket array; the blocks
// are the cache's.
#pragma once
#include <cstdint>

#include "base/status.h"

struct HashLink {
  HashLink* next;
  uint32_t key;
};

struct BlockHash {
  HashLink** buckets;
  uint32_t capacity;  // buckets allocated (a power of two once in use)
  uint32_t count;     // links in the table
};

// Adds link under key (a key held already is not looked for). Growing the buckets may
// fail: -920 then, with the link not added (the caller keeps the block out of the cache).
int u4hash_add(BaseStatus* status, BlockHash* table, HashLink* link, uint32_t key);
// The link of key, or null.
HashLink* u4hash_find(const BlockHash* table, uint32_t key);
// Takes link (which must be in the table) out.
void u4hash_remove(BlockHash* table, HashLink* link);
// Forgets every link (the blocks stay the caller's); the buckets stay for reuse.
void u4hash_clear(BlockHash* table);
// Gives the buckets back.
void u4hash_free(BlockHash* table);
