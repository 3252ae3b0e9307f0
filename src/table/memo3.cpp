// The dBASE III memo file; its layout is tabled in memo3.h.
#include "table/memo3.h"

#include <cstring>

#include "base/block.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/memory.h"

namespace {

constexpr unsigned char END = 0x1A;
constexpr uint32_t HEADED_SIZE = 8;
constexpr uint64_t FILE_RANGE = 0xFFFFFFFFull;

// Finds the text at block; 1 with *damage set when it is not sound, 2 when the block
// lies past the end of the file, -1 on a read error. The file length is never asked
// for: a transfer that comes up short ends at the end of the file.
int locate(DiskFile* file, uint32_t block, uint32_t limit, Memo3Text* text, Memo3Stretch* stretch,
           const char** damage) {
  *text = {0, 0, false};
  stretch->position = stretch->got = 0;
  if (block == 0) return *damage = "memo starts inside the header", 1;
  uint32_t position;
  if (!u4block_position(file, MEMO3_BLOCK_SIZE, block, 0, &position)) return -1;
  uint32_t got = u4file_read_upto(file, position, stretch->bytes, sizeof stretch->bytes);
  if (file->status->error_code < 0) return -1;
  stretch->position = position;
  stretch->got = got;
  if (got == 0) return 2;
  const bool file_ends_here = got < sizeof stretch->bytes;
  const unsigned char* chunk = stretch->bytes;
  if (got >= HEADED_SIZE && chunk[0] == 0xFF && chunk[1] == 0xFF) {
    uint32_t header_size = le16(chunk + 2);
    uint32_t total = le32(chunk + 4);
    if (header_size < HEADED_SIZE || total < header_size)
      return *damage = "headed memo: its total length is below its header size", 1;
    if (uint64_t(position) + total > FILE_RANGE || (file_ends_here && total > got))
      return *damage = "headed memo passes the end of the file", 1;
    text->start = position + header_size;
    text->length = total - header_size;
    if (text->length > limit) {
      text->length = limit;
      text->cut = true;
      // Only the start is read: the file length shows whether the rest is there.
      if (total > got) {
        int64_t file_length = u4file_length(file);
        if (file_length < 0) return -1;
        if (uint64_t(position) + total > uint64_t(file_length)) return *damage = "headed memo passes the end of the file", 1;
      }
    }
    return 0;
  }
  // Stretch by stretch up to the first end byte; the first stretch is already read.
  unsigned char more[U4_TEXT_STRETCH];
  uint64_t scanned = 0;
  for (;;) {
    const void* end = std::memchr(chunk, END, got);
    if (end != nullptr) {
      scanned += uint32_t(static_cast<const unsigned char*>(end) - chunk);
      break;
    }
    if (got < U4_TEXT_STRETCH) return *damage = "memo text without its end mark before the end of the file", 1;
    scanned += got;
    if (scanned > limit) break;
    if (position + scanned >= FILE_RANGE) return *damage = "memo text past the file range", 1;
    got = u4file_read_upto(file, uint32_t(position + scanned), more, sizeof more);
    if (file->status->error_code < 0) return -1;
    chunk = more;
  }
  text->start = position;
  text->length = scanned > limit ? limit : uint32_t(scanned);
  text->cut = scanned > limit;
  return 0;
}

}  // namespace

int memo3_find(DiskFile* file, uint32_t block, uint32_t limit, Memo3Text* text, Memo3Stretch* stretch) {
  const char* damage = nullptr;
  int r = locate(file, block, limit, text, stretch, &damage);
  if (r == 1) U4_DAMAGED(file->status, BASE_E_DAMAGED, damage, file->name);
  return r == 0 ? 0 : r == 2 ? 1 : -1;
}

int memo3_read(DiskFile* file, const Memo3Text& text, const Memo3Stretch& stretch, char* buffer) {
  if (text.length == 0) return 0;
  // The text's bytes inside the stretch, then the rest from the file.
  uint64_t start = text.start, end = start + text.length;
  uint64_t held_end = uint64_t(stretch.position) + stretch.got;
  uint32_t have = 0;
  if (start >= stretch.position && start < held_end) {
    have = uint32_t((end < held_end ? end : held_end) - start);
    std::memcpy(buffer, stretch.bytes + (start - stretch.position), have);
  }
  if (have == text.length) return 0;
  uint32_t rest = text.length - have;
  uint32_t got = u4file_read_upto(file, uint32_t(start + have), buffer + have, rest);
  if (file->status->error_code < 0) return -1;
  if (got < rest) return U4_DAMAGED(file->status, BASE_E_DAMAGED, "headed memo passes the end of the file", file->name), -1;
  return 0;
}

