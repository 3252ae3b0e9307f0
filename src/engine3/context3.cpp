// The engine's state, start and stop, errors, selection, names and file helpers.
#include "engine3/context3.h"

#include <cstring>

#include "base/error.h"
#include "base/names.h"
#include "engine3/data3.h"
#include "engine3/index3.h"
#include "engine3/pool3.h"
#include "platform/platform.h"

Engine3Context engine3 = {
    {0, 1, 1, {}},  // base status: no error, failed opens reported, lock wait 1 second
    nullptr, -1, -1, nullptr, nullptr, -1, 20, 1, 1, nullptr, -1, -1, nullptr,
};

namespace {

constexpr int kDataFileGrowth = 5;

void free_pools() {
  h4free_memory(engine3.work_area);
  engine3.work_area = nullptr;
  engine3.work_area_size = -1;
  h4free_memory(engine3.buffer_memory);
  engine3.buffer_memory = nullptr;
  h4destroy(&engine3.index_pool);
  h4destroy(&engine3.data_file_pool);
  h4destroy(&engine3.block_pool);
  engine3.newest_data_file = engine3.selected_data_file = -1;
  engine3.eviction_cursor = -1;
}

// The base layer recorded a failure in the carrier status: clear it, so that its error
// gate never stays closed, and report the engine's own code instead.
int base_failed(DiskFile* file, int code) {
  engine3.error_code = 0;
  return u4error(code, file->name, nullptr), -1;
}

// The name without trailing blanks, as upper-case bytes, for comparing whole names.
void lookup_form(char* dest, const char* name, const char* ext) {
  if (!u4default_ext(dest, name, ext)) dest[0] = 0;
}

}  // namespace

int d4engine_start(int data_file_count, int index_count, int block_count, int work_area_size,
                   uint32_t buffer_memory) {
  if (!engine3.not_started) return -1;
  engine3.not_started = 0;
  engine3.newest_data_file = engine3.selected_data_file = -1;
  engine3.eviction_cursor = -1;
  engine3.engine_error = 0;
  engine3.error_code = 0;
  engine3.open_error = 1;
  bool ok = h4create(&engine3.data_file_pool, data_file_count, sizeof(DataFile3), kDataFileGrowth) == 0 &&
            h4create(&engine3.index_pool, index_count, i4index_entry_size(), 5) == 0 &&
            h4create(&engine3.block_pool, block_count, i4block_entry_size(), 5) == 0;
  if (ok && work_area_size > 0x7FFF) work_area_size = 0x7FFF;
  if (ok) {
    engine3.work_area = static_cast<char*>(h4alloc_memory(uint32_t(work_area_size > 0 ? work_area_size : 1)));
    ok = engine3.work_area != nullptr;
    engine3.work_area_size = static_cast<int16_t>(work_area_size);
  }
  // The record write-buffer memory is never used; a request is only reserved.
  if (ok && buffer_memory > 0) {
    engine3.buffer_memory = h4alloc_memory(buffer_memory > 65535u ? 65535u : buffer_memory);
    ok = engine3.buffer_memory != nullptr;
  }
  if (!ok) {
    // Give back what was made, so that a later start can succeed.
    free_pools();
    engine3.not_started = 1;
    return -1;
  }
  return 0;
}

int d4engine_stop() {
  if (engine3.not_started) return 0;
  engine3.not_started = 1;
  int result = 0;
  // Every file is closed whatever happened to the others: a failure leaves no file open
  // with unwritten changes or held locks.
  while (engine3.newest_data_file >= 0) {
    d4choose(engine3.newest_data_file);
    if (d4close_file(true) != 0) result = -1;
  }
  free_pools();
  return result;
}

bool d4engine_started() { return !engine3.not_started; }

int u4error(int code, const char*, const char*) {
  engine3.engine_error = static_cast<int16_t>(code);
  if (code == E3_INTERNAL) plat_fatal_exit("950");
  return 0;
}

