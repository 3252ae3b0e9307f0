// dBASE III memo files through this engine: the file's name, its opening, and reading
// and writing the text of a record's memo field. The file format is table/memo3.h.
#include "engine3/memo3.h"

#include <cstring>

#include "base/status.h"
#include "engine3/data3_internal.h"
#include "engine3/field3.h"
#include "engine3/pool3.h"
#include "platform/platform.h"
#include "table/memo3.h"

namespace {

constexpr uint32_t kWholeFile = 2147483647u;

// Block number held in a memo field: its digits, within the field's own width. 0 for
// none (also for numbers no 32-bit position can reach).
uint32_t field_block(const Field3* field, const char* bytes) {
  uint64_t block = 0;
  int i = 0;
  while (i < field->length && bytes[i] == ' ') ++i;
  for (; i < field->length && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    block = block * 10 + uint64_t(bytes[i] - '0');
    if (block > 0xFFFFFFFFull / MEMO3_BLOCK) return 0;
  }
  return static_cast<uint32_t>(block);
}

// The block number right-aligned in the field; no text (block 0) is a blank field, as
// other programs write it: some read a 0 as block 0, the header.
void put_field_block(const Field3* field, char* bytes, uint32_t block) {
  if (block == 0) {
    memset(bytes, ' ', field->length);
    return;
  }
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + block % 10);
    block /= 10;
  } while (block > 0);
  if (n > field->length) {
    memset(bytes, '*', field->length);
    return;
  }
  memset(bytes, ' ', field->length);
  for (int i = 0; i < n; ++i) bytes[field->length - 1 - i] = digits[i];
}

// Blocks in the memo file, counting a partly written last block.
int64_t file_blocks(Engine3Context* cx, DataFile3* data_file) {
  int64_t length = u4length(cx, &data_file->memo);
  if (length < 0) return -1;
  return (length + MEMO3_BLOCK - 1) / MEMO3_BLOCK;
}

// A block that may hold a text: inside the file, past the header.
bool block_in_file(Engine3Context* cx, DataFile3* data_file, uint32_t block) {
  return block >= 1 && block < file_blocks(cx, data_file);
}

int fail(Engine3Context* cx, DataFile3* data_file, int code) {
  u4error(cx, code, data_file->memo.name, nullptr);
  return -1;
}

// A memo file operation of the table layer failed: its base failure becomes this
// engine's code (a damaged text: 640, the note kept), and the carrier status is cleared.
int table_failed(Engine3Context* cx, DataFile3* data_file, int code) {
  if (cx->error_code == BASE_E_DAMAGED) code = E3_MEMO_LENGTH;
  cx->error_code = 0;
  return fail(cx, data_file, code);
}

// Where a text of length bytes goes: block when the text there leaves room for it and
// its ending, else new space behind everything. *fresh tells new space. 0 or -1.
int place_text(Engine3Context* cx, DataFile3* data_file, uint32_t* block, uint32_t length, uint32_t ending, bool* fresh) {
  *fresh = false;
  // A text that fits in a block always fits in the old text's first block.
  if (*block > 0 && uint64_t(length) + ending > MEMO3_BLOCK) {
    uint32_t room = 0;
    if (memo3_room(&data_file->memo, *block, &room) != 0) return table_failed(cx, data_file, E3_READ);
    if (uint64_t(length) + ending > room) *block = 0;
  }
  if (*block > 0) return 0;
  if (memo3_take(&data_file->memo, memo3_blocks_for(length, ending), block) != 0)
    return table_failed(cx, data_file, E3_WRITE);
  *fresh = true;
  return 0;
}

// Selects data_file for the length of a memo operation and the previous file after it.
struct Selection {
  Engine3Context* cx;
  DataFile3* previous;
  Selection(Engine3Context* context, DataFile3* data_file) : cx(context), previous(d4choose(context, data_file)) {}
  ~Selection() { d4choose(cx, previous); }
};

// The block of the text to read: the current record's reference (also at end of file
// when a text was written for the record being made); 0 when there is none.
int read_block(Engine3Context* cx, DataFile3* data_file, int field_index, int32_t record, uint32_t* block) {
  Field3* field = &data_file->fields[field_index];
  *block = 0;
  if (data_file->eof) {
    if (field->memo_fresh) *block = field_block(field, data_file->record + field->offset);
    return 0;
  }
  // The current record was read, so it exists: only another record needs the count.
  if (record != data_file->current_record) {
    if (record > d4count_of(cx, data_file)) return 0;
    int r = d4goto_record(cx, record);
    if (r != 0) return r;
  }
  *block = field_block(field, data_file->record + field->offset);
  return 0;
}

}  // namespace

void m4file_name(const DataFile3* data_file, char* memo_name) {
  memo_name[0] = 0;
  if (data_file == nullptr || data_file->file.name == nullptr) return;
  char base[NAME3_SIZE];
  size_t length = strlen(data_file->file.name);
  if (length >= sizeof base) return;
  memcpy(base, data_file->file.name, length + 1);
  for (size_t i = length; i > 0 && !plat_is_separator(base[i - 1]); --i) {
    if (base[i - 1] == '.') {
      base[i - 1] = 0;
      break;
    }
  }
  if (!u4default_ext(memo_name, base, ".DBT", true)) memo_name[0] = 0;
}

