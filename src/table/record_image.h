// Records of a DBF file as whole images: where record n lies, how many records the file
// length holds, reading a record only when it is whole, and writing one (an append with
// the end-of-file mark after it, in the same transfer).
#pragma once
#include <cstdint>

#include "base/file.h"

// The two lengths that place every record.
struct RecordShape {
  uint16_t header_length;   // where record 1 starts
  uint16_t record_length;   // deletion byte included; never 0 for an open table
};

// Byte position of record n (1-based); -1 when n < 1 or the record (and, with extra, that
// many bytes after it) would end beyond the 32-bit range every program addresses.
int64_t record_position(RecordShape shape, int64_t n, uint32_t extra = 0);

// Records a file of that length holds: (length - header length) / record length, rounded
// down (the end mark and a record cut short do not count); 0 for a shorter file. At most
// 0x7FFFFFFE, so that count + 1 is a record number too.
int32_t record_count_of_length(RecordShape shape, int64_t length);

// Results of record_read and record_write.
// The record count by the file length, asked of the system unless *cached holds one (not
// negative). keep: this program holds the append or whole-file lock, so no other program
// can append and the count is kept in *cached. -1 when the length cannot be had (recorded
// in the file's status).
int32_t record_count(DiskFile* file, RecordShape shape, int32_t* cached, bool keep);

enum : int {
  RECORD_OUT_OF_RANGE = -2,  // write: the record would lie beyond 32 bits, nothing written
  RECORD_FAILED = -1,        // the system refused (recorded in the file's status)
  RECORD_MISSING = 0,        // read: the file ends before the record is whole (nothing recorded)
  RECORD_WRITTEN = 0,        // write: done
  RECORD_WHOLE = 1,          // read: done
};
// Reads record n into target (record_length bytes). Only RECORD_WHOLE leaves target
// meaningful: a record cut short (one another program is still writing, or a damaged end)
// must never reach a record buffer, whose bytes a later save would store.
int record_read(DiskFile* file, RecordShape shape, int32_t n, char* target);

// Writes record n from image (record_length bytes). With end_mark, image must have one
// byte more: 0x1A goes there for the write, in one transfer with the record, and the byte
// is put back. RECORD_WRITTEN, RECORD_FAILED (recorded in the file's status), or
// RECORD_OUT_OF_RANGE.
int record_write(DiskFile* file, RecordShape shape, int32_t n, char* image, bool end_mark);
