// Opening and closing data files.
#include <cstring>

#include "base/bytes.h"
#include "engine3/data3_internal.h"
#include "engine3/index3.h"
#include "engine3/list3.h"
#include "engine3/memo3.h"
#include "engine3/pool3.h"
#include "expr/date.h"

// The DBF header as this engine reads it (all numbers little-endian):
//    0   1  version
//    1   3  date of the last update: year - 1900, month, day
//    4   4  record count (not used: the count comes from the file length)
//    8   2  header length: the first record starts here
//   10   2  record length, deletion flag included
//   28   1  bit 0: a dBASE IV production index exists (dBASE IV tables only)
//   32      field descriptors of 32 bytes each, ended by 0x0D or by the header length:
//             0  11  name, NUL-padded       11  1  type letter
//            16   1  length                 17  1  decimals
//           (type C: bytes 16-17 are one 16-bit length and there are no decimals)
namespace {

constexpr int kPrefix = 32;
constexpr int kDescriptor = 32;

// False when a field cannot be laid out safely: every later access trusts these widths.
bool field_acceptable(const Field3& field) {
  if ((field.type == 'N' || field.type == 'F') && field.decimals > 0 && field.decimals >= field.length) return false;
  if (field.type == 'D' && field.length != 8) return false;
  return true;
}

// Builds the field table from the header bytes; 0, or the error code to report.
int read_fields(Engine3Context* cx, DataFile3* data_file, const unsigned char* header) {
  int count = 0;
  while (kPrefix + (count + 1) * kDescriptor <= data_file->header_length &&
         header[kPrefix + count * kDescriptor] != 0x0D)
    ++count;
  if (count == 0) return E3_HEADER;
  data_file->fields = static_cast<Field3*>(h4alloc_memory(cx, uint32_t(count) * sizeof(Field3)));
  if (data_file->fields == nullptr) return E3_MEMORY;
  data_file->field_count = static_cast<int16_t>(count);
  uint32_t length = 1;
  for (int i = 0; i < count; ++i) {
    const unsigned char* d = header + kPrefix + i * kDescriptor;
    Field3& field = data_file->fields[i];
    memcpy(field.name, d, 11);
    field.type = static_cast<char>(d[11]);
    if (field.type == 'C') {
      field.length = le16(d + 16);
      field.decimals = 0;
    } else {
      field.length = d[16];
      field.decimals = d[17];
    }
    if (!field_acceptable(field)) return E3_HEADER;
    field.offset = static_cast<uint16_t>(length);  // the fields before stay within the record limit
    length += field.length;
    if (length > DATA3_MAX_RECORD) return E3_RECORD_LENGTH;
  }
  // The record length stored in the header must be the one the fields give: otherwise
  // every record position computed here would differ from the other programs'.
  if (le16(header + 10) != length) return E3_HEADER;
  data_file->record_length = static_cast<uint16_t>(length);
  return 0;
}

// Reads header and fields and allocates the record memory; 0 or the code to report.
int load(Engine3Context* cx, DataFile3* data_file) {
  unsigned char prefix[kPrefix];
  if (u4read_upto(cx, &data_file->file, 0, prefix, kPrefix) != kPrefix) return E3_HEADER;
  data_file->version = prefix[0];
  data_file->foreign_index = (prefix[28] & 0x01) != 0 && prefix[0] != 0x03 && prefix[0] != 0x83;
  data_file->foreign_memo = prefix[0] != 0x83;
  memcpy(data_file->update_date, prefix + 1, 3);
  data_file->header_length = le16(prefix + 8);
  if (data_file->header_length < kPrefix + kDescriptor + 1) return E3_HEADER;
  unsigned char* header = static_cast<unsigned char*>(h4alloc_memory(cx, data_file->header_length));
  if (header == nullptr) return E3_MEMORY;
  int code = 0;
  if (u4read_upto(cx, &data_file->file, 0, header, data_file->header_length) != data_file->header_length) {
    code = E3_HEADER;
  } else {
    code = read_fields(cx, data_file, header);
  }
  h4free_memory(header);
  if (code != 0) return code;
  uint32_t length = data_file->record_length;
  char* memory = static_cast<char*>(h4alloc_memory(cx, 2 * length + 1));
  if (memory == nullptr) return E3_MEMORY;
  memset(memory, ' ', 2 * length);
  data_file->old_record = memory;
  data_file->record = memory + length;
  return 0;
}

void release_memory(DataFile3* data_file) {
  h4free_memory(data_file->old_record);
  h4free_memory(data_file->fields);
  data_file->old_record = data_file->record = nullptr;
  data_file->fields = nullptr;
}

// Frees the entry; the data file that stays newest becomes the selected one.
void free_entry(Engine3Context* cx, DataFile3* data_file) {
  DataFile3* neighbour = list3_unlink(data_file);
  if (cx->newest_data_file == data_file) cx->newest_data_file = neighbour;
  h4free(&cx->data_file_pool, data_file);
  cx->selected_data_file = cx->newest_data_file;
}

}  // namespace

