// Read-ahead of records under the whole-file lock (see data4_cache.h).
//
// A stretch starts at one page worth of records and doubles, up to 64 KB, while the
// program keeps reading the record right after (or right before) the stretch held; any
// other record starts over with one page, so a program going to records at random reads
// little more than it would record by record.
#include "engine4/data4_cache.h"

#include <cstring>

#include "engine4/data4_internal.h"

namespace {

constexpr int32_t kFirstStretchBytes = 4096;
constexpr int32_t kLongestStretchBytes = 65536;

int32_t records_in(int32_t bytes, uint16_t record_length) {
  int32_t n = bytes / record_length;
  return n > 0 ? n : 1;
}

// The read-ahead of the data file, made on first use; null when memory is short.
RecordCache* cache_of(DataFile* d) {
  if (d->read_ahead == nullptr) d->read_ahead = static_cast<RecordCache*>(u4alloc(sizeof(RecordCache)));
  return d->read_ahead;
}

// How many records the stretch holding record n asks for, and from which record.
void plan_stretch(const DataFile* d, const RecordCache* c, int32_t n, int32_t* first, int32_t* window) {
  int32_t shortest = records_in(kFirstStretchBytes, d->record_length);
  int32_t longest = records_in(kLongestStretchBytes, d->record_length);
  bool after = c->held > 0 && n == static_cast<int64_t>(c->first) + c->held;
  bool before = c->held > 0 && n == c->first - 1;
  int32_t w = shortest;
  if (after || before) {
    w = c->window < longest / 2 ? c->window * 2 : longest;
    if (w < shortest) w = shortest;
  }
  int32_t from = n;
  if (before) from = n > w ? n - w + 1 : 1;
  // Nothing past the count this program knows under the lock, and nothing past 4 GB.
  int64_t last = static_cast<int64_t>(from) + w - 1;
  if (d->cached_count >= 0 && last > d->cached_count) last = d->cached_count;
  if (last > 0x7FFFFFFF) last = 0x7FFFFFFF;
  while (last > n && data4::record_position(d, last) < 0) last = n + (last - n) / 2;
  *first = from;
  *window = static_cast<int32_t>(last - from + 1);
}

uint32_t deliver(const DataFile* d, const RecordCache* c, uint32_t got, int32_t n, char* into) {
  uint32_t offset = static_cast<uint32_t>(n - c->first) * d->record_length;
  if (got <= offset) return 0;
  uint32_t part = got - offset < d->record_length ? got - offset : d->record_length;
  std::memcpy(into, c->bytes + offset, part);
  return part;
}

}  // namespace

namespace data4 {

uint32_t read_record_bytes(DataFile* d, int32_t n, char* into) {
  int64_t pos = record_position(d, n);
  if (pos < 0) return 0;
  if (!d->file_locked) return u4file_read_upto(&d->file, static_cast<uint32_t>(pos), into, d->record_length);
  if (d->context->error_code < 0) return 0;
  // No other program can append while the lock is held: a record past the count this
  // program has seen under it does not exist, and is not asked for.
  if (d->cached_count >= 0 && n > d->cached_count) return 0;
  RecordCache* c = cache_of(d);
  if (c == nullptr) return u4file_read_upto(&d->file, static_cast<uint32_t>(pos), into, d->record_length);
  if (n >= c->first && n - c->first < c->held) {
    std::memcpy(into, c->bytes + static_cast<uint32_t>(n - c->first) * d->record_length, d->record_length);
    return d->record_length;
  }
  int32_t first = n;
  int32_t window = 1;
  plan_stretch(d, c, n, &first, &window);
  uint32_t bytes = static_cast<uint32_t>(window) * d->record_length;
  void* buffer = c->bytes;
  if (u4grow_array(nullptr, &buffer, &c->capacity, 1, bytes) != 0)
    return u4file_read_upto(&d->file, static_cast<uint32_t>(pos), into, d->record_length);
  c->bytes = static_cast<char*>(buffer);
  uint32_t start = static_cast<uint32_t>(record_position(d, first));
  uint32_t got = u4file_read_upto(&d->file, start, c->bytes, bytes);
  c->first = first;
  c->held = d->context->error_code < 0 ? 0 : static_cast<int32_t>(got / d->record_length);
  c->window = window;
  return d->context->error_code < 0 ? 0 : deliver(d, c, got, n, into);
}

int write_data_bytes(DataFile* d, uint32_t position, const char* from, uint32_t count) {
  int r = u4file_write(&d->file, position, from, count);
  RecordCache* c = d->read_ahead;
  if (c == nullptr || c->held == 0) return r;
  if (r != 0) {
    c->held = 0;
    return r;
  }
  int64_t start = record_position(d, c->first);
  int64_t end = start + static_cast<int64_t>(c->held) * d->record_length;
  int64_t low = start > position ? start : position;
  int64_t high = end < static_cast<int64_t>(position) + count ? end : static_cast<int64_t>(position) + count;
  if (low < high) std::memcpy(c->bytes + (low - start), from + (low - position), static_cast<size_t>(high - low));
  return r;
}

void drop_read_ahead(DataFile* d) {
  if (d->read_ahead == nullptr) return;
  u4free(d->read_ahead->bytes);
  u4free(d->read_ahead);
  d->read_ahead = nullptr;
}

}  // namespace data4
