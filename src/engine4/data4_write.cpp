// Rewriting records with their keys and memos, appending, and saving the header.
//
// Write order. There is no flush between writes (see plat_sync): the order alone keeps
// the files sound when a program is killed or a write fails midway. At every point the
// committed record names its old memos or its new ones, and the free chain never hands
// out blocks in use; what a stop can leave is blocks named by nothing (leaked).
//
// A record change (d4store_record, when the program leaves the record or closes):
//   1. Each changed memo field in field order (m4write_new), under the append lock:
//      a. a memo that is the record's only change and keeps its block count: header and
//         text over the old memo in one transfer, when that stays inside one span the
//         system writes whole (PLAT_WHOLE_WRITE_SPAN); that transfer is the whole change
//         (step 3 then writes nothing);
//      b. otherwise its place is decided (the last blocks of the first free run that
//         holds it, else the end of the chain), after checking that the chain can take
//         the old memo's blocks back (a damaged chain refuses the change here, with
//         nothing written); then the one chain entry that takes the blocks off the chain
//         (the run's shortened count, the entry before a run used up, or the end moved
//         past the new memo), then the memo in one transfer (at the end of the file with
//         its last block filled out).
//   2. Index keys: for each tag whose key changed, the old entry removed and the new one
//      inserted, in the index's blocks in memory (they reach the file as a batch when
//      the index lock is given up or the file closes: after step 3).
//   3. The record: from here on it names the new memos. When its write fails, the keys
//      of step 2 are put back to the stored record's.
//   4. The old memos' blocks back on the chain (m4release): the freed run's entry, then
//      the entry before it; or one entry when the run before grows over them.
//   5. At close: the table header's date and record count (bytes 0-9).
// A failure or refusal before 3 writes no record: the change is not applied (its new
// memos are leaked). A failure at 4 only leaks the old blocks and is not reported.
//
// An append (d4add_record):
//   1. The append lock (no write).
//   2. Each memo field with text, as 1b with no old memo.
//   3. Index keys added; removed again when a tag refuses.
//   4. The record with the end-of-file mark after it (d4write_end), at the position
//      the file length gives. Records are counted by the file length, so from here on
//      the record exists for this engine.
//   5. At close: the table header's date and record count. Until then programs that
//      trust the header's count do not see the record.
// A failure before 4 leaves the memos of step 2 allocated and named by no record.
#include <cstring>

#include "engine4/data4.h"
#include "engine4/data4_internal.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "engine4/memo4.h"
#include "expr/convert.h"
#include "expr/date.h"

using data4::failed_state;

void u4today(unsigned char* date) { today_header_date(date); }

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

int restore_stored_keys(DataFile* d, int32_t n);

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
  // left unnamed, the record and its old memos stay as they were, the change pending.
  for (int i = 0; i < d->memo_field_count && d->memo_entries != nullptr; ++i) {
    MemoEntry* e = &d->memo_entries[i];
    if (!e->changed) continue;
    int m = m4store(e->field, in_place, &e->release);
    if (m != 0) {
      keep_stored_memos(d, n, m);
      return m;
    }
  }
  int r = d4store_keys(d, n);
  if (r == 0 && in_place && std::memcmp(d->record, d->old_record, d->record_length) == 0) {
    // The record's bytes are the stored ones: the memo's transfer was the whole change.
    d->header_dirty = 1;
  } else if (r == 0 && d4write_bytes(d, n) < 0) {
    // The keys went in for a record that was not written: the stored ones go back.
    int saved = u4swap_error(d->context, 0);
    if (u4list_first(&d->index_files) != nullptr) restore_stored_keys(d, n);
    u4swap_error(d->context, saved);
    r = -1;
  }
  if (r != 0) {
    keep_stored_memos(d, n, r);
    return r;
  }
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
  int64_t pos = data4::record_position(d, n);
  if (pos < 0) return u4report_error(d->context, E4_WRITE, d->file.name, nullptr), -1;
  d->record_changed = 0;
  d->header_dirty = 1;
  int r = u4file_write(&d->file, static_cast<uint32_t>(pos), d->record, d->record_length);
  data4::ahead_written(d, n, r == 0);
  return r;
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
  int64_t pos = data4::record_position(d, n);
  uint32_t got = 0;
  if (pos >= 0) got = u4file_read_upto(&d->file, static_cast<uint32_t>(pos), d->old_record, d->record_length);
  if (d->context->error_code < 0) return -1;
  if (got != d->record_length) std::memset(d->old_record, ' ', d->record_length);
  d->old_record_number = n;
  return 0;
}

namespace {

// Which tags a rewrite touched, by their place in the walk (tags past the 64th count as
// touched, with their old entry present).
struct TouchedTags {
  uint64_t changed = 0;
  uint64_t old_absent = 0;
  static uint64_t bit(int i) { return i < 64 ? uint64_t(1) << i : 0; }
  bool was_changed(int i) const { return i >= 64 || (changed & bit(i)) != 0; }
  bool had_old(int i) const { return i >= 64 || (old_absent & bit(i)) == 0; }
};

// Puts every tag before `failed` that the rewrite changed back to the entries of the
// stored record; an old entry that was missing before is not added.
int roll_back_keys(DataFile* d, Tag* failed, int32_t n, const TouchedTags& touched) {
  int i = 0;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr && t != failed; t = d4tag_next(d, t), ++i) {
    if (!touched.was_changed(i)) continue;
    int r = t4remove_record_key(t, n);
    if (r < 0) return -1;
    if (!touched.had_old(i)) continue;
    data4::SwapRecords stored(d);
    r = t4add_record_key(t, n);
    if (r < 0) return -1;
  }
  return 0;
}

