// Record navigation, the record buffer, the record count and tag choice.
#include <cstring>

#include "engine4/data4.h"
#include "engine4/data4_internal.h"
#include "engine4/index4.h"
#include "engine4/memo4.h"
#include "expr/convert.h"

using data4::failed_state;

namespace data4 {

void invalidate_memos(DataFile* d, bool keep_changed) {
  // Every movement passes here: only the memo fields are visited, not every field.
  if (d->memo_entries == nullptr) return;
  for (int i = 0; i < d->memo_field_count; ++i) {
    MemoEntry* e = &d->memo_entries[i];
    if (keep_changed && e->changed) continue;
    m4invalidate(e->field);
  }
}

}  // namespace data4

int d4save_current(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d->record_number <= 0 || d->at_eof) {
    data4::invalidate_memos(d, false);
    d->record_changed = 0;
    return 0;
  }
  if (d->record_changed) {
    int r = d4store_record(d, d->record_number);
    if (r != 0) return r;
  }
  data4::invalidate_memos(d, false);
  // Under the whole-file lock no record lock is held (it is taken only after everything
  // was released, and covers every record): there is none to give back.
  if (d->context->read_lock && !d->file_locked) d4release_record(d, d->record_number);
  return d->context->error_code < 0 ? -1 : 0;
}

int d4changed(DataFile* d) { return d != nullptr && d->record_changed ? 1 : 0; }

int d4save_or_drop(DataFile* d) {
  if (d == nullptr) return 0;
  EngineContext* c = d->context;
  bool had_change = d->record_changed && d->record_number > 0 && !d->at_eof;
  int saved_error = u4swap_error(c, 0);
  int16_t saved_wait = c->lock_wait;
  c->lock_wait = 1;
  int r = d4save_current(d);
  c->lock_wait = saved_wait;
  u4swap_error(c, saved_error);
  if (r == 0 || !had_change) return 0;
  // Given up: the close that follows must not wait for it again.
  d->record_changed = 0;
  data4::invalidate_memos(d, false);
  return 1;
}

namespace {

// Reads record n into the record buffer when it is whole in the file. A short read (the
// end mark, or a record another program is still writing) must not reach the buffer:
// the program is still on its record, whose bytes a later save or append would store.
bool read_whole(DataFile* d, int32_t n) {
  if (record_read(&d->file, data4::shape_of(d), n, d->scratch) != RECORD_WHOLE) return false;
  char* whole = d->scratch;
  d->scratch = d->record;
  d->record = whole;
  return true;
}

}  // namespace

int d4read_record(DataFile* d, int32_t n) {
  EngineContext* c = d->context;
  int served = d->file_locked ? ahead_read(&d->ahead, &d->file, data4::shape_of(d), d->cached_count, n, d->record) : -1;
  if (served < 0) served = read_whole(d, n) ? 1 : 0;
  if (served == 1) {
    d->record_number = n;
    if (n > d->known_count) d->known_count = n;
    return 0;
  }
  if (c->error_code < 0) return -1;
  // A record this program has seen in the file (or counts under its lock) that is no
  // longer whole: the file was cut short. The result stays what it is for any record
  // beyond the end; the note says where it was found.
  bool seen = n >= 1 && (n <= d->known_count || (d->file_locked && d->cached_count >= 0 && n <= d->cached_count));
  const char* why = "record the file held is no longer whole";
  if (c->go_error)
    return seen ? U4_DAMAGED(c, E4_READ, why, d->file.name) : u4report_error(c, E4_READ, d->file.name, nullptr);
  if (seen) U4_NOTE_DAMAGED(c, R4_ENTRY, why, d->file.name);
  return R4_ENTRY;
}

