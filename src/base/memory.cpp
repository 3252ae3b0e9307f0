// Memory blocks, circular lists and object pools.
#include "base/memory.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"

// ---- memory blocks ------------------------------------------------------------------

void* u4alloc(uint32_t size) {
  // The limit applies before any allocation, so a request for 65,536 bytes gives null however much
  // memory is free. Pool chunks are allocated here too and share the limit.
  if (size > 65535u) return nullptr;
  // calloc(0) may give null; a zero-size request still yields a block that can be freed.
  return calloc(size == 0 ? 1 : size, 1);
}

void u4free(void* block) { free(block); }

// The contents move to a fresh block, so on failure the old buffer and its size are untouched.
// Bytes past the copied part are zero, because u4alloc clears the block.
int u4grow_buffer(BaseStatus* status, void** buffer, uint16_t* size, uint16_t new_size) {
  void* grown = u4alloc(new_size);
  if (grown == nullptr) {
    if (status != nullptr) u4report_error(status, BASE_E_MEMORY, nullptr);
    return BASE_E_MEMORY;
  }
  if (*buffer != nullptr) {
    uint16_t keep = *size < new_size ? *size : new_size;
    memcpy(grown, *buffer, keep);
    u4free(*buffer);
  }
  *buffer = grown;
  *size = new_size;
  return 0;
}

int u4grow_array(BaseStatus* status, void** items, uint32_t* capacity, uint32_t element_size, uint32_t count) {
  if (count <= *capacity) return 0;
  // Doubling keeps repeated small growth cheap: capacity 0 with count 1 gives 8, 8 with count 9
  // gives 16, and 16 with count 100 gives 100 through the next line. The 64-bit type keeps the
  // doubling from wrapping.
  uint64_t wanted = *capacity < 8 ? 8 : uint64_t(*capacity) * 2;
  if (wanted < count) wanted = count;
  // A failed realloc leaves the old array valid, and *items and *capacity change only after
  // success. Added elements are not cleared, unlike memory from u4alloc.
  void* grown = wanted * element_size <= 0x7FFFFFFFu ? realloc(*items, size_t(wanted * element_size)) : nullptr;
  if (grown == nullptr) {
    if (status != nullptr) u4report_error(status, BASE_E_MEMORY, nullptr);
    return BASE_E_MEMORY;
  }
  *items = grown;
  *capacity = uint32_t(wanted);
  return 0;
}

// ---- lists --------------------------------------------------------------------------

ListNode* u4list_first(const ListHeader* list) { return list->last == nullptr ? nullptr : list->last->next; }

ListNode* u4list_last(const ListHeader* list) { return list->last; }

// A null node starts the walk at the first node. The test against last ends it; without that the
// circular links would lead back to the start.
ListNode* u4list_next(const ListHeader* list, const ListNode* node) {
  if (node == nullptr) return u4list_first(list);
  if (node == list->last) return nullptr;
  return node->next;
}

ListNode* u4list_prev(const ListHeader* list, const ListNode* node) {
  if (node == nullptr) return list->last;
  if (node == u4list_first(list)) return nullptr;
  return node->prev;
}

// An empty list ignores the anchor, which lets u4list_append pass a null last. The single node
// then links to itself in both directions.
void u4list_insert_after(ListHeader* list, ListNode* anchor, ListNode* node) {
  if (list->last == nullptr) {
    node->next = node;
    node->prev = node;
    list->last = node;
  } else {
    node->prev = anchor;
    node->next = anchor->next;
    anchor->next->prev = node;
    anchor->next = node;
    if (anchor == list->last) list->last = node;
  }
  list->count++;
}

void u4list_append(ListHeader* list, ListNode* node) { u4list_insert_after(list, list->last, node); }

void u4list_remove(ListHeader* list, ListNode* node) {
  if (node == nullptr) return;
  // The selection falls back to the previous node, wrapping from the first to the last, or to null
  // when node is the sole member (its prev is itself).
  if (list->selected == node) list->selected = node->prev == node ? nullptr : node->prev;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  if (list->last == node) list->last = node->prev == node ? nullptr : node->prev;
  list->count--;
}

// Takes the node at the end, so append and pop together work as a stack. On an empty list
// u4list_remove ignores the null node and null is returned.
ListNode* u4list_pop(ListHeader* list) {
  ListNode* node = list->last;
  u4list_remove(list, node);
  return node;
}

// ---- pools --------------------------------------------------------------------------

