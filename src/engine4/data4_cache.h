// Read-ahead of records while this program holds the whole-file lock.
//
// While the whole-file lock is held no other program can change or append a record, so
// records read in a stretch stay true until the lock is released. The buffer belongs to
// the data file, holds only what was read under the current whole-file lock, is dropped
// whenever that lock goes (release or close), and every record this program writes goes
// through it, so it stays equal to the file. Without the whole-file lock every read goes
// straight to the file as before.
#pragma once
#include <cstdint>

#include "engine4/data4.h"

// A run of whole records [first, first + held) copied from the file.
struct RecordCache {
  char* bytes;         // held * record_length bytes in use; null when nothing is held
  uint32_t capacity;   // bytes allocated
  int32_t first;       // number of the first record held
  int32_t held;        // records held; 0 = none
  int32_t window;      // records the next stretch asks for
};

namespace data4 {

// Reads record n into `into` (record_length bytes) and returns the number of bytes
// delivered: record_length when the record is whole, fewer at the end of the file or
// after a read error (then 0, with the error reported as by u4file_read_upto).
uint32_t read_record_bytes(DataFile* d, int32_t n, char* into);

// Writes `count` bytes at `position` of the data file and, where the read-ahead holds
// those bytes, copies them there too; a failed write drops the read-ahead, since the
// file's bytes are then unknown. The result of u4file_write.
int write_data_bytes(DataFile* d, uint32_t position, const char* from, uint32_t count);

// Forgets what was read ahead and frees the buffer.
void drop_read_ahead(DataFile* d);

}  // namespace data4
