// The dBASE IV memo file (.DBT) and the text state of memo fields.
//
// Memo file layout (little-endian). Block n starts at byte n * block size.
// Header, block 0 (with block sizes below 24 it spans every block up to byte 24):
//   offset 0  size 4  first free run; with no free run, the first block past the end
//   offset 4  size 4  run length of the head entry; read and written back unchanged,
//                     never used as a run (other writers may keep other data there)
//   offset 8  size 12 not used
//   offset 20 size 2  block size in bytes (0 is refused)
//   offset 22 size 2  not used
// Stored memo, at the first byte of its first block:
//   offset 0  size 2  FF FF
//   offset 2  size 2  offset of the text from the start of the block (written as 8)
//   offset 4  size 4  stored length = text length + 8
//   then the text; the memo takes ceil(stored length / block size) blocks.
// Free run, at the first byte of its first block:
//   offset 0  size 4  next free run (ascending); the last one points past the end
//   offset 4  size 4  number of blocks in this run
//
// The dBASE III form has 512-byte blocks and stores no length: a text starts at the
// first byte of its block and ends at the first 0x1A (writers put two). Its header
// (block 0) holds the next free block at offset 0 and nothing this engine reads.
#include "engine4/memo4.h"

#include <cstring>

#include "base/block.h"
#include "base/bytes.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"

namespace {

constexpr uint32_t HEADER_SIZE = 24;
constexpr uint16_t DBASE3_BLOCK_SIZE = 512;
constexpr char DBASE3_END = 0x1A;
constexpr uint32_t MEMO_HEADER_SIZE = 8;
// A stored length of 65,535 or more cannot be read back.
constexpr uint32_t STORED_LENGTH_LIMIT = 65535;

// Shared text of entries without a buffer; never written to (capacity 0).
char empty_text[1] = {0};

BaseStatus* context_of(MemoFile* memo) { return memo->file.status; }

// A memo field of a data file that announces no memo file reaches a memo file that was
// never opened (block size 0): report it instead of dividing by the block size.
bool not_open(MemoFile* memo, int code) {
  if (memo->block_size != 0) return false;
  u4report_error(context_of(memo), code, "File Name:", memo->file.name, (const char*)nullptr);
  return true;
}

// Reports the memo file damaged, with the check's text and source line kept in the
// context. Returns E4_INFO.
#define MEMO_DAMAGED(memo, text) U4_DAMAGED(context_of(memo), E4_INFO, (text), (memo)->file.name)

// Byte position of a block; false (damage reported) when it does not fit in 32 bits.
bool block_position(MemoFile* memo, uint32_t block, uint32_t* position) {
  return u4block_position(&memo->file, memo->block_size, block, 0, position);
}

uint32_t blocks_for(MemoFile* memo, uint32_t bytes) {
  return uint32_t((uint64_t(bytes) + memo->block_size - 1) / memo->block_size);
}

// The first block after the header: with block sizes below 24 the header spans several.
uint32_t first_usable_block(MemoFile* memo) { return blocks_for(memo, HEADER_SIZE); }

// The first block past the end of the file, or -1 after an error.
int64_t end_block(MemoFile* memo) {
  int64_t length = u4file_length(&memo->file);
  if (length < 0) return -1;
  return (length + memo->block_size - 1) / memo->block_size;
}

// Reads and checks the memo header at block: the stored length must be at least 8 and
// the whole memo must lie inside the file. 0 or -1 (error reported).
int read_memo_header(MemoFile* memo, uint32_t block, uint32_t* stored_length,
                     uint16_t* text_offset) {
  uint32_t position;
  if (block < first_usable_block(memo)) return MEMO_DAMAGED(memo, "memo starts inside the header"), -1;
  if (!block_position(memo, block, &position)) return -1;
  unsigned char head[MEMO_HEADER_SIZE];
  if (u4file_read(&memo->file, position, head, sizeof head) != 0) return -1;
  int64_t file_length = u4file_length(&memo->file);
  if (file_length < 0) return -1;
  *stored_length = le32(head + 4);
  *text_offset = le16(head + 2);
  if (*stored_length < MEMO_HEADER_SIZE || int64_t(position) + *stored_length > file_length) {
    MEMO_DAMAGED(memo, "memo length below its header or past the end of the file");
    return -1;
  }
  return 0;
}

// Makes *text hold at least n + 1 bytes (the buffer's capacity travels in
// *capacity_and_length); then *capacity_and_length = n. 0 or -1 (error reported).
int text_room(MemoFile* memo, uint32_t n, char** text, uint16_t* capacity_and_length) {
  if (*capacity_and_length < n) {
    if (*capacity_and_length > 0) u4free(*text);
    *text = static_cast<char*>(u4alloc(n + 1));
    if (*text == nullptr) {
      *capacity_and_length = 0;
      return u4report_error(context_of(memo), E4_MEMORY, "m4file_read()", (const char*)nullptr);
    }
  }
  *capacity_and_length = uint16_t(n);
  return 0;
}

// A dBASE III text: up to its end mark, or to the end of the file when the mark is
// missing; a text too long for a memo entry is damage. The first pass finds the length,
// the second reads the text into the entry's buffer.
int read_dbase3_text(MemoFile* memo, uint32_t block, char** text, uint16_t* capacity_and_length) {
  uint32_t start;
  if (!u4block_position(&memo->file, DBASE3_BLOCK_SIZE, block, 0, &start)) return -1;
  uint32_t length = 0;
  char chunk[DBASE3_BLOCK_SIZE];
  for (;;) {
    if (uint64_t(start) + length + sizeof chunk > 0xFFFFFFFFu) return MEMO_DAMAGED(memo, "memo text past the file range");
    uint32_t n = u4file_read_upto(&memo->file, start + length, chunk, sizeof chunk);
    if (context_of(memo)->error_code < 0) return -1;
    if (length == 0 && n == 0) return MEMO_DAMAGED(memo, "memo starts past the end of the file");
    const char* end = static_cast<const char*>(std::memchr(chunk, DBASE3_END, n));
    length += end != nullptr ? uint32_t(end - chunk) : n;
    if (length >= STORED_LENGTH_LIMIT) return MEMO_DAMAGED(memo, "memo text without an end mark in reach");
    if (end != nullptr || n < sizeof chunk) break;
  }
  if (text_room(memo, length, text, capacity_and_length) != 0) return -1;
  if (length == 0) return 0;
  return u4file_read(&memo->file, start, *text, length);
}

// Writes into a dBASE III memo file are refused: they would put dBASE IV blocks there.
bool refused_form(MemoFile* memo) {
  if (!memo->dbase3_form) return false;
  u4report_error(context_of(memo), E4_WRITE, "File Name:", memo->file.name, (const char*)nullptr);
  return true;
}

}  // namespace

