// The key changes one record write made, index by index, so that a later step of the
// same write that fails can take them back: in reverse order, an added entry removed
// and a removed entry added again. The log knows no index format: the caller gives the
// two operations as hooks, and an index is an opaque pointer.
#pragma once
#include <cstdint>

#include "base/status.h"

// Longest key any index file can hold.
constexpr int KEY_LOG_MAX_KEY = 256;

enum KeyChangeKind : uint8_t { KEY_ADDED = 1, KEY_REMOVED = 2 };

struct KeyChangeEntry {
  void* index;
  uint8_t kind;
  uint16_t length;
  unsigned char key[KEY_LOG_MAX_KEY];
};

struct KeyLog {
  KeyChangeEntry* entries;  // null until the first start
  uint32_t capacity;
  uint32_t count;
  int32_t record;           // the record every entry belongs to
};

// The two operations the undo needs, on one index: 0 (or any result that is not a
// failure) or negative.
struct KeyLogHooks {
  int (*add)(void* context, void* index, const unsigned char* key, int length, int32_t record);
  int (*remove)(void* context, void* index, const unsigned char* key, int length, int32_t record);
  void* context;
};

inline void key_log_init(KeyLog* log) {
  log->entries = nullptr;
  log->capacity = log->count = 0;
  log->record = 0;
}
// Empties the log for a write of record with room for `room` changes: 0, or -920
// (reported in status when given) with the log empty.
int key_log_start(KeyLog* log, BaseStatus* status, uint32_t room, int32_t record);
// Notes one change. -1 when the log is full (the caller asked for too little room) or
// the key is too long: the change is then not noted and must be taken back by the caller.
int key_log_note(KeyLog* log, void* index, KeyChangeKind kind, const unsigned char* key, int length);
// Takes every noted change back, newest first, and empties the log. Every change is
// tried even when one fails: 0, or the first negative result of a hook.
int key_log_undo(KeyLog* log, const KeyLogHooks* hooks);
// Forgets the changes (the write succeeded).
inline void key_log_clear(KeyLog* log) { log->count = 0; }
void key_log_free(KeyLog* log);

// A log that lives for one record write and gives its memory back at the end.
struct ScopedKeyLog {
  KeyLog log;
  ScopedKeyLog() { key_log_init(&log); }
  ~ScopedKeyLog() { key_log_free(&log); }
  ScopedKeyLog(const ScopedKeyLog&) = delete;
  ScopedKeyLog& operator=(const ScopedKeyLog&) = delete;
};