int d4goto_record(DataFile* d, int32_t n) {
  int r = d4save_current(d);
  if (r != 0) return r;
  EngineContext* c = d->context;
  bool locked_here = false;
  // A number before the first record can name no record (and record 0's lock byte is
  // the append lock), so it is refused like one beyond the last. The whole-file lock
  // covers every record already.
  if (n >= 1 && c->read_lock && !d->file_locked) {
    locked_here = d4holds_record(d, n) == 0;
    r = d4claim_record(d, n);
    if (r != 0) return r;
  }
  r = d4read_record(d, n);
  if (r != 0) {
    // The lock was taken for a record that did not become current: drop it again, or
    // it would be held until the next full release.
    if (locked_here) {
      int saved = u4swap_error(c, 0);
      d4release_record(d, n);
      u4swap_error(c, saved);
    }
    return r;
  }
  d->at_eof = 0;
  d->at_bof = 0;
  if (d4holds_record(d, n) == 1) {
    std::memcpy(d->old_record, d->record, d->record_length);
    d->old_record_number = n;
    d->old_record_valid = 1;
  } else {
    d->old_record_valid = 0;
  }
  return 0;
}

// Places the data file at end of file, after the current record was saved, for a record
// count the caller has just taken (a skip past the last record then asks the system for
// the file length once, not twice).
namespace {
int place_at_end(DataFile* d, int32_t count) {
  d->record_number = count + 1;
  d->at_eof = 1;
  if (count == 0) d->at_bof = 1;
  std::memset(d->record, ' ', d->record_length);
  return R4_EOF;
}
}  // namespace

int d4to_end(DataFile* d) {
  int r = d4save_current(d);
  if (r != 0) return r;
  int32_t count = d4count_records(d);
  if (count < 0) return -1;
  return place_at_end(d, count);
}

/* The record count comes from the file length: (length - header length) / record
   length, rounded down. It is cached only while no other program can append. */
int32_t d4count_records(DataFile* d) {
  if (failed_state(d)) return -1;
  if (d->cached_count >= 0) return d->cached_count;
  int32_t count = record_count(&d->file, data4::shape_of(d), &d->cached_count, d4holds_file_or_append(d) == 1);
  if (count >= 0) d->known_count = count;
  return count;
}

int32_t d4current_record(DataFile* d) { return d == nullptr ? -1 : d->record_number; }

int d4record_gives_key(Tag* tag, const unsigned char* key) {
  int admitted = t4record_admitted(tag);
  if (admitted <= 0) return admitted;
  unsigned char own[T4_MAX_KEY + 1];
  if (t4record_key(tag, own) < 0) return -1;
  return tag->compare(key, own, static_cast<int16_t>(tag->key_length)) == 0 ? 1 : 0;
}

int d4stored_gives_key(DataFile* d, Tag* tag, const unsigned char* key, int32_t n) {
  int got = record_read(&d->file, data4::shape_of(d), n, d->scratch);
  if (got == RECORD_FAILED) return -1;
  if (got != RECORD_WHOLE) return 0;
  char* buffer = d->record;
  d->record = d->scratch;
  int r = d4record_gives_key(tag, key);
  d->record = buffer;
  return r;
}