int m4open_file(Engine3Context* cx, DataFile3* data_file) {
  if (!d4is_open(cx, data_file)) return -1;
  if (u4file_is_open(&data_file->memo)) return data_file->memo.handle;
  char name[NAME3_SIZE];
  m4file_name(data_file, name);
  if (name[0] == 0) return u4error(cx, E3_OPEN, data_file->name, nullptr), -1;
  if (u4open_shared(cx, &data_file->memo, name) != 0) return -1;
  data_file->memo_block_size = MEMO3_BLOCK;
  return data_file->memo.handle;
}

void m4close_file(Engine3Context* cx, DataFile3* data_file) {
  if (u4file_is_open(&data_file->memo)) u4file_close(&data_file->memo);
  cx->error_code = 0;
}

int32_t m4read_text(Engine3Context* cx, int field_index, DataFile3* data_file, int32_t record, char* buffer,
                    uint32_t size) {
  if (!d4is_open(cx, data_file) || field_index < 0 || field_index >= data_file->field_count || size == 0) return -1;
  buffer[0] = 0;
  if (m4open_file(cx, data_file) < 0) return -1;
  Selection selection(cx, data_file);
  uint32_t block = 0;
  int r = read_block(cx, data_file, field_index, record, &block);
  if (r != 0) return r < 0 ? r : -1;
  if (block == 0) return 0;
  uint64_t position = uint64_t(block) * MEMO3_BLOCK;
  uint32_t lock_length = size < 8 ? 8 : size;
  r = u4lock_bytes(cx, &data_file->memo, static_cast<uint32_t>(position), lock_length, cx->lock_wait);
  if (r != 0) return r;
  // One read brings the text's start (and most texts whole); a block past the end of
  // the file, which that read shows, holds no text.
  Memo3Text found;
  Memo3Stretch stretch;
  int32_t result;
  int found_r = memo3_find(&data_file->memo, block, size - 1, &found, &stretch);
  if (found_r > 0)
    result = 0;
  else if (found_r != 0 || memo3_read(&data_file->memo, found, stretch, buffer) != 0)
    result = table_failed(cx, data_file, E3_READ);
  else
    result = static_cast<int32_t>(found.length);
  if (result < 0) result = -1;
  buffer[result < 0 ? 0 : result] = 0;
  if (u4unlock_bytes(cx, &data_file->memo, static_cast<uint32_t>(position), lock_length) != 0) result = -1;
  return result;
}

int32_t m4write_text(Engine3Context* cx, int field_index, DataFile3* data_file, int32_t record, const char* text,
                     uint32_t length) {
  if (!d4is_open(cx, data_file) || field_index < 0 || field_index >= data_file->field_count) return -1;
  if (length > 0x7FFFFFFFu) return fail(cx, data_file, E3_MEMO_LENGTH);
  if (data_file->foreign_index || data_file->foreign_memo) return fail(cx, data_file, E3_READ_ONLY);
  if (m4open_file(cx, data_file) < 0) return -1;
  if (data_file->memo.read_only || data_file->file.read_only) return fail(cx, data_file, E3_READ_ONLY);
  Selection selection(cx, data_file);
  Field3* field = &data_file->fields[field_index];
  // At end of file the text belongs to the record being made: it never reuses blocks of
  // a reference copied into the buffer from another record.
  bool making = data_file->eof != 0;
  if (!making && record != data_file->current_record) {
    int r = d4goto_record(cx, record);
    if (r != 0) return r;
  }
  uint32_t block = 0;
  if (length > 0 && (!making || field->memo_fresh)) block = field_block(field, data_file->record + field->offset);
  int r = u4lock_bytes(cx, &data_file->memo, 0, kWholeFile, cx->lock_wait);
  if (r != 0) return r;
  int32_t result = static_cast<int32_t>(length);
  if (block > 0 && !block_in_file(cx, data_file, block)) block = 0;
  // Steps (write order): 1. new space taken in the header, 2. the text written (one
  // transfer; see table/memo3.cpp for what a stop leaves), 3. the record's reference.
  // A text rewritten in place is one transfer over the old one.
  uint32_t ending = 2;
  bool fresh = false;
  if (length > 0) {
    if (memo3_ending(&data_file->memo, &ending) != 0)
      result = table_failed(cx, data_file, E3_READ);
    else if (place_text(cx, data_file, &block, length, ending, &fresh) != 0)
      result = -1;
    else if (memo3_write(&data_file->memo, block, text, length, ending, fresh) != 0)
      result = table_failed(cx, data_file, E3_WRITE);
  }
  if (result >= 0) {
    put_field_block(field, data_file->record + field->offset, length > 0 ? block : 0);
    data_file->changed = 1;
    if (making) {
      field->memo_fresh = 1;
    } else if (d4store_record(cx, data_file->current_record) != 0) {
      result = -1;  // the reference stays pending in the record buffer
    }
  }
  if (u4unlock_bytes(cx, &data_file->memo, 0, kWholeFile) != 0) result = -1;
  return result;
}
