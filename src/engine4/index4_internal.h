// Helpers shared by the index4_*.cpp files: the block layout, the block buffers and
// the cursor of a tag, the block allocator and the write-out. Not part of the engine's
// interface.
#pragma once
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "engine4/context4.h"
#include "engine4/index4.h"
#include "table/lock_regions.h"

namespace index4 {

/* File header, bytes 0-51 (little-endian; bytes not listed are kept as read):
     20  2  block size in 512-byte units, 1-32     32  4  next free block number
     22  2  block size in bytes = units x 512      36  4  head of the freed-block list (0 = empty)
     24  1  production flag (0 = not production)   48  4  change counter
     28  4  tags in use, 0-47
   Tag table: 47 entries of 32 bytes at byte 544 (4 block number of the tag header,
   11 tag name). Blocks are numbered in 512-byte units; the first one that can hold a
   tag header or a tree block is 4 (byte 2048, after the tag table). */
constexpr uint32_t HEADER_SIZE = 52;
constexpr uint32_t TAG_TABLE_AT = 544;
constexpr uint32_t TAG_TABLE_SIZE = 47 * 32;
constexpr int MAX_TAGS = 47;
constexpr int32_t FIRST_BLOCK = 4;
constexpr uint32_t UNIT = 512;
constexpr uint32_t TAG_HEADER_SIZE = 982;
// Lock bytes: the whole index is INDEX_LOCK_LENGTH bytes from INDEX_LOCK_BASE, tag i the
// byte INDEX_LOCK_BASE + i.
constexpr uint32_t INDEX_LOCK_BASE = LOCK_REGION_BASE;
constexpr uint32_t INDEX_LOCK_LENGTH = LOCK_REGION_ALL;
constexpr int CHANGED_LIMIT = 64;  // changed blocks kept before a batch is written out
// Unchanged blocks kept beside the cursors' paths: as many as the file has blocks, so
// that a file read once is read no more while its change counter stands, between
// CLEAN_LEAST blocks and CLEAN_BYTES of images (at most CLEAN_MOST: a list counts in
// 16 bits).
constexpr uint32_t CLEAN_LEAST = 48;
constexpr uint32_t CLEAN_BYTES = 32u << 20;
constexpr uint32_t CLEAN_MOST = 30000;
constexpr int16_t HELD_CHANGED = 1;
constexpr int16_t HELD_CLEAN = 2;

inline uint32_t next_free(const IndexFile* x) { return le32(x->header + 32); }
inline uint32_t free_head(const IndexFile* x) { return le32(x->header + 36); }
inline uint32_t change_counter(const IndexFile* x) { return le32(x->header + 48); }

/* Block, block size bytes at its number x 512:
     0  2  key count k        2  6  not used (kept; zero in blocks made here)
     8     entries of the tag's entry length: 4-byte pointer, key, padding
   In a leaf the pointers are record numbers and slot k holds pointer 0. In a branch
   entries 0..k-1 hold a child and the child's highest key, slot k the last child. */
inline int key_count(const TagBlock* b) { return le16(b->image); }
inline void set_key_count(TagBlock* b, int k) { put_le16(b->image, static_cast<uint16_t>(k)); }
inline unsigned char* entry_at(const Tag* t, const TagBlock* b, int i) {
  return b->image + 8 + static_cast<uint32_t>(i) * t->entry_length;
}
inline uint32_t pointer_at(const Tag* t, const TagBlock* b, int i) { return le32(entry_at(t, b, i)); }
inline unsigned char* key_at(const Tag* t, const TagBlock* b, int i) { return entry_at(t, b, i) + 4; }
inline bool is_leaf(const Tag* t, const TagBlock* b) { return pointer_at(t, b, key_count(b)) == 0; }
inline int last_position(const Tag* t, const TagBlock* b) {
  int k = key_count(b);
  return is_leaf(t, b) ? (k > 0 ? k - 1 : 0) : k;
}
inline TagBlock* top(const Tag* t) { return t->path.depth > 0 ? t->path.blocks[t->path.depth - 1] : nullptr; }
inline bool failed(const EngineContext* c) { return c->error_code < 0; }

// Reports the index file as damaged (-310 with its name) with the check that found the
// damage noted in the context (text, source line); returns the code.
#define MDX_DAMAGED(x, text) U4_DAMAGED((x)->context, E4_INDEX, (text), (x)->file.name)
// True when block n can be a tag header or tree block of this file.
bool block_number_ok(const IndexFile* x, int64_t n);
uint32_t block_offset(int32_t n);

// Block buffers. A buffer holds at most one block number, and no block number is held
// by two buffers: a buffer is in one tag's cursor, in the index file's changed list,
// or free in the pool.
TagBlock* new_buffer(IndexFile* x);  // zero-filled, or null with -920
void free_buffer(IndexFile* x, TagBlock* b);    // the image is discarded, never written
// A buffer leaving a cursor: a changed one joins the changed list, an unchanged one the
// list of clean blocks (the oldest of which goes back to the pool).
void retire(IndexFile* x, TagBlock* b);
// The buffer holding block n outside every cursor (changed or clean), taken out of its
// list; null when none does.
TagBlock* take_held(IndexFile* x, int32_t n);
// Drops every block held outside the cursors (after another program's change).
void drop_held(IndexFile* x);
void mark_changed(TagBlock* b, int height);
// Empties the tag's cursor and cache (changed blocks go to the changed list).
void drop_cursor(Tag* t);
// Keeps at most `keep` cached levels.
void trim_cache(Tag* t, int keep);
// Descends one level from the top of the path (or to the root): 0 descended, 1 the
// top is a leaf already, negative on failure (the cursor is then as it was).
int descend(Tag* t);
// Puts the whole path back into the cache and descends to the root.
int to_root(Tag* t);
// Reads the tag's root from its header when it is not known (under a lock).
int root_of(Tag* t);

// Cursor operations without the claim (the caller holds the tag's lock).
int find_key(Tag* t, const unsigned char* key, int length);
int to_first(Tag* t);
int to_last(Tag* t);
int32_t move(Tag* t, int32_t n);
int find_entry(Tag* t, const unsigned char* key, int32_t record_number);
// The entry anywhere in the run of equal keys (for entries another program placed out
// of record order): 0 positioned on it, 1 or 2 when missing.
int find_in_run(Tag* t, const unsigned char* key, int32_t record_number);
// Lock held for reading during one tag operation, and its end: the tag's byte is not
// kept between the host's calls, so an idle program never holds writers off.
// *took tells end_read whether this operation took the byte (and so gives it back).
int claim_read(Tag* t, bool* took);
void end_read(Tag* t, bool took);

// Allocation. Blocks freed in a batch of changes join the free list only after the
// references to them are written (see write_out).
int32_t take_block(IndexFile* x);
int give_block(IndexFile* x, int32_t n);
void raise_counter(IndexFile* x);
// Writes every pending change of the index file in an order that leaves a readable
// tree whatever write fails (see index4_file.cpp). 0 or negative.
int write_out(IndexFile* x);
// Whether a batch must be written out before the next change (memory bounds).
bool batch_full(const IndexFile* x);

}  // namespace index4
