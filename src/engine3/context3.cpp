// The engine's context, start and stop, errors, selection, names and file helpers.
#include "engine3/context3.h"

#include <cstring>

#include "base/error.h"
#include "base/names.h"
#include "engine3/data3.h"
#include "engine3/index3.h"
#include "engine3/pool3.h"
#include "platform/platform.h"

namespace {

constexpr int kGrowth = 5;

// Runs from stop and from a start that failed partway. DataFile3 entries live in data_file_pool,
// so the files must be closed first; the list and selection pointers are cleared here because they
// would point into destroyed pools.
void free_pools(Engine3Context* cx) {
  h4free_memory(cx->work_area);
  cx->work_area = nullptr;
  cx->work_area_size = -1;
  h4free_memory(cx->buffer_memory);
  cx->buffer_memory = nullptr;
  key_log_free(&cx->key_log);
  h4destroy(&cx->index_pool);
  h4destroy(&cx->data_file_pool);
  h4destroy(&cx->block_pool);
  cx->newest_data_file = cx->selected_data_file = nullptr;
  cx->eviction_cursor = nullptr;
}

// The base layer recorded a failure in the carrier status: clear it, so that its error
// gate never stays closed, and report the engine's own code instead.
int base_failed(Engine3Context* cx, DiskFile* file, int code) {
  cx->error_code = 0;
  // u4error returns 0, so the comma expression supplies the -1 that callers hand on. After a
  // failed open file->name can be null, which is harmless because u4error ignores its texts.
  return u4error(cx, code, file->name, nullptr), -1;
}

}  // namespace

void d4engine_init(Engine3Context* cx) {
  // Resetting a started context would drop its pointers to open files and pools.
  if (cx->started) return;
  *cx = Engine3Context{};
  cx->open_error = 1;
  cx->lock_wait = 1;
  cx->read_lock_mode = 1;
  cx->max_cached_blocks = 20;
  cx->work_area_size = -1;
  cx->engine_error = -1;
}

int d4engine_start(Engine3Context* cx, int data_file_count, int index_count, int block_count, int work_area_size,
                   uint32_t buffer_memory) {
  if (cx->started) return -1;
  cx->started = 1;
  cx->newest_data_file = cx->selected_data_file = nullptr;
  cx->eviction_cursor = nullptr;
  cx->engine_error = 0;
  cx->error_code = 0;
  // Only open_error is put back to its default; lock_wait, read_lock_mode and max_cached_blocks
  // keep what was set before the start.
  cx->open_error = 1;
  // The chain stops at the first pool that fails, and the later steps are skipped through ok.
  bool ok = h4create(cx, &cx->data_file_pool, data_file_count, sizeof(DataFile3), kGrowth, POOL3_DATA_FILES) == 0 &&
            h4create(cx, &cx->index_pool, index_count, i4index_entry_size(), kGrowth, POOL3_INDEXES) == 0 &&
            h4create(cx, &cx->block_pool, block_count, i4block_entry_size(), kGrowth, POOL3_BLOCKS) == 0;
  // The size is kept in an int16_t: a request of 40000 becomes 32767 instead of turning negative
  // in the cast below.
  if (ok && work_area_size > 0x7FFF) work_area_size = 0x7FFF;
  if (ok) {
    // A size of 0 still allocates one byte, so a null result can only mean failure; work_area_size
    // records the 0.
    cx->work_area = static_cast<char*>(h4alloc_memory(cx, uint32_t(work_area_size > 0 ? work_area_size : 1)));
    ok = cx->work_area != nullptr;
    cx->work_area_size = static_cast<int16_t>(work_area_size);
  }
  // The record write-buffer memory is never used; a request is only reserved.
  if (ok && buffer_memory > 0) {
    cx->buffer_memory = h4alloc_memory(cx, buffer_memory > 65535u ? 65535u : buffer_memory);
    ok = cx->buffer_memory != nullptr;
  }
  if (!ok) {
    // Give back what was made, so that a later start can succeed.
    free_pools(cx);
    cx->started = 0;
    return -1;
  }
  return 0;
}

int d4engine_stop(Engine3Context* cx) {
  if (!cx->started) return 0;
  // Cleared before the files are closed, so d4data_file already answers null during the closes and
  // a second stop returns 0 at once.
  cx->started = 0;
  int result = 0;
  // Every file is closed whatever happened to the others: a failure leaves no file open
  // with unwritten changes or held locks.
  while (cx->newest_data_file != nullptr) {
    // d4close_file works on the selected file, so each one is selected first. The loop ends only
    // because a forced close takes the file off the list even when it returns -1.
    d4choose(cx, cx->newest_data_file);
    if (d4close_file(cx, true) != 0) result = -1;
  }
  free_pools(cx);
  return result;
}

bool d4engine_started(const Engine3Context* cx) { return cx->started != 0; }

int u4error(Engine3Context* cx, int code, const char*, const char*) {
  // The latest error replaces an earlier one. error_code is not touched, so reporting here never
  // closes the base layer's gate.
  cx->engine_error = static_cast<int16_t>(code);
  if (code == E3_INTERNAL) plat_fatal_exit("950");
  return 0;
}

bool d4is_open(const Engine3Context* cx, const DataFile3* data_file) {
  if (data_file == nullptr) return false;
  // Only addresses are compared and data_file is never dereferenced, so a pointer to a file closed
  // meanwhile may be passed.
  for (const DataFile3* d = cx->newest_data_file; d != nullptr; d = d->prev)
    if (d == data_file) return true;
  return false;
}