int m4open(MemoFile* memo, DataFile* data_file, const char* name, bool dbase3_form) {
  memo->data_file = data_file;
  memo->block_size = 0;
  memo->dbase3_form = dbase3_form ? 1 : 0;
  int rc = u4file_open(&memo->file, data_file->context, name);
  if (dbase3_form) {
    if (rc == 0) memo->block_size = DBASE3_BLOCK_SIZE;
    return rc;
  }
  unsigned char header[HEADER_SIZE];
  rc = u4file_read(&memo->file, 0, header, sizeof header);
  if (rc < 0) return rc;
  memo->block_size = le16(header + 20);
  // Every position would be 0 and each memo would overwrite the header.
  if (memo->block_size == 0) {
    rc = MEMO_DAMAGED(memo, "memo block size 0");
    u4file_close(&memo->file);
    return rc;
  }
  return 0;
}

int m4file_read(MemoFile* memo, int32_t block, char** text, uint16_t* capacity_and_length) {
  if (block <= 0) {
    *capacity_and_length = 0;
    return 0;
  }
  if (context_of(memo)->error_code < 0) return -1;
  if (not_open(memo, E4_READ)) return -1;
  if (memo->dbase3_form) return read_dbase3_text(memo, uint32_t(block), text, capacity_and_length);
  uint32_t stored_length;
  uint16_t text_offset;
  if (read_memo_header(memo, uint32_t(block), &stored_length, &text_offset) != 0) return -1;
  if (stored_length >= STORED_LENGTH_LIMIT) return MEMO_DAMAGED(memo, "memo stored length of 65,535 or more");
  uint32_t n = stored_length - MEMO_HEADER_SIZE;
  // The text starts after the memo header, not past the memo, and ends inside the file.
  uint32_t position = 0;
  if (!block_position(memo, uint32_t(block), &position) || text_offset < MEMO_HEADER_SIZE || text_offset > stored_length ||
      int64_t(position) + text_offset + n > u4file_length(&memo->file))
    return MEMO_DAMAGED(memo, "memo text outside the memo");
  if (text_room(memo, n, text, capacity_and_length) != 0) return -1;
  if (n == 0) return 0;
  return u4block_read(&memo->file, memo->block_size, uint32_t(block), text_offset, *text, n);
}

