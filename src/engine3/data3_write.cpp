// Writing records: completing the pending change, rewriting a record, appending, and the
// deletion mark, which is written at once.
//
// Index entries are added and written before the record that gives them, and removed
// only after it: a stop anywhere leaves every record findable by its current key, plus
// stale entries (an old key, a record never written) that readers pass over.
//
// Write order of a rewrite (d4store_record; what a stop after each step leaves):
//   1. for each index whose key changed, the old entry looked for (damage on its way
//      refuses the change here) and the new key put into the nodes in memory, beside the
//      old one (files unchanged);
//   2. every index's changed nodes and header written (i4write_out), its lock kept: the
//      new entries name a record that still gives its old keys: stale. A failed write
//      takes the new keys back and writes again with the locks given up; the change stays
//      pending;
//   3. the record: from here on it gives its new keys, which the indexes hold. A failed
//      write takes the new keys back (what reached the file of them is stale);
//   4. the old keys removed under the same locks, each a leaf written over itself (or a
//      copied path), with no header read and, unless a root moved, no header written
//      (the counter raised in step 2 already tells every other program its cache is old);
//      then the locks go. Until those writes the old keys are stale. A failure here only
//      leaves them stale and is not reported.
// Write order of an append (d4add_record):
//   1. the keys go into the index nodes in memory (files unchanged);
//   2. every index written, its lock kept, as 2 above: the entries name record n + 1,
//      which does not exist yet (stale);
//   3. the record with the end-of-file mark, in one write: from here on the record
//      exists (records are counted by the file length) with its keys in the indexes.
//      A failed write takes the keys back (what of them reached the file is stale);
//      then the index locks go;
//   4. at close, the header's date and count.
// The index locks are held over the record's write: no other lock is taken meanwhile,
// and another program waiting for an index holds none this one waits for. So no other
// program meets the new entries before their record exists, unless this one ended
// between: a unique index's rule takes an entry whose record is missing for a stale
// one and removes it, which would lose the key of a record about to be written.
#include <cstring>

#include "engine3/data3_internal.h"
#include "engine3/index3.h"
#include "engine3/pool3.h"

namespace {

// A new record owns no memo text unless one was written for it while it was being made:
// a reference copied from another record would share that record's blocks. No memo is
// a blank field, as other programs write it (some read a 0 as block 0, the header).
// The references blanked are kept in *saved (null when there are none), so that a failed
// append gives the buffer back as it was. false when memory for them is short.
bool blank_copied_memos(Engine3Context* cx, DataFile3* data_file, char** saved) {
  uint32_t total = 0;
  for (int i = 0; i < data_file->field_count; ++i) {
    const Field3& field = data_file->fields[i];
    if (field.type == 'M' && !field.memo_fresh) total += field.length;
  }
  *saved = nullptr;
  if (total == 0) return true;
  *saved = static_cast<char*>(h4alloc_memory(cx, total));
  if (*saved == nullptr) return false;
  char* at = *saved;
  for (int i = 0; i < data_file->field_count; ++i) {
    const Field3& field = data_file->fields[i];
    if (field.type != 'M' || field.memo_fresh) continue;
    memcpy(at, data_file->record + field.offset, field.length);
    memset(data_file->record + field.offset, ' ', field.length);
    at += field.length;
  }
  return true;
}

void restore_copied_memos(DataFile3* data_file, const char* saved) {
  if (saved == nullptr) return;
  for (int i = 0; i < data_file->field_count; ++i) {
    const Field3& field = data_file->fields[i];
    if (field.type != 'M' || field.memo_fresh) continue;
    memcpy(data_file->record + field.offset, saved, field.length);
    saved += field.length;
  }
}

// Writes the record buffer as record n (an append with the end-of-file mark after it, in
// the same transfer). The read-ahead stretch keeps up; what other opens of the same file
// in this program hold of it is dropped, their stretch and their trust in a record read
// under a lock held since (where locks are per process they are not kept out).
int write_record(Engine3Context* cx, DataFile3* data_file, int32_t n, bool append) {
  int r = record_write(&data_file->file, d4shape(data_file), n, data_file->record, append);
  ahead_written(&data_file->ahead, d4shape(data_file), n, data_file->record, r == RECORD_WRITTEN);
  for (DataFile3* other = cx->newest_data_file; other != nullptr; other = other->prev)
    if (other != data_file) {
      ahead_drop(&other->ahead);
      other->old_held = 0;
    }
  if (r == RECORD_OUT_OF_RANGE) return u4error(cx, E3_POSITION, data_file->name, nullptr), -1;
  // Even a failed write may have changed part of the record.
  data_file->header_dirty = 1;
  if (r != RECORD_WRITTEN) return d4transfer_failed(cx, data_file, E3_WRITE);
  return 0;
}

bool has_indexes(const DataFile3* data_file) { return data_file->newest_index != nullptr; }

// Step 2 of a rewrite or an append: the new keys written out, every index's lock kept.
// When a write fails, the keys are taken back and the indexes written again with their
// locks given up, so that no half-written tree stays behind: -1.
int written_out(Engine3Context* cx) {
  if (i4write_out(cx) == 0) return 0;
  int16_t failure = cx->engine_error;
  cx->error_code = 0;
  i4restore_record_keys(cx, 0);
  cx->error_code = 0;
  i4release(cx, nullptr);
  cx->error_code = 0;
  cx->engine_error = failure;
  return -1;
}

}  // namespace

