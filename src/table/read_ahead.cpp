// Stretches of records read at once under the whole-file lock, and the records kept.
#include "table/read_ahead.h"

#include <cstring>

#include "base/memory.h"

namespace {

bool holds(const ReadAhead* a, int32_t n) { return a->count > 0 && n >= a->first && n - a->first < a->count; }

// Reads records from `first` on, as many as fit in `records`; false when not even one is
// whole in the file (or the read failed: the error is then recorded).
bool fill(ReadAhead* a, DiskFile* file, RecordShape shape, int32_t first, uint32_t records) {
  a->count = 0;
  int64_t pos = record_position(shape, first);
  if (pos < 0) return false;
  uint64_t bytes = uint64_t(records) * shape.record_length;
  if (uint64_t(pos) + bytes > 0xFFFFFFFFu)
    bytes = (0xFFFFFFFFu - uint64_t(pos)) / shape.record_length * shape.record_length;
  uint32_t got = u4file_read_upto(file, static_cast<uint32_t>(pos), a->buffer, static_cast<uint32_t>(bytes));
  a->first = first;
  a->count = static_cast<int32_t>(got / shape.record_length);
  return a->count > 0;
}

// The place of record n among the kept records, reading its chunk when it was not read
// yet: null when the records are not kept (a table too large, no memory, n beyond them),
// or n is not whole in the file (*missing then set; a failed read is recorded).
const char* kept_record(ReadAhead* a, DiskFile* file, RecordShape shape, int32_t known, int32_t n, bool* missing) {
  if (!a->measured) {
    // The count under the lock, or else the file length, once after each drop.
    if (known < 0) {
      int64_t length = u4file_length(file);
      if (length < 0) return nullptr;
      known = record_count_of_length(shape, length);
    }
    if (a->kept != nullptr && a->kept_records != known) {
      u4free(a->kept);
      a->kept = nullptr;
    }
    a->measured = 1;
    if (a->kept == nullptr) {
      a->kept_records = 0;
      if (known < 1 || uint64_t(known) * shape.record_length > AHEAD_KEEP_BYTES) return nullptr;
      int32_t per_chunk = static_cast<int32_t>(AHEAD_CHUNK_BYTES / shape.record_length);
      if (per_chunk < 1) per_chunk = 1;
      uint32_t bytes = static_cast<uint32_t>(known) * shape.record_length;
      uint32_t chunks = static_cast<uint32_t>((known - 1) / per_chunk + 1);
      void* kept = nullptr;
      uint32_t capacity = 0;
      if (u4grow_array(nullptr, &kept, &capacity, 1, bytes + chunks) != 0) return nullptr;
      a->kept = static_cast<char*>(kept);
      a->chunk_read = a->kept + bytes;
      std::memset(a->chunk_read, 0, chunks);  // no chunk read yet
      a->kept_records = known;
      a->chunk_records = per_chunk;
    }
  }
  if (a->kept == nullptr) return nullptr;
  if (n > a->kept_records) return nullptr;
  const size_t record_length = shape.record_length;
  const int32_t chunk = (n - 1) / a->chunk_records;
  char* read_whole = a->chunk_read + chunk;
  const int32_t first = chunk * a->chunk_records + 1;
  char* at = a->kept + size_t(first - 1) * record_length;
  if (*read_whole == 0) {
    int32_t records = a->kept_records - first + 1;
    if (records > a->chunk_records) records = a->chunk_records;
    int64_t pos = record_position(shape, first);
    if (pos < 0) return nullptr;
    uint32_t bytes = static_cast<uint32_t>(records) * shape.record_length;
    uint32_t got = u4file_read_upto(file, static_cast<uint32_t>(pos), at, bytes);
    if (got == bytes) {
      *read_whole = 1;
      ++a->chunks_read;
    } else if (got < (n - first + 1) * record_length) {
      // The file holds fewer records than the count under the lock says (or the read
      // failed): n is not whole, and nothing of the chunk is taken as read.
      *missing = true;
      return nullptr;
    }
  }
  return at + size_t(n - first) * record_length;
}

}  // namespace

int ahead_read(ReadAhead* a, DiskFile* file, RecordShape shape, int32_t known, int32_t n, char* target) {
  if (n < 1 || shape.record_length == 0 || shape.record_length > AHEAD_BYTES) return -1;
  // No other program can append under the lock: a record past the count this program
  // has taken (and kept up with its appends) does not exist, and is not read for.
  if (known >= 0 && n > known) return 0;
  if (!holds(a, n) && a->measured && a->kept != nullptr && n <= a->kept_records &&
      a->chunk_read[(n - 1) / a->chunk_records] != 0) {
    // Already kept: whatever the order, no read.
    std::memcpy(target, a->kept + size_t(n - 1) * shape.record_length, shape.record_length);
    a->last = n;
    return 1;
  }
  if (!holds(a, n)) {
    // In record order (the record after the last one served, or after the stretch) a
    // whole stretch is read; backwards, the stretch ends at n; elsewhere the kept
    // records serve, or (a table too large to keep) only n is read, so that going to
    // records at random reads no more than it uses.
    bool forward = n == a->last + 1 || (a->count > 0 && n == a->first + a->count);
    bool backward = n == a->last - 1 || (a->count > 0 && n == a->first - 1);
    if (!forward && !backward) {
      bool missing = false;
      const char* kept = kept_record(a, file, shape, known, n, &missing);
      if (missing) return 0;
      if (kept != nullptr) {
        std::memcpy(target, kept, shape.record_length);
        a->last = n;
        return 1;
      }
    }
    if (a->buffer == nullptr) {
      a->buffer = static_cast<char*>(u4alloc(AHEAD_BYTES));
      if (a->buffer == nullptr) return -1;  // read record by record instead
    }
    const uint32_t stretch = AHEAD_BYTES / shape.record_length;
    int32_t first = n;
    uint32_t records = 1;
    if (forward) {
      records = stretch;
    } else if (backward) {
      first = n > static_cast<int32_t>(stretch) ? n - static_cast<int32_t>(stretch) + 1 : 1;
      records = static_cast<uint32_t>(n - first + 1);
    }
    if (!fill(a, file, shape, first, records) || !holds(a, n)) return 0;
  }
  std::memcpy(target, a->buffer + static_cast<size_t>(n - a->first) * shape.record_length, shape.record_length);
  a->last = n;
  return 1;
}

void ahead_drop(ReadAhead* a) {
  a->count = 0;
  a->last = 0;
  if (a->chunks_read > 0) {
    std::memset(a->chunk_read, 0, size_t((a->kept_records - 1) / a->chunk_records + 1));
    a->chunks_read = 0;
  }
  a->measured = 0;
}

void ahead_written(ReadAhead* a, RecordShape shape, int32_t n, const char* image, bool written) {
  if (!written) {
    ahead_drop(a);  // a failed write may have changed part of the record
    return;
  }
  if (holds(a, n))
    std::memcpy(a->buffer + static_cast<size_t>(n - a->first) * shape.record_length, image, shape.record_length);
  if (a->kept != nullptr && n >= 1 && n <= a->kept_records)
    std::memcpy(a->kept + static_cast<size_t>(n - 1) * shape.record_length, image, shape.record_length);
}

void ahead_end_hold(ReadAhead* a) {
  ahead_drop(a);
  u4free(a->kept);
  a->kept = nullptr;
  a->chunk_read = nullptr;
  a->kept_records = 0;
}

void ahead_free(ReadAhead* a) {
  u4free(a->buffer);
  a->buffer = nullptr;
  ahead_end_hold(a);
}
