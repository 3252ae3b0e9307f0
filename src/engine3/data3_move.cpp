// Moving between records: reading a record into the buffer, going to a record, first,
// last and skipping in record-number or index order, the record count.
#include <cstring>

#include "base/error.h"
#include "engine3/data3_internal.h"
#include "engine3/index3.h"

DataFile3* d4require(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) u4error(cx, E3_NO_SELECTION, nullptr, nullptr);
  return data_file;
}

void d4blank(DataFile3* data_file) {
  memset(data_file->record, ' ', data_file->record_length);
  for (int i = 0; i < data_file->field_count; ++i) data_file->fields[i].memo_fresh = 0;
}

void d4blank_record(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  if (data_file != nullptr) d4blank(data_file);
}

int d4transfer_failed(Engine3Context* cx, DataFile3* data_file, int code) {
  cx->error_code = 0;
  u4error(cx, code, data_file->name, nullptr);
  return -1;
}

int32_t d4count_of(Engine3Context* cx, DataFile3* data_file) {
  // Only while no other program can append is the count worth keeping.
  int32_t count = record_count(&data_file->file, d4shape(data_file), &data_file->record_count, data_file->file_lock >= 0);
  if (count < 0) return d4transfer_failed(cx, data_file, E3_POSITION), 0;
  return count;
}

int32_t d4record_count(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  return data_file != nullptr ? d4count_of(cx, data_file) : -1;
}

int32_t d4current_record(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  return data_file != nullptr && data_file->current_record > 0 ? data_file->current_record : 0;
}

int d4read_stored(Engine3Context* cx, DataFile3* data_file, int32_t n, char* target) {
  RecordShape shape = d4shape(data_file);
  // Under the whole-file lock the stretch read ahead holds the record as stored.
  int r = data_file->file_lock == 1
              ? ahead_read(&data_file->ahead, &data_file->file, shape, data_file->record_count, n, target)
              : -1;
  if (r < 0) r = record_read(&data_file->file, shape, n, target);
  if (r == RECORD_WHOLE) return 0;
  return d4transfer_failed(cx, data_file, E3_READ);
}

namespace {

// Reads record n into the buffer, locking it as the read-lock mode asks. 0; -1 with the
// record buffer and the position as they were; *past_end set (and nothing reported)
// when the file ends before record n, so that a move finds the end of file without
// asking the system for the file length on every step.
int read_record(Engine3Context* cx, DataFile3* data_file, int32_t n, bool* past_end) {
  *past_end = false;
  bool was_locked = d4is_locked(cx, n);
  if (!was_locked && i4release(cx, nullptr) != 0) return -1;
  int r = 0;
  if (cx->read_lock_mode == 1) {
    r = d4lock_record(cx, data_file, n);
  } else if (cx->read_lock_mode == -1) {
    r = d4lock(cx, -1, cx->lock_wait);
  }
  if (r != 0) return r;
  // Read into the second buffer first: a failed read leaves the record buffer as it was.
  // Under the whole-file lock records come from the read-ahead stretch.
  RecordShape shape = d4shape(data_file);
  int got = data_file->file_lock == 1
                ? ahead_read(&data_file->ahead, &data_file->file, shape, data_file->record_count, n, data_file->old_record)
                : -1;
  if (got < 0) got = record_read(&data_file->file, shape, n, data_file->old_record);
  if (got != RECORD_WHOLE) {
    bool failed = cx->error_code < 0;
    if (failed) d4transfer_failed(cx, data_file, E3_READ);
    // Under the lock that keeps the count no program can have cut the file short.
    if (!failed && data_file->record_count >= 0 && n <= data_file->record_count)
      U4_NOTE_DAMAGED(cx, E3_READ, "record within the count held under the lock is not whole", data_file->name);
    data_file->old_valid = 0;
    *past_end = !failed;
    if (!was_locked && d4is_locked(cx, n) && data_file->file_lock != 1) d4unlock(cx, n);
    return -1;
  }
  memcpy(data_file->record, data_file->old_record, data_file->record_length);
  for (int i = 0; i < data_file->field_count; ++i) data_file->fields[i].memo_fresh = 0;
  data_file->current_record = n;
  data_file->blanked = 0;
  data_file->old_valid = 1;
  data_file->old_held = d4is_locked(cx, n) ? n : 0;
  return 0;
}

}  // namespace

int d4read_if_present(Engine3Context* cx, int32_t n, bool* missing) {
  *missing = false;
  DataFile3* data_file = d4require(cx);
  return data_file == nullptr ? -1 : read_record(cx, data_file, n, missing);
}

int d4read_record(Engine3Context* cx, int32_t n) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  bool past_end = false;
  int r = read_record(cx, data_file, n, &past_end);
  if (past_end) u4error(cx, E3_READ, data_file->name, nullptr);
  return r;
}

int d4goto_record(Engine3Context* cx, int32_t n) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  // The pending change is written before anything else happens to the buffer.
  if (d4changed(cx) != 0) return -1;
  if (n <= 0) {
    d4blank(data_file);
    data_file->blanked = 1;
    return D3_BOF;
  }
  // A record past the end is not read: the buffer and the position stay as they were.
  int r = d4read_record(cx, n);
  if (r != 0) return r;
  data_file->bof = data_file->eof = 0;
  return 0;
}

