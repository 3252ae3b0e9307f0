// Seeks and key order as the data file sees them: the record an entry names, placing the
// index on a record, and the seeks of a data file that read the record they reach.
#include <cstring>

#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/data3_internal.h"
#include "engine3/index3.h"
#include "engine3/index3_internal.h"

int32_t i4key_record(NdxIndex* index) {
  int32_t record = i3current_record(index);
  if (record == 0) return -1;
  // Record numbers come from the file: one that names no record is damage, never a
  // record to lock and read (0 would be the append lock, negative the whole file). The
  // next record may be named by an append's entries written before its record (or left
  // by an append stopped there): the landing passes over it. A number beyond that is
  // damage, told here when the count is at hand without asking the system, else once
  // the read comes up short.
  DataFile3* data_file = index->owner;
  if (record < 1 || !data_file || (data_file->record_count >= 0 && record > data_file->record_count + 1))
    return i4record_beyond(index);
  return record;
}

int i4record_beyond(NdxIndex* index) {
  return I3_DAMAGED_AS(index, E3_INDEX_RECORD, "entry names record 0, a negative one or one past the count");
}

int i4position_on(Engine3Context* cx, NdxIndex* index, int32_t record) {
  if (i3current_record(index) == record) {
    int r = i4lock_header(index, cx->lock_wait);
    if (r < 0) return r;
    if (i3current_record(index) == record) return 0;
  }
  int r = d4read_record(cx, record);
  if (r != 0) return r;
  return i3position_on_record(index, record);
}

namespace {

// After a seek: the record of the entry reached, or end of file. The index lock goes
// back whatever the seek found (a key, the end, a damaged entry or a failure): reading
// an unlocked record gives it back already, but a record this program holds, an end of
// file or a failure would keep it, and other programs' appends and seeks would then wait.
// A result of 0 to 2 has the live entry's record read already (stale entries passed over).
int finish_seek(Engine3Context* cx, DataFile3* data_file, int r) {
  int result = r;
  if (i4release(cx, nullptr) != 0 && result >= 0) result = -1;
  if (r <= 2 || result != r) return result;
  int32_t count = d4count_of(cx, data_file);
  d4blank(data_file);
  data_file->current_record = count + 1;
  data_file->eof = 1;
  data_file->bof = count == 0;
  return D3_EOF;
}

DataFile3* seek_start(Engine3Context* cx, NdxIndex** index) {
  DataFile3* data_file = d4require(cx);
  if (!data_file) return nullptr;
  *index = i4for_seek(cx);
  if (*index == nullptr) {
    u4error(cx, E3_NO_INDEX, data_file->name, nullptr);
    return nullptr;
  }
  if (d4changed(cx) != 0) return nullptr;
  data_file->bof = data_file->eof = 0;
  return data_file;
}

}  // namespace

int d4seek_text(Engine3Context* cx, const char* text) {
  NdxIndex* index = nullptr;
  DataFile3* data_file = seek_start(cx, &index);
  if (!data_file) return -1;
  return finish_seek(cx, data_file, i4seek_text(index, text, static_cast<int>(strlen(text))));
}

int d4seek_number(Engine3Context* cx, double value) {
  NdxIndex* index = nullptr;
  DataFile3* data_file = seek_start(cx, &index);
  if (!data_file) return -1;
  if (!index->numeric_keys) return D3_EOF;  // a number is no key of a character index
  return finish_seek(cx, data_file, i4seek_number(index, value));
}
