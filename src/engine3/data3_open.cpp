// Opening and closing data files.
#include <cstring>

#include "base/bytes.h"
#include "engine3/data3_internal.h"
#include "engine3/index3.h"
#include "engine3/list3.h"
#include "engine3/memo3.h"
#include "engine3/pool3.h"
#include "expr/date.h"
#include "table/dbf_header.h"

// The header and descriptors are read by the table layer (table/dbf_header.cpp, where
// the format is tabled); this library's rules: a header with room for one descriptor and
// its terminator, at least one field, type letters as stored, a 16-bit length only for
// type C, records up to 32,767 bytes, and only fields every later access can trust.
namespace {

bool wide_character(char type) { return type == 'C'; }

bool field_acceptable(const DbfField& field) {
  if ((field.type == 'N' || field.type == 'F') && field.decimals > 0 && field.decimals >= field.length) return false;
  if (field.type == 'D' && field.length != 8) return false;
  return true;
}

// The damage code only carries the note: the engine's own code is reported below.
const DbfRules DBF3_RULES = {65, true, false, DATA3_MAX_RECORD, wide_character, field_acceptable, BASE_E_DAMAGED};

// Reads header and fields and allocates the record memory; 0 or the code to report.
int load(Engine3Context* cx, DataFile3* data_file) {
  DbfLayout layout;
  int r = dbf_read_layout(&data_file->file, DBF3_RULES, &layout);
  cx->error_code = 0;
  if (r == DBF_READ_FAILED) return E3_READ;
  if (r == DBF_NO_MEMORY) return E3_MEMORY;
  if (r == DBF_TOO_LONG) return E3_RECORD_LENGTH;
  if (r != DBF_OK) return E3_HEADER;
  const DbfHeader& head = layout.header;
  data_file->version = head.version;
  data_file->foreign_index = (head.production_index & 0x01) != 0 && head.version != 0x03 && head.version != 0x83;
  data_file->foreign_memo = head.version != 0x83;
  memcpy(data_file->update_date, head.date, 3);
  data_file->header_length = head.header_length;
  data_file->record_length = head.record_length;
  data_file->fields = static_cast<Field3*>(h4alloc_memory(cx, uint32_t(layout.field_count) * sizeof(Field3)));
  if (data_file->fields == nullptr) {
    dbf_layout_free(&layout);
    return E3_MEMORY;
  }
  data_file->field_count = static_cast<int16_t>(layout.field_count);
  for (int i = 0; i < layout.field_count; ++i) {
    const DbfField& from = layout.fields[i];
    Field3& field = data_file->fields[i];
    memcpy(field.name, from.name, 11);
    field.type = from.type;
    field.length = from.length;
    field.decimals = from.decimals;
    field.offset = from.offset;
  }
  dbf_layout_free(&layout);
  uint32_t length = data_file->record_length;
  char* memory = static_cast<char*>(h4alloc_memory(cx, 2 * length + 1));
  if (memory == nullptr) return E3_MEMORY;
  memset(memory, ' ', 2 * length);
  data_file->old_record = memory;
  data_file->record = memory + length;
  return 0;
}

void release_memory(DataFile3* data_file) {
  ahead_free(&data_file->ahead);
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
  // The header's date and count change only when this program wrote a record: a table
  // only read keeps its header as the other programs left it (also a table this engine
  // may not write). The count is the one the file length gives, also when another
  // program holds the append lock: then no count is held here, and the length is still
  // right.
  if (data_file->header_dirty && !data_file->foreign_index) {
    d4lock(cx, 0, 1);
    int32_t count = d4count_of(cx, data_file);
    unsigned char header[8] = {};
    DbfStamp stamp = dbf_stamp(header, true, true, static_cast<uint32_t>(count));
    if (u4write_at(cx, &data_file->file, stamp.offset, header + stamp.offset, stamp.length) != 0) result = -1;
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
