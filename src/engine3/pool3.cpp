// Handle pools and the engine's memory blocks.
#include "engine3/pool3.h"

#include <cstring>

#include "base/memory.h"
#include "engine3/context3.h"

namespace {

// Callers hold a pointer to entry 0; the pool's own four 16-bit values sit in the 8 bytes in front
// of it, so the allocated block starts at pool - kHeader.
constexpr int kHeader = 8;

int16_t* header_of(void* pool) { return reinterpret_cast<int16_t*>(static_cast<char*>(pool) - kHeader); }
const int16_t* header_of(const void* pool) {
  return reinterpret_cast<const int16_t*>(static_cast<const char*>(pool) - kHeader);
}

enum { kFirstFree = 0, kCount = 1, kEntrySize = 2, kGrowth = 3 };

// Entries are addressed by index times entry size, and each begins with its PoolLinks.
PoolLinks* links(void* pool, int16_t ref) {
  return reinterpret_cast<PoolLinks*>(static_cast<char*>(pool) + int32_t(ref) * header_of(pool)[kEntrySize]);
}

// The last entry chained gets the value of to, which callers pass as the pool's count: a first
// free equal to the count means none is left. With 4 entries the links are 1, 2, 3, 4.
void chain_free(void* pool, int from, int to) {
  for (int i = from; i < to; ++i) links(pool, static_cast<int16_t>(i))->next = static_cast<int16_t>(i + 1);
}

bool fits(int count, int entry_size) {
  // The product is taken in 64 bits so that it cannot wrap before the comparison.
  if (uint64_t(count) * uint64_t(entry_size) + kHeader > POOL3_LIMIT) {
    u4error(E3_POOL, "h4create()", nullptr);
    return false;
  }
  return true;
}

bool valid(const void* pool, int16_t ref) { return pool != nullptr && ref >= 0 && ref < header_of(pool)[kCount]; }

}  // namespace

void* h4alloc_memory(uint32_t size) {
  void* block = u4alloc(size);
  if (block == nullptr) u4error(E3_MEMORY, nullptr, nullptr);
  return block;
}

void h4free_memory(void* block) { u4free(block); }

// On failure the caller's pointer is left as it was.
int h4create(void** pool, int count, int entry_size, int growth) {
  if (count < 1) count = 1;
  if (entry_size < 1) entry_size = 1;
  if (growth < 1) growth = 1;
  if (!fits(count, entry_size)) return -1;
  char* block = static_cast<char*>(h4alloc_memory(uint32_t(count) * uint32_t(entry_size) + kHeader));
  if (block == nullptr) return -1;
  *pool = block + kHeader;
  int16_t* h = header_of(*pool);
  h[kFirstFree] = 0;
  h[kCount] = static_cast<int16_t>(count);
  h[kEntrySize] = static_cast<int16_t>(entry_size);
  h[kGrowth] = static_cast<int16_t>(growth);
  chain_free(*pool, 0, count);
  return 0;
}

void h4destroy(void** pool) {
  if (*pool != nullptr) h4free_memory(static_cast<char*>(*pool) - kHeader);
  *pool = nullptr;
}

// Growing moves the whole pool, so entry pointers obtained earlier are dead afterwards, while refs
// stay good. If growing fails, the old pool is untouched.
int16_t h4take(void** pool, int16_t anchor) {
  if (*pool == nullptr) return -1;
  int16_t* h = header_of(*pool);
  if (h[kFirstFree] >= h[kCount]) {
    int count = h[kCount], size = h[kEntrySize], growth = h[kGrowth];
    if (!fits(count + growth, size)) return -1;
    char* block = static_cast<char*>(h4alloc_memory(uint32_t(count + growth) * uint32_t(size) + kHeader));
    if (block == nullptr) return -1;
    // The copy includes the header, so the first free index carries over: a full pool of 4 grown
    // by 2 still has 4 there, which now names the first new entry.
    memcpy(block, static_cast<char*>(*pool) - kHeader, uint32_t(count) * uint32_t(size) + kHeader);
    h4free_memory(static_cast<char*>(*pool) - kHeader);
    *pool = block + kHeader;
    h = header_of(*pool);
    h[kCount] = static_cast<int16_t>(count + growth);
    chain_free(*pool, count, count + growth);
  }
  int16_t ref = h[kFirstFree];
  PoolLinks* entry = links(*pool, ref);
  h[kFirstFree] = entry->next;
  memset(reinterpret_cast<char*>(entry) + sizeof(PoolLinks), 0, size_t(h[kEntrySize]) - sizeof(PoolLinks));
  entry->next = entry->prev = -1;
  if (anchor >= 0) h4link(pool, anchor, ref, 0);
  return ref;
}

// Returns the previous neighbour, else the next one, or -1 when the entry stood alone.
int16_t h4unlink(void** pool, int16_t ref) {
  if (ref < 0) return -1;
  if (!valid(*pool, ref)) u4error(E3_INTERNAL, "H4FREE", nullptr);
  PoolLinks* entry = links(*pool, ref);
  int16_t prev = entry->prev, next = entry->next;
  if (next >= 0) links(*pool, next)->prev = prev;
  if (prev >= 0) links(*pool, prev)->next = next;
  entry->next = entry->prev = -1;
  return prev >= 0 ? prev : next;
}

int16_t H4FREE(void** pool, int16_t ref) {
  if (!valid(*pool, ref)) u4error(E3_INTERNAL, "H4FREE", nullptr);
  // Unlinking comes first, since next is then reused for the free chain. The freed entry goes to
  // its front and is the next one taken.
  int16_t neighbour = h4unlink(pool, ref);
  int16_t* h = header_of(*pool);
  links(*pool, ref)->next = h[kFirstFree];
  h[kFirstFree] = ref;
  return neighbour;
}

// The entry's old links are overwritten, not repaired, so it must not be in another chain.
int16_t h4link(void** pool, int16_t anchor, int16_t ref, int before) {
  if (ref < 0 || ref == anchor) return ref;
  PoolLinks* entry = links(*pool, ref);
  if (anchor < 0) {
    entry->next = entry->prev = -1;
    return ref;
  }
  if (before) {
    int16_t prev = links(*pool, anchor)->prev;
    entry->prev = prev;
    entry->next = anchor;
    if (prev >= 0) links(*pool, prev)->next = ref;
    links(*pool, anchor)->prev = ref;
    return ref;
  }
  PoolLinks* a = links(*pool, anchor);
  entry->prev = anchor;
  entry->next = a->next;
  if (a->next >= 0) links(*pool, a->next)->prev = ref;
  a->next = ref;
  return ref;
}

// Only the range is checked: a free entry also yields a pointer.
void* h4entry(void* pool, int16_t ref) { return valid(pool, ref) ? links(pool, ref) : nullptr; }
// Counts free entries too.
int16_t h4count(const void* pool) { return pool != nullptr ? header_of(pool)[kCount] : 0; }
int16_t h4first_free(const void* pool) { return pool != nullptr ? header_of(pool)[kFirstFree] : 0; }
