/*
 * Keeps block images in a hash for lookup and a doubly linked list ordered by last use. store_get
 * and store_put move their block to the newest end, while take_oldest evicts from the other. The
 * list, the hash and count must agree, since eviction follows the list but lookup goes through the
 * hash.
 */
#include "table/block_store.h"

#include <cstring>

#include "base/memory.h"

namespace {

unsigned char* bytes_of(StoredBlock* b) { return reinterpret_cast<unsigned char*>(b + 1); }

StoredBlock* find(BlockStore* store, uint32_t n) {
  HashLink* l = u4hash_find(&store->table, n);
  return reinterpret_cast<StoredBlock*>(l);  // the link is the first member
}

// Leaves the hash entry and count alone, so a block being refreshed stays findable; take_oldest
// drops those itself.
void unlink(BlockStore* store, StoredBlock* b) {
  if (b->older != nullptr) b->older->newer = b->newer;
  else store->oldest = b->newer;
  if (b->newer != nullptr) b->newer->older = b->older;
  else store->newest = b->older;
  b->older = b->newer = nullptr;
}

void link_newest(BlockStore* store, StoredBlock* b) {
  b->older = store->newest;
  b->newer = nullptr;
  if (store->newest != nullptr) store->newest->newer = b;
  else store->oldest = b;
  store->newest = b;
}

// The oldest copy, out of the store, for reuse.
StoredBlock* take_oldest(BlockStore* store) {
  StoredBlock* b = store->oldest;
  if (b == nullptr) return nullptr;
  unlink(store, b);
  u4hash_remove(&store->table, &b->hash);
  --store->count;
  return b;
}

}  // namespace

void store_init(BlockStore* store, uint32_t block_size) {
  *store = BlockStore{};
  store->block_size = block_size;
}

void store_set_capacity(BlockStore* store, uint32_t capacity) {
  store->capacity = capacity;
  while (store->count > capacity) u4free(take_oldest(store));
}

bool store_get(BlockStore* store, uint32_t n, void* image) {
  StoredBlock* b = find(store, n);
  if (b == nullptr) return false;
  std::memcpy(image, bytes_of(b), store->block_size);
  unlink(store, b);
  link_newest(store, b);
  return true;
}

const unsigned char* store_peek(BlockStore* store, uint32_t n) {
  StoredBlock* b = find(store, n);
  return b != nullptr ? bytes_of(b) : nullptr;
}

void store_put(BlockStore* store, uint32_t n, const void* image) {
  StoredBlock* b = find(store, n);
  if (b != nullptr) {
    unlink(store, b);
  } else {
    if (store->capacity == 0) return;
    // An evicted allocation fits the new image because block_size is the same for the whole store.
    // With capacity 3 and count 3, eviction gives 2 and the add below restores 3.
    b = store->count >= store->capacity ? take_oldest(store)
                                        : static_cast<StoredBlock*>(u4alloc(sizeof(StoredBlock) + store->block_size));
    if (b == nullptr) return;
    if (u4hash_add(nullptr, &store->table, &b->hash, n) != 0) {
      // Here b is in neither list nor hash, so it can be freed directly.
      u4free(b);
      return;
    }
    ++store->count;
  }
  // On both paths b is off the list here, as link_newest requires.
  std::memcpy(bytes_of(b), image, store->block_size);
  link_newest(store, b);
}

void store_clear(BlockStore* store) {
  while (StoredBlock* b = take_oldest(store)) u4free(b);
  u4hash_free(&store->table);
}
