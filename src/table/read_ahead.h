// Read-ahead while this program holds a table's whole-file lock: no other program can
// write a record or append then, so records read once stay equal to the file for as long
// as the lock is held. In record order whole stretches are read; elsewhere (going to
// records at random, a pass in index order) a table of up to AHEAD_KEEP_BYTES is kept in
// memory in chunks, each read once on first use, so that later reads of its records make
// no system call. A record this program writes is written through into both. The engine
// drops what is kept when it gives the lock up, and whenever it could differ from the file.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "table/record_image.h"

struct ReadAhead {
  char* buffer;    // AHEAD_BYTES, taken on first use; null before
  int32_t first;   // first record in it
  int32_t count;   // records in it; 0 = none
  int32_t last;    // the record it served last (0 = none)
  // The records kept: kept_records * record_length bytes, then (at chunk_read) one byte
  // per chunk of chunk_records records telling that it was read whole. Null before use.
  char* kept;
  char* chunk_read;
  int32_t kept_records;
  int32_t chunk_records;
  int32_t chunks_read;  // chunks marked read whole; 0 = nothing kept yet
  int32_t measured;     // 1 when kept_records is the count since the last drop
};

// A whole number of records up to this size is read at once in record order.
constexpr uint32_t AHEAD_BYTES = 64512;
// Tables up to this size (the records the lock's count gives) are kept; the whole records
// that fit in a chunk are read at once.
constexpr uint32_t AHEAD_KEEP_BYTES = 32u << 20;
constexpr uint32_t AHEAD_CHUNK_BYTES = 4096;

// Puts record n into target from the stretch, reading a new stretch when needed. known is
// the record count this program holds under the lock (-1 when it has none): a record past
// it does not exist and is not read for. 1 when served; 0 when record n is not whole in
// the file (or the read failed: recorded in the file's status); -1 when the stretch cannot
// serve (no memory, records too long): the caller reads the record itself.
int ahead_read(ReadAhead* ahead, DiskFile* file, RecordShape shape, int32_t known, int32_t n, char* target);
// Forgets the stretch and the kept records (their buffers stay for the next ones).
void ahead_drop(ReadAhead* ahead);
// Record n was written from image (or the write failed): the stretch keeps up with it, or
// is dropped when the file may now hold part of the write.
void ahead_written(ReadAhead* ahead, RecordShape shape, int32_t n, const char* image, bool written);
// The whole-file lock is given up: forgets everything and gives the kept records back, so a
// program with many tables open holds up to AHEAD_KEEP_BYTES for each only while it locks.
void ahead_end_hold(ReadAhead* ahead);
// Gives the buffers back.
void ahead_free(ReadAhead* ahead);
