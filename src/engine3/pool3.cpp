// Handle pools and the engine's memory blocks.
#include "engine3/pool3.h"

#include <cstddef>
#include <cstring>

#include "base/memory.h"
#include "engine3/context3.h"

// A chunk: this header, then `count` entries numbered from first_number.
struct Pool3Chunk {
  Pool3Chunk* next;
  // Equals the pool's count when the chunk was made, so the chunks' number ranges follow on
  // without gaps or overlap.
  int16_t first_number;
  int16_t count;
};

namespace {

// Entries start past the header at the strictest alignment any entry may need.
constexpr uint32_t kChunkHeader = (sizeof(Pool3Chunk) + alignof(max_align_t) - 1) / alignof(max_align_t) *
                                  alignof(max_align_t);

Pool3Entry* entry_at(const Pool3Chunk* chunk, int16_t entry_size, int i) {
  return reinterpret_cast<Pool3Entry*>(reinterpret_cast<uintptr_t>(chunk) + kChunkHeader +
                                       uint32_t(i) * uint32_t(entry_size));
}

// Adds a chunk of count entries, chained in number order in front of the free chain.
bool add_chunk(Pool3* pool, int count) {
  // A step is added whole or not at all: with 120 entries, a step of 10 and a limit of 124, 130 is
  // too many and the pool stays at 120.
  if (pool->count + count > pool->limit) {
    u4error(pool->context, E3_POOL, "h4create()", nullptr);
    return false;
  }
  uint32_t size = kChunkHeader + uint32_t(count) * uint32_t(pool->entry_size);
  Pool3Chunk* chunk = static_cast<Pool3Chunk*>(h4alloc_memory(pool->context, size));
  // The error is already reported by h4alloc_memory, and the pool has not been touched yet, so it
  // keeps its size.
  if (chunk == nullptr) return false;
  chunk->next = pool->chunks;
  chunk->first_number = pool->count;
  chunk->count = static_cast<int16_t>(count);
  pool->chunks = chunk;
  // Runs backwards because each entry is pushed on the front: adding 3 to a pool of 5 pushes 7, 6,
  // 5, and h4take then hands out 5 first.
  for (int i = count - 1; i >= 0; --i) {
    Pool3Entry* entry = entry_at(chunk, pool->entry_size, i);
    entry->number = static_cast<int16_t>(pool->count + i);
    entry->in_use = 0;
    entry->free_next = pool->first_free;
    pool->first_free = entry;
  }
  // Raised only after the loop, which numbers the entries from the old count.
  pool->count = static_cast<int16_t>(pool->count + count);
  return true;
}

}  // namespace

void* h4alloc_memory(Engine3Context* cx, uint32_t size) {
  void* block = u4alloc(size);
  if (block == nullptr) u4error(cx, E3_MEMORY, nullptr, nullptr);
  return block;
}

void h4free_memory(void* block) { u4free(block); }

// Overwrites the pool without freeing chunks it may hold, so a pool in use must go through
// h4destroy first.
int h4create(Engine3Context* cx, Pool3* pool, int count, int entry_size, int growth, int limit) {
  if (count < 1) count = 1;
  if (entry_size < 1) entry_size = 1;
  if (growth < 1) growth = 1;
  *pool = Pool3{cx, nullptr, nullptr, 0, static_cast<int16_t>(entry_size), static_cast<int16_t>(growth),
                static_cast<int16_t>(limit)};
  return add_chunk(pool, count) ? 0 : -1;
}

void h4destroy(Pool3* pool) {
  while (pool->chunks != nullptr) {
    Pool3Chunk* next = pool->chunks->next;
    h4free_memory(pool->chunks);
    pool->chunks = next;
  }
  // The chain ran through the freed chunks; entries still held by callers are gone as well.
  pool->first_free = nullptr;
  pool->count = 0;
}

void* h4take(Pool3* pool) {
  // A pool without chunks, as after h4destroy, is not grown, and no error is reported.
  if (pool->chunks == nullptr) return nullptr;
  if (pool->first_free == nullptr && !add_chunk(pool, pool->growth)) return nullptr;
  Pool3Entry* entry = pool->first_free;
  pool->first_free = entry->free_next;
  // Starts past the header so that the entry's number survives reuse.
  memset(reinterpret_cast<char*>(entry) + sizeof(Pool3Entry), 0, size_t(pool->entry_size) - sizeof(Pool3Entry));
  entry->free_next = nullptr;
  entry->in_use = 1;
  return entry;
}

void h4free(Pool3* pool, void* item) {
  Pool3Entry* entry = static_cast<Pool3Entry*>(item);
  // Looking the number up again proves that the address belongs to this pool, not to another one.
  if (entry == nullptr || !entry->in_use || h4entry(pool, entry->number) != entry) {
    u4error(pool->context, E3_INTERNAL, "H4FREE", nullptr);
    return;
  }
  entry->in_use = 0;
  entry->free_next = pool->first_free;
  pool->first_free = entry;
}

void* h4entry(const Pool3* pool, int16_t number) {
  for (const Pool3Chunk* chunk = pool->chunks; chunk != nullptr; chunk = chunk->next) {
    if (number < chunk->first_number || number >= chunk->first_number + chunk->count) continue;
    Pool3Entry* entry = entry_at(chunk, pool->entry_size, number - chunk->first_number);
    // No other chunk covers this number, so a free entry ends the search with null.
    return entry->in_use ? entry : nullptr;
  }
  return nullptr;
}

// False does not mean that h4take will fail, as it may still grow the pool.
bool h4has_free(const Pool3* pool) { return pool->first_free != nullptr; }
// Counts free entries too, so it bounds the numbers rather than telling how many are in use.
int16_t h4count(const Pool3* pool) { return pool->count; }