DataFile3* d4data_file(int16_t ref) {
  if (ref < 0 || engine3.data_file_pool == nullptr) return nullptr;
  for (int16_t r = engine3.newest_data_file; r >= 0;) {
    DataFile3* data_file = static_cast<DataFile3*>(h4entry(engine3.data_file_pool, r));
    if (data_file == nullptr) return nullptr;
    if (r == ref) return data_file;
    r = data_file->prev;
  }
  return nullptr;
}

int16_t d4choose(int16_t ref) {
  int16_t previous = engine3.selected_data_file;
  if (d4data_file(ref) != nullptr) engine3.selected_data_file = ref;
  return previous;
}

DataFile3* d4selected() { return d4data_file(engine3.selected_data_file); }

int16_t d4find_open(const char* name) {
  char wanted[NAME3_SIZE];
  lookup_form(wanted, name, ".DBF");
  if (wanted[0] == 0) return -1;
  for (int16_t r = engine3.newest_data_file; r >= 0;) {
    DataFile3* data_file = static_cast<DataFile3*>(h4entry(engine3.data_file_pool, r));
    if (strcmp(data_file->name, wanted) == 0) return r;
    r = data_file->prev;
  }
  return -1;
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
  for (size_t i = length; i > 0 && !plat_is_separator(dest[i - 1]); --i) {
    if (dest[i - 1] == '.') {
      has_ext = true;
      break;
    }
  }
  if (!has_ext) {
    size_t ext_length = strlen(ext);
    bool dot = ext[0] == '.';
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

int u4open_shared(DiskFile* file, const char* name) {
  if (u4file_open(file, &engine3, name) != 0) return base_failed(file, E3_OPEN);
  return 0;
}

int u4read_at(DiskFile* file, uint64_t position, void* buffer, uint32_t count) {
  if (position + count > 0xFFFFFFFFull) return u4error(E3_POSITION, file->name, nullptr), -1;
  if (u4file_read(file, static_cast<uint32_t>(position), buffer, count) != 0) return base_failed(file, E3_READ);
  return 0;
}

uint32_t u4read_upto(DiskFile* file, uint64_t position, void* buffer, uint32_t count, bool* failed) {
  if (failed != nullptr) *failed = false;
  if (position >= 0xFFFFFFFFull) return 0;
  if (position + count > 0xFFFFFFFFull) count = static_cast<uint32_t>(0xFFFFFFFFull - position);
  uint32_t n = u4file_read_upto(file, static_cast<uint32_t>(position), buffer, count);
  if (engine3.error_code < 0) {
    base_failed(file, E3_READ);
    if (failed != nullptr) *failed = true;
  }
  return n;
}

int u4write_at(DiskFile* file, uint64_t position, const void* buffer, uint32_t count) {
  if (position + count > 0xFFFFFFFFull) return u4error(E3_POSITION, file->name, nullptr), -1;
  if (u4file_write(file, static_cast<uint32_t>(position), buffer, count) != 0) return base_failed(file, E3_WRITE);
  return 0;
}

int64_t u4length(DiskFile* file) {
  int64_t length = u4file_length(file);
  if (length < 0) return base_failed(file, E3_POSITION);
  return length;
}

int u4lock_bytes(DiskFile* file, uint32_t offset, uint32_t length, int wait) {
  int r = u4file_lock(file, offset, length, {wait != 0, engine3.lock_wait});
  if (r == 0) return L3_LOCKED;
  if (r == BASE_R_LOCKED) return wait != 0 ? L3_FAILED : L3_HELD;
  base_failed(file, E3_LOCK);
  return L3_FAILED;
}

int u4unlock_bytes(DiskFile* file, uint32_t offset, uint32_t length) {
  if (u4file_unlock(file, offset, length) != 0) return base_failed(file, E3_UNLOCK);
  return 0;
}
