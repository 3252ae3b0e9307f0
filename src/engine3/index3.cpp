// The NDX indexes of a data file: open and close with the key expression, the record
// keys in the form the file's header asks for, seeks, and the upkeep of every index of
// the data file through appends and rewrites, undone as a whole when one part fails.
//
// What each caller's removals take (the write order in index3_file.cpp needs that no
// batch removes an entry a record still gives): i4remove_old_keys, the keys the record
// gave before its rewrite, once the new record is written; the undo of the key log, the
// entries this change added for a record not written (or whose write failed); the unique
// rule (index3_maint.cpp), holders whose record as stored gives another key. Additions
// always come before the record that gives them. A rewrite's additions and removals are
// two batches in one hold of each index's lock (i4write_out between them, the record's
// write after it): the second writes its leaves with no header read and no counter raise.
#include "engine3/index3.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "engine3/data3_internal.h"
#include "engine3/expr3.h"
#include "engine3/index3_internal.h"
#include "engine3/list3.h"
#include "engine3/pool3.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "table/key_log.h"

namespace {

constexpr double BLANK_DATE_KEY = 1e100;

// Is index one of the selected data file's indexes?
bool belongs_to_selected(Engine3Context* cx, const NdxIndex* index) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr || index == nullptr) return false;
  for (NdxIndex* i = data_file->newest_index; i != nullptr; i = i->prev)
    if (i == index) return true;
  return false;
}

// The day-number key of a CCYYMMDD text. A blank date and a text that is no valid date
// (another program may have stored one) share the blank-date key, which sorts after all
// dates: the record stays maintainable and can be found again.
double date_key(const unsigned char* text) {
  double day = BLANK_DATE_KEY;
  if (date_to_day_double(reinterpret_cast<const char*>(text), &day) != 0) day = BLANK_DATE_KEY;
  return day;
}

// Evaluates the key expression on the record its fields are read from: 0 with the type
// letter (C character, N number as an 8-byte double, D date as CCYYMMDD text, L logical)
// and the result's bytes; negative after the error was reported.
int evaluate(Expression3* expression, char* type, const unsigned char** bytes, int* length) {
  char* result = nullptr;
  int n = e4value(expression, &result);
  if (n < 0) return -1;
  *type = e4type(expression->context);
  *bytes = reinterpret_cast<const unsigned char*>(result);
  *length = n;
  return 0;
}

// The key of the record the fields are read from, in the header's form, into key
// (key-length bytes). 0, or -1 after the error was reported.
int build_key(NdxIndex* index, unsigned char* key) {
  char type = 0;
  const unsigned char* value = nullptr;
  int length = 0;
  if (evaluate(index->expression, &type, &value, &length) < 0) return -1;
  if (index->numeric_keys) {
    if (type == 'N' && length >= 8) memcpy(key, value, 8);
    else if (type == 'D' && length >= 8) put_le_double(key, date_key(value));
    else return i3fail(index, 360);
    return 0;
  }
  // Character keys: the text cut or blank-padded to the key length (a date index kept
  // as character keys holds the CCYYMMDD text).
  if (type != 'C' && type != 'D') return i3fail(index, 360);
  int n = length < index->key_length ? length : index->key_length;
  memcpy(key, value, static_cast<size_t>(n));
  memset(key + n, ' ', static_cast<size_t>(index->key_length - n));
  return 0;
}

// Learns the key expression's type on a blank record and checks it against the header.
int check_expression(NdxIndex* index, DataFile3* data_file) {
  char type = 0;
  const unsigned char* value = nullptr;
  int length = 0;
  // The record buffer is saved in the second buffer, which no longer holds the record
  // as stored.
  size_t size = data_file->record_length;
  data_file->old_valid = 0;
  memcpy(data_file->old_record, data_file->record, size);
  memset(data_file->record, ' ', size);
  int r = evaluate(index->expression, &type, &value, &length);
  memcpy(data_file->record, data_file->old_record, size);
  if (r < 0) return -1;
  if (type == 'L') return i3fail(index, 350);
  // Numbers and dates in a numeric index are 8-byte doubles. A date index whose header
  // says character keys (other programs write such files) holds CCYYMMDD text: it is
  // read and kept that way. Anything else cannot be read consistently.
  bool fits = (type == 'C' && !index->numeric_keys && length == index->key_length) ||
              (type == 'N' && index->numeric_keys) ||
              (type == 'D' && (index->numeric_keys || index->key_length == 8));
  if (!fits) return i3fail(index, 360);
  index->key_type = type;
  return 0;
}

