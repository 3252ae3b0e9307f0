// Rewriting records with their keys and memos, appending, and saving the header.
//
// Write order. There is no flush between writes (see plat_sync): the order alone keeps
// the files sound when a program is killed or a write fails midway. At every point the
// committed record names its old memos or its new ones, and the free chain never hands
// out blocks in use; what a stop can leave is blocks named by nothing (leaked).
//
// Index entries. The formats have no journal, so entries are only ever added before the
// record that gives them is written, and removed only after it: a stop anywhere leaves
// every record findable by its current key. What it can leave in addition are stale
// entries (an old key, or a record that never came to be), which readers pass over
// (d4record_gives_key) and the unique rule does not count.
//
// A record change (d4store_record, when the program leaves the record or closes):
//   1. Each changed memo field in field order (m4write_new), under the append lock:
//      a. a memo that is the record's only change and keeps its block count: header and
//         text over the old memo in one transfer, when that stays inside one span the
//         system writes whole (PLAT_WHOLE_WRITE_SPAN); that transfer is the whole change
//         (step 4 then writes nothing);
//      b. otherwise its place is decided (the last blocks of the first free run that
//         holds it, else the end of the chain), after checking that the chain can take
//         the old memo's blocks back (a damaged chain refuses the change here, with
//         nothing written); then the one chain entry that takes the blocks off the chain
//         (the run's shortened count, the entry before a run used up, or the end moved
//         past the new memo), then the memo in one transfer (at the end of the file with
//         its last block filled out).
//   2. Index keys: for each tag whose key changed, the old entry looked for (damage on
//      its way refuses the change here) and the new entry inserted (the old one stays),
//      noted in the key log; a refusal or failure takes the noted ones back, forgets the
//      blocks changed in memory and gives the index locks back: nothing is written.
//   3. Each index file's batch written (in the order of index4_file.cpp), also under
//      the whole-file lock (bulk work pays these writes, or a stop would leave records
//      that no seek finds). A stop here leaves the new entries beside the old:
//      the new ones name a record that still gives its old key, so readers pass over
//      them. When a write fails, the new entries are taken back, the batch written
//      again, and the change is not applied.
//   4. The record: from here on it names the new memos and gives its new keys, which
//      the index holds. When its write fails, the key log's changes are taken back,
//      newest first: the tags hold the stored record's entries (the new ones written at
//      3 stay on disk, stale, until the release below writes the undo).
//   5. For each tag whose key changed, the old entry removed in memory; it reaches the
//      file with the next batch (the index lock given up, or the close; under the
//      whole-file lock the index lock stays, and the removals share the next change's
//      batch with its insertions). A stop before that leaves the old entry, stale. A
//      batch holding both is written block by block in any order (index4_file.cpp):
//      each removal takes an entry that no record on disk gives, each insertion adds one
//      for a record not written yet, so a stop after any of its writes leaves only stale
//      entries. A failure here is not the change's: the entry stays, stale, and is not
//      reported.
//   6. The old memos' blocks back on the chain (m4release): the freed run's entry, then
//      the entry before it; or one entry when the run before grows over them.
//   7. At close: the table header's date and record count (bytes 0-9).
// A failure or refusal up to 4 applies no change (its new memos are leaked), and the
// index locks are given back before the call returns: at 2 with nothing written, at 3
// or 4 with the undo's blocks written by that release (a kill before it leaves the new
// entries, which name a record that still gives its old key: stale). A failure at 6 only leaks the old
// blocks and is not reported.
//
// An append (d4add_record):
//   1. The append lock (no write).
//   2. Each memo field with text, as 1b with no old memo.
//   3. Index keys added in the index's blocks in memory, each noted in the key log; a
//      refusal or failure takes the noted ones back, forgets the blocks changed in
//      memory and gives the index locks back: nothing is written.
//   4. Each index file's batch written, as in the change's 3. The entries
//      name record n + 1, which does not exist yet: a stop here leaves them stale
//      (readers pass over them; an append that later makes record n + 1 with another key
//      leaves them stale still). When a write fails, the keys of 3 are taken back, the
//      batch written again (what of them reached the file is stale) and the append fails.
//   5. The record with the end-of-file mark after it (d4write_end), at the position
//      the file length gives. Records are counted by the file length, so from here on
//      the record exists, with its keys in the index files. When this write fails, the
//      keys of 3 are taken back and the index files given up as in 6.
//   6. Unless the whole file is locked: each index file's lock given up (its batch
//      holds nothing more), so that other programs find the record.
//   7. At close: the table header's date and record count. Until then programs that
//      trust the header's count do not see the record.
// A failure before 5, or an append taken back, leaves the memos of step 2 allocated and
// named by no record; the append reports the failure and can be tried again. A refusal
// or failure from 3 on gives the index files' locks back before it returns.
#include <cstring>

