// Read-ahead while this program holds a table's whole-file lock: no other program can
// write a record or append then, so stretches of records read once stay equal to the file
// for as long as the lock is held. Records are served from the stretch; a record this
// program writes is written through into it. The engine drops the stretch when it gives
// the lock up, and whenever the stretch could differ from the file.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "table/record_image.h"

struct ReadAhead {
  char* buffer;    // AHEAD_BYTES, taken on first use; null before
  int32_t first;   // first record in it
  int32_t count;   // records in it; 0 = none
  int32_t last;    // the record it served last (0 = none)
};

// A whole number of records up to this size is read at once in record order.
constexpr uint32_t AHEAD_BYTES = 64512;

// Puts record n into target from the stretch, reading a new stretch when needed. known is
// the record count this program holds under the lock (-1 when it has none): a record past
// it does not exist and is not read for. 1 when served; 0 when record n is not whole in
// the file (or the read failed: recorded in the file's status); -1 when the stretch cannot
// serve (no memory, records too long): the caller reads the record itself.
int ahead_read(ReadAhead* ahead, DiskFile* file, RecordShape shape, int32_t known, int32_t n, char* target);
// Forgets the stretch (the buffer stays for the next one).
void ahead_drop(ReadAhead* ahead);
// Record n was written from image (or the write failed): the stretch keeps up with it, or
// is dropped when the file may now hold part of the write.
void ahead_written(ReadAhead* ahead, RecordShape shape, int32_t n, const char* image, bool written);
// Gives the buffer back.
void ahead_free(ReadAhead* ahead);
