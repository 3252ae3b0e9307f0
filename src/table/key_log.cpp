/*
 * Keeps one record write's index changes in a reusable array: key_log_start reserves the room,
 * key_log_note fills it without allocating, and key_log_undo pops entries back through the hooks.
 */
#include "table/key_log.h"

#include <cstring>

#include "base/memory.h"

int key_log_start(KeyLog* log, BaseStatus* status, uint32_t room, int32_t record) {
  log->count = 0;
  log->record = record;
  if (room <= log->capacity) return 0;
  // Grown through local copies, so a failed call leaves the log's own pointer and capacity fields
  // unchanged.
  void* items = log->entries;
  uint32_t capacity = log->capacity;
  int r = u4grow_array(status, &items, &capacity, static_cast<uint32_t>(sizeof(KeyChangeEntry)), room);
  if (r != 0) return r;
  log->entries = static_cast<KeyChangeEntry*>(items);
  log->capacity = capacity;
  return 0;
}

int key_log_note(KeyLog* log, void* index, KeyChangeKind kind, const unsigned char* key, int length) {
  // A key of 256 bytes still fits the entry; 257 is refused before the copy.
  if (log->count >= log->capacity || length < 0 || length > KEY_LOG_MAX_KEY) return -1;
  KeyChangeEntry* e = &log->entries[log->count++];
  e->index = index;
  e->kind = kind;
  e->length = static_cast<uint16_t>(length);
  std::memcpy(e->key, key, static_cast<size_t>(length));
  return 0;
}

int key_log_undo(KeyLog* log, const KeyLogHooks* hooks) {
  int result = 0;
  while (log->count > 0) {
    // The count drops before the hook runs, so a failing entry is not tried again and the loop
    // ends.
    const KeyChangeEntry* e = &log->entries[--log->count];
    int r = e->kind == KEY_ADDED ? hooks->remove(hooks->context, e->index, e->key, e->length, log->record)
                                 : hooks->add(hooks->context, e->index, e->key, e->length, log->record);
    if (r < 0 && result == 0) result = r;
  }
  return result;
}

void key_log_free(KeyLog* log) {
  u4free(log->entries);
  // Null entries and zero capacity let the log be started again.
  key_log_init(log);
}