int d4writable(Engine3Context* cx, bool memo) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  // Files the system lets this program only read refuse writes the same way: the table,
  // any index kept with it, and the memo file once it is open.
  bool read_only = data_file->file.read_only || i4any_read_only(cx) ||
                   (memo && u4file_is_open(&data_file->memo) && data_file->memo.read_only);
  if (data_file->foreign_index || (memo && data_file->foreign_memo) || read_only) {
    u4error(cx, E3_READ_ONLY, data_file->name, nullptr);
    return -1;
  }
  return 0;
}

int d4changed(Engine3Context* cx) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  if (data_file->changed) {
    if (data_file->eof || data_file->blanked) {
      // At end of file there is no current record, and a buffer blanked in place is not
      // the current record's: the buffer is a record being made, which only an append
      // writes (written over the current record, it would destroy that record).
      data_file->changed = 0;
    } else if (d4store_record(cx, data_file->current_record) != 0) {
      return -1;  // the change stays pending
    }
  }
  if (!data_file->eof && d4is_locked(cx, data_file->current_record) && data_file->file_lock != 1)
    d4unlock(cx, data_file->current_record);
  return 0;
}

int d4store_record(Engine3Context* cx, int32_t n) {
  if (n <= 0) return d4add_record(cx);
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  if (d4writable(cx) != 0) {
    data_file->changed = 0;  // never writable: kept pending, it would block every move
    return -1;
  }
  // Only a record that exists is rewritten; anything else would grow the file by
  // records no one appended. The current record read under a lock held since exists:
  // no other program can have shortened the file meanwhile, so its length is not asked.
  bool read_under_lock = data_file->old_valid && data_file->old_held == n && n == data_file->current_record &&
                         d4is_locked(cx, n);
  if (!read_under_lock && n > d4count_of(cx, data_file)) {
    u4error(cx, E3_POSITION, data_file->name, nullptr);
    return -1;
  }
  int16_t was_changed = data_file->changed;
  data_file->changed = 0;
  int r = 0;
  if (!d4is_locked(cx, n)) {
    r = i4release(cx, nullptr);
    if (r == 0) r = d4lock_record(cx, data_file, n);
  }
  bool indexed = has_indexes(data_file);
  if (r == 0 && indexed) {
    // The record as stored gives the old keys. Read under a lock held since, the copy
    // in old_record is it (and the read is saved); else it is read now, under the lock.
    if (!read_under_lock) r = d4read_stored(cx, data_file, n, data_file->old_record);
    data_file->old_valid = 0;
    if (r == 0 && memcmp(data_file->old_record, data_file->record, data_file->record_length) == 0) {
      data_file->old_valid = n == data_file->current_record;
      return 0;
    }
    if (r == 0) r = i4update_record_keys(cx, n);      // 1
    if (r == 0 && written_out(cx) != 0) r = -1;       // 2
  }
  if (r == 0) {
    r = write_record(cx, data_file, n, false);        // 3
    if (r != 0 && indexed) i4restore_record_keys(cx, n);
    else if (indexed) i4remove_old_keys(cx, n);       // 4
  }
  if (indexed && i4release(cx, nullptr) != 0 && r == 0) r = -1;
  if (r != 0) {
    // Kept pending: the next move or the close tries again.
    data_file->changed = was_changed;
    return r < 0 ? r : -1;
  }
  data_file->current_record = n;
  data_file->blanked = 0;
  memcpy(data_file->old_record, data_file->record, data_file->record_length);
  data_file->old_valid = 1;
  data_file->old_held = d4is_locked(cx, n) ? n : 0;
  return 0;
}

