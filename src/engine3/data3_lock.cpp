// Locks of a data file: one byte per record, the append lock (which also guards the
// record count) and the whole file, at the offsets every program sharing the file uses.
#include "engine3/data3_internal.h"
#include "engine3/index3.h"
#include "table/lock_regions.h"

// The lock regions are those of table/lock_regions.h.
namespace {

int lock(Engine3Context* cx, DataFile3* data_file, LockRegion region, int wait) {
  return u4lock_bytes(cx, &data_file->file, region.offset, region.length, wait);
}
int unlock(Engine3Context* cx, DataFile3* data_file, LockRegion region) {
  return u4unlock_bytes(cx, &data_file->file, region.offset, region.length);
}

int find_lock(const DataFile3* data_file, int32_t n) {
  for (int i = 0; i < data_file->lock_count; ++i)
    if (data_file->locked_records[i] == n) return i;
  return -1;
}

int release_record(Engine3Context* cx, DataFile3* data_file, int at) {
  int32_t n = data_file->locked_records[at];
  if (data_file->old_held == n && data_file->file_lock != 1) data_file->old_held = 0;
  if (unlock(cx, data_file, record_lock_region(n)) != 0) return -1;
  // Forgotten only once released: a lock that stays held stays known.
  for (int i = at + 1; i < data_file->lock_count; ++i) data_file->locked_records[i - 1] = data_file->locked_records[i];
  --data_file->lock_count;
  return 0;
}

}  // namespace

int d4lock(Engine3Context* cx, int32_t n, int wait) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  if (n < -1) n = -1;
  if (data_file->file_lock == 1) return 0;
  if (n > 0 && find_lock(data_file, n) >= 0) return 0;
  if (n == 0 && data_file->file_lock == 0) return 0;
  if (n == -1 && d4unlock(cx, -1) != 0) return -1;
  // The limit counts record locks; the append and whole-file locks are held beside them.
  if (n > 0 && data_file->lock_count >= DATA3_MAX_LOCKS) return -1;
  if (n == -1 && data_file->lock_count >= DATA3_MAX_LOCKS) return -1;
  if (n >= 0) {
    int r = lock(cx, data_file, n == 0 ? append_lock_region() : record_lock_region(n), wait);
    if (r != 0) return r;
    if (n == 0) {
      data_file->file_lock = 0;
    } else {
      data_file->locked_records[data_file->lock_count++] = n;
    }
    return 0;
  }
  int r = lock(cx, data_file, whole_file_lock_region(), wait);
  if (r == 0) data_file->file_lock = 1;
  return r;
}

int d4is_locked(Engine3Context* cx, int32_t n) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return 0;
  if (data_file->file_lock == 1) return 1;
  if (n == 0) return data_file->file_lock == 0;
  if (n < 0) return 0;
  return find_lock(data_file, n) >= 0;
}

int d4unlock(Engine3Context* cx, int32_t n) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  if (n < -1) n = -1;
  int result = 0;
  if (n == -1 && data_file->file_lock == 1) {
    // 1. The indexes write what the bulk work changed and give their locks up; a write
    //    that fails keeps every lock (no other program sees the half-written index).
    //    A kill before it leaves records whose keys are missing (the checker says so).
    if (i4end_steady(cx, data_file) != 0) return -1;
    // 2. Other programs may change records and indexes again.
    if (unlock(cx, data_file, whole_file_lock_region()) != 0) {
      result = -1;
    } else {
      data_file->file_lock = -1;
      data_file->record_count = -1;
      data_file->old_held = 0;
      ahead_end_hold(&data_file->ahead);  // other programs may write again
    }
    // The record locks went with the whole-file region; give each up as well.
    while (data_file->lock_count > 0)
      if (release_record(cx, data_file, data_file->lock_count - 1) != 0) {
        result = -1;
        break;
      }
  } else {
    if (data_file->file_lock == 0 && (n == -1 || n == 0)) {
      if (unlock(cx, data_file, append_lock_region()) != 0) {
        result = -1;
      } else {
        data_file->file_lock = -1;
        data_file->record_count = -1;
      }
    }
    if (n > 0) {
      int at = find_lock(data_file, n);
      result = at >= 0 ? release_record(cx, data_file, at) : -1;
    }
  }
  if (n == -1 && i4release(cx, nullptr) != 0) return -1;
  return result;
}

int d4set_lock_wait(Engine3Context* cx, int value) {
  int previous = cx->lock_wait;
  if (value == 0 || value == 1) cx->lock_wait = static_cast<int16_t>(value);
  return previous;
}

int d4lock_record(Engine3Context* cx, DataFile3* data_file, int32_t n) {
  if (data_file->file_lock == 0 && !d4is_locked(cx, n)) {
    int r = d4lock(cx, n, 0);
    if (r != L3_HELD) return r;
    // Another program holds the record and may be waiting to append: let it.
    if (d4unlock(cx, 0) != 0 || i4release(cx, nullptr) != 0) return -1;
  }
  return d4lock(cx, n, cx->lock_wait);
}
