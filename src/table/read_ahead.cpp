// Stretches of records read at once under the whole-file lock.
#include "table/read_ahead.h"

#include <cstring>

#include "base/memory.h"

namespace {

bool holds(const ReadAhead* a, int32_t n) { return a->count > 0 && n >= a->first && n - a->first < a->count; }

// Reads records from `first` on, as many as fit in `records`; false when not even one is
// whole in the file (or the read failed: the error is then recorded).
bool fill(ReadAhead* a, DiskFile* file, RecordShape shape, int32_t first, uint32_t records) {
  a->count = 0;
  int64_t pos = record_position(shape, first);
  if (pos < 0) return false;
  uint64_t bytes = uint64_t(records) * shape.record_length;
  if (uint64_t(pos) + bytes > 0xFFFFFFFFu)
    bytes = (0xFFFFFFFFu - uint64_t(pos)) / shape.record_length * shape.record_length;
  uint32_t got = u4file_read_upto(file, static_cast<uint32_t>(pos), a->buffer, static_cast<uint32_t>(bytes));
  a->first = first;
  a->count = static_cast<int32_t>(got / shape.record_length);
  return a->count > 0;
}

}  // namespace

int ahead_read(ReadAhead* a, DiskFile* file, RecordShape shape, int32_t known, int32_t n, char* target) {
  if (n < 1 || shape.record_length == 0 || shape.record_length > AHEAD_BYTES) return -1;
  // No other program can append under the lock: a record past the count this program
  // has taken (and kept up with its appends) does not exist, and is not read for.
  if (known >= 0 && n > known) return 0;
  if (!holds(a, n)) {
    if (a->buffer == nullptr) {
      a->buffer = static_cast<char*>(u4alloc(AHEAD_BYTES));
      if (a->buffer == nullptr) return -1;  // read record by record instead
    }
    const uint32_t stretch = AHEAD_BYTES / shape.record_length;
    // In record order (the record after the last one served, or after the stretch) a
    // whole stretch is read; backwards, the stretch ends at n; elsewhere only n is read,
    // so that going to records at random reads no more than it uses.
    bool forward = n == a->last + 1 || (a->count > 0 && n == a->first + a->count);
    bool backward = n == a->last - 1 || (a->count > 0 && n == a->first - 1);
    int32_t first = n;
    uint32_t records = 1;
    if (forward) {
      records = stretch;
    } else if (backward) {
      first = n > static_cast<int32_t>(stretch) ? n - static_cast<int32_t>(stretch) + 1 : 1;
      records = static_cast<uint32_t>(n - first + 1);
    }
    if (!fill(a, file, shape, first, records) || !holds(a, n)) return 0;
  }
  std::memcpy(target, a->buffer + static_cast<size_t>(n - a->first) * shape.record_length, shape.record_length);
  a->last = n;
  return 1;
}

void ahead_drop(ReadAhead* a) {
  a->count = 0;
  a->last = 0;
}

void ahead_written(ReadAhead* a, RecordShape shape, int32_t n, const char* image, bool written) {
  if (!holds(a, n)) return;
  if (written)
    std::memcpy(a->buffer + static_cast<size_t>(n - a->first) * shape.record_length, image, shape.record_length);
  else
    ahead_drop(a);  // a failed write may have changed part of the record
}

void ahead_free(ReadAhead* a) {
  u4free(a->buffer);
  a->buffer = nullptr;
  ahead_drop(a);
}