int m4write_stored(MemoFile* memo, int32_t block, const char* text, uint32_t length) {
  uint32_t position;
  if (refused_form(memo)) return -1;
  if (block <= 0 || !block_position(memo, uint32_t(block), &position) ||
      uint64_t(position) + MEMO_HEADER_SIZE + length > 0xFFFFFFFFu)
    return u4report_error(context_of(memo), E4_WRITE, memo->file.name, (const char*)nullptr);
  unsigned char head[MEMO_HEADER_SIZE] = {0xFF, 0xFF, 8, 0};
  put_le32(head + 4, length + MEMO_HEADER_SIZE);
  int rc = u4block_write(&memo->file, memo->block_size, uint32_t(block), 0, head, sizeof head);
  if (rc == 0 && length > 0)
    rc = u4block_write(&memo->file, memo->block_size, uint32_t(block), MEMO_HEADER_SIZE, text, length);
  return rc;
}

namespace {

// One entry of the chain walk. block 0 is the header's head entry, which leads to the
// first run but is never a run itself.
struct ChainWrite {
  uint32_t block;
  uint32_t next;
  uint32_t count;
};

constexpr uint32_t END_MARK = 0xFFFFFFFFu;  // next and count of the end of the file

struct ChainWalk {
  MemoFile* memo;
  uint32_t end;                     // first block past the end of the file
  uint32_t passed_end = 1;          // first block after every run passed so far
  // Entries to store, in order, once the walk succeeded (a u4grow_array array).
  ChainWrite* writes = nullptr;
  uint32_t write_count = 0;
  uint32_t write_capacity = 0;
  bool out_of_memory = false;       // a queued entry found no room: nothing may be written

  ~ChainWalk() { u4free(writes); }

  void queue(FreeRun* run) {
    if (!run->changed) return;
    run->changed = 0;
    void* items = writes;
    if (u4grow_array(nullptr, &items, &write_capacity, sizeof(ChainWrite), write_count + 1) != 0) {
      out_of_memory = true;
      return;
    }
    writes = static_cast<ChainWrite*>(items);
    writes[write_count++] = {run->block, run->next, run->count};
  }

  // Advances run to the entry its next leads to. The chain must climb strictly and stay
  // inside the file, and a run must end before the next one starts, so the walk ends and
  // never hands out blocks that belong to something else. 0 or -1.
  int advance(FreeRun* run) {
    run->block = run->next;
    run->changed = 0;
    if (run->next == END_MARK) {
      run->count = END_MARK;
      return 0;
    }
    if (run->block >= end) {
      run->next = run->count = END_MARK;
      return 0;
    }
    unsigned char entry[8];
    uint32_t got = u4block_read_upto(&memo->file, memo->block_size, run->block, entry, sizeof entry);
    if (context_of(memo)->error_code < 0) return -1;
    if (got != sizeof entry) {
      u4report_error(context_of(memo), E4_READ, "File Name:", memo->file.name, (const char*)nullptr);
      return -1;
    }
    run->next = le32(entry);
    run->count = le32(entry + 4);
    if (run->next <= run->block || run->next < first_usable_block(memo) || run->next > end ||
        (run->block != 0 && run->count > run->next - run->block)) {
      MEMO_DAMAGED(memo, "memo free chain damaged: entry out of order, past the end or overlapping");
      return -1;
    }
    if (run->block != 0) passed_end = run->block + run->count;
    return 0;
  }
};

int apply_writes(MemoFile* memo, const ChainWalk& walk) {
  for (uint32_t i = 0; i < walk.write_count; ++i) {
    const ChainWrite& w = walk.writes[i];
    unsigned char entry[8];
    put_le32(entry, w.next);
    put_le32(entry + 4, w.count);
    if (u4block_write(&memo->file, memo->block_size, w.block, 0, entry, sizeof entry) != 0) return -1;
  }
  return 0;
}

}  // namespace

