// The dBASE IV memo file (.DBT) and the text state of memo fields.
//
// Memo file layout (little-endian). Block n starts at byte n * block size.
// Header, block 0 (with block sizes below 24 it spans every block up to byte 24):
//   offset 0  size 4  first free run; with no free run, the first block past the end
//   offset 4  size 4  run length of the head entry; read and written back unchanged,
//                     never used as a run (other writers may keep other data there)
//   offset 8  size 12 not used
//   offset 20 size 2  block size in bytes (below 8 is refused)
//   offset 22 size 2  not used
// Stored memo, at the first byte of its first block:
//   offset 0  size 2  FF FF
//   offset 2  size 2  offset of the text from the start of the block (written as 8)
//   offset 4  size 4  stored length = text length + 8
//   then the text; the memo takes ceil(stored length / block size) blocks.
// Free run, at the first byte of its first block:
//   offset 0  size 4  next free run (ascending); the last one points past the end (by
//                     up to one memo's blocks after a stopped append: those are leaked)
//   offset 4  size 4  number of blocks in this run
//
// The dBASE III form (table/memo3.h) is read only: this engine writes no text there.
#include "engine4/memo4.h"

#include <cstring>

#include "base/block.h"
#include "base/bytes.h"
#include "platform/platform.h"
#include "table/memo3.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"

