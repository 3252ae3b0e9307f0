// Handle pools: growable tables of fixed-size entries addressed by reference number (the
// entry's index). Every object of the dBASE III engine lives in one: data files, index
// files and cached index blocks. Callers keep reference numbers, never addresses, across
// anything that may take an entry: growing a pool moves every entry.
//
// A pool is held by a pointer to entry 0; its header lies in the 8 bytes before it:
//   -8  int16  first_free   first free entry; == count when none is free
//   -6  int16  count        entries in the pool
//   -4  int16  entry_size   bytes per entry
//   -2  int16  growth       entries added when the pool is full
// Every entry begins with two int16 links, next and prev (-1: none). Free entries are
// chained through next from first_free; entries in use form doubly linked lists.
#pragma once
#include <cstdint>

// A pool block (header and entries) never exceeds this many bytes.
constexpr uint32_t POOL3_LIMIT = 65504;

struct PoolLinks {
  int16_t next;
  int16_t prev;
};

// 0, or -1 (error 920 past the size limit, 900 out of memory).
int h4create(void** pool, int count, int entry_size, int growth);
// Frees the pool block; the variable becomes null.
void h4destroy(void** pool);
// A fresh entry, zero-filled after its links, linked after anchor (alone when anchor
// is -1); its reference, or -1 when the pool cannot grow.
int16_t h4take(void** pool, int16_t anchor);
// Unlinks ref and returns it to the free chain; the neighbour that stays (its former
// prev if any, else its former next, else -1). A ref outside the pool is fatal (950).
int16_t H4FREE(void** pool, int16_t ref);
// Links the unlinked entry ref after anchor (before it when before is 1); anchor -1
// makes ref a list of its own. Returns ref.
int16_t h4link(void** pool, int16_t anchor, int16_t ref, int before);
// Takes ref out of its list (both links -1); the neighbour as H4FREE gives it.
int16_t h4unlink(void** pool, int16_t ref);
// The entry's address, valid until the pool next grows; null for a ref outside it.
void* h4entry(void* pool, int16_t ref);
int16_t h4count(const void* pool);
int16_t h4first_free(const void* pool);

// Zero-filled memory of the engine (error 900 when none); release with h4free_memory.
void* h4alloc_memory(uint32_t size);
void h4free_memory(void* block);