// The first nodes are checked at selection, under the header lock so that no other
// program's write is met half done: a header that disagrees with its nodes is refused
// here with its reason, not at every later move. When the lock cannot be had the check
// is left to the reads, which check each node.
int check_nodes(NdxIndex* index) {
  if (i4lock_header(index, index->context->lock_wait) != 0) return 0;
  int r = i3check_first_nodes(index);
  if (i4release_one(index) != 0) r = -1;
  return r;
}

}  // namespace

namespace {

NdxIndex* index_of(void* p) { return static_cast<NdxIndex*>(p); }

// The undo's operations; a key already back (2) or already gone (1) is no failure.
int log_add(void*, void* index, const unsigned char* key, int, int32_t record) {
  return i4add_key(index_of(index), key, record) < 0 ? -1 : 0;
}
int log_remove(void*, void* index, const unsigned char* key, int, int32_t record) {
  return I3REMOVE(index_of(index), key, record) < 0 ? -1 : 0;
}
const KeyLogHooks kIndexHooks = {log_add, log_remove, nullptr};

// Room for a removal and an addition in every index of the data file.
int start_log(Engine3Context* cx, DataFile3* data_file, int32_t record) {
  uint32_t indexes = 0;
  for (NdxIndex* i = data_file->newest_index; i != nullptr; i = i->prev) ++indexes;
  if (key_log_start(&cx->key_log, nullptr, 2 * indexes, record) == 0) return 0;
  return u4error(cx, E3_MEMORY, nullptr, nullptr), -1;
}

int note(NdxIndex* index, KeyChangeKind kind, const unsigned char* key) {
  Engine3Context* cx = index->context;
  if (key_log_note(&cx->key_log, index, kind, key, index->key_length) == 0) return 0;
  return u4error(cx, E3_INTERNAL, "key log", nullptr), -1;
}

// Adds the key; 0 added, left out (unique) or already there, -1 on failure. An exact
// entry already there is a killed write's leftover (or this write's own, retried): it is
// what this write needs, and as *added stays false the undo leaves it in place.
int add_key(NdxIndex* index, const unsigned char* key, int32_t record, bool* added) {
  int r = i4add_key(index, key, record);
  *added = r == 0;
  return r < 0 ? -1 : 0;
}

}  // namespace

int i4index_entry_size() { return static_cast<int>(sizeof(NdxIndex)); }
int i4block_entry_size() { return static_cast<int>(sizeof(NdxBlock)); }

bool i4any_read_only(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return false;
  for (NdxIndex* index = data_file->newest_index; index != nullptr; index = index->prev)
    if (index->file.read_only) return true;
  return false;
}

NdxIndex* i4find_open(Engine3Context* cx, const char* name) {
  char full[NAME3_SIZE];
  if (!u4default_ext(full, name, ".NDX", false)) return nullptr;
  for (DataFile3* data_file = cx->newest_data_file; data_file != nullptr; data_file = data_file->prev)
    for (NdxIndex* index = data_file->newest_index; index != nullptr; index = index->prev)
      if (strcmp(index->name, full) == 0) return index;
  return nullptr;
}

NdxIndex* i4open_file(Engine3Context* cx, const char* name) {
  char full[NAME3_SIZE], as_given[NAME3_SIZE];
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return nullptr;
  if (!u4default_ext(full, name, ".NDX", false) || !u4default_ext(as_given, name, ".NDX", true)) {
    u4error(cx, E3_OPEN, name, nullptr);
    return nullptr;
  }
  NdxIndex* found = i4find_open(cx, full);
  if (found != nullptr) return found;
  NdxIndex* index = i3open(cx, full, as_given);
  if (index == nullptr) return nullptr;
  index->owner = data_file;
  index->expression = e4compile(cx, reinterpret_cast<const char*>(index->header + NDX_HDR_EXPRESSION));
  if (!index->expression || check_expression(index, data_file) != 0 || check_nodes(index) != 0) {
    if (index->expression) e4free(index->expression);
    i3close(index, nullptr);
    return nullptr;
  }
  list3_link_after(data_file->newest_index, index);
  data_file->newest_index = index;
  data_file->selected_index = index;
  return index;
}

int i4close_file(Engine3Context* cx, NdxIndex* index) {
  if (!belongs_to_selected(cx, index)) return u4error(cx, E3_INDEX_REF, nullptr, nullptr), -1;
  DataFile3* data_file = index->owner;
  Expression3* expression = index->expression;
  NdxIndex* neighbour = nullptr;
  bool newest = data_file->newest_index == index;
  if (data_file->selected_index == index) data_file->selected_index = nullptr;
  int result = i3close(index, &neighbour);
  e4free(expression);
  if (newest) data_file->newest_index = neighbour;
  return result;
}

int i4close_all(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return 0;
  int result = 0;
  while (data_file->newest_index != nullptr)
    if (i4close_file(cx, data_file->newest_index) != 0) result = -1;
  return result;
}