#include "engine4/data4.h"
#include "engine4/data4_internal.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "engine4/memo4.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "table/dbf_header.h"
#include "table/key_log.h"

using data4::failed_state;

void u4today(unsigned char* date) { today_header_date(date); }

void data4::ahead_written(DataFile* d, int32_t n, bool written) {
  ::ahead_written(&d->ahead, shape_of(d), n, d->record, written);
  // Another open of the same file in this program is kept out by the locks only where
  // the platform has per-open locks; where it falls back to per-process locks, its
  // stretch may hold the record's old bytes.
  ListHeader* files = &d->context->data_files;
  for (ListNode* node = u4list_first(files); node != nullptr; node = u4list_next(files, node)) {
    DataFile* other = reinterpret_cast<DataFile*>(node);
    if (other != d) ahead_drop(&other->ahead);
  }
}

namespace {

// Puts the memo fields of the record buffer back to the stored record's block numbers
// after a change that was not written: the memos written for it are named by nothing.
// Refused by another program's lock, the change stays pending for the next save; refused
// by a unique tag it is not written, as before; after an error it is dropped and the
// buffer shows the stored record again, so that moving on does not fail again and again.
void keep_stored_memos(DataFile* d, int32_t n, int result) {
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) {
    MemoEntry* e = &d->memo_entries[i];
    Field* f = e->field;
    if (d->old_record_number == n)
      std::memcpy(d->record + f->offset, d->old_record + f->offset, f->length);
    else if (e->release.count > 0)
      f4set_long(f, static_cast<int32_t>(e->release.block));
    e->release.count = 0;
    if (result < 0) m4invalidate(f);
  }
  // A dropped change leaves the buffer showing the record as stored.
  if (result < 0 && d->old_record_number == n) std::memcpy(d->record, d->old_record, d->record_length);
  d->record_changed = result == R4_LOCKED;
}

// A write that was refused or failed gives the index files' locks back before its call
// returns, so that other programs do not wait for this one's next call: after a batch of
// it was written, with what the undo left in the blocks written too (a release that
// cannot write keeps that index's lock, as i4release). Under the whole-file lock they
// stay with it. The write's own error is kept.
// unwritten: true when the write was refused before any batch of it was written; its
// changes (the undo's blocks) are then forgotten rather than written, and the files stay
// as they were.
void give_back_indexes(DataFile* d, bool unwritten) {
  if (d->file_locked) return;
  int saved = u4swap_error(d->context, 0);
  if (!unwritten) {
    d4release_indexes(d);
  } else {
    for (ListNode* x = u4list_first(&d->index_files); x != nullptr; x = u4list_next(&d->index_files, x))
      i4drop_changes(reinterpret_cast<IndexFile*>(x));
  }
  u4swap_error(d->context, saved);
}

int store_keys(DataFile* d, int32_t n, KeyLog* log, bool* keys_changed);
void remove_old_keys(DataFile* d, int32_t n);
int undo_keys(DataFile* d, KeyLog* log);

// Only a memo that is the record's only change may be rewritten in place: then that one
// transfer is the whole change.
bool memo_in_place_allowed(DataFile* d, int32_t n) {
  int changed = 0;
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) changed += d->memo_entries[i].changed != 0;
  return changed == 1 && d->old_record_number == n && std::memcmp(d->record, d->old_record, d->record_length) == 0;
}

}  // namespace

bool d4read_only(const DataFile* d) {
  if (d->file.read_only || (u4file_is_open(&d->memo_file.file) && d->memo_file.file.read_only)) return true;
  for (const ListNode* n = u4list_first(&d->index_files); n != nullptr; n = u4list_next(&d->index_files, n))
    if (reinterpret_cast<const IndexFile*>(n)->file.read_only) return true;
  return false;
}

