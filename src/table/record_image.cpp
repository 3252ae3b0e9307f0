// Whole-record reads and writes at their computed positions.
#include "table/record_image.h"

// The sum is made in 64 bits, so no int32_t record number can wrap before the range check, and
// callers may then narrow the result to uint32_t. With header 97 and length 10, record 3 lies at
// 97 + 2 * 10 = 117.
int64_t record_position(RecordShape shape, int64_t n, uint32_t extra) {
  if (n < 1) return -1;
  int64_t pos = int64_t(shape.header_length) + (n - 1) * int64_t(shape.record_length);
  if (pos + shape.record_length + extra > 0xFFFFFFFFLL) return -1;
  return pos;
}

// With header 97 and record length 10, 128 bytes give 31 / 10 = 3 records.
int32_t record_count_of_length(RecordShape shape, int64_t length) {
  if (shape.record_length == 0 || length <= shape.header_length) return 0;
  int64_t count = (length - shape.header_length) / shape.record_length;
  return count > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<int32_t>(count);
}

// A cached 0 is a held count too; a failed length leaves *cached unchanged, so the next call asks
// again.
int32_t record_count(DiskFile* file, RecordShape shape, int32_t* cached, bool keep) {
  if (*cached >= 0) return *cached;
  int64_t length = u4file_length(file);
  if (length < 0) return -1;
  int32_t count = record_count_of_length(shape, length);
  if (keep) *cached = count;
  return count;
}

// The status is tested before the byte count, because a failed read also returns 0 bytes and would
// pass for a missing record.
int record_read(DiskFile* file, RecordShape shape, int32_t n, char* target) {
  int64_t pos = record_position(shape, n);
  if (pos < 0) return RECORD_MISSING;
  uint32_t got = u4file_read_upto(file, static_cast<uint32_t>(pos), target, shape.record_length);
  if (file->status->error_code < 0) return RECORD_FAILED;
  return got == shape.record_length ? RECORD_WHOLE : RECORD_MISSING;
}

// The borrowed byte is put back before the result is looked at, so a failed write restores it too.
int record_write(DiskFile* file, RecordShape shape, int32_t n, char* image, bool end_mark) {
  int64_t pos = record_position(shape, n, end_mark ? 1 : 0);
  if (pos < 0) return RECORD_OUT_OF_RANGE;
  uint32_t count = shape.record_length + (end_mark ? 1u : 0u);
  char saved = image[shape.record_length];
  if (end_mark) image[shape.record_length] = 0x1A;
  int r = u4file_write(file, static_cast<uint32_t>(pos), image, count);
  image[shape.record_length] = saved;
  return r == 0 ? RECORD_WRITTEN : RECORD_FAILED;
}