DataFile3* d4open_file(Engine3Context* cx, const char* name) {
  if (!d4engine_started(cx) && d4engine_start(cx, 10, 10, 12, 3000, 64512) != 0) return nullptr;
  char stored[NAME3_SIZE];
  char opened[NAME3_SIZE];
  if (!u4default_ext(stored, name, ".DBF") || !u4default_ext(opened, name, ".DBF", true)) {
    u4error(cx, E3_OPEN, name, nullptr);
    return nullptr;
  }
  DataFile3* data_file = static_cast<DataFile3*>(h4take(&cx->data_file_pool));
  if (data_file == nullptr) return nullptr;
  list3_link_after(cx->newest_data_file, data_file);
  cx->newest_data_file = data_file;
  memcpy(data_file->name, stored, sizeof stored);
  data_file->file.handle = -1;
  data_file->memo.handle = -1;
  int code = 0;
  if (u4open_shared(cx, &data_file->file, opened) != 0) {
    code = -1;  // reported
  } else {
    code = load(cx, data_file);
  }
  if (code != 0) {
    if (code > 0) u4error(cx, code, data_file->name, nullptr);
    release_memory(data_file);
    u4file_close(&data_file->file);
    cx->error_code = 0;
    free_entry(cx, data_file);
    return nullptr;
  }
  data_file->newest_index = data_file->selected_index = nullptr;
  data_file->file_lock = -1;
  data_file->record_count = -1;
  data_file->current_record = 1;
  data_file->eof = 1;
  cx->selected_data_file = data_file;
  return data_file;
}

int d4close_file(Engine3Context* cx, bool force) {
  DataFile3* data_file = d4require(cx);
  if (data_file == nullptr) return -1;
  int result = 0;
  // A change that cannot be written yet stays pending with the file open, unless the
  // file must go (engine stop).
  if (d4changed(cx) != 0) {
    if (!force) return -1;
    result = -1;
  }
  while (data_file->newest_index != nullptr) {
    NdxIndex* index = data_file->newest_index;
    if (i4close_file(cx, index) != 0) result = -1;
    if (data_file->newest_index == index) break;  // the index layer broke its contract
  }
  m4close_file(cx, data_file);
  // The count in the header is the one the file length gives, also when another program
  // holds the append lock: then no count is held here, and the length is still right.
  // A table this engine may not write keeps its header as the other programs left it.
  if (!data_file->foreign_index) {
    d4lock(cx, 0, 1);
    int32_t count = d4count_of(cx, data_file);
    unsigned char stamp[7];
    today_header_date(stamp);
    put_le32(stamp + 3, static_cast<uint32_t>(count));
    if (u4write_at(cx, &data_file->file, 1, stamp, sizeof stamp) != 0) result = -1;
  }
  if (d4unlock(cx, -1) != 0) result = -1;
  while (data_file->lock_count > 0) {
    if (d4unlock(cx, data_file->locked_records[data_file->lock_count - 1]) != 0) {
      result = -1;
      break;  // closing the handle below gives the lock up
    }
  }
  u4file_close(&data_file->file);
  cx->error_code = 0;
  release_memory(data_file);
  free_entry(cx, data_file);
  return result;
}

int d4close_all(Engine3Context* cx) {
  int result = 0;
  while (cx->newest_data_file != nullptr) {
    d4choose(cx, cx->newest_data_file);
    if (d4close_file(cx, true) != 0) result = -1;
  }
  return result;
}