namespace {

// The entry the tag's cursor is on, as a landing sees it.
struct Landing {
  int32_t record;
  unsigned char key[T4_MAX_KEY];
};

// From the stale entry `from` one entry on in the direction (1 or -1), finding the entry
// again when the tag lost its place meanwhile: 1 on the next entry, 0 at the end, 50 or
// negative.
int step_on(Tag* tag, const Landing& from, int direction) {
  int r = t4claim(tag);
  if (r != 0) return r;
  int32_t moved;
  if (t4record_number(tag) == from.record && !t4past_end(tag) &&
      std::memcmp(t4current_entry(tag) + 4, from.key, tag->key_length) == 0) {
    moved = t4move(tag, direction);
  } else {
    r = t4find_entry(tag, from.key, from.record);
    if (r < 0 || r == R4_LOCKED) {
      t4unclaim(tag);
      return r < 0 ? -1 : r;
    }
    // Not there any more: the cursor is where it would stand, on the next entry.
    if (r == 0 || direction < 0) moved = t4move(tag, direction);
    else moved = t4past_end(tag) ? 0 : 1;
  }
  t4unclaim(tag);
  if (tag->context->error_code < 0) return -1;
  return moved == direction ? 1 : 0;
}

// Makes the entry the tag's cursor is on current, passing over stale entries in the
// direction (1 or -1): 0 on a live entry's record (its entry in *landed), 1 when the tag
// has no live entry left that way (the data file may then stand on a stale one), or the
// failure of the read or a step (50, 5, negative).
int land(DataFile* d, Tag* tag, int direction, Landing* landed) {
  struct Ops {
    DataFile* d;
    Tag* tag;
    int at(Landing* entry) {
      if (t4past_end(tag)) return 1;
      entry->record = t4record_number(tag);
      if (entry->record < 1) return u4report_error(d->context, E4_RESULT, d->file.name, nullptr);
      std::memcpy(entry->key, t4current_entry(tag) + 4, tag->key_length);
      return 0;
    }
    int live(const Landing& entry, bool* is_live) {
      EngineContext* c = d->context;
      int gives = 0;
      if (entry.record <= d->known_count || entry.record <= d4count_records(d)) {
        int r;
        {
          data4::SettingOff quiet(&c->go_error);
          r = d4goto_record(d, entry.record);
        }
        if (r < 0 || (r != 0 && r != R4_ENTRY)) return r;
        if (r == 0) gives = d4record_gives_key(tag, entry.key);
        if (gives < 0) return -1;
      }
      if (c->error_code < 0) return -1;
      *is_live = gives != 0;
      return 0;
    }
    int step(const Landing& entry, int dir) { return step_on(tag, entry, dir); }
  } ops{d, tag};
  return tree_land(ops, direction, landed);
}

// To the tag's first (last) live entry and its record; end of file on a tag without
// one. A tag lock held elsewhere (50) leaves the data file where it was.
int to_tag_end(DataFile* d, Tag* tag, bool last) {
  int r = d4save_current(d);
  if (r != 0) return r < 0 ? -1 : r;
  r = last ? t4to_last(tag) : t4to_first(tag);
  if (r != 0) return r < 0 ? -1 : r;
  Landing landed;
  r = land(d, tag, last ? -1 : 1, &landed);
  if (r == 1) {
    d->at_bof = 1;
    return d4to_end(d);
  }
  return r;
}

}  // namespace

int d4to_first(DataFile* d) {
  if (failed_state(d)) return -1;
  Tag* tag = d4current_tag(d);
  if (tag != nullptr) return to_tag_end(d, tag, false);
  int r;
  {
    data4::SettingOff quiet(&d->context->go_error);
    r = d4goto_record(d, 1);
  }
  if (r <= 0) return r;
  int32_t count = d4count_records(d);
  if (count != 0) return d4goto_record(d, 1);
  d->at_bof = 1;
  return d4to_end(d);
}

int d4to_last(DataFile* d) {
  if (failed_state(d)) return -1;
  Tag* tag = d4current_tag(d);
  if (tag != nullptr) return to_tag_end(d, tag, true);
  int32_t count = d4count_records(d);
  if (count > 0) return d4goto_record(d, count);
  d->at_bof = 1;
  return d4to_end(d);
}

namespace {

// A skip in record order whose target is not a record of the count just taken.
int beyond_the_records(DataFile* d, int32_t n, int32_t count) {
  int r = d4save_current(d);
  if (r != 0) return r;
  if (count == 0) {
    place_at_end(d, 0);
    d->at_bof = 1;
  }
  if (n < 0) {
    d->at_bof = 1;
    return R4_BOF;
  }
  return place_at_end(d, count);
}

int move_in_tag(DataFile* d, Tag* tag, int32_t n) {
  EngineContext* c = d->context;
  if (d->at_eof) {
    if (n >= 0) return d4to_end(d);
    int r = d4to_last(d);
    if (r != 0 && r != R4_EOF) return r;
    if (r == R4_EOF) {
      r = d4to_end(d);
      return r == R4_EOF ? R4_BOF : r;
    }
    n = n + 1;  // reaching the last entry was one step back
  }
  if (n == 0) return 0;
  d->at_bof = 0;
  if (t4record_number(tag) == d->record_number) {
    int r = t4claim(tag);
    if (r != 0) return r;
  }
  if (t4record_number(tag) != d->record_number) {
    // The tag lost its place: find the current record's entry again. A write refused
    // here (a unique key, a lock) is the skip's result, not passed over as a success.
    int r = d4save_current(d);
    if (r != 0) return r < 0 ? -1 : r;
    r = d4goto_record(d, d->record_number);
    if (r != 0) return r < 0 ? -1 : r;
    unsigned char key[T4_MAX_KEY];
    if (t4record_key(tag, key) < 0) return -1;
    // Reading the record may have given the tag's lock up: take it again and keep it
    // until the move is done, so that no other program changes the tree in between.
    r = t4claim(tag);
    if (r != 0) return r;
    r = t4find_entry(tag, key, d->record_number);
    if (r < 0) return -1;
    if (r == R4_LOCKED) return r;
    if (r != 0) {
      if (c->skip_error) return u4report_error(c, E4_ENTRY, d->file.name, nullptr);
      return R4_ENTRY;
    }
  }
  // The landing passes over stale entries. A skip of more than one entry goes there in
  // one move and judges only where it lands: stale entries on the way count as entries
  // (reading every record on the way would make a skip to the end read the table).
  int32_t moved = t4move(tag, n);
  t4unclaim(tag);
  if (c->error_code < 0) return -1;
  if (n > 0 && moved != n) return d4to_end(d);
  Landing landed;
  int r = land(d, tag, n > 0 ? 1 : -1, &landed);
  if (r < 0 || r > 1) return r;
  if (r == 0 && moved == n) return 0;
  if (n > 0) return d4to_end(d);
  // Backwards past the first live entry: onto it.
  if (r == 1) {
    r = d4to_first(d);
    if (r != 0) return r;
  }
  d->at_bof = 1;
  return R4_BOF;
}

}  // namespace