namespace {

// Writes into files opened for reading only are refused before any of them starts, so
// that no file of the table changes.
int refuse_read_only(DataFile* d) {
  return u4report_error(d->context, E4_READ_ONLY, "File Name:", d->file.name, (const char*)nullptr);
}

}  // namespace

int d4store_record(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  if (d4read_only(d)) return refuse_read_only(d);
  bool in_place = false;
  if (d->memo_field_count > 0) {
    int r = m4sync_references(d);
    if (r != 0) return r;
    in_place = memo_in_place_allowed(d, n);
  }
  // New memo texts first, where the stored record cannot see them; then keys and the
  // record, which commits them; only then are the old memos' blocks given back. A change
  // that stops before the record is written is not applied at all: its new memos are
  // left unnamed, the record and its old memos stay as they were, and the index locks
  // are given back. The change stays pending when another program's lock refused it, is
  // not written (the buffer kept) when a unique tag refused it, and is dropped (the
  // buffer shows the stored record) after an error (keep_stored_memos).
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) {
    MemoEntry* e = &d->memo_entries[i];
    if (!e->changed) continue;
    int m = m4store(e->field, in_place, &e->release);
    if (m != 0) {
      keep_stored_memos(d, n, m);
      return m;
    }
  }
  ScopedKeyLog changes;
  bool keys_changed = false;
  int r = store_keys(d, n, &changes.log, &keys_changed);
  if (r == 0 && in_place && std::memcmp(d->record, d->old_record, d->record_length) == 0) {
    // The record's bytes are the stored ones: the memo's transfer was the whole change.
    d->header_dirty = 1;
  } else if (r == 0 && d4write_bytes(d, n) < 0) {
    // The keys went in for a record that was not written: the stored ones go back.
    undo_keys(d, &changes.log);
    r = -1;
  }
  if (r != 0) {
    give_back_indexes(d, false);  // no-op when store_keys gave them back unwritten
    keep_stored_memos(d, n, r);
    return r;
  }
  if (keys_changed) remove_old_keys(d, n);
  // The stored image is now the buffer: a retried save compares its keys with that.
  if (d->old_record_number == n) std::memcpy(d->old_record, d->record, d->record_length);
  // The change is written. Giving back the old blocks can only leak them when it fails,
  // so its failure is not the change's: it is not reported.
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) {
    MemoEntry* e = &d->memo_entries[i];
    e->changed = 0;
    if (e->release.count == 0) continue;
    int saved = u4swap_error(d->context, 0);
    m4release(&d->memo_file, &e->release);
    u4swap_error(d->context, saved);
    e->release.count = 0;
  }
  return 0;
}

int d4write_bytes(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  if (record_position(data4::shape_of(d), n) < 0) return u4report_error(d->context, E4_WRITE, d->file.name, nullptr), -1;
  d->record_changed = 0;
  d->header_dirty = 1;
  int r = record_write(&d->file, data4::shape_of(d), n, d->record, false);
  data4::ahead_written(d, n, r == RECORD_WRITTEN);
  return r == RECORD_WRITTEN ? 0 : -1;
}

int d4load_old(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  if (n <= 0) {
    d->old_record_number = n;
    std::memset(d->old_record, ' ', d->record_length);
    return 0;
  }
  if (d->old_record_number == n) return 0;
  d->old_record_number = -1;
  int got = record_read(&d->file, data4::shape_of(d), n, d->old_record);
  if (got == RECORD_FAILED) return -1;
  if (got != RECORD_WHOLE) std::memset(d->old_record, ' ', d->record_length);
  d->old_record_number = n;
  return 0;
}

namespace {

// The tag operations the key log undoes with.
int log_add(void*, void* index, const unsigned char* key, int, int32_t n) {
  return t4insert_key(static_cast<Tag*>(index), key, n);
}
int log_remove(void*, void* index, const unsigned char* key, int, int32_t n) {
  return t4remove_key(static_cast<Tag*>(index), key, n);  // 5, an entry already gone, is no failure
}
const KeyLogHooks kTagHooks = {log_add, log_remove, nullptr};

// Room for a removal and an addition in every tag.
int start_log(DataFile* d, KeyLog* log, int32_t n) {
  uint32_t tags = 0;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) ++tags;
  return key_log_start(log, d->context, 2 * tags, n) != 0 ? -1 : 0;
}