namespace {

constexpr uint32_t HEADER_SIZE = 24;
constexpr uint32_t MEMO_HEADER_SIZE = 8;
// A stored length of 65,535 or more cannot be read back.
constexpr uint32_t STORED_LENGTH_LIMIT = 65535;
constexpr uint32_t END_MARK = 0xFFFFFFFFu;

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

// The first block after the header: with block sizes below 24 the header spans several
// (a memo read asks on every call, so the usual sizes take no division).
uint32_t first_usable_block(MemoFile* memo) {
  return memo->block_size >= HEADER_SIZE ? 1 : blocks_for(memo, HEADER_SIZE);
}

// The first block past the end of the file, or -1 after an error.
int64_t end_block(MemoFile* memo) {
  int64_t length = u4file_length(&memo->file);
  if (length < 0) return -1;
  return (length + memo->block_size - 1) / memo->block_size;
}

// A memo header as read, with where it lies and the file length it was checked against.
struct MemoHeader {
  uint32_t position;
  uint32_t stored_length;
  uint16_t text_offset;
  int64_t file_length;
};

// Reads and checks the memo header at block: the stored length must be at least 8 and
// the whole memo must lie inside the file. 0 or -1 (error reported).
int read_memo_header(MemoFile* memo, uint32_t block, MemoHeader* header) {
  if (block < first_usable_block(memo)) return MEMO_DAMAGED(memo, "memo starts inside the header"), -1;
  if (!block_position(memo, block, &header->position)) return -1;
  unsigned char head[MEMO_HEADER_SIZE];
  if (u4file_read(&memo->file, header->position, head, sizeof head) != 0) return -1;
  header->file_length = u4file_length(&memo->file);
  if (header->file_length < 0) return -1;
  header->stored_length = le32(head + 4);
  header->text_offset = le16(head + 2);
  if (header->stored_length < MEMO_HEADER_SIZE ||
      int64_t(header->position) + header->stored_length > header->file_length) {
    MEMO_DAMAGED(memo, "memo length below its header or past the end of the file");
    return -1;
  }
  return 0;
}

// Writes a memo (header and text) at block in one transfer, so that a program stopped
// there leaves either all of it or none; at the end of the file the last block is
// filled out in the same transfer, keeping the file a whole number of blocks.
int write_memo(MemoFile* memo, uint32_t block, const char* text, uint32_t length, bool pad_last_block) {
  uint32_t position;
  if (block == 0 || !block_position(memo, block, &position) ||
      uint64_t(position) + MEMO_HEADER_SIZE + length > 0xFFFFFFFFu)
    return u4report_error(context_of(memo), E4_WRITE, memo->file.name, (const char*)nullptr);
  uint32_t size = MEMO_HEADER_SIZE + length;
  if (pad_last_block) size = blocks_for(memo, size) * memo->block_size;
  void* bytes = nullptr;
  uint32_t capacity = 0;
  if (u4grow_array(context_of(memo), &bytes, &capacity, 1, size) != 0) return -1;
  unsigned char* out = static_cast<unsigned char*>(bytes);
  std::memset(out, 0, size);
  out[0] = out[1] = 0xFF;
  put_le16(out + 2, MEMO_HEADER_SIZE);
  put_le32(out + 4, length + MEMO_HEADER_SIZE);
  if (length > 0) std::memcpy(out + MEMO_HEADER_SIZE, text, length);
  int rc = u4file_write(&memo->file, position, out, size);
  u4free(bytes);
  return rc;
}

// True when a memo of this length written at block stays inside one span that the
// system writes whole.
bool whole_write(MemoFile* memo, uint32_t block, uint32_t length) {
  uint64_t first = uint64_t(block) * memo->block_size;
  uint64_t last = first + MEMO_HEADER_SIZE + length - 1;
  return first / PLAT_WHOLE_WRITE_SPAN == last / PLAT_WHOLE_WRITE_SPAN;
}

// Memo text buffers keep MEMO_HEADER_SIZE bytes in front of the text, so that a read of
// a memo's first stretch lands its header there and its text in place.
char* alloc_text(uint32_t n) {
  char* base = static_cast<char*>(u4alloc(MEMO_HEADER_SIZE + n + 1));
  return base != nullptr ? base + MEMO_HEADER_SIZE : nullptr;
}

// The smallest buffer a read makes: room for a whole stretch, so later reads go straight in.
constexpr uint32_t DIRECT_ROOM = U4_TEXT_STRETCH - MEMO_HEADER_SIZE;

// Makes *text hold at least n + 1 bytes (*capacity: its room now, 0 for no buffer).
// 0 or -1 (error reported; the old buffer is gone, *text null).
int text_room(MemoFile* memo, uint32_t n, char** text, uint16_t* capacity) {
  if (*capacity >= n) return 0;
  if (*capacity > 0) m4free_text(*text);
  uint32_t room = n > DIRECT_ROOM ? n : DIRECT_ROOM;
  *text = alloc_text(room);
  if (*text == nullptr) {
    *capacity = 0;
    return u4report_error(context_of(memo), E4_MEMORY, "m4file_read()", (const char*)nullptr);
  }
  *capacity = uint16_t(room);
  return 0;
}

// A dBASE III text, of any form that file holds; one too long for a memo entry is damage.
int read_dbase3_text(MemoFile* memo, uint32_t block, char** text, uint16_t* capacity, uint16_t* length) {
  Memo3Text found;
  Memo3Stretch stretch;
  int r = memo3_find(&memo->file, block, STORED_LENGTH_LIMIT - 1, &found, &stretch);
  if (r > 0) return MEMO_DAMAGED(memo, "memo starts past the end of the file");
  if (r != 0) return -1;
  if (found.cut) return MEMO_DAMAGED(memo, "memo text of 65,535 bytes or more");
  if (text_room(memo, found.length, text, capacity) != 0) return -1;
  *length = uint16_t(found.length);
  return memo3_read(&memo->file, found, stretch, *text);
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
  if (rc != 0) return rc;
  if (dbase3_form) {
    memo->block_size = MEMO3_BLOCK_SIZE;
    return 0;
  }
  unsigned char header[HEADER_SIZE];
  rc = u4file_read(&memo->file, 0, header, sizeof header);
  if (rc < 0) return rc;
  memo->block_size = le16(header + 20);
  // Below 8 bytes a free run's entry would spill into the next block, over what is there.
  if (memo->block_size < MEMO_HEADER_SIZE) {
    rc = MEMO_DAMAGED(memo, "memo block size below 8");
    u4file_close(&memo->file);
    return rc;
  }
  return 0;
}

int m4file_read(MemoFile* memo, int32_t block, char** text, uint16_t* capacity, uint16_t* length) {
  *length = 0;
  if (block <= 0) return 0;
  if (context_of(memo)->error_code < 0) return -1;
  if (not_open(memo, E4_READ)) return -1;
  if (memo->dbase3_form) return read_dbase3_text(memo, uint32_t(block), text, capacity, length);
  if (uint32_t(block) < first_usable_block(memo)) return MEMO_DAMAGED(memo, "memo starts inside the header");
  uint32_t position;
  if (!block_position(memo, uint32_t(block), &position)) return -1;
  // One read brings the memo header and, for most memos, the whole text. A read that
  // comes up short ends at the end of the file, so no length query is needed: the
  // checks below hold every length against the bytes there are. A buffer with room for
  // the stretch takes it whole (the header in its head room), so the text needs no copy.
  unsigned char own[U4_TEXT_STRETCH];
  const bool direct = *capacity >= DIRECT_ROOM;
  unsigned char* stretch = direct ? reinterpret_cast<unsigned char*>(*text - MEMO_HEADER_SIZE) : own;
  uint32_t got = u4file_read_upto(&memo->file, position, stretch, U4_TEXT_STRETCH);
  if (context_of(memo)->error_code < 0) return -1;
  if (got < MEMO_HEADER_SIZE)
    return u4report_error(context_of(memo), E4_READ, "File Name:", memo->file.name, (const char*)nullptr);
  const bool file_ends_here = got < U4_TEXT_STRETCH;
  const uint32_t stored_length = le32(stretch + 4);
  const uint32_t text_offset = le16(stretch + 2);
  if (stored_length < MEMO_HEADER_SIZE || (file_ends_here && stored_length > got))
    return MEMO_DAMAGED(memo, "memo length below its header or past the end of the file");
  if (stored_length >= STORED_LENGTH_LIMIT) return MEMO_DAMAGED(memo, "memo stored length of 65,535 or more");
  uint32_t n = stored_length - MEMO_HEADER_SIZE;
  // The text starts after the memo header, not past the memo, and ends inside the file.
  uint64_t text_end = uint64_t(text_offset) + n;
  if (text_offset < MEMO_HEADER_SIZE || text_offset > stored_length || (file_ends_here && text_end > got) ||
      position + text_end > 0xFFFFFFFFu)
    return MEMO_DAMAGED(memo, "memo text outside the memo");
  uint32_t have = got > text_offset ? got - text_offset : 0;
  if (have > n) have = n;
  if (direct && n <= *capacity) {
    // In the buffer already; only a text stored further into its block moves down.
    if (text_offset != MEMO_HEADER_SIZE && have > 0) std::memmove(*text, stretch + text_offset, have);
  } else if (direct) {
    // Longer than the buffer: the part read moves into a larger one.
    char* larger = alloc_text(n);
    if (larger == nullptr) return u4report_error(context_of(memo), E4_MEMORY, "m4file_read()", (const char*)nullptr);
    if (have > 0) std::memcpy(larger, stretch + text_offset, have);
    m4free_text(*text);
    *text = larger;
    *capacity = uint16_t(n);
  } else {
    if (text_room(memo, n, text, capacity) != 0) return -1;
    if (have > 0) std::memcpy(*text, stretch + text_offset, have);
  }
  *length = uint16_t(n);
  if (have == n) return 0;
  // A text longer than the stretch: the rest in a second read, which must find it all.
  uint32_t rest = n - have;
  uint32_t more = u4file_read_upto(&memo->file, position + text_offset + have, *text + have, rest);
  if (context_of(memo)->error_code < 0) return -1;
  if (more < rest) return MEMO_DAMAGED(memo, "memo text outside the memo");
  return 0;
}

void m4free_text(char* text) { u4free(text - MEMO_HEADER_SIZE); }

int m4write_stored(MemoFile* memo, int32_t block, const char* text, uint32_t length) {
  if (refused_form(memo)) return -1;
  return write_memo(memo, uint32_t(block), text, length, false);
}

namespace {

// One chain entry as stored: block 0 is the header's head entry, which leads to the
// first run but is never a run itself (its count is the header's bytes 4-7, kept).
struct ChainEntry {
  uint32_t block;
  uint32_t next;
  uint32_t count;
};

enum WalkResult { WALK_OK = 0, WALK_DAMAGED = 1, WALK_ERROR = -1 };

// Reads the chain entry by entry. Every entry is checked before use: the chain climbs,
// each run lies inside the file and ends before the next one starts. The last entry's
// next is the first block past the end of the file, or up to one memo's worth of blocks
// more: an allocation at the end takes its blocks off the chain before the memo is
// written, so a program stopped in between leaves the end pointing past the file.
struct ChainWalk {
  MemoFile* memo;
  uint32_t end;          // first block past the end of the file (a short last block counts)
  uint32_t limit;        // largest next accepted for the last entry
  uint32_t reach = 0;    // first block past everything the entries read so far name
  ChainEntry prev{}, cur{};
  const char* damage = nullptr;  // why the walk stopped with WALK_DAMAGED