// Every tag back to the stored record's entries (tags whose key did not change are
// left as they were by the removal and the addition).
int restore_stored_keys(DataFile* d, int32_t n) {
  TouchedTags all;
  all.changed = ~uint64_t(0);
  return roll_back_keys(d, nullptr, n, all);
}

}  // namespace

int d4store_keys(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  EngineContext* c = d->context;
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

  unsigned char new_key[T4_MAX_KEY + 1];
  unsigned char old_key[T4_MAX_KEY + 1];
  TouchedTags touched;
  int place = -1;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) {
    ++place;
    if (t4record_key(t, new_key) < 0) return -1;
    int new_in = t4record_admitted(t);
    if (new_in < 0) return -1;
    int old_in;
    {
      data4::SwapRecords stored(d);
      old_in = t4record_admitted(t);
      if (old_in >= 0 && t4record_key(t, old_key) < 0) old_in = -1;
    }
    if (old_in < 0) return -1;
    if (new_in == old_in && std::memcmp(new_key, old_key, t->key_length) == 0) continue;
    touched.changed |= TouchedTags::bit(place);
    r = 0;
    bool old_present = old_in != 0;
    if (old_in) {
      r = t4remove_key(t, old_key, n);
      // A missing entry (a unique tag that left the record out, a tag changed by
      // another program) is nothing to remove; the new key is still added.
      if (r == R4_ENTRY) {
        r = 0;
        old_present = false;
        touched.old_absent |= TouchedTags::bit(place);
      }
    }
    if (r == 0 && new_in) {
      r = t4insert_key(t, new_key, n);
      if (r < 0 || r == R4_UNIQUE) {
        int saved = u4swap_error(c, 0);
        int back = old_present ? t4insert_key(t, old_key, n) : 0;
        u4swap_error(c, saved);
        if (back < 0) return -1;
      }
    }
    if (r >= 0 && r != R4_UNIQUE && r != R4_LOCKED) continue;
    int saved = u4swap_error(c, 0);
    int undo = roll_back_keys(d, t, n, touched);
    u4swap_error(c, saved);
    if (undo < 0) return -1;
    return r;
  }
  return 0;
}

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
    int64_t pos = data4::record_position(d, d->record_number);
    uint32_t got = 0;
    if (pos >= 0) got = u4file_read_upto(&d->file, static_cast<uint32_t>(pos), d->old_record, d->record_length);
    if (got != d->record_length) std::memset(d->old_record, ' ', d->record_length);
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

int d4add_record(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d4read_only(d)) return refuse_read_only(d);
  EngineContext* c = d->context;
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
  if (r != 0) return r;
  int32_t count = d4count_records(d);
  if (count < 0) return -1;
  d->record_number = count + 1;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) {
    r = t4add_record_key(t, d->record_number);
    if (r >= 0 && r != R4_LOCKED && r != R4_UNIQUE) continue;
    int saved = u4swap_error(c, 0);
    for (Tag* back = d4tag_prev(d, t); back != nullptr; back = d4tag_prev(d, back)) {
      int undo = t4remove_record_key(back, d->record_number);
      if (undo < 0) {
        u4swap_error(c, saved);
        return undo;
      }
    }
    u4swap_error(c, saved);
    d->record_number = 0;
    return r;
  }
  r = d4write_end(d);
  // Texts stay assigned until the record is written, so that a retried append has them.
  for (int i = 0; r == 0 && i < d->memo_field_count && d->memo_entries != nullptr; ++i) d->memo_entries[i].changed = 0;
  return r;
}

int d4write_end(DataFile* d) {
  if (failed_state(d)) return -1;
  int32_t count = d4count_records(d);
  if (count < 0) return -1;
  int64_t pos = static_cast<int64_t>(d4header_length(d)) + static_cast<int64_t>(count) * d->record_length;
  if (pos + d->record_length + 1 > 0xFFFFFFFFLL) return u4report_error(d->context, E4_WRITE, d->file.name, nullptr);
  d->header_dirty = 1;
  d->record[d->record_length] = 0x1A;
  int r = u4file_write(&d->file, static_cast<uint32_t>(pos), d->record, d->record_length + 1u);
  data4::ahead_written(d, count + 1, r == 0);
  if (r == 0) {
    d->record_number = count + 1;
    d->record_changed = 0;
    d->known_count = count + 1;
    if (d4holds_file_or_append(d) == 1) d->cached_count = count + 1;
  }
  d->record[d->record_length] = '\0';
  return r;
}

/* Header bytes written back: 0 version, 1-3 date, 4-7 record count, 8-9 header length.
   Bytes 10-31 are never written. */
int d4save_header(DataFile* d, int update_date, int write_count) {
  if (failed_state(d)) return -1;
  if (update_date) u4today(d->header + 1);
  if (write_count) {
    int32_t count = d4count_records(d);
    if (count < 0) return -1;
    for (int i = 0; i < 4; ++i) d->header[4 + i] = static_cast<unsigned char>((static_cast<uint32_t>(count) >> (8 * i)) & 0xFF);
  }
  int r = 0;
  if (update_date && write_count) r = u4file_write(&d->file, 0, d->header, 10);
  else if (update_date) r = u4file_write(&d->file, 0, d->header, 4);
  else if (write_count) r = u4file_write(&d->file, 4, d->header + 4, 6);
  if (r != 0) return -1;
  d->header_dirty = 0;
  return 0;
}