// Puts every tag back to what it held before the logged changes, with the pending error
// set aside so that the tag operations run; -1 when that fails.
int undo_keys(DataFile* d, KeyLog* log) {
  int saved = u4swap_error(d->context, 0);
  int r = key_log_undo(log, &kTagHooks);
  u4swap_error(d->context, saved);
  return r < 0 ? -1 : 0;
}

// The changes of one record write, noted as they are made. A note that cannot be taken
// (more changes than room: a fault of this code) fails the write.
int note(DataFile* d, KeyLog* log, Tag* t, KeyChangeKind kind, const unsigned char* key) {
  if (key_log_note(log, t, kind, key, t->key_length) == 0) return 0;
  return u4report_error(d->context, E4_RESULT, "key log", nullptr);
}


// Writes every index file's batch (3 of a change, 4 of an append): 0, or -1 with the
// logged entries taken back and the batches written once more, so that a write that
// failed midway does not leave a half-written tree behind (what still reaches the file
// of the taken-back entries is stale).
int write_batches(DataFile* d, KeyLog* log) {
  bool failed_once = false;
  for (ListNode* x = u4list_first(&d->index_files); x != nullptr; x = u4list_next(&d->index_files, x))
    if (i4flush(reinterpret_cast<IndexFile*>(x)) != 0) failed_once = true;
  if (!failed_once) return 0;
  undo_keys(d, log);
  int saved = u4swap_error(d->context, 0);
  for (ListNode* x = u4list_first(&d->index_files); x != nullptr; x = u4list_next(&d->index_files, x))
    i4flush(reinterpret_cast<IndexFile*>(x));
  u4swap_error(d->context, saved);
  return -1;
}

// The keys tag t gives for the record buffer and for the stored record: whether each is
// admitted (-1 on failure) and the keys themselves.
struct TagKeys {
  int new_in = -1;
  int old_in = -1;
  unsigned char new_key[T4_MAX_KEY + 1];
  unsigned char old_key[T4_MAX_KEY + 1];
  bool changed(const Tag* t) const {
    return new_in != old_in || std::memcmp(new_key, old_key, t->key_length) != 0;
  }
};

int tag_keys(DataFile* d, Tag* t, TagKeys* k) {
  k->new_in = t4record_key(t, k->new_key) < 0 ? -1 : t4record_admitted(t);
  if (k->new_in < 0) return -1;
  data4::SwapRecords stored(d);
  k->old_in = t4record_admitted(t);
  if (k->old_in >= 0 && t4record_key(t, k->old_key) < 0) k->old_in = -1;
  return k->old_in < 0 ? -1 : 0;
}

// Inserts an entry, noting it: 0, 20/25/50 refused, negative. An entry of this key and
// record that is there already (left by a program stopped between its writes) is had,
// with nothing to note.
int insert_noted(DataFile* d, KeyLog* log, Tag* t, const unsigned char* key, int32_t n) {
  int r = t4find_entry(t, key, n);
  if (r == 0) return 0;
  if (r < 0 || r == R4_LOCKED) return r < 0 ? -1 : r;
  r = t4insert_key(t, key, n);
  return r == 0 ? note(d, log, t, KEY_ADDED, key) : r;
}