int memo3_ending(DiskFile* file, uint32_t* ending) {
  *ending = 2;
  int64_t length = u4file_length(file);
  if (length < 0) return -1;
  // The last text's end lies in the file's last block, or one block before it when its
  // ending was the first byte of its own last block.
  int64_t from = length - 2 * int64_t(MEMO3_BLOCK_SIZE);
  if (from < MEMO3_BLOCK_SIZE) from = MEMO3_BLOCK_SIZE;
  if (from >= length || length > int64_t(FILE_RANGE)) return 0;
  unsigned char tail[2 * MEMO3_BLOCK_SIZE];
  uint32_t got = u4file_read_upto(file, uint32_t(from), tail, uint32_t(length - from));
  if (file->status->error_code < 0) return -1;
  uint32_t last = got;
  while (last > 0 && tail[last - 1] == 0) --last;
  // tail[last - 1] is the last byte written: an ending byte, and the one before it tells
  // the form. Anything else (headed texts, other fill) shows nothing.
  if (last >= 2 && tail[last - 1] == END && tail[last - 2] != END) *ending = 1;
  return 0;
}

uint32_t memo3_blocks_for(uint32_t length, uint32_t ending) {
  return uint32_t((uint64_t(length) + ending + MEMO3_BLOCK_SIZE - 1) / MEMO3_BLOCK_SIZE);
}

int memo3_room(DiskFile* file, uint32_t block, uint32_t* room) {
  *room = 0;
  Memo3Text text;
  Memo3Stretch stretch;
  const char* damage = nullptr;
  int r = locate(file, block, 0x7FFFFFFFu, &text, &stretch, &damage);
  if (r < 0) return -1;
  if (r > 0 || text.cut) return 0;  // nothing sound there: the new text goes elsewhere
  uint64_t end = uint64_t(text.start) + text.length;
  uint64_t first = uint64_t(block) * MEMO3_BLOCK_SIZE;
  // A headed text longer than the stretch: sound only when the file holds all of it.
  if (text.start != first && end > uint64_t(stretch.position) + stretch.got) {
    int64_t length = u4file_length(file);
    if (length < 0) return -1;
    if (int64_t(end) > length) return 0;
  }
  // A plain text holds at least the blocks up to its first end byte; a headed one the
  // blocks its total length covers.
  if (text.start == first) end += 1;
  uint64_t bytes = (end - first + MEMO3_BLOCK_SIZE - 1) / MEMO3_BLOCK_SIZE * MEMO3_BLOCK_SIZE;
  *room = bytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(bytes);
  return 0;
}

// Write order of new space, and what a stop after each step leaves:
//   1. the header's next free block past the new blocks: those blocks are lost, nothing
//      else changes (memo3_take);
//   2. text, ending and fill in one transfer: a text no record names (memo3_write);
//   3. the record's reference, by the engine: the new text is in use.
int memo3_take(DiskFile* file, uint32_t count, uint32_t* block) {
  unsigned char head[4];
  uint32_t got = u4file_read_upto(file, 0, head, sizeof head);
  if (file->status->error_code < 0) return -1;
  if (got < sizeof head) return U4_DAMAGED(file->status, BASE_E_DAMAGED, "memo file header cut short", file->name), -1;
  int64_t length = u4file_length(file);
  if (length < 0) return -1;
  // The stored next free block is trusted only where it lies past everything in use.
  uint64_t first = le32(head);
  uint64_t blocks = (uint64_t(length) + MEMO3_BLOCK_SIZE - 1) / MEMO3_BLOCK_SIZE;
  if (first < blocks) first = blocks;
  if (first < 1) first = 1;
  uint64_t next = first + count;
  if (next * MEMO3_BLOCK_SIZE > FILE_RANGE) return u4report_error(file->status, BASE_E_WRITE, file->name, (const char*)nullptr), -1;
  unsigned char stamp[5];
  put_le32(stamp, uint32_t(next));
  stamp[4] = END;
  if (u4file_write(file, 0, stamp, sizeof stamp) != 0) return -1;
  *block = uint32_t(first);
  return 0;
}

int memo3_write(DiskFile* file, uint32_t block, const char* text, uint32_t length, uint32_t ending,
                bool new_space) {
  uint64_t size = uint64_t(length) + ending;
  if (new_space) size = memo3_blocks_for(length, ending) * uint64_t(MEMO3_BLOCK_SIZE);
  uint64_t position = uint64_t(block) * MEMO3_BLOCK_SIZE;
  if (block == 0 || position + size > FILE_RANGE || size > 0x7FFFFFFFu)
    return u4report_error(file->status, BASE_E_WRITE, file->name, (const char*)nullptr), -1;
  void* bytes = nullptr;
  uint32_t capacity = 0;
  if (u4grow_array(file->status, &bytes, &capacity, 1, uint32_t(size)) != 0) return -1;
  unsigned char* out = static_cast<unsigned char*>(bytes);
  if (length > 0) std::memcpy(out, text, length);
  std::memset(out + length, END, ending);
  std::memset(out + length + ending, 0, size_t(size - length - ending));
  int rc = u4file_write(file, uint32_t(position), out, uint32_t(size));
  u4free(bytes);
  return rc == 0 ? 0 : -1;
}
