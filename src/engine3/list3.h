// Doubly linked lists threaded through the objects themselves: an object of type T has
// members `T* next` and `T* prev` (null: none). A list is held by its newest member; walking
// prev goes from newest to oldest.
#pragma once

// Links the unlinked item after anchor; with a null anchor the item stands alone.
template <class T>
void list3_link_after(T* anchor, T* item) {
  item->prev = anchor;
  item->next = anchor != nullptr ? anchor->next : nullptr;
  if (anchor == nullptr) return;
  if (anchor->next != nullptr) anchor->next->prev = item;
  anchor->next = item;
}

// Links the unlinked item before anchor, in anchor's place.
template <class T>
void list3_link_before(T* anchor, T* item) {
  item->next = anchor;
  item->prev = anchor->prev;
  if (anchor->prev != nullptr) anchor->prev->next = item;
  anchor->prev = item;
}

// Takes the item out of its list (both links null) and yields the neighbour that stays:
// its former prev if any, else its former next, else null.
template <class T>
T* list3_unlink(T* item) {
  T* prev = item->prev;
  T* next = item->next;
  if (next != nullptr) next->prev = prev;
  if (prev != nullptr) prev->next = next;
  item->next = item->prev = nullptr;
  return prev != nullptr ? prev : next;
}