// Steps 2 and 3 of a change: every new entry in and written out, noted in the log so that
// the caller can take them back when the record's write fails. On a failure or refusal
// here they are taken back already. *keys_changed tells whether step 5 has work.
int store_keys(DataFile* d, int32_t n, KeyLog* log, bool* keys_changed) {
  *keys_changed = false;
  if (failed_state(d)) return -1;
  d->at_eof = 0;
  d->at_bof = 0;
  d->record_changed = 0;
  int r = d4claim_record(d, n);
  if (r != 0) return r;
  if (u4list_first(&d->index_files) == nullptr) return 0;
  if (d4load_old(d, n) != 0) return -1;
  if (std::memcmp(d->record, d->old_record, d->record_length) == 0) return 0;
  r = d4claim_indexes(d);
  if (r != 0) return r;
  if (start_log(d, log, n) != 0) return -1;

  TagKeys k;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) {
    r = tag_keys(d, t, &k);
    if (r != 0) break;
    if (!k.changed(t)) continue;
    *keys_changed = true;
    // The old entry is looked for now, so that damage on its way refuses the change
    // before anything is written rather than leaving the entry behind after the record.
    if (k.old_in) {
      r = t4find_entry(t, k.old_key, n);
      if (r < 0 || r == R4_LOCKED) break;
    }
    r = 0;
    if (!k.new_in) continue;
    r = insert_noted(d, log, t, k.new_key, n);
    // 25: a unique tag that keeps the record out, with no entry added.
    if (r < 0 || r == R4_UNIQUE || r == R4_LOCKED) break;
    r = 0;
  }
  if (r == 0 && *keys_changed) return write_batches(d, log);
  if (r == 0) return 0;
  // Every tag back to the stored record's entries; the record is not written, and
  // nothing of the change reached the index files.
  int u = undo_keys(d, log);
  give_back_indexes(d, true);
  return u != 0 ? -1 : r;
}

// Step 5 of a change: the stored record's old entries out, now that the record gives its
// new keys. A failure leaves an entry stale, which no reader takes for the record's: it
// is not the change's failure.
void remove_old_keys(DataFile* d, int32_t n) {
  int saved = u4swap_error(d->context, 0);
  TagKeys k;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) {
    if (tag_keys(d, t, &k) != 0) {
      u4swap_error(d->context, 0);
      continue;
    }
    if (k.old_in && k.changed(t) && t4remove_key(t, k.old_key, n) < 0) u4swap_error(d->context, 0);
  }
  u4swap_error(d->context, saved);
}

}  // namespace

int d4add_prepare(DataFile* d, int flag) {
  if (failed_state(d)) return -1;
  if (d->record_number <= 0 || d->at_eof) {
    // No record to save. Memo texts the program assigned here belong to the record
    // about to be appended, so only the others are discarded.
    data4::invalidate_memos(d, true);
    d->record_changed = 0;
  } else {
    int r = d4save_current(d);
    if (r != 0) return r;
  }
  if (d->record_number <= 0) flag = 0;
  if (flag && d->memo_field_count > 0) {
    if (record_read(&d->file, data4::shape_of(d), d->record_number, d->old_record) != RECORD_WHOLE)
      std::memset(d->old_record, ' ', d->record_length);
    {
      data4::SwapRecords stored(d);
      for (int i = 0; i < d->field_count; ++i)
        if (d->fields[i].memo_entry != nullptr) m4load(&d->fields[i]);
    }
    if (d->context->error_code < 0) return -1;
  }
  // No memo yet: block 0, or blanks in the dBASE III form, as its writers leave it.
  for (int i = 0; i < d->field_count; ++i) {
    Field* f = &d->fields[i];
    if (f->memo_entry == nullptr) continue;
    if (d->memo_file.dbase3_form) std::memset(f4data_changing(f), ' ', f->length);
    else f4set_long(f, 0);
  }
  d->record_number = 0;
  return 0;
}

namespace {

// Adds the record buffer's key to every tag that admits it, noting each entry added.
// 0, or the first failure or refusal (20, 50, negative) with the added entries taken
// back again.
int add_keys(DataFile* d, int32_t n, KeyLog* log) {
  if (start_log(d, log, n) != 0) return -1;
  unsigned char key[T4_MAX_KEY + 1];
  int r = 0;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr && r == 0; t = d4tag_next(d, t)) {
    int admitted = t4record_admitted(t);
    if (admitted <= 0) {
      r = admitted;
      continue;
    }
    if (t4record_key(t, key) < 0) {
      r = -1;
      break;
    }
    r = insert_noted(d, log, t, key, n);
    if (r == R4_UNIQUE_CONTINUE) r = 0;  // left out by a unique tag, as it asks
  }
  if (r == 0) return write_batches(d, log);  // 4
  int u = undo_keys(d, log);
  give_back_indexes(d, true);  // nothing of the append reached the index files
  return u != 0 ? -1 : r;
}