namespace {

constexpr int kPoolRecordsPerBlock = 10;

// A block of pool records: its own list links, then the records.
struct PoolRecordBlock {
  ListNode link;
  MemoryPool records[kPoolRecordsPerBlock];
};

// A pool record sits in pools_in_use or in spare_pool_records, not in both, because both lists use
// the same link member.
ListHeader pools_in_use;
ListHeader spare_pool_records;
ListHeader pool_record_blocks;

// Elements are linked through their first two members, so each must hold a ListNode
// and keep pointer alignment.
int16_t element_stride(int16_t element_size) {
  // With 8-byte pointers a ListNode takes 16 bytes, so an element size of 5 becomes 16 and 20
  // becomes 24.
  int size = element_size < static_cast<int>(sizeof(ListNode)) ? static_cast<int>(sizeof(ListNode)) : element_size;
  size = (size + static_cast<int>(alignof(ListNode)) - 1) & ~(static_cast<int>(alignof(ListNode)) - 1);
  return size > 32767 ? 32767 : static_cast<int16_t>(size);
}

}  // namespace

MemoryPool* u4pool_create(int16_t first_count, int16_t element_size, int16_t growth_count, bool is_private) {
  int16_t size = element_stride(element_size);
  if (!is_private) {
    for (ListNode* n = u4list_first(&pools_in_use); n != nullptr; n = u4list_next(&pools_in_use, n)) {
      MemoryPool* pool = reinterpret_cast<MemoryPool*>(n);
      // Sizes are compared after rounding, so requests for 17 and 24 bytes can share a pool when
      // pointers take 8 bytes. Private pools hold a negative user count and are passed over.
      if (pool->element_size == size && pool->users > 0) {
        // Raised counts affect chunks allocated from now on; existing chunks keep their size.
        if (first_count > pool->first_count) pool->first_count = first_count;
        if (growth_count > pool->growth_count) pool->growth_count = growth_count;
        pool->users++;
        return pool;
      }
    }
  }
  if (spare_pool_records.last == nullptr) {
    PoolRecordBlock* block = static_cast<PoolRecordBlock*>(u4alloc(sizeof(PoolRecordBlock)));
    if (block == nullptr) return nullptr;
    for (MemoryPool& record : block->records) u4list_append(&spare_pool_records, &record.link);
    u4list_append(&pool_record_blocks, &block->link);
  }
  MemoryPool* pool = reinterpret_cast<MemoryPool*>(u4list_pop(&spare_pool_records));
  // Clears what the record's former use left behind. This has to come before the append, which
  // fills in the link.
  memset(pool, 0, sizeof *pool);
  u4list_append(&pools_in_use, &pool->link);
  pool->first_count = first_count;
  pool->element_size = size;
  pool->growth_count = growth_count;
  pool->users = is_private ? -1 : 1;
  return pool;
}

void* u4pool_alloc(MemoryPool* pool) {
  if (pool == nullptr) return nullptr;
  if (pool->free_elements.last == nullptr) {
    int count = pool->chunks.last != nullptr ? pool->growth_count : pool->first_count;
    if (count < 1) count = 1;
    // The leading ListNode ties the chunk into pool->chunks. With a 16-byte node, stride 24 and 10
    // elements, the chunk takes 256 bytes.
    uint32_t bytes = static_cast<uint32_t>(sizeof(ListNode)) + static_cast<uint32_t>(pool->element_size) * static_cast<uint32_t>(count);
    unsigned char* block = static_cast<unsigned char*>(u4alloc(bytes));
    if (block == nullptr) return nullptr;
    unsigned char* element = block + sizeof(ListNode);
    for (int i = 0; i < count; ++i, element += pool->element_size)
      u4list_append(&pool->free_elements, reinterpret_cast<ListNode*>(element));
    u4list_append(&pool->chunks, reinterpret_cast<ListNode*>(block));
  }
  return u4list_pop(&pool->free_elements);
}

// Even an element from a new chunk needs clearing, since the free list has written links into its
// first bytes. The whole rounded size is cleared.
void* u4pool_alloc_zero(MemoryPool* pool) {
  void* element = u4pool_alloc(pool);
  if (element != nullptr) memset(element, 0, static_cast<size_t>(pool->element_size));
  return element;
}

// The element's first bytes are overwritten by list links, so its contents are lost at once. Its
// chunk stays allocated until the pool is released.
void u4pool_free(MemoryPool* pool, void* element) {
  if (pool == nullptr || element == nullptr) return;
  u4list_append(&pool->free_elements, static_cast<ListNode*>(element));
}

void u4pool_release(MemoryPool* pool) {
  if (pool == nullptr) return;
  // A shared pool with 2 users drops to 1 and lives on. A private pool goes from -1 to -2 and is
  // torn down at its first release.
  pool->users--;
  if (pool->users > 0) return;
  while (ListNode* block = u4list_pop(&pool->chunks)) u4free(block);
  // These nodes lay inside the chunks just freed, so the list is reset without following its
  // links.
  pool->free_elements = ListHeader{};
  u4list_remove(&pools_in_use, &pool->link);
  u4list_append(&spare_pool_records, &pool->link);
}
