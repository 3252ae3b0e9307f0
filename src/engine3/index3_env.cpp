// The engine services the index code uses: its pools, the eviction cursor, the lock wait,
// error reports and the file calls.
#include <cstdlib>
#include <cstring>

#include "engine3/index3_internal.h"
#include "platform/platform.h"

namespace {

// Entries by reference number, each starting with its next and prev links; free entries
// chained through next.
struct Table {
  unsigned char* data = nullptr;
  int16_t count = 0;
  int16_t first_free = 0;
  int16_t entry_size = 0;
  int16_t growth = 5;
};

constexpr uint32_t POOL_LIMIT = 65504;

Table blocks{nullptr, 0, 0, sizeof(NdxBlock), 5};
Table indexes{nullptr, 0, 0, sizeof(NdxIndex), 5};
int16_t eviction_cursor = -1;
int16_t lock_wait = 1;

int16_t* links(Table& t, int16_t ref) { return reinterpret_cast<int16_t*>(t.data + ref * t.entry_size); }

bool grow(Table& t) {
  uint32_t count = static_cast<uint32_t>(t.count) + static_cast<uint32_t>(t.growth);
  if (count * static_cast<uint32_t>(t.entry_size) + 8 > POOL_LIMIT) {
    i3error(920, "h4create()");
    return false;
  }
  auto* bigger = static_cast<unsigned char*>(calloc(count, static_cast<size_t>(t.entry_size)));
  if (!bigger) {
    i3error(900, nullptr);
    return false;
  }
  if (t.data) memcpy(bigger, t.data, static_cast<size_t>(t.count) * static_cast<size_t>(t.entry_size));
  free(t.data);
  t.data = bigger;
  for (int16_t i = t.count; i < static_cast<int16_t>(count); ++i) {
    links(t, i)[0] = static_cast<int16_t>(i + 1);
    links(t, i)[1] = -2;
  }
  t.count = static_cast<int16_t>(count);
  return true;
}

int16_t take(Table& t, int16_t anchor, bool may_grow) {
  if (t.first_free >= t.count && (!may_grow || !grow(t))) return -1;
  int16_t ref = t.first_free;
  int16_t* l = links(t, ref);
  t.first_free = l[0];
  memset(t.data + ref * t.entry_size, 0, static_cast<size_t>(t.entry_size));
  l[0] = l[1] = -1;
  if (anchor >= 0) {
    int16_t* a = links(t, anchor);
    l[1] = anchor;
    l[0] = a[0];
    if (a[0] >= 0) links(t, a[0])[1] = ref;
    a[0] = ref;
  }
  return ref;
}

int16_t unlink(Table& t, int16_t ref) {
  int16_t* l = links(t, ref);
  if (l[0] >= 0) links(t, l[0])[1] = l[1];
  if (l[1] >= 0) links(t, l[1])[0] = l[0];
  int16_t neighbour = l[1] >= 0 ? l[1] : l[0];
  l[0] = l[1] = -1;
  return neighbour;
}

int16_t release(Table& t, int16_t ref) {
  if (ref < 0 || ref >= t.count) {
    i3error(950, "H4FREE");
    return -1;
  }
  int16_t neighbour = unlink(t, ref);
  links(t, ref)[0] = t.first_free;
  links(t, ref)[1] = -2;  // marks the entry free for the round-robin walk
  t.first_free = ref;
  return neighbour;
}

bool in_use(Table& t, int16_t ref) { return links(t, ref)[1] != -2 && ref < t.count; }

}  // namespace

int ndx_engine_error = 0;

NdxIndex* i3index(int16_t ref) { return reinterpret_cast<NdxIndex*>(indexes.data + ref * indexes.entry_size); }
NdxBlock* i3block(int16_t ref) { return reinterpret_cast<NdxBlock*>(blocks.data + ref * blocks.entry_size); }
int16_t i3block_take(int16_t anchor) { return take(blocks, anchor, true); }
bool i3block_pool_has_free() { return blocks.first_free < blocks.count; }
int16_t i3block_free(int16_t ref) { return release(blocks, ref); }
void i3block_link_after(int16_t anchor, int16_t ref) {
  if (anchor == ref || ref < 0) return;
  int16_t* l = links(blocks, ref);
  int16_t* a = links(blocks, anchor);
  l[1] = anchor;
  l[0] = a[0];
  if (a[0] >= 0) links(blocks, a[0])[1] = ref;
  a[0] = ref;
}
int16_t i3block_unlink(int16_t ref) { return ref < 0 ? -1 : unlink(blocks, ref); }

