// Memory blocks, intrusive circular lists and fixed-size object pools.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/status.h"

// The first two members of every object that can be in a list.
struct ListNode {
  ListNode* next;
  ListNode* prev;
};

// Circular doubly linked list: last->next is the first node.
struct ListHeader {
  ListNode* last;
  ListNode* selected;  // a member the owner marks as chosen, or null
  int16_t count;
};

struct MemoryPool {
  ListNode link;               // membership in the module's list of pools in use
  ListHeader chunks;           // blocks allocated for this pool's elements
  ListHeader free_elements;    // elements not in use, linked through their first two members
  int16_t first_count;
  int16_t element_size;
  int16_t growth_count;
  int16_t users;               // owners sharing the pool; -1 for a private pool
};

// Zero-filled block of at most 65,535 bytes; null when larger or out of memory.
void* u4alloc(uint32_t size);
void u4free(void* block);
// Grows *buffer (of *size bytes) to new_size bytes, keeping its contents. 0 or -920.
int u4grow_buffer(BaseStatus* status, void** buffer, uint16_t* size, uint16_t new_size);

// Makes *items (null, or an array from an earlier call) hold at least count elements of
// element_size bytes, keeping its contents; the array has no 65,535-byte limit and is
// released with u4free. 0, or -920 (reported when status is given).
int u4grow_array(BaseStatus* status, void** items, uint32_t* capacity, uint32_t element_size, uint32_t count);

ListNode* u4list_first(const ListHeader* list);
ListNode* u4list_last(const ListHeader* list);
ListNode* u4list_next(const ListHeader* list, const ListNode* node);
ListNode* u4list_prev(const ListHeader* list, const ListNode* node);
void u4list_insert_after(ListHeader* list, ListNode* anchor, ListNode* node);
void u4list_append(ListHeader* list, ListNode* node);
void u4list_remove(ListHeader* list, ListNode* node);
ListNode* u4list_pop(ListHeader* list);

MemoryPool* u4pool_create(int16_t first_count, int16_t element_size, int16_t growth_count, bool is_private);
void* u4pool_alloc(MemoryPool* pool);
void* u4pool_alloc_zero(MemoryPool* pool);
void u4pool_free(MemoryPool* pool, void* element);
void u4pool_release(MemoryPool* pool);