DataFile3* d4data_file(const Engine3Context* cx, int16_t number) {
  if (number < 0 || !cx->started) return nullptr;
  return static_cast<DataFile3*>(h4entry(&cx->data_file_pool, number));
}

DataFile3* d4choose(Engine3Context* cx, DataFile3* data_file) {
  DataFile3* previous = cx->selected_data_file;
  // A null or closed file leaves the selection as it was, so passing null does not clear it.
  if (d4is_open(cx, data_file)) cx->selected_data_file = data_file;
  return previous;
}

DataFile3* d4selected(const Engine3Context* cx) { return cx->selected_data_file; }

DataFile3* d4find_open(Engine3Context* cx, const char* name) {
  char wanted[NAME3_SIZE];
  // The name is completed the way stored names are, so "cust" finds CUST.DBF. The comparison is
  // textual: the same file given with another path is not found.
  if (!u4default_ext(wanted, name, ".DBF")) return nullptr;
  for (DataFile3* data_file = cx->newest_data_file; data_file != nullptr; data_file = data_file->prev)
    if (strcmp(data_file->name, wanted) == 0) return data_file;
  return nullptr;
}

bool u4default_ext(char* dest, const char* name, const char* ext, bool keep_case) {
  size_t length = strlen(name);
  while (length > 0 && name[length - 1] == ' ') --length;
  if (length >= NAME3_SIZE) {
    dest[0] = 0;
    return false;
  }
  memcpy(dest, name, length);
  dest[length] = 0;
  bool has_ext = false;
  // The scan stops at the last separator, so a dot in a directory name does not count. A name
  // ending in a dot counts as having an extension and gets none.
  for (size_t i = length; i > 0 && !plat_is_separator(dest[i - 1]); --i) {
    if (dest[i - 1] == '.') {
      has_ext = true;
      break;
    }
  }
  if (!has_ext) {
    size_t ext_length = strlen(ext);
    bool dot = ext[0] == '.';
    // With ".DBF" a name of 123 characters gives 127 and fits with its zero byte; 124 gives 128
    // and is refused.
    if (length + ext_length + (dot ? 0 : 1) >= NAME3_SIZE) {
      dest[0] = 0;
      return false;
    }
    if (!dot) dest[length++] = '.';
    memcpy(dest + length, ext, ext_length + 1);
  }
  if (!keep_case) ascii_upper(dest);
  return true;
}

int u4open_shared(Engine3Context* cx, DiskFile* file, const char* name) {
  if (u4file_open(file, cx, name) != 0) return base_failed(cx, file, E3_OPEN);
  return 0;
}

int u4read_at(Engine3Context* cx, DiskFile* file, uint64_t position, void* buffer, uint32_t count) {
  // The sum is formed in 64 bits: position 4294967290 with count 5 is accepted, with count 6
  // refused before the cast could cut the position.
  if (position + count > 0xFFFFFFFFull) return u4error(cx, E3_POSITION, file->name, nullptr), -1;
  if (u4file_read(file, static_cast<uint32_t>(position), buffer, count) != 0) return base_failed(cx, file, E3_READ);
  return 0;
}

uint32_t u4read_upto(Engine3Context* cx, DiskFile* file, uint64_t position, void* buffer, uint32_t count,
                     bool* failed) {
  if (failed != nullptr) *failed = false;
  // A start at or beyond the 32-bit limit counts as the end of the file, not as a failure.
  if (position >= 0xFFFFFFFFull) return 0;
  if (position + count > 0xFFFFFFFFull) count = static_cast<uint32_t>(0xFFFFFFFFull - position);
  uint32_t n = u4file_read_upto(file, static_cast<uint32_t>(position), buffer, count);
  // u4file_read_upto returns only a byte count, so a failure shows in error_code alone. This works
  // because base_failed clears the code after each earlier failure.
  if (cx->error_code < 0) {
    base_failed(cx, file, E3_READ);
    if (failed != nullptr) *failed = true;
  }
  return n;
}

int u4write_at(Engine3Context* cx, DiskFile* file, uint64_t position, const void* buffer, uint32_t count) {
  if (position + count > 0xFFFFFFFFull) return u4error(cx, E3_POSITION, file->name, nullptr), -1;
  if (u4file_write(file, static_cast<uint32_t>(position), buffer, count) != 0) return base_failed(cx, file, E3_WRITE);
  return 0;
}

int64_t u4length(Engine3Context* cx, DiskFile* file) {
  int64_t length = u4file_length(file);
  if (length < 0) return base_failed(cx, file, E3_POSITION);
  return length;
}

int u4lock_bytes(Engine3Context* cx, DiskFile* file, uint32_t offset, uint32_t length, int wait) {
  int r = u4file_lock(file, offset, length, {wait != 0, cx->lock_wait});
  if (r == 0) return L3_LOCKED;
  // A conflict is a plain result: engine_error keeps its earlier value, unlike the failure below,
  // which records E3_LOCK.
  if (r == BASE_R_LOCKED) return wait != 0 ? L3_FAILED : L3_HELD;
  base_failed(cx, file, E3_LOCK);
  return L3_FAILED;
}

int u4unlock_bytes(Engine3Context* cx, DiskFile* file, uint32_t offset, uint32_t length) {
  if (u4file_unlock(file, offset, length) != 0) return base_failed(cx, file, E3_UNLOCK);
  return 0;
}