// Takes an appended record back after its keys could not reach the index: the file is
// cut where the record began and the end mark written there again (5a, 5b above). False
// when the cut failed: the record stands.
bool take_back_record(DataFile* d, int32_t count) {
  uint32_t pos = static_cast<uint32_t>(d4header_length(d) + static_cast<int64_t>(count) * d->record_length);
  unsigned char mark = 0x1A;
  if (u4file_set_length(&d->file, pos) != 0) return false;  // 5a
  u4file_write(&d->file, pos, &mark, 1);                    // 5b
  data4::ahead_written(d, count + 1, false);
  d->known_count = count;
  d->cached_count = d4holds_file_or_append(d) == 1 ? count : -1;
  d->record_number = 0;
  return true;
}

}  // namespace

int d4add_record(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d4read_only(d)) return refuse_read_only(d);
  int r = d4claim_append(d);
  if (r != 0) return r;
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) {
    MemoEntry* e = &d->memo_entries[i];
    if (e->text != nullptr && e->length > 0) {
      int32_t block = 0;
      MemoRelease none;
      r = m4write_new(&d->memo_file, &block, e->text, e->length, false, &none);
      if (r != 0) return r;
      f4set_long(e->field, block);
    }
  }
  d->at_eof = 0;
  d->at_bof = 0;
  d->record_changed = 0;
  r = d4claim_indexes(d);
  int32_t count = r == 0 ? d4count_records(d) : 0;
  if (r != 0 || count < 0) {
    give_back_indexes(d, true);
    return r != 0 ? r : -1;
  }
  d->record_number = count + 1;
  ScopedKeyLog added;
  r = add_keys(d, d->record_number, &added.log);  // 3, 4
  if (r != 0) {
    give_back_indexes(d, false);  // no-op when add_keys gave them back unwritten
    d->record_number = 0;
    return r;
  }
  r = d4write_end(d);  // 5
  if (r != 0) {
    // No record: its keys go again, and the index files are given back as they were.
    undo_keys(d, &added.log);
    give_back_indexes(d, false);
    d->record_number = 0;
    return -1;
  }
  // The index files' locks are given back, so that other programs find the record at
  // once (their batches were written at 4; a release writes what is left).
  if (!d->file_locked && d4release_indexes(d) != 0) {  // 6
    // What was left could not be written. The record is taken back first; only then are its
    // keys taken out of the index again and what the index files hold written. When the
    // record cannot be taken back it stands, and so does the append: its keys stay in
    // the index's blocks with the index lock, for the next release or the close.
    int saved = u4swap_error(d->context, 0);
    if (!take_back_record(d, count)) {
      u4swap_error(d->context, 0);
      for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) d->memo_entries[i].changed = 0;
      return 0;
    }
    undo_keys(d, &added.log);
    d4release_indexes(d);
    u4swap_error(d->context, saved);
    return -1;
  }
  // Texts stay assigned until the record is in, so that a retried append has them.
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) d->memo_entries[i].changed = 0;
  return 0;
}

int d4write_end(DataFile* d) {
  if (failed_state(d)) return -1;
  int32_t count = d4count_records(d);
  if (count < 0) return -1;
  if (record_position(data4::shape_of(d), int64_t(count) + 1, 1) < 0)
    return u4report_error(d->context, E4_WRITE, d->file.name, nullptr);
  d->header_dirty = 1;
  int r = record_write(&d->file, data4::shape_of(d), count + 1, d->record, true) == RECORD_WRITTEN ? 0 : -1;
  data4::ahead_written(d, count + 1, r == 0);
  if (r == 0) {
    d->record_number = count + 1;
    d->record_changed = 0;
    d->known_count = count + 1;
    if (d4holds_file_or_append(d) == 1) d->cached_count = count + 1;
  }
  return r;
}

int d4save_header(DataFile* d, int update_date, int write_count) {
  if (failed_state(d)) return -1;
  int32_t count = 0;
  if (write_count) {
    count = d4count_records(d);
    if (count < 0) return -1;
  }
  DbfStamp stamp = dbf_stamp(d->header, update_date != 0, write_count != 0, static_cast<uint32_t>(count));
  if (stamp.length != 0 && u4file_write(&d->file, stamp.offset, d->header + stamp.offset, stamp.length) != 0)
    return -1;
  d->header_dirty = 0;
  return 0;
}
