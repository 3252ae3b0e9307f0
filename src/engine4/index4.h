// The production index (.MDX) as the data-file layer sees it: index files with their
// tags, their locks, and the tag operations that navigation and key upkeep call.
// The B-tree itself is in index4_search.cpp (reading) and index4_maint.cpp (changing);
// the file, its tags and its locks in index4_file.cpp; key forms in index4_keys.cpp.
//
// Results of the tag operations: 0 success or found, 2 not found (positioned on the
// next greater key), 5 entry missing, 20/25 refused by a unique tag, 50 lock held by
// another program, negative an engine error recorded in the context.
#pragma once
#include <cstdint>

#include "base/block_hash.h"
#include "base/file.h"
#include "base/memory.h"
#include "table/btree_path.h"

struct DataFile;
struct EngineContext;
struct Expression;
struct IndexFile;
struct Tag;

// Deepest tree a tag may have: a path longer than this is a loop of child pointers.
constexpr int T4_MAX_DEPTH = 32;
static_assert(T4_MAX_DEPTH <= TREE_PATH_MAX, "the path holds the deepest tree");
// Longest key any tag can have.
constexpr int T4_MAX_KEY = 256;
// Blocks freed during one batch of changes that wait to join the free list (the blocks
// copied to new numbers among them).
constexpr int I4_PENDING_FREE = 160;

// One block of a tag's B-tree in memory. The image follows the record in the same
// allocation; it has room for one entry beyond the block so that the trailing slot of
// a full branch can always be addressed whole.
struct TagBlock {
  ListNode link;          // in the index file's list of changed or of clean blocks, when there
  HashLink hash;          // in the index file's lookup while on one of those lists
  int16_t held;           // 0 in a cursor or free, HELD_CHANGED or HELD_CLEAN: the list it is on
  int16_t changed;        // the image differs from the disk
  int16_t fresh;          // a block number taken in this batch, not yet written (no tree on disk names it)
  int16_t height;         // 0 for a leaf, one more per level above; orders the writes
  int32_t block_number;   // 0 = holds no block
  int16_t position;       // current entry: 0..k in a branch, 0..k in a leaf (k = after the last key)
  unsigned char* image;
};

enum { T4_UNTOUCHED = 0, T4_IN_PLACE = 1, T4_COPIED = 2 };

typedef int16_t (*T4Compare)(const void* stored, const void* wanted, int16_t length);

struct Tag {
  ListNode link;          // in the index file's tag list
  IndexFile* index_file;
  EngineContext* context;
  char name[11];          // trailing blanks removed, upper case
  char key_type;          // 'C', 'D' or 'N'
  uint16_t key_length;
  uint16_t max_keys;
  uint16_t entry_length;
  int16_t unique;
  uint8_t options;        // bit 0x08: descending
  int16_t duplicate_action;
  int16_t filter_note;
  int16_t root_changed;
  // How this tag's changes since the last write-out reach the disk: T4_UNTOUCHED, T4_IN_PLACE
  // (only leaves changed, each keeping its highest key, each written over itself) or
  // T4_COPIED (changed paths copied to new blocks, published by the root switch; leaves
  // changed in place before the first copy are still written over themselves). See
  // index4_file.cpp.
  int16_t batch;
  int32_t root;           // -1 = to be read from the tag header
  uint32_t header_offset; // byte offset of the tag header
  uint32_t lock_offset;
  Expression* key_expression;
  Expression* filter;     // null when the tag has no filter
  T4Compare compare;
  // The cursor: the path from the root to the current block, with the blocks of the
  // previous path below it kept (path.cached) so that a repeated descent reads nothing.
  TreePath<TagBlock> path;
};

struct IndexFile {
  ListNode link;          // in the data file's index_files list
  DiskFile file;
  DataFile* data_file;
  EngineContext* context;
  ListHeader tags;        // selected member: this file's current tag
  int16_t whole_locked;
  int16_t is_production;
  unsigned char header[52];  // copy of the file header
  unsigned char disk_header[52];  // the header as the file holds it (last read or written)
  // The change counter has been raised in this hold of the whole-index lock: no other
  // program can read the index until the lock goes, so one raise covers every batch.
  int16_t counter_raised;
  uint32_t seen_counter;
  uint16_t block_size;    // bytes
  uint16_t block_units;   // 512-byte units per block
  uint16_t block_origin;  // every block number leaves this remainder by block_units
  MemoryPool* block_pool;
  uint32_t image_size;    // bytes of a TagBlock's image
  Tag* claimed_tag;       // whose lock byte is held, or null
  ListHeader changed;     // changed blocks no tag's cursor holds
  ListHeader clean;       // unchanged blocks no cursor holds, oldest first (valid while the counter is)
  BlockHash held_blocks;  // the blocks of both lists by block number
  // The data file's whole-file lock has been held since the header was last read: no
  // other program following the lock order can have changed the index (see i4claim_index).
  int16_t steady;
  int32_t pending_free[I4_PENDING_FREE];
  int16_t pending_count;
  // Links of the free list as this program wrote them (block, its link), head last: a
  // block taken from the head needs no read while no other program changed the file.
  uint32_t known_block[I4_PENDING_FREE];
  uint32_t known_link[I4_PENDING_FREE];
  int16_t known_count;
  int16_t free_list_bad;  // the free list was found damaged: new blocks come from the end
  uint32_t next_free_seen;  // a next free block already found within the file (it only grows)
};