int d4add_record(Engine3Context* cx) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr || d4writable(cx) != 0) return -1;
  if (d4changed(cx) != 0) return -1;
  if (data_file->file_lock < 0) {
    if (d4unlock(cx, -1) != 0) return -1;
    int r = d4lock(cx, 0, cx->lock_wait);
    if (r != 0) return r;
  }
  char* saved = nullptr;
  if (!blank_copied_memos(cx, data_file, &saved)) return -1;
  int32_t record = d4count_of(cx, data_file) + 1;
  // Write order: see the top of this file.
  int r = i4add_record_keys(cx, record);                 // 1
  if (r == 0 && written_out(cx) != 0) r = -1;            // 2
  bool written = false;
  if (r == 0) {
    if (write_record(cx, data_file, record, true) == 0) {
      written = true;
    } else {
      i4remove_record_keys(cx, record);
      data_file->record_count = -1;
      r = -1;
    }
  }
  // The new keys reach the index files before the call returns: no index lock or
  // changed node is held while the program does other things. Once the record is
  // written the append has happened, and saying otherwise would have the program append
  // it again: an index whose write fails keeps its changes and its lock, and the next
  // release or the close writes them (or reports that it cannot).
  if (i4release(cx, nullptr) != 0 && !written) r = -1;
  if (r != 0) {
    // Nothing was appended: the buffer, its new memos and the position stay for a retry.
    restore_copied_memos(data_file, saved);
    h4free_memory(saved);
    return -1;
  }
  h4free_memory(saved);
  for (int i = 0; i < data_file->field_count; ++i) data_file->fields[i].memo_fresh = 0;
  data_file->bof = data_file->eof = 0;
  data_file->record_count = record;
  data_file->current_record = record;
  data_file->blanked = 0;
  memcpy(data_file->old_record, data_file->record, data_file->record_length);
  data_file->old_valid = 1;
  data_file->old_held = 0;
  return 0;
}

namespace {

int set_mark(Engine3Context* cx, int32_t n, char mark) {
  if (d4writable(cx) != 0) return -1;
  int r = d4goto_record(cx, n);
  if (r != 0) return r;
  DataFile3* data_file = d4selected(cx);
  data_file->record[0] = mark;
  data_file->changed = 1;
  r = d4store_record(cx, n);
  return r < 0 ? r : 0;
}

}  // namespace

int d4mark_deleted(Engine3Context* cx, int32_t n) { return set_mark(cx, n, '*'); }
int d4mark_recalled(Engine3Context* cx, int32_t n) { return set_mark(cx, n, ' '); }

int d4is_deleted(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return -1;
  return data_file->record[0] == '*';
}