int d4move_by(DataFile* d, int32_t n) {
  if (failed_state(d)) return -1;
  Tag* tag = d4current_tag(d);
  if (tag != nullptr) return move_in_tag(d, tag, n);

  d->at_bof = 0;
  int64_t target = static_cast<int64_t>(d->record_number) + n;
  if (target > 0x7FFFFFFF) target = 0x7FFFFFFF;
  if (target > d->known_count) {
    // The record may lie past the end: one file-length query decides, so that reaching
    // end of file neither locks nor reads a record that does not exist. The locks held at
    // the end stay those the record lock would have left: its preparation drops the
    // append and index-file locks.
    int r = d4save_current(d);
    if (r != 0) return r;
    if (d->context->read_lock && data4::prepare_record_lock(d, static_cast<int32_t>(target)) < 0 &&
        d->context->error_code < 0)
      return -1;
    int32_t count = d4count_records(d);
    if (count < 0) return -1;
    if (target > count) return beyond_the_records(d, n, count);
  }
  if (target > 0) {
    int r;
    {
      data4::SettingOff quiet(&d->context->go_error);
      r = d4goto_record(d, static_cast<int32_t>(target));
    }
    if (r >= 0 && r != R4_ENTRY) return r;
  }
  int32_t count = d4count_records(d);
  if (count > 0 && target <= count) {
    if (target >= 1) return d4goto_record(d, static_cast<int32_t>(target));
    int r = d4goto_record(d, 1);
    if (r != 0) return r;
    // On record 1 now: the end-of-file state is not restored, or a change to record 1
    // would be skipped by the next save.
    d->at_bof = 1;
    return R4_BOF;
  }
  if (count < 0) return -1;
  return beyond_the_records(d, n, count);
}

namespace {

// The tag a search goes by, after the current record was saved; null with *result the
// answer (no tag, or the failure) when there is none to search.
Tag* search_start(DataFile* d, int* result) {
  *result = -1;
  if (d == nullptr) return nullptr;
  Tag* tag = d4search_tag(d);
  if (d->context->error_code < 0) return nullptr;
  *result = R4_NO_TAG;
  if (tag == nullptr) return nullptr;
  *result = d4save_current(d);
  return *result == 0 ? tag : nullptr;
}

// Settles a seek's landing: stale entries passed over forwards, and the result (0 equal
// over `length`, 2 greater) taken from the live entry reached.
int find_common(DataFile* d, Tag* tag, int found, const unsigned char* key, int length) {
  if (found < 0) return -1;
  if (found == R4_LOCKED) return found;
  Landing landed;
  int r = land(d, tag, 1, &landed);
  if (r == 1) return d4to_end(d);
  if (r != 0) return r;
  return tag->compare(landed.key, key, static_cast<int16_t>(length)) == 0 ? 0 : R4_AFTER;
}

}  // namespace