namespace {

// Runs write on every index of the selected data file, each even when one fails: one
// stuck write keeps only its own lock and changes. 0, or -1 when any failed.
int each_index(Engine3Context* cx, int (*write)(NdxIndex*)) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return 0;
  int result = 0;
  for (NdxIndex* i = data_file->newest_index; i != nullptr; i = i->prev)
    if (write(i) != 0) result = -1;
  return result;
}

}  // namespace

int i4release(Engine3Context* cx, NdxIndex* index) {
  if (index != nullptr) return i4release_one(index);
  return each_index(cx, i4release_one);
}

int i4write_out(Engine3Context* cx) { return each_index(cx, i3write_batch); }

int i4choose(Engine3Context* cx, NdxIndex* index) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return 0;
  NdxIndex* before = data_file->selected_index;
  // A failed release keeps that index's lock and unwritten nodes (the next release of
  // the data file's indexes tries again); the choice is made all the same.
  int result = before != nullptr ? i4release_one(before) : 0;
  data_file->selected_index = nullptr;
  if (belongs_to_selected(cx, index)) data_file->selected_index = index;
  return result != 0 ? -1 : 0;
}

NdxIndex* i4selected(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  return data_file == nullptr ? nullptr : data_file->selected_index;
}

int i4key_type(const NdxIndex* index) { return index != nullptr ? index->key_type : 0; }

int i3position_on_record(NdxIndex* index, int32_t record) {
  unsigned char key[NDX_MAX_KEY];
  if (build_key(index, key) != 0) return -1;
  int r = i4seek_entry(index, key, record);
  if (r > 0) r = i3find_in_run(index, key, record);
  if (r < 0) return -1;
  return r == 0 ? 0 : -3;
}

NdxIndex* i4for_seek(Engine3Context* cx) {
  DataFile3* data_file = d4selected(cx);
  if (data_file == nullptr) return nullptr;
  return data_file->selected_index != nullptr ? data_file->selected_index : data_file->newest_index;
}

namespace {

// From the stale entry (key, record) one entry on in the direction, finding it again when
// the index lost its place meanwhile (reading a record gives the index lock up): 1 on the
// next entry, 0 when there is none, negative on failure.
int step_past(Engine3Context* cx, NdxIndex* index, const unsigned char* key, int32_t record, int direction) {
  int r = i4lock_header(index, cx->lock_wait);
  if (r < 0) return r;
  NdxBlock* top = top_block(index);
  if (i3current_record(index) != record || i3compare(index, b3key(index, top, top->position), key, index->key_length) != 0) {
    r = i4seek_entry(index, key, record);
    if (r < 0) return -1;
    // Not there any more: the index stands where it would be, on the next entry.
    if (r != 0 && direction > 0) return i3current_record(index) != 0 ? 1 : 0;
  }
  int32_t moved = i4skip(index, direction);
  if (moved == -direction) return -1;
  return moved == direction ? 1 : 0;
}

// A seek's result from the live entry it reached: 0 equal, 1 equal over a prefix, 2
// greater; 3 when no live entry is left.
int settle_seek(NdxIndex* index, int found, const unsigned char* key, int length) {
  if (found < 0 || found > 2) return found;
  Engine3Context* cx = index->context;
  int r = i4land(cx, index, 1);
  if (r != 0) return r < 0 ? r : 3;
  NdxBlock* top = top_block(index);
  if (i3compare(index, b3key(index, top, top->position), key, length) != 0) return 2;
  return index->numeric_keys || length >= index->key_length ? 0 : 1;
}

}  // namespace

int i4land(Engine3Context* cx, NdxIndex* index, int direction) {
  struct Entry {
    int32_t record;
    unsigned char key[NDX_MAX_KEY];
  };
  struct Ops {
    Engine3Context* cx;
    NdxIndex* index;
    int at(Entry* entry) {
      if (i3current_record(index) == 0) return 1;
      entry->record = i4key_record(index);
      if (entry->record < 0) return -1;
      NdxBlock* top = top_block(index);
      memcpy(entry->key, b3key(index, top, top->position), index->key_length);
      return 0;
    }
    int live(const Entry& entry, bool* is_live) {
      bool missing = false;
      int r = d4read_if_present(cx, entry.record, &missing);
      if (r != 0 && !missing) return r;
      // Only the next record can be missing for a reason (an append stopped, or under way,
      // between its keys and its record): a number beyond it is damage.
      if (missing && index->owner != nullptr && entry.record > d4count_of(cx, index->owner) + 1)
        return i4record_beyond(index);
      if (r == 0) {
        int gives = i4record_gives_key(index, entry.key);
        if (gives < 0) return -1;
        *is_live = gives != 0;
      }
      return 0;
    }
    int step(const Entry& entry, int dir) { return step_past(cx, index, entry.key, entry.record, dir); }
  } ops{cx, index};
  Entry entry;
  return tree_land(ops, direction, &entry);
}

