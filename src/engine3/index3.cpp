// The NDX indexes of a data file: open and close with the key expression, the record
// keys in the form the file's header asks for, seeks, and the upkeep of every index of
// the data file through appends and rewrites, undone as a whole when one part fails.
#include "engine3/index3.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "engine3/index3_internal.h"
#include "engine3/pool3.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "table/key_log.h"

namespace {

constexpr double BLANK_DATE_KEY = 1e100;

// Is index one of the selected data file's indexes?
bool belongs_to_selected(int16_t ref) {
  int16_t df = i3selected_data_file();
  if (df < 0 || ref < 0) return false;
  for (int16_t i = *i3newest_index(df); i >= 0; i = i3index(i)->prev)
    if (i == ref) return true;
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

// The key of the record the fields are read from, in the header's form, into key
// (key-length bytes). 0, or -1 after the error was reported.
int build_key(NdxIndex* index, unsigned char* key) {
  char type = 0;
  const unsigned char* value = nullptr;
  int length = 0;
  if (i3evaluate(index->expression, &type, &value, &length) < 0) return -1;
  if (index->numeric_keys) {
    if (type == 'N' && length >= 8) memcpy(key, value, 8);
    else if (type == 'D' && length >= 8) put_le_double(key, date_key(value));
    else return i3error(360, index->name), -1;
    return 0;
  }
  // Character keys: the text cut or blank-padded to the key length (a date index kept
  // as character keys holds the CCYYMMDD text).
  if (type != 'C' && type != 'D') return i3error(360, index->name), -1;
  int n = length < index->key_length ? length : index->key_length;
  memcpy(key, value, static_cast<size_t>(n));
  memset(key + n, ' ', static_cast<size_t>(index->key_length - n));
  return 0;
}

// Learns the key expression's type on a blank record and checks it against the header.
int check_expression(NdxIndex* index, int16_t df) {
  char type = 0;
  const unsigned char* value = nullptr;
  int length = 0;
  int r;
  if (df >= 0) {
    int size = i3record_length(df);
    memcpy(i3old_record(df), i3record(df), static_cast<size_t>(size));
    memset(i3record(df), ' ', static_cast<size_t>(size));
    r = i3evaluate(index->expression, &type, &value, &length);
    memcpy(i3record(df), i3old_record(df), static_cast<size_t>(size));
  } else {
    r = i3evaluate(index->expression, &type, &value, &length);
  }
  if (r < 0) return -1;
  if (type == 'L') return i3error(350, index->name), -1;
  // Numbers and dates in a numeric index are 8-byte doubles. A date index whose header
  // says character keys (other programs write such files) holds CCYYMMDD text: it is
  // read and kept that way. Anything else cannot be read consistently.
  bool fits = (type == 'C' && !index->numeric_keys && length == index->key_length) ||
              (type == 'N' && index->numeric_keys) ||
              (type == 'D' && (index->numeric_keys || index->key_length == 8));
  if (!fits) return i3error(360, index->name), -1;
  index->key_type = type;
  return 0;
}

// The first nodes are checked at selection, under the header lock so that no other
// program's write is met half done: a header that disagrees with its nodes is refused
// here with its reason, not at every later move. When the lock cannot be had the check
// is left to the reads, which check each node.
int check_nodes(int16_t ref) {
  if (i4lock_header(ref, i3lock_wait()) != 0) return 0;
  int r = i3check_first_nodes(i3index(ref));
  if (i4release_one(ref) != 0) r = -1;
  return r;
}

unsigned char key_buffer[NDX_MAX_KEY];

// What one record write changed in the indexes, so that a failure can take it back.
KeyLog change_log = {nullptr, 0, 0, 0};

void* as_index(int16_t ref) { return reinterpret_cast<void*>(static_cast<intptr_t>(ref)); }
int16_t index_of(void* p) { return static_cast<int16_t>(reinterpret_cast<intptr_t>(p)); }

// The undo's operations; a key already back (2) or already gone (1) is no failure.
int log_add(void*, void* index, const unsigned char* key, int, int32_t record) {
  return i4add_key(index_of(index), key, record) < 0 ? -1 : 0;
}
int log_remove(void*, void* index, const unsigned char* key, int, int32_t record) {
  return I3REMOVE(index_of(index), key, record) < 0 ? -1 : 0;
}
const KeyLogHooks kIndexHooks = {log_add, log_remove, nullptr};

// Room for a removal and an addition in every index of the data file.
int start_log(int16_t df, int32_t record) {
  uint32_t indexes = 0;
  for (int16_t i = *i3newest_index(df); i >= 0; i = i3index(i)->prev) ++indexes;
  if (key_log_start(&change_log, nullptr, 2 * indexes, record) == 0) return 0;
  return i3error(900, nullptr), -1;  // out of memory
}

int note(int16_t ref, KeyChangeKind kind, const unsigned char* key) {
  if (key_log_note(&change_log, as_index(ref), kind, key, i3index(ref)->key_length) == 0) return 0;
  return i3error(950, "key log"), -1;
}

// Adds the key; 0 added or left out (unique), -1 on failure (330 for a duplicate entry).
int add_key(int16_t ref, const unsigned char* key, int32_t record, bool* added) {
  int r = i4add_key(ref, key, record);
  *added = r == 0;
  if (r == 2) return i3error(330, i3index(ref)->name), -1;
  return r < 0 ? -1 : 0;
}

}  // namespace

int i4index_entry_size() { return static_cast<int>(sizeof(NdxIndex)); }
int i4block_entry_size() { return static_cast<int>(sizeof(NdxBlock)); }

bool i4any_read_only() {
  int16_t df = i3selected_data_file();
  if (df < 0) return false;
  for (int16_t i = *i3newest_index(df); i >= 0; i = i3index(i)->prev)
    if (i3index(i)->file.read_only) return true;
  return false;
}

int16_t i4find_open(const char* name) {
  char full[64];
  if (!i3default_ext(full, name, ".NDX", false)) return -1;
  return i3index_named(full);
}

int16_t i4open_file(const char* name) {
  char full[64], as_given[64];
  if (!i3default_ext(full, name, ".NDX", false) || !i3default_ext(as_given, name, ".NDX", true))
    return i3error(120, name), -1;
  int16_t found = i3index_named(full);
  if (found >= 0) return found;
  int16_t ref = i3open(full, as_given);
  if (ref < 0) return -1;
  NdxIndex* index = i3index(ref);
  int16_t df = i3selected_data_file();
  index->owner = df;
  index->expression = i3compile(df, reinterpret_cast<const char*>(index->header + NDX_HDR_EXPRESSION));
  if (!index->expression || check_expression(index, df) != 0 || check_nodes(ref) != 0) {
    if (index->expression) i3free_expression(index->expression);
    i3close(ref, nullptr);
    return -1;
  }
  if (df < 0) return ref;
  int16_t* newest = i3newest_index(df);
  if (*newest >= 0) i3index_link_after(*newest, ref);
  *newest = ref;
  *i3selected_index(df) = ref;
  return ref;
}

int i4close_file(int16_t ref) {
  if (ref < 0 || !belongs_to_selected(ref)) return i3error(310, nullptr), -1;
  NdxIndex* index = i3index(ref);
  int16_t df = index->owner;
  void* expression = index->expression;
  int16_t neighbour = -1;
  int result = i3close(ref, &neighbour);
  i3free_expression(expression);
  if (*i3newest_index(df) == ref) *i3newest_index(df) = neighbour;
  if (*i3selected_index(df) == ref) *i3selected_index(df) = -1;
  return result;
}

int i4close_all() {
  int16_t df = i3selected_data_file();
  if (df < 0) return 0;
  int result = 0;
  while (*i3newest_index(df) >= 0)
    if (i4close_file(*i3newest_index(df)) != 0) result = -1;
  return result;
}

int i4release(int16_t ref) {
  if (ref >= 0) return i4release_one(ref);
  int16_t df = i3selected_data_file();
  if (df < 0) return 0;
  // Every index is released even when one fails: one stuck write keeps only its own lock.
  int result = 0;
  for (int16_t i = *i3newest_index(df); i >= 0; i = i3index(i)->prev)
    if (i4release_one(i) != 0) result = -1;
  return result;
}

int i4choose(int16_t ref) {
  int16_t df = i3selected_data_file();
  if (df < 0) return 0;
  int16_t before = *i3selected_index(df);
  // A failed release keeps that index's lock and unwritten nodes (the next release of
  // the data file's indexes tries again); the choice is made all the same.
  int result = before >= 0 ? i4release_one(before) : 0;
  *i3selected_index(df) = -1;
  if (belongs_to_selected(ref)) *i3selected_index(df) = ref;
  return result != 0 ? -1 : 0;
}

int16_t i4selected() {
  int16_t df = i3selected_data_file();
  return df < 0 ? -1 : *i3selected_index(df);
}

int i4key_type(int16_t ref) { return ref >= 0 ? i3index(ref)->key_type : 0; }

int i3position_on_record(int16_t ref, int32_t record) {
  NdxIndex* index = i3index(ref);
  if (build_key(index, key_buffer) != 0) return -1;
  int r = i4seek_entry(ref, key_buffer, record);
  if (r > 0) r = i3find_in_run(ref, key_buffer, record);
  if (r < 0) return -1;
  return r == 0 ? 0 : -3;
}

int16_t i4for_seek() {
  int16_t df = i3selected_data_file();
  if (df < 0) return -1;
  int16_t selected = *i3selected_index(df);
  return selected >= 0 ? selected : *i3newest_index(df);
}

int i4seek_text(int16_t ref, const char* text, int length) {
  NdxIndex* index = i3index(ref);
  unsigned char key[NDX_MAX_KEY] = {};
  if (!index->numeric_keys) {
    // Character keys: as many bytes as the text holds before a terminator are compared.
    int n = 0;
    while (n < length && n < index->key_length && text[n]) ++n;
    memcpy(key, text, static_cast<size_t>(n));
    return i3seek(ref, key, n);
  }
  if (index->key_type == 'D') {
    unsigned char date[8];
    memset(date, ' ', sizeof date);
    memcpy(date, text, static_cast<size_t>(length < 8 ? length : 8));
    put_le_double(key, date_key(date));
  } else {
    put_le_double(key, text_to_double(text, length < 49 ? length : 49));
  }
  return i3seek(ref, key, index->key_length);
}

int i4seek_number(int16_t ref, double value) {
  NdxIndex* index = i3index(ref);
  if (!index->numeric_keys) return 3;
  unsigned char key[8];
  put_le_double(key, value);
  return i3seek(ref, key, 8);
}

int i4add_record_keys(int32_t record) {
  int16_t df = i3selected_data_file();
  if (start_log(df, record) != 0) return -1;
  for (int16_t ref = *i3newest_index(df); ref >= 0; ref = i3index(ref)->prev) {
    bool added = false;
    if (build_key(i3index(ref), key_buffer) != 0 || add_key(ref, key_buffer, record, &added) != 0 ||
        (added && note(ref, KEY_ADDED, key_buffer) != 0)) {
      i4undo_record_keys();
      return -1;
    }
  }
  return 0;
}

int i4update_record_keys(int32_t record) {
  int16_t df = i3selected_data_file();
  if (start_log(df, record) != 0) return -1;
  unsigned char old_key[NDX_MAX_KEY];
  for (int16_t ref = *i3newest_index(df); ref >= 0; ref = i3index(ref)->prev) {
    NdxIndex* index = i3index(ref);
    i3swap_record_buffers(df);  // the old key comes from the record as stored
    int r = build_key(index, old_key);
    i3swap_record_buffers(df);
    if (r == 0) r = build_key(index, key_buffer);
    if (r == 0 && memcmp(old_key, key_buffer, index->key_length) == 0) continue;
    if (r == 0) {
      int removed = I3REMOVE(ref, old_key, record);
      if (removed < 0) r = -1;
      else if (removed == 0) r = note(ref, KEY_REMOVED, old_key);
    }
    bool added = false;
    if (r == 0) r = add_key(ref, key_buffer, record, &added);
    if (r == 0 && added) r = note(ref, KEY_ADDED, key_buffer);
    if (r != 0) {
      i4undo_record_keys();
      return -1;
    }
  }
  return 0;
}

int i4remove_record_keys(int32_t) { return i4undo_record_keys(); }
int i4restore_record_keys(int32_t) { return i4undo_record_keys(); }

int i4undo_record_keys() { return key_log_undo(&change_log, &kIndexHooks) < 0 ? -1 : 0; }