  bool at_last() const { return cur.next >= end; }
  // The first block past the end as the chain and the file agree on it.
  uint32_t end_of_chain() const { return cur.next > end ? cur.next : end; }

  WalkResult damaged(const char* why) {
    damage = why;
    return WALK_DAMAGED;
  }

  WalkResult read(uint32_t block) {
    unsigned char entry[8] = {0};
    u4block_read_upto(&memo->file, memo->block_size, block, entry, sizeof entry);
    if (context_of(memo)->error_code < 0) return WALK_ERROR;
    prev = cur;
    cur = {block, le32(entry), le32(entry + 4)};
    // What the entry names, as far as it could be real: a memo placed past the chain
    // because the chain is damaged must not go where the entry claims blocks.
    if (cur.next <= limit && cur.next > reach) reach = cur.next;
    if (block != 0 && uint64_t(block) + cur.count <= limit && block + cur.count > reach) reach = block + cur.count;
    if (cur.next < first_usable_block(memo) || cur.next <= block)
      return damaged("memo free chain damaged: an entry leads back");
    if (cur.next > limit) return damaged("memo free chain damaged: an entry leads past the end of the file");
    if (block != 0 && uint64_t(block) + cur.count > (cur.next < end ? cur.next : end))
      return damaged("memo free chain damaged: a free run overlaps the next one or passes the end of the file");
    return WALK_OK;
  }