int16_t i3round_robin_next(int16_t ref) {
  for (int16_t step = 1; step <= indexes.count; ++step) {
    int16_t candidate = static_cast<int16_t>((ref + step) % indexes.count);
    if (in_use(indexes, candidate)) return candidate;
  }
  return -1;
}

int16_t& i3eviction_cursor() { return eviction_cursor; }
int16_t i3lock_wait() { return lock_wait; }

int i3error(int code, const char*) {
  ndx_engine_error = code;
  if (code == 950) plat_fatal_exit("950");
  return 0;
}

int i3read(NdxIndex* index, uint32_t position, void* buffer, uint32_t count) {
  return plat_read_at(index->handle, position, buffer, count) == static_cast<int64_t>(count) ? 0 : -1;
}
int i3write(NdxIndex* index, uint32_t position, const void* buffer, uint32_t count) {
  return plat_write_at(index->handle, position, buffer, count) == static_cast<int64_t>(count) ? 0 : -1;
}
int64_t i3file_length(NdxIndex* index) { return plat_file_length(index->handle); }

int i3lock_bytes(NdxIndex* index, uint32_t offset, uint32_t length, int wait) {
  int handle = index->handle;
  PlatLockResult r = plat_lock(handle, offset, length);
  if (r == PLAT_LOCK_GRANTED || r == PLAT_LOCK_UNSUPPORTED) return 0;
  if (r == PLAT_LOCK_FAILED) {
    i3error(400, "errno");
    return -1;
  }
  if (wait == 0) return -2;
  uint32_t deadline = plat_seconds() + static_cast<uint32_t>(lock_wait);
  for (;;) {
    if (lock_wait != -1 && plat_seconds() > deadline) return -1;
    plat_yield();
    r = plat_lock(handle, offset, length);
    if (r == PLAT_LOCK_GRANTED || r == PLAT_LOCK_UNSUPPORTED) return 0;
  }
}
int i3unlock_bytes(NdxIndex* index, uint32_t offset, uint32_t length) {
  PlatLockResult r = plat_unlock(index->handle, offset, length);
  if (r == PLAT_LOCK_GRANTED || r == PLAT_LOCK_UNSUPPORTED) return 0;
  i3error(450, nullptr);
  return -1;
}

int i3open_shared(NdxIndex* index, const char* name) {
  index->handle = plat_open_existing(name);
  if (index->handle < 0) return i3error(120, name), -1;
  return 0;
}
int i3close_handle(NdxIndex* index) { return plat_close(index->handle); }

int16_t i3index_take() {
  int16_t ref = take(indexes, -1, true);
  return ref;
}
int16_t i3index_free(int16_t ref) { return release(indexes, ref); }

// Sets up the pools for a given number of blocks (tests and the engine start).
void i3pools_start(int16_t block_count) {
  free(blocks.data);
  free(indexes.data);
  blocks = Table{nullptr, 0, 0, sizeof(NdxBlock), 5};
  indexes = Table{nullptr, 0, 0, sizeof(NdxIndex), 5};
  blocks.growth = block_count;
  grow(blocks);
  blocks.growth = 5;
  eviction_cursor = -1;
}

// Until the record layer is bound, no data file is ever selected.
int16_t i3selected_data_file() { return -1; }
int16_t* i3newest_index(int16_t) {
  static int16_t none = -1;
  return &none;
}
int16_t* i3selected_index(int16_t) {
  static int16_t none = -1;
  return &none;
}
const char* i3data_file_name(int16_t) { return ""; }
unsigned char* i3record(int16_t) { return nullptr; }
unsigned char* i3old_record(int16_t) { return nullptr; }
int i3record_length(int16_t) { return 0; }
void i3swap_record_buffers(int16_t) {}
void* i3compile(int16_t, const char*) {
  i3error(320, nullptr);
  return nullptr;
}
void i3free_expression(void*) {}
int i3evaluate(void*, char*, const unsigned char**, int*) { return -1; }
bool i3default_ext(char* target, const char* name, const char*, bool) {
  strncpy(target, name, 63);
  target[63] = 0;
  return true;
}
int16_t i3index_named(const char*) { return -1; }
void i3index_link_after(int16_t anchor, int16_t ref) {
  int16_t* l = links(indexes, ref);
  int16_t* a = links(indexes, anchor);
  l[1] = anchor;
  l[0] = a[0];
  if (a[0] >= 0) links(indexes, a[0])[1] = ref;
  a[0] = ref;
}