// Open and close. i4attach opens the data file's production index (null on failure,
// the error in the context); an index whose production flag is 0 comes back with no
// tags for the caller to close. i4detach writes what it still may (under the lock),
// frees everything and closes the file whatever fails on the way.
IndexFile* i4attach(DataFile* data_file, const char* name);
int i4detach(IndexFile* index_file);
// The whole-index lock for changes: 0, 50 (held elsewhere) or negative. The claim
// re-validates the cache against the change counter.
int i4claim_index(IndexFile* index_file);
// Writes the pending changes and gives the whole-index lock (or the tag byte) up. A
// write that fails keeps the lock and the changes for the next release: negative.
int i4release(IndexFile* index_file);
// Gives the whole-index lock up without writing: the changes held in memory are
// forgotten (the file keeps what it has), for a write refused before its batch was
// written. Without the whole-index lock, as i4release. 0 or negative.
int i4drop_changes(IndexFile* index_file);
// The data file's whole-file lock is about to go: the pending changes are written, the
// whole-index lock is given up, and the next claim reads the header again. 0 or
// negative (the changes and the lock kept, as i4release).
int i4end_steady(IndexFile* index_file);
// Writes every pending change of the index file (under the whole-index lock).
int i4flush(IndexFile* index_file);
// Re-reads the file header; a changed counter drops every cached block and root.
int i4version_check(IndexFile* index_file);

// Reading a tag. t4claim takes the tag's lock byte (unless the whole index is held):
// 0, 50 or negative. The movements below claim by themselves and give the byte back
// when they are done; a caller that claimed first keeps it until t4unclaim.
// A failure (negative) leaves the cursor without a current entry, so that nothing is
// read from a half-moved path - except a failed t4move, which goes back to the entry it
// started from (or, failing that too, has none); 50 leaves it as it was.
//   t4to_first, t4to_last: 0 on the first/last entry (an empty tag: position 0 of its
//     empty root, past its end).
//   t4find_key: 0 on the first entry equal over `length` bytes (at most the key
//     length), 2 on the first greater entry or past the end, 50 or negative.
//   t4move: the number of entries moved (sign of n; fewer at either end, where the
//     cursor stays on the last/first entry), -n when a step fails.
//   t4find_entry: 0 on the entry of this key and record, 1 where it belongs among
//     equal keys, 2 where it belongs (no equal key), 50 or negative.
// The cursor reading functions do no I/O: t4past_end is 1 past the last entry or with no
// current entry; t4record_number is the current entry's record (0 past the end, -2 with
// no current leaf); t4current_entry its pointer and key.
int t4claim(Tag* tag);
int t4unclaim(Tag* tag);
int t4to_first(Tag* tag);
int t4to_last(Tag* tag);
int t4past_end(Tag* tag);
int32_t t4record_number(Tag* tag);
const unsigned char* t4current_entry(Tag* tag);
int32_t t4move(Tag* tag, int32_t n);
int t4find_key(Tag* tag, const unsigned char* key, int length);
int t4find_entry(Tag* tag, const unsigned char* key, int32_t record_number);
// Search keys in the tag's own form (a character key cut or blank-padded to the key
// length); return the key length or -1.
int t4text_key(Tag* tag, unsigned char* key, const char* text, int length);
int t4number_key(Tag* tag, unsigned char* key, double value);

// Key upkeep, under the whole-index lock (taken if not held). After any of them the
// cursor has no current entry; the next movement starts from the root.
//   t4insert_key: 0; 20 or 25 (a unique tag holds the key; nothing added); -340 for
//     an entry already present or duplicate_action -340; negative with the tree as it
//     was (every block number and buffer is had before anything changes).
//   t4remove_key: 0; 5 when the entry is missing; 50 or negative.
//   t4delete_entry: deletes the entry the cursor is on (after t4find_entry).
//   t4add_record_key / t4remove_record_key: the same for the record buffer's key; an
//     add that the filter refuses is 0 with nothing added.
int t4record_key(Tag* tag, unsigned char* key);        // key of the record buffer, or -1
int t4record_admitted(Tag* tag);                        // 1/0 by the tag's filter, -1 on error
int t4remove_key(Tag* tag, const unsigned char* key, int32_t record_number);
int t4insert_key(Tag* tag, const unsigned char* key, int32_t record_number);
int t4delete_entry(Tag* tag);
int t4remove_record_key(Tag* tag, int32_t record_number);
int t4add_record_key(Tag* tag, int32_t record_number);

// The comparators other programs may call by name.
extern "C" {
__attribute__((visibility("default"))) int16_t U4MEMCMP(const void* a, const void* b, int16_t length);
__attribute__((visibility("default"))) int16_t T4DESC_MEMCMP(const void* a, const void* b, int16_t length);
__attribute__((visibility("default"))) int16_t C4BCD_CMP(const void* a, const void* b, int16_t length);
__attribute__((visibility("default"))) int16_t T4DESC_BCD_CMP(const void* a, const void* b, int16_t length);
__attribute__((visibility("default"))) int16_t T4CMP_DOUB(const void* a, const void* b, int16_t length);
__attribute__((visibility("default"))) int16_t T4DESC_CMP_DOUB(const void* a, const void* b, int16_t length);
}