  WalkResult start() { return read(0); }
  WalkResult advance() { return read(cur.next); }
};

int start_walk(MemoFile* memo, ChainWalk* walk) {
  int64_t end = end_block(memo);
  if (end < 0) return -1;
  uint64_t limit = uint64_t(end) + blocks_for(memo, STORED_LENGTH_LIMIT) + 1;
  if (limit >= END_MARK) return MEMO_DAMAGED(memo, "memo file too long"), -1;
  walk->memo = memo;
  walk->end = uint32_t(end);
  walk->limit = uint32_t(limit);
  walk->reach = uint32_t(end);
  return 0;
}

int write_entry(MemoFile* memo, const ChainEntry& entry) {
  unsigned char bytes[8];
  put_le32(bytes, entry.next);
  put_le32(bytes + 4, entry.count);
  return u4block_write(&memo->file, memo->block_size, entry.block, 0, bytes, sizeof bytes);
}

// Where a new memo of `count` blocks goes, and the one chain entry to write to take
// those blocks off the chain (entry.block == END_MARK: none).
struct Placement {
  uint32_t block;
  bool at_end;
  ChainEntry take;
};

// First fit: the last blocks of the first run that holds them (touching runs count as
// one), else the end of the file. On a damaged chain the memo goes past everything the
// chain names and the chain is left as it is: nothing reaches the new blocks through it.
int place(MemoFile* memo, uint32_t count, Placement* out) {
  ChainWalk walk{};
  if (start_walk(memo, &walk) != 0) return -1;
  out->take.block = END_MARK;
  ChainEntry run{};       // the run being looked at: touching runs joined
  ChainEntry before{};    // the entry whose next leads to run.block
  bool have_run = false;
  for (WalkResult r = walk.start();; r = walk.advance()) {
    if (r == WALK_ERROR) return -1;
    if (r == WALK_DAMAGED) {
      out->block = walk.reach;
      out->at_end = true;
      return 0;
    }
    const ChainEntry& cur = walk.cur;
    if (cur.block != 0) {
      if (have_run && run.block + run.count == cur.block) {
        run.count += cur.count;
        run.next = cur.next;
      } else {
        run = cur;
        before = walk.prev;
        have_run = true;
      }
      if (run.count >= count) {
        out->block = run.block + run.count - count;
        out->at_end = false;
        if (run.count > count)
          out->take = {run.block, run.next, run.count - count};
        else
          out->take = {before.block, run.next, before.count};
        return 0;
      }
    }
    if (walk.at_last()) {
      uint32_t end = walk.end_of_chain();
      out->at_end = true;
      if (have_run && run.block + run.count == end) {
        out->block = run.block;  // the last run grows past the end of the file
        out->take = {before.block, run.block + count, before.count};
      } else {
        out->block = end;
        out->take = {cur.block, end + count, cur.count};
      }
      return 0;
    }
  }
}

// Where a freed region goes: the entry before it (prev) and, when the region touches
// the run after it, that run (next_run.block != 0).
struct Gap {
  ChainEntry prev;
  ChainEntry next_run;
  const char* damage;  // why the chain cannot take the region
};

// Finds the place of the region [block, block + count) in the chain; the region must
// touch no run. WALK_DAMAGED (not reported) when the chain cannot take it.
WalkResult walk_to_gap(ChainWalk& walk, uint32_t block, uint32_t count, Gap* gap) {
  for (WalkResult r = walk.start();; r = walk.advance()) {
    if (r != WALK_OK) return r;
    const ChainEntry& cur = walk.cur;
    if (cur.block != 0 && cur.block + cur.count > block)
      return walk.damaged("memo free chain damaged: a freed memo overlaps a free run");
    if (cur.next <= block) continue;
    gap->prev = cur;
    gap->next_run = {};
    if (walk.at_last()) {
      if (uint64_t(block) + count > walk.end)
        return walk.damaged("memo free chain damaged: a freed memo passes the end of the file");
      return WALK_OK;
    }
    r = walk.advance();
    if (r != WALK_OK) return r;
    if (uint64_t(block) + count > walk.cur.block)
      return walk.damaged("memo free chain damaged: a freed memo overlaps a free run");
    if (block + count == walk.cur.block) gap->next_run = walk.cur;
    return WALK_OK;
  }
}

WalkResult find_gap(MemoFile* memo, uint32_t block, uint32_t count, Gap* gap) {
  ChainWalk walk{};
  if (start_walk(memo, &walk) != 0) return WALK_ERROR;
  WalkResult r = walk_to_gap(walk, block, count, gap);
  gap->damage = walk.damage;
  return r;
}

// A walk that did not succeed: damage is reported here, an error was already. -1.
int report_walk(MemoFile* memo, WalkResult r, const Gap& gap) {
  if (r == WALK_DAMAGED) MEMO_DAMAGED(memo, gap.damage);
  return -1;
}

}  // namespace

int m4release(MemoFile* memo, MemoRelease* release) {
  if (release->count == 0) return 0;
  if (context_of(memo)->error_code < 0) return -1;
  // The chain changes only under the append lock (normally still held from the write).
  if (memo->data_file != nullptr) {
    int rc = d4claim_append(memo->data_file);
    if (rc != 0) return rc;
  }
  Gap gap;
  WalkResult r = find_gap(memo, release->block, release->count, &gap);
  if (r != WALK_OK) return report_walk(memo, r, gap);
  uint32_t block = release->block, count = release->count;
  const ChainEntry& p = gap.prev;
  const ChainEntry& n = gap.next_run;
  int rc;
  if (p.block != 0 && p.block + p.count == block) {
    // The run before grows over the region (and over the run after, when it touches).
    rc = write_entry(memo, n.block != 0 ? ChainEntry{p.block, n.next, p.count + count + n.count}
                                        : ChainEntry{p.block, p.next, p.count + count});
  } else {
    // The region's own entry first: until the entry before leads to it, it is unreachable.
    rc = write_entry(memo, n.block != 0 ? ChainEntry{block, n.next, count + n.count} : ChainEntry{block, p.next, count});
    if (rc == 0) rc = write_entry(memo, {p.block, block, p.count});
  }
  if (rc != 0) return -1;
  release->count = 0;
  return 0;
}

int m4write_new(MemoFile* memo, int32_t* block, const char* text, uint32_t length, bool in_place,
                MemoRelease* release) {
  BaseStatus* context = context_of(memo);
  release->block = release->count = 0;
  if (context->error_code < 0) return -1;
  if (length >= STORED_LENGTH_LIMIT - MEMO_HEADER_SIZE) {
    u4report_error(context, E4_MEMORY, "m4file_update()", (const char*)nullptr);
    return -1;
  }
  int32_t old = *block;
  if (old <= 0 && length == 0) {
    *block = 0;
    return 0;
  }
  if (not_open(memo, E4_WRITE) || refused_form(memo)) return -1;
  uint32_t old_count = 0;
  if (old > 0) {
    MemoHeader header;
    if (read_memo_header(memo, uint32_t(old), &header) != 0) return -1;
    old_count = blocks_for(memo, header.stored_length);
  }
  uint32_t new_count = length == 0 ? 0 : blocks_for(memo, length + MEMO_HEADER_SIZE);
  // Same block count: one transfer over the old memo, when it is sure to happen whole or
  // not at all; else the memo moves like any other.
  if (in_place && old > 0 && new_count == old_count && whole_write(memo, uint32_t(old), length))
    return write_memo(memo, uint32_t(old), text, length, false);

  // Every change of the block allocation happens under the append lock.
  if (memo->data_file != nullptr) {
    int rc = d4claim_append(memo->data_file);
    if (rc != 0) return rc;
  }
  // The old blocks go back only after the record names the new memo; make sure now that
  // the chain can take them, so that a damaged chain fails the change with nothing written.
  if (old > 0) {
    Gap gap;
    WalkResult r = find_gap(memo, uint32_t(old), old_count, &gap);
    if (r != WALK_OK) return report_walk(memo, r, gap);
  }
  uint32_t result = 0;
  if (length > 0) {
    Placement where;
    if (place(memo, new_count, &where) != 0) return -1;
    uint32_t position;
    if (!block_position(memo, where.block, &position) ||
        uint64_t(position) + uint64_t(new_count) * memo->block_size > 0xFFFFFFFFu)
      return MEMO_DAMAGED(memo, "memo file too long"), -1;
    // Off the chain first, then written: at no point does the chain hand out these blocks.
    if (where.take.block != END_MARK && write_entry(memo, where.take) != 0) return -1;
    if (write_memo(memo, where.block, text, length, where.at_end) != 0) return -1;
    result = where.block;
  }
  if (old > 0) *release = {uint32_t(old), old_count};
  *block = int32_t(result);
  return 0;
}

int m4file_update(MemoFile* memo, int32_t* block, const char* text, uint32_t length) {
  MemoRelease release;
  int rc = m4write_new(memo, block, text, length, true, &release);
  if (rc != 0) return rc;
  return m4release(memo, &release);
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
    if (entry->capacity > 0) m4free_text(entry->text);
    entry->text = alloc_text(length);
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
    uint16_t length = 0;
    rc = m4file_read(&data_file->memo_file, f4get_long(field), &entry->text, &entry->capacity, &length);
    // With no buffer (capacity 0: none could be had) the text is empty.
    entry->length = rc == 0 && entry->capacity > 0 ? length : 0;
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

int m4store(Field* field, bool in_place, MemoRelease* release) {
  MemoEntry* entry = field->memo_entry;
  DataFile* data_file = field->data_file;
  release->block = release->count = 0;
  int rc = m4sync_references(data_file);
  if (rc != 0) return rc;
  int32_t old = f4get_long(field);
  int32_t block = old;
  rc = m4write_new(&data_file->memo_file, &block, entry->text, entry->length, in_place, release);
  if (rc != 0) return rc;
  if (block != old) f4set_long(field, block);
  return 0;
}

void m4free_entry(MemoEntry* entry) {
  if (entry->capacity > 0) m4free_text(entry->text);
  entry->text = nullptr;
  entry->capacity = 0;
  entry->length = 0;
}