namespace {

// No record to stand on: end of file with a blank buffer.
int at_end(DataFile3* data_file, int32_t count, bool bof) {
  d4blank(data_file);
  data_file->current_record = count + 1;
  data_file->eof = 1;
  if (bof) data_file->bof = 1;
  return D3_EOF;
}

int to_end_record(Engine3Context* cx, bool last) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  // Completing the change first: it may move the record in index order.
  if (d4changed(cx) != 0) return -1;
  int32_t count = d4count_of(cx, data_file);
  NdxIndex* index = data_file->selected_index;
  if (index == nullptr) {
    if (count > 0) {
      int r = d4goto_record(cx, last ? count : 1);
      if (r != 0) return r;
      data_file->bof = data_file->eof = 0;
      return 0;
    }
    return at_end(data_file, count, true);
  }
  int r = last ? i4last_key(index) : i4first_key(index);
  if (r < 0) return r;
  if (r == 0) r = i4land(cx, index, last ? -1 : 1);
  if (r < 0) return r;
  if (r == 0) {
    data_file->bof = data_file->eof = 0;
    return 0;
  }
  return at_end(data_file, d4count_of(cx, data_file), true);
}

int empty_file(DataFile3* data_file, int32_t n) {
  data_file->current_record = 1;
  d4blank(data_file);
  data_file->bof = data_file->eof = 1;
  return n < 0 ? D3_BOF : D3_EOF;
}

int move_by_number(Engine3Context* cx, DataFile3* data_file, int32_t n) {
  // The count is known while the append lock is held; otherwise the read finds the end.
  int32_t known = data_file->record_count;
  if (known == 0) return empty_file(data_file, n);
  int64_t target = int64_t(data_file->current_record) + n;
  bool hit_first = target < 1;
  if (hit_first) target = 1;
  bool past_end = known >= 0 && target > known;
  if (!past_end && target <= 0x7FFFFFFF) {
    int r = read_record(cx, data_file, static_cast<int32_t>(target), &past_end);
    if (r == 0) {
      data_file->eof = 0;
      data_file->bof = hit_first;
      return hit_first ? D3_BOF : 0;
    }
    if (!past_end) return r;
  }
  int32_t count = d4count_of(cx, data_file);
  if (count == 0) return empty_file(data_file, n);
  if (target <= count) {
    // The record is counted but could not be read in full.
    U4_DAMAGED(cx, BASE_E_DAMAGED, "record within the file length not read whole", data_file->name);
    return d4transfer_failed(cx, data_file, E3_READ);
  }
  data_file->bof = 0;
  return at_end(data_file, count, false);
}

int move_by_index(Engine3Context* cx, DataFile3* data_file, NdxIndex* index, int32_t n) {
  // No index holds 2^31 keys: the one count whose negation overflows moves as far as
  // the next one.
  if (n < -0x7FFFFFFF) n = -0x7FFFFFFF;
  if (data_file->eof) {
    // Forward from end of file (also right after the open) stays there, at count + 1 as
    // in record order: a program appending checks that number.
    if (n >= 0) return at_end(data_file, d4count_of(cx, data_file), false);
    data_file->eof = 0;
    int r = d4last_record(cx);
    if (r < 0) return r;
    if (r == D3_EOF) return D3_BOF;
    n += 1;
  }
  if (n == 0) return 0;
  data_file->bof = 0;
  // The landing passes over stale entries. A skip of more than one entry goes there in
  // one move and judges only where it lands: stale entries on the way count as entries
  // (reading every record on the way would make a skip to the end read the table).
  const int direction = n > 0 ? 1 : -1;
  int r = i4position_on(cx, index, data_file->current_record);
  if (r < 0) return r;
  int32_t moved = i4skip(index, n);
  if (moved == -n) return -1;
  if (moved == n) {
    r = i4land(cx, index, direction);
    if (r <= 0) return r;
  }
  if (n > 0) return at_end(data_file, d4count_of(cx, data_file), false);
  r = d4first_record(cx);
  if (r < 0) return r;
  data_file->bof = 1;
  return D3_BOF;
}

}  // namespace

namespace {

// A move in key order gives its index locks back before the call returns (reading an
// unlocked record does so already; a record this program holds does not).
int released(Engine3Context* cx, int r) {
  if (i4release(cx, nullptr) != 0 && r >= 0) return -1;
  return r;
}

}  // namespace

int d4first_record(Engine3Context* cx) { return released(cx, to_end_record(cx, false)); }
int d4last_record(Engine3Context* cx) { return released(cx, to_end_record(cx, true)); }

int d4move(Engine3Context* cx, int32_t n) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  if (d4changed(cx) != 0) return -1;
  if (data_file->selected_index == nullptr) return move_by_number(cx, data_file, n);
  return released(cx, move_by_index(cx, data_file, data_file->selected_index, n));
}
