// Opening and closing data files.
#include <cstring>

#include "base/bytes.h"
#include "engine3/data3_internal.h"
#include "engine3/index3.h"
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
int load(DataFile3* data_file) {
  DbfLayout layout;
  int r = dbf_read_layout(&data_file->file, DBF3_RULES, &layout);
  engine3.error_code = 0;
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
  data_file->fields = static_cast<Field3*>(h4alloc_memory(uint32_t(layout.field_count) * sizeof(Field3)));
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
  char* memory = static_cast<char*>(h4alloc_memory(2 * length + 1));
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
void free_entry(int16_t ref) {
  int16_t neighbour = H4FREE(&engine3.data_file_pool, ref);
  if (engine3.newest_data_file == ref) engine3.newest_data_file = neighbour;
  engine3.selected_data_file = engine3.newest_data_file;
}

}  // namespace

int16_t d4open_file(const char* name) {
  if (!d4engine_started() && d4engine_start(10, 10, 12, 3000, 64512) != 0) return -1;
  char stored[NAME3_SIZE];
  char opened[NAME3_SIZE];
  if (!u4default_ext(stored, name, ".DBF") || !u4default_ext(opened, name, ".DBF", true)) {
    u4error(E3_OPEN, name, nullptr);
    return -1;
  }
  int16_t ref = h4take(&engine3.data_file_pool, engine3.newest_data_file);
  if (ref < 0) return -1;
  engine3.newest_data_file = ref;
  DataFile3* data_file = static_cast<DataFile3*>(h4entry(engine3.data_file_pool, ref));
  memcpy(data_file->name, stored, sizeof stored);
  data_file->file.handle = -1;
  data_file->memo.handle = -1;
  int code = 0;
  if (u4open_shared(&data_file->file, opened) != 0) {
    code = -1;  // reported
  } else {
    code = load(data_file);
  }
  if (code != 0) {
    if (code > 0) u4error(code, data_file->name, nullptr);
    release_memory(data_file);
    u4file_close(&data_file->file);
    engine3.error_code = 0;
    free_entry(ref);
    return -1;
  }
  data_file->newest_index = data_file->selected_index = -1;
  data_file->file_lock = -1;
  data_file->record_count = -1;
  data_file->current_record = 1;
  data_file->eof = 1;
  engine3.selected_data_file = ref;
  return ref;
}

int d4close_file(bool force) {
  DataFile3* data_file = d4require();
  if (data_file == nullptr) return -1;
  int16_t ref = engine3.selected_data_file;
  int result = 0;
  // A change that cannot be written yet stays pending with the file open, unless the
  // file must go (engine stop).
  if (d4changed() != 0) {
    if (!force) return -1;
    result = -1;
  }
  while (data_file->newest_index >= 0) {
    int16_t index = data_file->newest_index;
    if (i4close_file(index) != 0) result = -1;
    if (data_file->newest_index == index) break;  // the index layer broke its contract
  }
  m4close_file(data_file);
  // The header's date and count change only when this program wrote a record: a table
  // only read keeps its header as the other programs left it (also a table this engine
  // may not write). The count is the one the file length gives, also when another
  // program holds the append lock: then no count is held here, and the length is still
  // right.
  if (data_file->header_dirty && !data_file->foreign_index) {
    d4lock(0, 1);
    int32_t count = d4count_of(data_file);
    unsigned char stamp[7];
    today_header_date(stamp);
    put_le32(stamp + 3, static_cast<uint32_t>(count));
    if (u4write_at(&data_file->file, 1, stamp, sizeof stamp) != 0) result = -1;
  }
  if (d4unlock(-1) != 0) result = -1;
  while (data_file->lock_count > 0) {
    if (d4unlock(data_file->locked_records[data_file->lock_count - 1]) != 0) {
      result = -1;
      break;  // closing the handle below gives the lock up
    }
  }
  u4file_close(&data_file->file);
  engine3.error_code = 0;
  release_memory(data_file);
  free_entry(ref);
  return result;
}

int d4close_all() {
  int result = 0;
  while (engine3.newest_data_file >= 0) {
    d4choose(engine3.newest_data_file);
    if (d4close_file(true) != 0) result = -1;
  }
  return result;
}
