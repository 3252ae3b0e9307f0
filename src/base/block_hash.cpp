#include "base/block_hash.h"

#include <cstring>

#include "base/memory.h"

namespace {

uint32_t bucket_of(const BlockHash* table, uint32_t key) {
  // Fibonacci hashing: block numbers come in runs, the multiply spreads them.
  return (key * 2654435761u) & (table->capacity - 1);
}

void link_in(BlockHash* table, HashLink* link) {
  HashLink** head = &table->buckets[bucket_of(table, link->key)];
  link->next = *head;
  *head = link;
}

// Doubles the buckets and spreads the links over them again. The links are gathered
// into one chain first: growing moves the array.
int grow(BaseStatus* status, BlockHash* table) {
  HashLink* all = nullptr;
  for (uint32_t i = 0; i < table->capacity; ++i) {
    while (HashLink* l = table->buckets[i]) {
      table->buckets[i] = l->next;
      l->next = all;
      all = l;
    }
  }
  uint32_t wanted = table->capacity < 64 ? 64 : table->capacity * 2;
  void* items = table->buckets;
  uint32_t capacity = table->capacity;
  int r = u4grow_array(status, &items, &capacity, sizeof(HashLink*), wanted);
  if (r == 0) {
    table->buckets = static_cast<HashLink**>(items);
    table->capacity = wanted;  // u4grow_array may give more; a power of two is used
  }
  if (table->capacity > 0) std::memset(table->buckets, 0, sizeof(HashLink*) * table->capacity);
  while (all != nullptr) {
    HashLink* next = all->next;
    link_in(table, all);
    all = next;
  }
  return r;
}

}  // namespace

int u4hash_add(BaseStatus* status, BlockHash* table, HashLink* link, uint32_t key) {
  // Chains average at most two links.
  if (table->count >= table->capacity * 2 || table->capacity == 0) {
    int r = grow(status, table);
    if (r != 0 && table->capacity == 0) return r;
  }
  link->key = key;
  link_in(table, link);
  ++table->count;
  return 0;
}

HashLink* u4hash_find(const BlockHash* table, uint32_t key) {
  if (table->capacity == 0) return nullptr;
  for (HashLink* l = table->buckets[bucket_of(table, key)]; l != nullptr; l = l->next)
    if (l->key == key) return l;
  return nullptr;
}

void u4hash_remove(BlockHash* table, HashLink* link) {
  for (HashLink** at = &table->buckets[bucket_of(table, link->key)]; *at != nullptr; at = &(*at)->next)
    if (*at == link) {
      *at = link->next;
      link->next = nullptr;
      --table->count;
      return;
    }
}

void u4hash_clear(BlockHash* table) {
  if (table->capacity > 0) std::memset(table->buckets, 0, sizeof(HashLink*) * table->capacity);
  table->count = 0;
}

void u4hash_free(BlockHash* table) {
  u4free(table->buckets);
  table->buckets = nullptr;
  table->capacity = 0;
  table->count = 0;
}