int i4seek_text(NdxIndex* index, const char* text, int length) {
  unsigned char key[NDX_MAX_KEY] = {};
  if (!index->numeric_keys) {
    // Character keys: as many bytes as the text holds before a terminator are compared.
    int n = 0;
    while (n < length && n < index->key_length && text[n]) ++n;
    memcpy(key, text, static_cast<size_t>(n));
    return settle_seek(index, i3seek(index, key, n), key, n);
  }
  if (index->key_type == 'D') {
    unsigned char date[8];
    memset(date, ' ', sizeof date);
    memcpy(date, text, static_cast<size_t>(length < 8 ? length : 8));
    put_le_double(key, date_key(date));
  } else {
    put_le_double(key, text_to_double(text, length < 49 ? length : 49));
  }
  return settle_seek(index, i3seek(index, key, index->key_length), key, index->key_length);
}

int i4seek_number(NdxIndex* index, double value) {
  if (!index->numeric_keys) return 3;
  unsigned char key[8];
  put_le_double(key, value);
  return settle_seek(index, i3seek(index, key, 8), key, 8);
}

int i4add_record_keys(Engine3Context* cx, int32_t record) {
  DataFile3* data_file = d4selected(cx);
  if (start_log(cx, data_file, record) != 0) return -1;
  unsigned char key[NDX_MAX_KEY];
  for (NdxIndex* index = data_file->newest_index; index != nullptr; index = index->prev) {
    bool added = false;
    if (build_key(index, key) != 0 || add_key(index, key, record, &added) != 0 ||
        (added && note(index, KEY_ADDED, key) != 0)) {
      i4undo_record_keys(cx);
      return -1;
    }
  }
  return 0;
}

namespace {

// Swaps the record buffer and the second buffer, so that expressions read the other.
void swap_record_buffers(DataFile3* data_file) {
  char* record = data_file->record;
  data_file->record = data_file->old_record;
  data_file->old_record = record;
}

}  // namespace

int i4update_record_keys(Engine3Context* cx, int32_t record) {
  DataFile3* data_file = d4selected(cx);
  if (start_log(cx, data_file, record) != 0) return -1;
  unsigned char old_key[NDX_MAX_KEY], new_key[NDX_MAX_KEY];
  for (NdxIndex* index = data_file->newest_index; index != nullptr; index = index->prev) {
    swap_record_buffers(data_file);  // the old key comes from the record as stored
    int r = build_key(index, old_key);
    swap_record_buffers(data_file);
    if (r == 0) r = build_key(index, new_key);
    if (r == 0 && memcmp(old_key, new_key, index->key_length) == 0) continue;
    // The old entry is looked for now, so that damage on its way refuses the change
    // before anything is written rather than leaving the entry behind after the record.
    if (r == 0 && i4seek_entry(index, old_key, record) < 0) r = -1;
    bool added = false;
    if (r == 0) r = add_key(index, new_key, record, &added);
    if (r == 0 && added) r = note(index, KEY_ADDED, new_key);
    if (r != 0) {
      i4undo_record_keys(cx);
      return -1;
    }
  }
  return 0;
}

void i4remove_old_keys(Engine3Context* cx, int32_t record) {
  DataFile3* data_file = d4selected(cx);
  int16_t saved = cx->engine_error;
  unsigned char old_key[NDX_MAX_KEY], new_key[NDX_MAX_KEY];
  for (NdxIndex* index = data_file->newest_index; index != nullptr; index = index->prev) {
    swap_record_buffers(data_file);
    int r = build_key(index, old_key);
    swap_record_buffers(data_file);
    if (r == 0) r = build_key(index, new_key);
    if (r == 0 && memcmp(old_key, new_key, index->key_length) != 0) r = I3REMOVE(index, old_key, record);
    if (r < 0) cx->error_code = 0;
  }
  cx->engine_error = saved;
}

int i4record_gives_key(NdxIndex* index, const unsigned char* key) {
  unsigned char own[NDX_MAX_KEY];
  if (build_key(index, own) != 0) return -1;
  return i3compare(index, key, own, index->key_length) == 0 ? 1 : 0;
}

int i4remove_record_keys(Engine3Context* cx, int32_t) { return i4undo_record_keys(cx); }
int i4restore_record_keys(Engine3Context* cx, int32_t) { return i4undo_record_keys(cx); }

int i4undo_record_keys(Engine3Context* cx) { return key_log_undo(&cx->key_log, &kIndexHooks) < 0 ? -1 : 0; }