int m4file_update(MemoFile* memo, int32_t* block, const char* text, uint32_t length) {
  BaseStatus* context = context_of(memo);
  if (context->error_code < 0) return -1;
  if (length >= STORED_LENGTH_LIMIT - MEMO_HEADER_SIZE) {
    u4report_error(context, E4_MEMORY, "m4file_update()", (const char*)nullptr);
    return -1;
  }
  int32_t old = *block;
  bool written = length == 0;
  uint32_t result = 0;
  uint32_t old_count = 0;
  if (old <= 0 && written) {
    *block = 0;
    return 0;
  }
  if (not_open(memo, E4_WRITE) || refused_form(memo)) return -1;
  if (old > 0) {
    uint32_t stored_length;
    uint16_t text_offset;
    if (read_memo_header(memo, uint32_t(old), &stored_length, &text_offset) != 0) return -1;
    old_count = blocks_for(memo, stored_length);
  }
  uint32_t new_count = blocks_for(memo, length + MEMO_HEADER_SIZE);

  // Every change of the block allocation happens under the append lock.
  if ((new_count != old_count || (written && old > 0)) && memo->data_file != nullptr) {
    int rc = d4claim_append(memo->data_file);
    if (rc != 0) return rc;
  }

  if (new_count <= old_count && !written) {
    result = uint32_t(old) + old_count - new_count;
    written = true;
    if (new_count == old_count) {
      if (m4write_stored(memo, int32_t(result), text, length) != 0) return -1;
      *block = int32_t(result);
      return 0;
    }
    old_count -= new_count;
  }

  // The region to free: the old memo's first old_count blocks.
  bool region_pending = old > 0 && old_count > 0;
  uint32_t region_block = old > 0 ? uint32_t(old) : 0;
  uint32_t region_count = old_count;

  int64_t end = end_block(memo);
  if (end < 0) return -1;
  if (end >= int64_t(END_MARK)) return MEMO_DAMAGED(memo, "memo file too long"), -1;
  ChainWalk walk{memo, uint32_t(end), first_usable_block(memo)};

  // The walk decides everything first; nothing is written until it has succeeded, so a
  // damaged chain leaves the file as it was.
  bool at_end_allocation = false;
  FreeRun prev{}, cur{};
  cur.next = 0;  // the first advance reads the head entry at block 0
  if (walk.advance(&cur) != 0) return -1;
  for (;;) {
    walk.queue(&prev);
    uint32_t before_block = prev.block, before_count = prev.count;
    prev = cur;
    if (region_pending && prev.next != END_MARK && prev.next > region_block) {
      // The freed region must lie between this run and the next one.
      if (region_block < walk.passed_end || region_block + region_count > prev.next)
        return MEMO_DAMAGED(memo, "memo free chain damaged: freed memo overlaps a free run"), -1;
      cur.block = region_block;
      cur.count = region_count;
      cur.next = prev.next;
      prev.next = region_block;
      prev.changed = cur.changed = 1;
      region_pending = false;
    } else if (prev.next == END_MARK) {
      // Only reachable without a pending region and without a place for the text.
      return MEMO_DAMAGED(memo, "memo free chain damaged: it ends before the end of the file"), -1;
    } else if (walk.advance(&cur) != 0) {
      return -1;
    }
    // Runs that touch become one.
    if (prev.block != 0 && prev.count != 0 && prev.count != END_MARK &&
        prev.block + prev.count == cur.block) {
      cur.block = prev.block;
      if (cur.count != END_MARK) cur.count += prev.count;
      cur.changed = 1;
      prev.changed = 0;
      prev.block = before_block;
      prev.count = before_count;
    }
    if (written) {
      if (!region_pending) {
        walk.queue(&prev);
        walk.queue(&cur);
        break;
      }
      continue;
    }
    if (cur.block == 0) continue;  // the head entry is no run
    bool at_end = cur.next == END_MARK;
    if (at_end) cur.count = new_count;
    if (new_count > cur.count) continue;
    cur.count -= new_count;
    result = cur.block + cur.count;
    written = true;
    at_end_allocation = at_end;
    if (cur.count == 0) {
      // The run is gone: its predecessor leads past it and stays the one to link a freed
      // region after (the run's own block now holds the new memo and must not be written).
      prev.next = at_end ? cur.block + new_count : cur.next;
      prev.changed = 1;
      cur = prev;
      prev.changed = 0;
    } else {
      cur.changed = 1;
    }
    if (!region_pending) {
      walk.queue(&prev);
      walk.queue(&cur);
      break;
    }
  }

  if (walk.out_of_memory) return u4report_error(context, E4_MEMORY, "m4file_update()", (const char*)nullptr), -1;
  if (length > 0) {
    uint32_t position;
    if (!block_position(memo, result, &position) ||
        uint64_t(position) + length + MEMO_HEADER_SIZE + memo->block_size > 0xFFFFFFFFu)
      return MEMO_DAMAGED(memo, "memo file too long"), -1;
    if (m4write_stored(memo, int32_t(result), text, length) != 0) return -1;
    if (at_end_allocation) {
      int64_t file_length = u4file_length(&memo->file);
      if (file_length < 0) return -1;
      uint32_t rest = uint32_t(file_length % memo->block_size);
      if (rest != 0 && u4file_set_length(&memo->file, uint32_t(file_length) + memo->block_size - rest) != 0)
        return -1;
    }
  }
  if (apply_writes(memo, walk) != 0) return -1;
  *block = int32_t(result);
  return 0;
}

