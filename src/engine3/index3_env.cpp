// The engine services the index code uses: the engine's pools, the eviction cursor and
// lock wait of its context, its error routine and file layer, the data files and their
// key expressions.
#include <cstring>

#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/data3_internal.h"
#include "engine3/expr3.h"
#include "engine3/index3_internal.h"
#include "base/error.h"
#include "engine3/pool3.h"

// Refs are entry numbers in the engine's pools. The list walks in this file take a negative ref as
// the end, so a ref is tested before it is followed.
NdxIndex* i3index(int16_t ref) { return static_cast<NdxIndex*>(h4entry(engine3.index_pool, ref)); }
NdxBlock* i3block(int16_t ref) { return static_cast<NdxBlock*>(h4entry(engine3.block_pool, ref)); }
int16_t i3block_take(int16_t anchor) { return h4take(&engine3.block_pool, anchor); }
// The pool has room while its first free number is below its entry count: with 8 entries, 7 still
// means a free one, while 8 means full.
bool i3block_pool_has_free() { return h4first_free(engine3.block_pool) < h4count(engine3.block_pool); }
int16_t i3block_free(int16_t ref) { return H4FREE(&engine3.block_pool, ref); }
void i3block_link_after(int16_t anchor, int16_t ref) { h4link(&engine3.block_pool, anchor, ref, 0); }
int16_t i3block_unlink(int16_t ref) { return h4unlink(&engine3.block_pool, ref); }

// Passes -1 where i3block_take passes its caller's anchor; the place in a list is given
// separately, through i3index_link_after.
int16_t i3index_take() { return h4take(&engine3.index_pool, -1); }
int16_t i3index_free(int16_t ref) { return H4FREE(&engine3.index_pool, ref); }
void i3index_link_after(int16_t anchor, int16_t ref) { h4link(&engine3.index_pool, anchor, ref, 0); }

// Goes to the older index of the same data file first, then to the newest index of the next data
// file that has one. A lone index gets itself back, because the walk wraps round to its own data
// file.
int16_t i3round_robin_next(int16_t ref) {
  NdxIndex* index = i3index(ref);
  if (index->prev >= 0) return index->prev;
  int16_t df = index->owner;
  // The wrap to the newest data file makes the walk a ring, so without the guard it would not end
  // when no data file has an index. The guard allows one step more than the pool's count.
  for (int guard = 0; df >= 0 && guard <= h4count(engine3.data_file_pool); ++guard) {
    DataFile3* data_file = d4data_file(df);
    if (!data_file) return -1;
    df = data_file->prev >= 0 ? data_file->prev : engine3.newest_data_file;
    DataFile3* next = d4data_file(df);
    if (next && next->newest_index >= 0) return next->newest_index;
  }
  return -1;
}

// The comparison is exact and i3open stores names in upper case, so name must come in that form.
// The newest data file and its newest index are tried first.
int16_t i3index_named(const char* name) {
  for (int16_t df = engine3.newest_data_file; df >= 0;) {
    DataFile3* data_file = d4data_file(df);
    if (!data_file) break;
    for (int16_t ref = data_file->newest_index; ref >= 0; ref = i3index(ref)->prev)
      if (strcmp(i3index(ref)->name, name) == 0) return ref;
    df = data_file->prev;
  }
  return -1;
}

// Returns a reference, so an assignment through it moves the engine's own cursor.
int16_t& i3eviction_cursor() { return engine3.eviction_cursor; }
int16_t i3lock_wait() { return engine3.lock_wait; }
int16_t i3max_cached_blocks() { return engine3.max_cached_blocks; }
int i3error(int code, const char* text) { return u4error(code, text, nullptr); }

int i3damaged(NdxIndex* index, const char* text, const char* source, int line) {
  // Only the note is wanted: the engine's own error stays the record of the failure.
  int saved = u4swap_error(&engine3, 0);
  u4report_damage(&engine3, BASE_E_DAMAGED, text, index->name, source, line);
  u4swap_error(&engine3, saved);
  // Raised after the saved error is put back; the other way round, the swap would replace 320 with
  // the older code.
  return i3error(320, index->name);
}

int i3read(NdxIndex* index, uint32_t position, void* buffer, uint32_t count) {
  return u4read_at(&index->file, position, buffer, count);
}
int i3write(NdxIndex* index, uint32_t position, const void* buffer, uint32_t count) {
  return u4write_at(&index->file, position, buffer, count);
}
int64_t i3file_length(NdxIndex* index) { return u4length(&index->file); }
int i3lock_bytes(NdxIndex* index, uint32_t offset, uint32_t length, int wait) {
  return u4lock_bytes(&index->file, offset, length, wait);
}
int i3unlock_bytes(NdxIndex* index, uint32_t offset, uint32_t length) {
  return u4unlock_bytes(&index->file, offset, length);
}
int i3open_shared(NdxIndex* index, const char* name) { return u4open_shared(&index->file, name); }
int i3close_handle(NdxIndex* index) { return u4file_close(&index->file); }

int16_t i3selected_data_file() { return d4selected() ? engine3.selected_data_file : -1; }
// This and the accessors below use d4data_file's result without a null test, so df must name an
// open data file.
int16_t* i3newest_index(int16_t df) { return &d4data_file(df)->newest_index; }
int16_t* i3selected_index(int16_t df) { return &d4data_file(df)->selected_index; }
const char* i3data_file_name(int16_t df) { return d4data_file(df)->name; }
unsigned char* i3record(int16_t df) { return reinterpret_cast<unsigned char*>(d4data_file(df)->record); }
// Even a caller that only reads the bytes clears old_valid.
unsigned char* i3old_record(int16_t df) {
  DataFile3* data_file = d4data_file(df);
  data_file->old_valid = 0;  // taken as scratch
  return reinterpret_cast<unsigned char*>(data_file->old_record);
}
int i3record_length(int16_t df) { return d4data_file(df)->record_length; }
// Only the pointers change places, so a pointer fetched earlier from i3record now shows the old
// record. A second call restores the first state.
void i3swap_record_buffers(int16_t df) {
  DataFile3* data_file = d4data_file(df);
  char* record = data_file->record;
  data_file->record = data_file->old_record;
  data_file->old_record = record;
}
void* i3compile(int16_t, const char* text) { return e4compile(text); }
void i3free_expression(void* expression) { e4free(static_cast<Expression3*>(expression)); }
// The outputs are set only on success, and a length of 0 counts as success. e4type takes no
// expression, so it is asked straight after e4value, before another evaluation can come between.
int i3evaluate(void* expression, char* type, const unsigned char** bytes, int* length) {
  char* result = nullptr;
  int n = e4value(static_cast<Expression3*>(expression), &result);
  if (n < 0) return -1;
  *type = e4type();
  *bytes = reinterpret_cast<const unsigned char*>(result);
  *length = n;
  return 0;
}
bool i3default_ext(char* target, const char* name, const char* extension, bool keep_case) {
  return u4default_ext(target, name, extension, keep_case);
}
