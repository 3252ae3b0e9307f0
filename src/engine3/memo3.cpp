// dBASE III memo files.
#include "engine3/memo3.h"

#include <cstring>

#include "base/bytes.h"
#include "engine3/data3_internal.h"
#include "engine3/field3.h"
#include "engine3/pool3.h"
#include "platform/platform.h"

// The memo file: blocks of 512 bytes, block n at byte n * 512.
//   block 0, offset 0  4  next free block: where the next new text starts
//            offset 4  1  0x1A, written with the next free block
//   (the rest of block 0 is not used; other programs keep a block size at 20, often 0)
// A text starts at the first byte of its block and ends with 0x1A. Other programs may
// store a text behind an 8-byte block header instead:
//   0  2  FF FF    2  2  header size (8)    4  4  total length, header included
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

bool headed(const unsigned char* bytes, uint32_t got) { return got >= 8 && bytes[0] == 0xFF && bytes[1] == 0xFF; }

// Bytes a stored text may occupy from its block: for a headed text the blocks its
// length covers; for a plain text the blocks up to the one with its 0x1A (or the end).
int64_t room_of(Engine3Context* cx, DataFile3* data_file, uint32_t block) {
  unsigned char bytes[MEMO3_BLOCK];
  uint64_t position = uint64_t(block) * MEMO3_BLOCK;
  uint32_t got = u4read_upto(cx, &data_file->memo, position, bytes, MEMO3_BLOCK);
  if (headed(bytes, got)) {
    uint64_t total = le32(bytes + 4);
    return int64_t((total + MEMO3_BLOCK - 1) / MEMO3_BLOCK * MEMO3_BLOCK);
  }
  int64_t room = 0;
  while (got > 0) {
    room += MEMO3_BLOCK;
    if (memchr(bytes, 0x1A, got) != nullptr || got < MEMO3_BLOCK) break;
    position += MEMO3_BLOCK;
    got = u4read_upto(cx, &data_file->memo, position, bytes, MEMO3_BLOCK);
  }
  return room;
}

// True when the file's last block (past the header) holds two 0x1A in a row.
bool last_block_ends_twice(Engine3Context* cx, DataFile3* data_file) {
  int64_t blocks = file_blocks(cx, data_file);
  if (blocks < 2) return false;
  unsigned char bytes[MEMO3_BLOCK];
  uint32_t got = u4read_upto(cx, &data_file->memo, uint64_t(blocks - 1) * MEMO3_BLOCK, bytes, MEMO3_BLOCK);
  for (uint32_t i = 0; i + 1 < got; ++i)
    if (bytes[i] == 0x1A && bytes[i + 1] == 0x1A) return true;
  return false;
}

// Reserves blocks for a text of length bytes and its terminator: the block where it goes.
int64_t new_space(Engine3Context* cx, DataFile3* data_file, uint32_t length) {
  unsigned char head[4];
  if (u4read_at(cx, &data_file->memo, 0, head, 4) != 0) return -1;
  int64_t blocks = file_blocks(cx, data_file);
  if (blocks < 0) return -1;
  // The stored next free block is trusted only where it lies past everything in use.
  int64_t block = le32(head);
  if (block < blocks) block = blocks;
  if (block < 1) block = 1;
  int64_t next = block + (int64_t(length) + 1 + MEMO3_BLOCK - 1) / MEMO3_BLOCK;
  if (next * MEMO3_BLOCK > 0xFFFFFFFFll) return fail(cx, data_file, E3_WRITE);
  unsigned char stamp[5];
  put_le32(stamp, static_cast<uint32_t>(next));
  stamp[4] = 0x1A;
  if (u4write_at(cx, &data_file->memo, 0, stamp, sizeof stamp) != 0) return -1;
  return block;
}

// The text and its terminator, within room bytes from its block. Some programs end texts
// with one 0x1A, others with two, and some readers tell which from the file's last block:
// a text ends as the one in the last block does (two only where they fit). New space is
// filled with zeros to the end of its last block.
int write_text(Engine3Context* cx, DataFile3* data_file, uint32_t block, const char* text, uint32_t length, uint64_t room,
               bool new_space) {
  uint64_t position = uint64_t(block) * MEMO3_BLOCK;
  uint32_t tail_length = length + 2u <= room && last_block_ends_twice(cx, data_file) ? 2 : 1;
  if (length > 0 && u4write_at(cx, &data_file->memo, position, text, length) != 0) return -1;
  unsigned char tail[MEMO3_BLOCK + 1];
  tail[0] = tail[1] = 0x1A;
  if (new_space) {
    uint32_t used = (length + tail_length) % MEMO3_BLOCK;
    if (used != 0) {
      memset(tail + tail_length, 0, MEMO3_BLOCK - used);
      tail_length += MEMO3_BLOCK - used;
    }
  }
  return u4write_at(cx, &data_file->memo, position + length, tail, tail_length);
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
  if (record > d4count_of(cx, data_file)) return 0;
  if (record != data_file->current_record) {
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
  if (block == 0 || !block_in_file(cx, data_file, block)) return 0;
  uint64_t position = uint64_t(block) * MEMO3_BLOCK;
  uint32_t lock_length = size < 8 ? 8 : size;
  r = u4lock_bytes(cx, &data_file->memo, static_cast<uint32_t>(position), lock_length, cx->lock_wait);
  if (r != 0) return r;
  unsigned char head[8];
  uint32_t got = u4read_upto(cx, &data_file->memo, position, head, sizeof head);
  int32_t result = 0;
  if (headed(head, got)) {
    uint32_t header_size = le16(head + 2);
    uint32_t total = le32(head + 4);
    int64_t length = u4length(cx, &data_file->memo);
    if (header_size < 8 || total < header_size || length < 0 || position + total > uint64_t(length)) {
      result = fail(cx, data_file, E3_MEMO_LENGTH);
    } else {
      uint32_t want = total - header_size;
      if (want > size - 1) want = size - 1;
      result = static_cast<int32_t>(u4read_upto(cx, &data_file->memo, position + header_size, buffer, want));
      if (uint32_t(result) != want) result = fail(cx, data_file, E3_READ);
    }
  } else {
    got = u4read_upto(cx, &data_file->memo, position, buffer, size - 1);
    const void* end = memchr(buffer, 0x1A, got);
    if (end != nullptr) {
      result = static_cast<int32_t>(static_cast<const char*>(end) - buffer);
    } else if (got < size - 1) {
      result = fail(cx, data_file, E3_MEMO_LENGTH);  // the file ends before the text does
    } else {
      result = static_cast<int32_t>(got);
    }
  }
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
  // A text shorter than a block always fits in the old text's first block.
  int64_t room = MEMO3_BLOCK;
  if (block > 0 && length >= MEMO3_BLOCK) {
    room = room_of(cx, data_file, block);
    if (length >= room) block = 0;
  }
  bool fresh_space = false;
  if (result >= 0 && block == 0 && length > 0) {
    int64_t taken = new_space(cx, data_file, length);
    if (taken < 0) result = -1;
    block = static_cast<uint32_t>(taken < 0 ? 0 : taken);
    room = (int64_t(length) + 1 + MEMO3_BLOCK - 1) / MEMO3_BLOCK * MEMO3_BLOCK;
    fresh_space = true;
  }
  if (result >= 0 && block > 0 && write_text(cx, data_file, block, text, length, uint64_t(room), fresh_space) != 0)
    result = -1;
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
