// Read-ahead while this program holds the whole-file lock: no other program can write a
// record or append then, so stretches of records read once stay equal to the file for as
// long as the lock is held. Records are served from the stretch; a record this program
// writes is written through into it. The stretch is dropped when the lock is released.
#include <cstring>

#include "base/memory.h"
#include "engine4/data4.h"
#include "engine4/data4_internal.h"

namespace {

// A whole number of records up to this size is read at once in record order.
constexpr uint32_t AHEAD_BYTES = 64512;

bool holds(const DataFile* d, int32_t n) {
  return d->ahead_count > 0 && n >= d->ahead_first && n - d->ahead_first < d->ahead_count;
}

// Reads records from `first` on, as many as fit in `records`; false when not even one is
// whole in the file (or the read failed: the error is then recorded).
bool fill(DataFile* d, int32_t first, uint32_t records) {
  d->ahead_count = 0;
  int64_t pos = data4::record_position(d, first);
  if (pos < 0) return false;
  uint64_t bytes = uint64_t(records) * d->record_length;
  if (uint64_t(pos) + bytes > 0xFFFFFFFFu) bytes = (0xFFFFFFFFu - uint64_t(pos)) / d->record_length * d->record_length;
  uint32_t got = u4file_read_upto(&d->file, static_cast<uint32_t>(pos), d->ahead, static_cast<uint32_t>(bytes));
  d->ahead_first = first;
  d->ahead_count = static_cast<int32_t>(got / d->record_length);
  return d->ahead_count > 0;
}

}  // namespace

namespace data4 {

int ahead_read(DataFile* d, int32_t n) {
  if (n < 1 || d->record_length > AHEAD_BYTES) return -1;
  // No other program can append under the lock: a record past the count this program
  // has taken (and kept up with its appends) does not exist, and is not read for.
  if (d->cached_count >= 0 && n > d->cached_count) return 0;
  if (!holds(d, n)) {
    if (d->ahead == nullptr) {
      d->ahead = static_cast<char*>(u4alloc(AHEAD_BYTES));
      if (d->ahead == nullptr) return -1;  // read record by record instead
    }
    const uint32_t stretch = AHEAD_BYTES / d->record_length;
    // In record order (the record after the last one served, or after the stretch) a
    // whole stretch is read; backwards, the stretch ends at n; elsewhere only n is read,
    // so that going to records at random reads no more than it uses.
    bool forward = n == d->ahead_last + 1 || (d->ahead_count > 0 && n == d->ahead_first + d->ahead_count);
    bool backward = n == d->ahead_last - 1 || (d->ahead_count > 0 && n == d->ahead_first - 1);
    int32_t first = n;
    uint32_t records = 1;
    if (forward) {
      records = stretch;
    } else if (backward) {
      first = n > static_cast<int32_t>(stretch) ? n - static_cast<int32_t>(stretch) + 1 : 1;
      records = static_cast<uint32_t>(n - first + 1);
    }
    if (!fill(d, first, records) || !holds(d, n)) return 0;
  }
  std::memcpy(d->record, d->ahead + static_cast<size_t>(n - d->ahead_first) * d->record_length, d->record_length);
  d->ahead_last = n;
  return 1;
}

void ahead_drop(DataFile* d) {
  d->ahead_count = 0;
  d->ahead_last = 0;
}

void ahead_written(DataFile* d, int32_t n, bool written) {
  if (holds(d, n)) {
    if (written)
      std::memcpy(d->ahead + static_cast<size_t>(n - d->ahead_first) * d->record_length, d->record, d->record_length);
    else
      ahead_drop(d);  // a failed write may have changed part of the record
  }
  // Another open of the same file in this program is kept out by the locks only where
  // the platform has per-open locks; where it falls back to per-process locks, its
  // stretch may hold the record's old bytes.
  ListHeader* files = &d->context->data_files;
  for (ListNode* node = u4list_first(files); node != nullptr; node = u4list_next(files, node)) {
    DataFile* other = reinterpret_cast<DataFile*>(node);
    if (other != d) ahead_drop(other);
  }
}

}  // namespace data4