int m4sync_references(DataFile* data_file) {
  if (data_file->old_record_valid) return 0;
  if (data_file->record_number > 0) {
    int rc = d4claim_record(data_file, data_file->record_number);
    if (rc != 0) return rc;
  }
  if (d4load_old(data_file, data_file->record_number) < 0) return -1;
  for (int i = 0; i < data_file->field_count; i++) {
    Field* field = &data_file->fields[i];
    if (field->memo_entry == nullptr) continue;
    std::memcpy(data_file->record + field->offset, data_file->old_record + field->offset, field->length);
  }
  data_file->old_record_valid = 1;
  return 0;
}

int m4set_text(Field* field, const char* text, uint32_t length) {
  MemoEntry* entry = field->memo_entry;
  EngineContext* context = field->data_file->context;
  if (context->error_code < 0) return -1;
  // Refused at once, not when the record is saved: nothing could store the text.
  if (refused_form(&field->data_file->memo_file)) return -1;
  // Its stored length would be 65,535 or more, which no read accepts.
  if (length >= STORED_LENGTH_LIMIT - MEMO_HEADER_SIZE)
    return u4report_error(context, E4_MEMORY, "m4set_text()", (const char*)nullptr);
  if (length > entry->capacity) {
    if (entry->capacity > 0) u4free(entry->text);
    entry->text = static_cast<char*>(u4alloc(length + 1));
    if (entry->text == nullptr) {
      entry->text = empty_text;
      entry->capacity = 0;
      entry->length = 0;
      entry->stale = 1;
      entry->changed = 0;
      return u4report_error(context, E4_MEMORY, "m4set_text()", (const char*)nullptr);
    }
    entry->capacity = uint16_t(length);
  } else if (entry->capacity == 0) {
    entry->text = empty_text;
  }
  if (length > 0) std::memcpy(entry->text, text, length);
  entry->text[length] = 0;
  entry->length = uint16_t(length);
  entry->stale = 0;
  entry->changed = 1;
  field->data_file->record_changed = 1;
  return 0;
}

const char* m4get_text(Field* field) {
  MemoEntry* entry = field->memo_entry;
  if (field->type != 'M' || entry == nullptr) return f4data(field);
  if (entry->stale) {
    if (m4load(field) != 0) return nullptr;
    entry->stale = 0;
  }
  return entry->text != nullptr ? entry->text : empty_text;
}

int m4load(Field* field) {
  MemoEntry* entry = field->memo_entry;
  DataFile* data_file = field->data_file;
  entry->changed = 0;
  int rc = 0;
  // At end of file there is no stored record: its memos are empty, and no lock may be
  // taken on the record number that the next append will use.
  if (d4current_record(data_file) < 0 || data_file->at_eof) {
    entry->length = 0;
  } else {
    rc = m4sync_references(data_file);
    if (rc != 0) return rc;
    uint16_t capacity_and_length = entry->capacity;
    char* text = entry->text;
    rc = m4file_read(&data_file->memo_file, f4get_long(field), &text, &capacity_and_length);
    if (text == nullptr) {
      entry->capacity = 0;  // the old buffer is gone and no new one could be had
      capacity_and_length = 0;
    } else if (capacity_and_length > entry->capacity) {
      entry->capacity = capacity_and_length;  // a larger buffer was allocated
    }
    entry->text = text;
    entry->length = rc == 0 ? capacity_and_length : 0;
    if (rc != 0) rc = -1;
  }
  if (entry->capacity > 0)
    entry->text[entry->length] = 0;
  else
    entry->text = empty_text;
  return rc;
}

void m4invalidate(Field* field) {
  MemoEntry* entry = field->memo_entry;
  entry->length = 0;
  entry->stale = 1;
  // A text dropped here must not be stored into the next record that is written.
  entry->changed = 0;
}

int m4store(Field* field) {
  MemoEntry* entry = field->memo_entry;
  DataFile* data_file = field->data_file;
  int rc = m4sync_references(data_file);
  if (rc != 0) return rc;
  int32_t old = f4get_long(field);
  int32_t block = old;
  rc = m4file_update(&data_file->memo_file, &block, entry->text, entry->length);
  if (rc != 0) return rc;
  if (block != old) f4set_long(field, block);
  entry->changed = 0;
  return 0;
}

int m4store_if_changed(Field* field) {
  if (field->memo_entry == nullptr || !field->memo_entry->changed) return 0;
  return m4store(field);
}

void m4free_entry(MemoEntry* entry) {
  if (entry->capacity > 0) u4free(entry->text);
  entry->text = nullptr;
  entry->capacity = 0;
  entry->length = 0;
}