int d4find_text(DataFile* d, const char* text) {
  int r;
  Tag* tag = search_start(d, &r);
  if (tag == nullptr) return r;
  size_t text_length = text != nullptr ? std::strlen(text) : 0;
  unsigned char key[T4_MAX_KEY + 1];
  int key_length = t4text_key(tag, key, text != nullptr ? text : "", static_cast<int>(text_length));
  if (key_length < 0) return -1;
  int compare = tag->key_length;
  if (tag->key_type == 'C' && text_length < static_cast<size_t>(compare)) compare = static_cast<int>(text_length);
  return find_common(d, tag, t4find_key(tag, key, compare), key, compare);
}

int d4find_number(DataFile* d, double value) {
  int r;
  Tag* tag = search_start(d, &r);
  if (tag == nullptr) return r;
  unsigned char key[T4_MAX_KEY + 1];
  if (t4number_key(tag, key, value) < 0) return -1;
  return find_common(d, tag, t4find_key(tag, key, tag->key_length), key, tag->key_length);
}

void d4mark_deleted(DataFile* d) {
  if (d == nullptr || d->record == nullptr || d->record[0] == '*') return;
  d->record[0] = '*';
  d->record_changed = 1;
}

void d4unmark_deleted(DataFile* d) {
  if (d == nullptr || d->record == nullptr || d->record[0] == ' ') return;
  d->record[0] = ' ';
  d->record_changed = 1;
}

int d4is_deleted(DataFile* d) {
  if (d == nullptr || d->record == nullptr) return -1;
  return d->record[0] != ' ' ? 1 : 0;
}

namespace {

// The tag after (forward) or before tag, in the order of the index files and of each
// file's tags; from the first (last) with no tag, null past the end.
Tag* tag_step(DataFile* d, Tag* tag, bool forward) {
  ListNode* (*start)(const ListHeader*) = forward ? u4list_first : u4list_last;
  ListNode* (*step)(const ListHeader*, const ListNode*) = forward ? u4list_next : u4list_prev;
  ListHeader* files = &d->index_files;
  ListNode* file_node;
  if (tag == nullptr) {
    file_node = start(files);
  } else {
    ListNode* next = step(&tag->index_file->tags, &tag->link);
    if (next != nullptr) return reinterpret_cast<Tag*>(next);
    file_node = step(files, &tag->index_file->link);
  }
  for (; file_node != nullptr; file_node = step(files, file_node)) {
    ListNode* first = start(&reinterpret_cast<IndexFile*>(file_node)->tags);
    if (first != nullptr) return reinterpret_cast<Tag*>(first);
  }
  return nullptr;
}

}  // namespace

Tag* d4tag_next(DataFile* d, Tag* tag) { return tag_step(d, tag, true); }
Tag* d4tag_prev(DataFile* d, Tag* tag) { return tag_step(d, tag, false); }

Tag* d4tag_by_name(DataFile* d, const char* name) {
  if (failed_state(d)) return nullptr;
  char wanted[11];
  u4copy_text(wanted, name != nullptr ? name : "", sizeof wanted);
  u4trim(wanted, sizeof wanted);  // a name from a fixed-length host string may be padded
  ascii_upper(wanted);
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t))
    if (std::strcmp(t->name, wanted) == 0) return t;
  if (d->context->tag_name_error) u4report_error(d->context, E4_TAG_NAME, wanted, nullptr);
  return nullptr;
}

void d4use_tag(DataFile* d, Tag* tag) {
  if (d == nullptr) return;
  if (tag == nullptr) {
    d->index_files.selected = nullptr;
    return;
  }
  d->index_files.selected = &tag->index_file->link;
  tag->index_file->tags.selected = &tag->link;
}

Tag* d4current_tag(DataFile* d) {
  if (d == nullptr || d->index_files.selected == nullptr) return nullptr;
  IndexFile* index = reinterpret_cast<IndexFile*>(d->index_files.selected);
  return reinterpret_cast<Tag*>(index->tags.selected);
}

Tag* d4search_tag(DataFile* d) {
  if (d == nullptr) return nullptr;
  Tag* tag = d4current_tag(d);
  if (tag != nullptr) return tag;
  ListNode* first = u4list_first(&d->index_files);
  if (first == nullptr) return nullptr;
  ListNode* t = u4list_first(&reinterpret_cast<IndexFile*>(first)->tags);
  return reinterpret_cast<Tag*>(t);
}
