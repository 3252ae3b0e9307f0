// Record, append and whole-file locks of a data file, and the index-file locks.
// The lock regions are those of table/lock_regions.h. Order: index files in list order;
// record and append locks only after the index locks are dropped; the whole-file lock
// only after everything is dropped.
#include "engine4/data4.h"
#include "engine4/data4_internal.h"
#include "engine4/index4.h"
#include "table/lock_regions.h"

namespace {

int lock(DataFile* d, LockRegion region) {
  return u4file_lock(&d->file, region.offset, region.length, e4lock_wait(d->context));
}
int unlock(DataFile* d, LockRegion region) { return u4file_unlock(&d->file, region.offset, region.length); }

}  // namespace

using data4::failed_state;

int d4holds_record(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  if (d->file_locked) return 1;
  for (int i = 0; i < d->lock_count; ++i)
    if (d->locked_records[i] == n) return 1;
  return 0;
}

int d4holds_file(DataFile* d) {
  if (failed_state(d)) return -1;
  return d->file_locked ? 1 : 0;
}

int d4holds_file_or_append(DataFile* d) {
  if (failed_state(d)) return -1;
  return (d->file_locked || d->append_locked) ? 1 : 0;
}

int data4::prepare_record_lock(DataFile* d, int32_t n) {
  if (d4holds_record(d, n) == 1) return 0;
  // Record 0's byte is the append lock.
  if (n < 1) return u4report_error(d->context, E4_PARM, "d4claim_record()", d->file.name, nullptr), -1;
  // A 21st lock is refused without an error: the caller decides what it means.
  if (d->lock_count >= d->lock_capacity || d->lock_count >= LOCK_CAPACITY) return -1;
  if (d4release_append(d) != 0) return -1;
  if (d4release_indexes(d) != 0) return -1;
  return 1;
}

int d4claim_record(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  int way = data4::prepare_record_lock(d, n);
  if (way <= 0) return way;
  int r = lock(d, record_lock_region(n));
  if (r != 0) return r;
  d->locked_records[d->lock_count++] = n;
  return 0;
}

int d4claim_append(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d4holds_file_or_append(d) == 1) return 0;
  if (d4release_indexes(d) != 0) return -1;
  int r = lock(d, append_lock_region());
  if (r != 0) return r;
  d->append_locked = 1;
  return 0;
}

int d4claim_file(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d->file_locked) return 0;
  int r = d4flush_release(d);
  if (r != 0) return r;
  r = lock(d, whole_file_lock_region());
  if (r != 0) return r;
  d->file_locked = 1;
  return 0;
}

int d4claim_indexes(DataFile* d) {
  if (failed_state(d)) return -1;
  ListHeader* files = &d->index_files;
  ListNode* n = u4list_first(files);
  while (n != nullptr && reinterpret_cast<IndexFile*>(n)->whole_locked) n = u4list_next(files, n);
  for (; n != nullptr; n = u4list_next(files, n))
    if (i4release(reinterpret_cast<IndexFile*>(n)) < 0) return -1;
  for (n = u4list_first(files); n != nullptr; n = u4list_next(files, n)) {
    int r = i4claim_index(reinterpret_cast<IndexFile*>(n));
    if (r != 0) return r;
  }
  return d->context->error_code < 0 ? -1 : 0;
}

int d4release_record(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  int at = -1;
  for (int i = 0; i < d->lock_count; ++i)
    if (d->locked_records[i] == n) {
      at = i;
      break;
    }
  if (at < 0) return -1;  // not locked: refused without an error
  for (int i = at; i + 1 < d->lock_count; ++i) d->locked_records[i] = d->locked_records[i + 1];
  --d->lock_count;
  // The stored image of this record is no longer protected: another program may change
  // the record now, so it must be read again when the record is next written.
  if (n == d->old_record_number && !d->file_locked) {
    d->old_record_valid = 0;
    d->old_record_number = -1;
  }
  return unlock(d, record_lock_region(n)) != 0 ? -1 : 0;
}

int d4release_records(DataFile* d) {
  if (failed_state(d)) return -1;
  d->old_record_number = -1;
  d->old_record_valid = 0;
  while (d->lock_count > 0) {
    int32_t n = d->locked_records[--d->lock_count];
    if (unlock(d, record_lock_region(n)) != 0) return -1;
  }
  return 0;
}

int d4release_append(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d->append_locked) {
    if (unlock(d, append_lock_region()) != 0) return -1;
    d->append_locked = 0;
    d->cached_count = -1;
  }
  return d->context->error_code < 0 ? -1 : 0;
}

int d4release_file(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d->file_locked) {
    // 1. The index files write what the bulk work changed and give their locks up (a
    //    kill here leaves records whose keys are missing: the checker reports them).
    for (ListNode* n = u4list_first(&d->index_files); n != nullptr; n = u4list_next(&d->index_files, n))
      if (i4end_steady(reinterpret_cast<IndexFile*>(n)) != 0) return -1;
    // 2. Other programs may change records and indexes again.
    if (unlock(d, whole_file_lock_region()) != 0) return -1;
    d->old_record_number = -1;
    d->old_record_valid = 0;
    d->file_locked = 0;
    d->cached_count = -1;
    ahead_end_hold(&d->ahead);
  }
  return d->context->error_code < 0 ? -1 : 0;
}

int d4release_locks(DataFile* d) {
  if (failed_state(d)) return -1;
  int r = d4release_file(d);
  int a = d4release_append(d);
  int k = d4release_records(d);
  return (r != 0 || a != 0 || k != 0) ? -1 : 0;
}

int d4release_indexes(DataFile* d) {
  if (failed_state(d)) return -1;
  for (ListNode* n = u4list_first(&d->index_files); n != nullptr; n = u4list_next(&d->index_files, n))
    if (i4release(reinterpret_cast<IndexFile*>(n)) < 0) return -1;
  return 0;
}

int d4flush_release(DataFile* d) {
  if (failed_state(d)) return -1;
  int r = d4save_current(d);
  if (r != 0) return r;
  d4release_locks(d);
  return d4release_indexes(d);
}
