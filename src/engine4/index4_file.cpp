// The MDX file: its header and tag table, the tag headers with their key and filter
// expressions, block buffers, the block allocator, the locks and the change counter
// shared with other programs, and the order in which changes reach the disk.
//
// Sharing. A program changes an index only under the whole-index lock (INDEX_LOCK_LENGTH bytes
// from INDEX_LOCK_BASE) and reads a tag only under that lock or the tag's own byte (INDEX_LOCK_BASE
// + its place in the tag table). Every hold of the whole-index lock that changes the
// index raises the header's change counter once, and the raise reaches the file before
// any tree block of that hold (step 2): no other program reads meanwhile, so one raise
// covers all the hold's batches. A claim re-reads the header and drops every cached
// block and root when the counter differs from the last one seen. All blocks are
// written before the whole-index lock is given up.
//
// Write order (write_out). A tag's changes since the last write-out reach the disk in
// one of two ways (chosen per change in index4_maint.cpp, noted in Tag::batch):
//   - in place: one block of the change's path keeps its number and its highest key
//     and is written over itself, old image or new in one write: a leaf that gains or
//     loses a key other than a separator (no emptied leaf), or the block that takes the
//     entry of a split below it, whose new image names the split's new blocks in place
//     of the one that split (the blocks that split are copied, as below). A tag may hold
//     any number of such blocks;
//   - copied: every block a change touches, and every block on the path above it, has
//     been given a new number (copy on write); the new blocks are written where no tree
//     on disk looks, and the 4-byte root in the tag header switches the tag over. The
//     old numbers are freed after that, so the free list hands them out again and the
//     file does not grow by the copies.
// Blocks in place are sound one by one, in any order: such a block keeps its number and
// every key a separator above it names, and every block its new image names is on disk
// before it (new blocks at 1 and 3; the numbers it no longer names are freed only at 6),
// so the tree holds with its old image or its new one. The entries a split moves are in
// the old block and in its new halves at once until the block above switches: none is
// lost or met twice. So a stop after any subset of them leaves every tag a sound tree
// with the written blocks' changes and without the others'. What that subset means for
// the records: the data layer adds an entry only before the record that gives it is
// written (it names a record not written yet, or one that still gives its old key), and
// removes one only when no record on disk gives it (a rewrite's old key after its
// record, the undo of a change whose record was not written, a unique holder whose
// record gives another key). Neither kind, written or not, takes away an entry a record
// on disk gives: a subset leaves at most stale extra entries, which readers pass over.
// So no order among the blocks in place is kept.
// A batch is written in this order; what a program that ends after step n leaves:
//   1. the new blocks past the next free block on disk (and the last of them, written
//      empty, when it was freed again within the batch): the file is longer, its header
//      does not name them yet;
//   2. the file header, unless the file holds it already (a batch that takes no block,
//      after the hold's first batch raised the counter): the change counter moved
//      (other programs drop their caches), the new blocks off the free list or below
//      the next free block, the blocks freed in the batch not yet on the list (a free
//      list found damaged at open is dropped here): the new blocks are leaked, every
//      tree is the old one;
//   3. the new blocks taken from the free list: leaked, the trees old;
//   4. the blocks changed in place, any number per tag: each tag is its old tree with
//      the written blocks' changes, sound (above). In a tag copied as well these blocks
//      were changed before its first copying change (goes_in_place), so they were
//      judged against the old tree's shape, and the new tree names them too (a block
//      that a later change's path went through was copied instead, and its old image
//      is left as it was);
//   5. the roots of the copied tags, one 4-byte write each: every tag written so far is
//      its new tree, the others their old one; the blocks of the old trees are leaked;
//   6. the blocks freed in the batch, each written empty with the link to the next, and
//      the header again with the new head of the free list: nothing leaked.
// Reserve before change: every block number and buffer a change needs is taken before
// the change starts (index4_maint.cpp). The next free block never lies past the end of
// the file (step 1 comes before the header that names it). A failed write keeps the lock
// and the changes; the next write-out starts again from step 1.
// The format has no journal: a torn write of a single block, or a power loss with the
// system's cache unwritten, can still leave a damaged tree that the checker reports.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "base/names.h"
#include "engine4/data4.h"
#include "engine4/expr4.h"
#include "engine4/index4_internal.h"
#include "expr/convert.h"
#include "platform/platform.h"

namespace index4 {

// Blocks need not be multiples of the block size: some files start the first one right
// after the tag table, at unit 4, whatever the size. Every block of a file lies on one
// grid, though (block_origin, from the first tag header): a number off it would read
// the halves of two blocks as one.
bool block_number_ok(const IndexFile* x, int64_t n) {
  if (n < FIRST_BLOCK || n >= static_cast<int64_t>(next_free(x))) return false;
  if (n % x->block_units != x->block_origin) return false;
  return n * UNIT + x->block_size <= 0xFFFFFFFFLL;
}

uint32_t block_offset(int32_t n) { return static_cast<uint32_t>(n) * UNIT; }

TagBlock* new_buffer(IndexFile* x) {
  TagBlock* b = static_cast<TagBlock*>(u4pool_alloc_zero(x->block_pool));
  if (b == nullptr) {
    u4report_error(x->context, E4_MEMORY, nullptr);
    return nullptr;
  }
  b->image = reinterpret_cast<unsigned char*>(b + 1);
  return b;
}

void free_buffer(IndexFile* x, TagBlock* b) {
  b->held = 0;
  b->changed = 0;
  b->fresh = 0;
  b->block_number = 0;
  u4pool_free(x->block_pool, b);
}

namespace {

TagBlock* block_of(HashLink* l) {
  return l == nullptr ? nullptr : reinterpret_cast<TagBlock*>(reinterpret_cast<char*>(l) - offsetof(TagBlock, hash));
}

ListHeader* list_of(IndexFile* x, const TagBlock* b) { return b->held == HELD_CHANGED ? &x->changed : &x->clean; }

// The clean blocks kept: the blocks the file holds, within the bounds.
uint32_t clean_limit(const IndexFile* x) {
  uint32_t blocks = x->block_units == 0 ? 0 : next_free(x) / x->block_units;
  uint32_t most = CLEAN_BYTES / (x->image_size == 0 ? 1 : x->image_size);
  if (most > CLEAN_MOST) most = CLEAN_MOST;
  if (blocks > most) blocks = most;
  return blocks < CLEAN_LEAST ? CLEAN_LEAST : blocks;
}

// Puts b on a list and into the lookup. A lookup that cannot grow keeps the block out
// of the cache (it is read again when wanted), unless it is changed: then it must stay
// and is found by walking the changed list.
void hold(IndexFile* x, TagBlock* b, int16_t where) {
  if (u4hash_add(nullptr, &x->held_blocks, &b->hash, static_cast<uint32_t>(b->block_number)) != 0 &&
      where == HELD_CLEAN) {
    free_buffer(x, b);
    return;
  }
  b->held = where;
  u4list_append(list_of(x, b), &b->link);
}

void unhold(IndexFile* x, TagBlock* b) {
  u4list_remove(list_of(x, b), &b->link);
  if (u4hash_find(&x->held_blocks, static_cast<uint32_t>(b->block_number)) == &b->hash)
    u4hash_remove(&x->held_blocks, &b->hash);
  b->held = 0;
}

void trim_clean(IndexFile* x) {
  uint32_t limit = clean_limit(x);
  while (static_cast<uint32_t>(x->clean.count) > limit) {
    TagBlock* oldest = reinterpret_cast<TagBlock*>(u4list_first(&x->clean));
    unhold(x, oldest);
    free_buffer(x, oldest);
  }
}

void keep_clean(IndexFile* x, TagBlock* b) {
  hold(x, b, HELD_CLEAN);
  trim_clean(x);
}

}  // namespace

void retire(IndexFile* x, TagBlock* b) {
  if (b->changed) {
    hold(x, b, HELD_CHANGED);
  } else {
    keep_clean(x, b);
  }
}

TagBlock* take_held(IndexFile* x, int32_t n) {
  TagBlock* b = block_of(u4hash_find(&x->held_blocks, static_cast<uint32_t>(n)));
  if (b == nullptr) {
    // A changed block the lookup had no room for.
    for (ListNode* node = u4list_first(&x->changed); node != nullptr; node = u4list_next(&x->changed, node))
      if (reinterpret_cast<TagBlock*>(node)->block_number == n) b = reinterpret_cast<TagBlock*>(node);
    if (b == nullptr) return nullptr;
  }
  unhold(x, b);
  return b;
}

void drop_held(IndexFile* x) {
  u4hash_clear(&x->held_blocks);
  while (ListNode* n = u4list_pop(&x->changed)) free_buffer(x, reinterpret_cast<TagBlock*>(n));
  while (ListNode* n = u4list_pop(&x->clean)) free_buffer(x, reinterpret_cast<TagBlock*>(n));
}

void mark_changed(TagBlock* b, int height) {
  b->changed = 1;
  b->height = static_cast<int16_t>(height);
}

void trim_cache(Tag* t, int keep) {
  if (keep < t->path.depth) keep = t->path.depth;
  while (t->path.cached > keep) retire(t->index_file, t->path.blocks[--t->path.cached]);
}

void drop_cursor(Tag* t) {
  t->path.depth = 0;
  trim_cache(t, 0);
}

// Once per hold of the whole-index lock. While this program holds it no other program
// reads a block or the header, so the raise that reaches the file with the hold's first
// header write (before any tree block of the hold, step 2) tells every other program,
// at its next claim, that all it caches may be stale; raising again for each batch of
// the same hold would tell nothing more. The flag goes with the lock (i4claim_index,
// i4release, i4drop_changes).
void raise_counter(IndexFile* x) {
  if (x->counter_raised) return;
  put_le32(x->header + 48, x->seen_counter + 1);
  x->counter_raised = 1;
}

// Under the whole-file lock a batch may grow as large as the clean cache: it is written
// once when the lock goes (or when it fills), each block once however often it changed.
bool batch_full(const IndexFile* x) {
  // One change frees at most the blocks of its path twice: their old numbers when they
  // are copied, and the copies when they empty.
  int32_t limit = x->steady ? static_cast<int32_t>(clean_limit(x)) : CHANGED_LIMIT;
  return x->changed.count > limit || x->pending_count > I4_PENDING_FREE - 2 * T4_MAX_DEPTH - 2;
}

// The 4-byte link of a freed block: 0, -1 when it cannot be read, 1 when it is damaged
// (outside the file's blocks or back to the block itself). 0 ends the list.
static int read_free_link(IndexFile* x, uint32_t block, uint32_t* link) {
  unsigned char bytes[4];
  if (u4file_read(&x->file, block_offset(static_cast<int32_t>(block)) + 4, bytes, 4) != 0) return -1;
  *link = le32(bytes);
  if (*link != 0 && (!block_number_ok(x, *link) || *link == block)) return 1;
  return 0;
}

// Block n overlaps the tag's header (two units) or is its root.
static bool tag_uses(const IndexFile* x, int64_t n, const Tag* t, int64_t root) {
  int64_t header = t->header_offset / UNIT;
  return n == root || (n < header + 2 && n + x->block_units > header);
}

// A block about to be handed out as new must not be a tag's header or root (another
// program may have changed the free list since the open checked it). Other blocks of
// the trees are not looked for: that would cost a walk of every tree per new block.
// 0 free, 1 in use, -1 when a root cannot be read.
static int check_not_in_use(IndexFile* x, int32_t n) {
  for (ListNode* tn = u4list_first(&x->tags); tn != nullptr; tn = u4list_next(&x->tags, tn)) {
    Tag* t = reinterpret_cast<Tag*>(tn);
    if (root_of(t) != 0) return -1;
    if (tag_uses(x, n, t, t->root)) return 1;
  }
  return 0;
}

// The head of the free list (0: none), taken off the list; 0, or negative on failure.
// A list found damaged at open is not used (free_list_bad): new blocks come from the end
// of the file. Damage met here, put there by another program since the open, refuses
// the change.
static int free_block(IndexFile* x, uint32_t* block) {
  uint32_t head = x->free_list_bad ? 0 : free_head(x);
  *block = 0;
  if (head == 0) return 0;
  uint32_t link = 0;
  int r = block_number_ok(x, head) ? check_not_in_use(x, static_cast<int32_t>(head)) : 1;
  bool known = x->known_count > 0 && x->known_block[x->known_count - 1] == head;
  if (known) {
    link = x->known_link[--x->known_count];
  } else {
    x->known_count = 0;
    if (r == 0) r = read_free_link(x, head, &link);
  }
  if (r < 0) return -1;
  if (r > 0) return MDX_DAMAGED(x, "free list names a block outside the file or one in use");
  put_le32(x->header + 36, link);
  *block = head;
  return 0;
}

int32_t take_block(IndexFile* x) {
  if (failed(x->context)) return -1;
  uint32_t head = 0;
  if (free_block(x, &head) != 0) return -1;
  if (head != 0) return static_cast<int32_t>(head);
  uint32_t n = next_free(x);
  uint64_t after = static_cast<uint64_t>(n) + x->block_units;
  if (after * UNIT > 0xFFFFFFFFull || n < FIRST_BLOCK) return MDX_DAMAGED(x, "next free block out of range");
  int used = check_not_in_use(x, static_cast<int32_t>(n));
  if (used > 0) return MDX_DAMAGED(x, "next free block is a tag's header or root");
  if (used < 0) return -1;
  put_le32(x->header + 32, static_cast<uint32_t>(after));
  return static_cast<int32_t>(n);
}

int give_block(IndexFile* x, int32_t n) {
  if (x->pending_count >= I4_PENDING_FREE)  // bounded by batch_full
    return MDX_DAMAGED(x, "more freed blocks than a batch holds");
  x->pending_free[x->pending_count++] = n;
  return 0;
}

}  // namespace index4

using namespace index4;

namespace {

// Walks the free list once, as far as the file could hold blocks: a link outside the
// file, back to itself, around a loop, or to a tag's header or root (as read at open)
// is damage. A damaged list does not stop the open: it is noted, not used, and dropped
// with the first batch of changes (write_out); its blocks are lost, none is used twice.
// -1 only when a read fails.
int check_free_list(IndexFile* x, const uint32_t* roots) {
  // Every block takes at least the smaller of the block size and a tag header's 2 units.
  uint32_t steps = next_free(x) / (x->block_units < 2 ? 1u : 2u) + 1;
  uint32_t at = free_head(x);
  const char* fault = nullptr;
  if (at != 0 && !block_number_ok(x, at)) fault = "free list head outside the file's blocks";
  while (at != 0 && fault == nullptr) {
    if (steps-- == 0) {
      fault = "free list runs in a loop";
      break;
    }
    int i = 0;
    for (ListNode* tn = u4list_first(&x->tags); tn != nullptr; tn = u4list_next(&x->tags, tn), ++i)
      if (tag_uses(x, at, reinterpret_cast<Tag*>(tn), roots[i])) fault = "free list names a tag's header or root";
    if (fault != nullptr) break;
    uint32_t link = 0;
    int r = read_free_link(x, at, &link);
    if (r < 0) return -1;
    if (r > 0) fault = "free list link outside the file's blocks";
    at = link;
  }
  if (fault != nullptr) {
    int16_t before = x->context->error_code;
    MDX_DAMAGED(x, fault);
    x->context->error_code = before;
    x->free_list_bad = 1;
  }
  return 0;
}

// The checks of a file header read from disk (at open and after another program's
// change). New blocks start at the next free block: it lies past the tag table and at
// most at the end of the file (a damaged one far out would grow the file there).
// 0, or -310 reported with what failed.
int header_sound(IndexFile* x, const unsigned char* h) {
  uint16_t units = le16(h + 20);
  if (units < 1 || units > 32 || le16(h + 22) != units * UNIT)
    return MDX_DAMAGED(x, "block size not 1 to 32 units of 512 bytes");
  if (le32(h + 28) > static_cast<uint32_t>(MAX_TAGS)) return MDX_DAMAGED(x, "more than 47 tags");
  uint32_t next = le32(h + 32);
  if (next < FIRST_BLOCK || static_cast<uint64_t>(next) * UNIT > 0xFFFFFFFFull)
    return MDX_DAMAGED(x, "next free block in the header or past 4 GB");
  if (x->block_units != 0 && (units != x->block_units || next % units != x->block_origin))
    return MDX_DAMAGED(x, "block size or block grid changed since the open");
  if (next != x->next_free_seen) {
    int64_t length = u4file_length(&x->file);
    if (length < 0) return failed(x->context) ? -1 : MDX_DAMAGED(x, "file length unknown");
    if (next > (length + UNIT - 1) / UNIT) return MDX_DAMAGED(x, "next free block past the end of the file");
    x->next_free_seen = next;
  }
  return 0;
}

int write_block(IndexFile* x, TagBlock* b) {
  if (u4file_write(&x->file, block_offset(b->block_number), b->image, x->block_size) != 0) return -1;
  b->changed = 0;
  b->fresh = 0;
  return 0;
}

int write_header(IndexFile* x) {
  if (u4file_write(&x->file, 0, x->header, HEADER_SIZE) != 0) return -1;
  std::memcpy(x->disk_header, x->header, HEADER_SIZE);
  return 0;
}

// Every changed block of the index file, wherever it is held.
template <typename F>
int for_each_changed(IndexFile* x, F f) {
  for (ListNode* n = u4list_first(&x->changed); n != nullptr; n = u4list_next(&x->changed, n))
    if (reinterpret_cast<TagBlock*>(n)->changed && f(reinterpret_cast<TagBlock*>(n)) != 0) return -1;
  for (ListNode* tn = u4list_first(&x->tags); tn != nullptr; tn = u4list_next(&x->tags, tn)) {
    Tag* t = reinterpret_cast<Tag*>(tn);
    for (int i = 0; i < t->path.cached; ++i)
      if (t->path.blocks[i]->changed && f(t->path.blocks[i]) != 0) return -1;
  }
  return 0;
}

bool has_changes(IndexFile* x) {
  bool any = x->pending_count > 0;
  for_each_changed(x, [&](TagBlock*) {
    any = true;
    return 1;
  });
  for (ListNode* tn = u4list_first(&x->tags); tn != nullptr; tn = u4list_next(&x->tags, tn))
    if (reinterpret_cast<Tag*>(tn)->root_changed) any = true;
  return any;
}

// Changed blocks that no cursor holds any more are written; their buffers go back.
void release_written(IndexFile* x) {
  ListNode* n = u4list_first(&x->changed);
  while (n != nullptr) {
    ListNode* next = u4list_next(&x->changed, n);
    TagBlock* b = reinterpret_cast<TagBlock*>(n);
    if (!b->changed) {
      u4list_remove(&x->changed, n);  // stays in the lookup
      b->held = HELD_CLEAN;
      u4list_append(&x->clean, &b->link);
    }
    n = next;
  }
  trim_clean(x);
}

}  // namespace

namespace index4 {

int write_out(IndexFile* x) {
  if (failed(x->context)) return -1;
  bool counter_moved = change_counter(x) != x->seen_counter;
  if (!counter_moved && !has_changes(x)) return 0;
  // A damaged free list leaves the file with the header of this batch (step 2): no
  // program takes from it after that.
  if (x->free_list_bad) put_le32(x->header + 36, 0);
  const uint32_t disk_end = x->next_free_seen;  // next free block as the disk has it
  const int32_t last_new = static_cast<int32_t>(next_free(x)) - x->block_units;
  bool last_written = next_free(x) <= disk_end;
  // 1. New blocks past the disk's end.
  if (for_each_changed(x, [&](TagBlock* b) {
        if (!b->fresh || static_cast<uint32_t>(b->block_number) < disk_end) return 0;
        if (b->block_number == last_new) last_written = true;
        return write_block(x, b);
      }) != 0)
    return -1;
  if (!last_written) {
    // The last new block is not in a tree (freed again in the batch), or was written by
    // a write-out that failed later: the length tells which.
    int64_t length = u4file_length(&x->file);
    if (length < 0) return -1;
    if (length < static_cast<int64_t>(next_free(x)) * UNIT) {
      unsigned char* empty = static_cast<unsigned char*>(u4alloc(x->block_size));
      if (empty == nullptr) return u4report_error(x->context, E4_MEMORY, nullptr);
      int r = u4file_write(&x->file, block_offset(last_new), empty, x->block_size);
      u4free(empty);
      if (r != 0) return -1;
    }
  }
  // 2. The header: allocation state without this batch's freed blocks. Not written when
  //    the file holds it already (the counter raised by an earlier batch of this hold, no
  //    block taken): a batch of leaves changed in place only.
  if (std::memcmp(x->header, x->disk_header, HEADER_SIZE) != 0 && write_header(x) != 0) return -1;
  x->free_list_bad = 0;
  x->next_free_seen = next_free(x);
  // 3. New blocks from the free list, now off it.
  if (for_each_changed(x, [&](TagBlock* b) { return b->fresh ? write_block(x, b) : 0; }) != 0) return -1;
  // 4. Blocks changed in place.
  if (for_each_changed(x, [&](TagBlock* b) { return write_block(x, b); }) != 0) return -1;
  // 5. Roots.
  for (ListNode* tn = u4list_first(&x->tags); tn != nullptr; tn = u4list_next(&x->tags, tn)) {
    Tag* t = reinterpret_cast<Tag*>(tn);
    if (!t->root_changed) continue;
    unsigned char root[4];
    put_le32(root, static_cast<uint32_t>(t->root));
    if (u4file_write(&x->file, t->header_offset, root, 4) != 0) return -1;
    t->root_changed = 0;
  }
  release_written(x);
  // 6. Freed blocks join the free list now that nothing refers to them.
  if (x->pending_count > 0) {
    unsigned char* empty = static_cast<unsigned char*>(u4alloc(x->block_size));
    if (empty == nullptr) return u4report_error(x->context, E4_MEMORY, nullptr);
    int r = 0;
    while (x->pending_count > 0 && r == 0) {
      int32_t n = x->pending_free[x->pending_count - 1];
      put_le32(empty + 4, free_head(x));
      r = u4file_write(&x->file, block_offset(n), empty, x->block_size);
      if (r == 0) {
        if (x->known_count < I4_PENDING_FREE) {
          x->known_block[x->known_count] = static_cast<uint32_t>(n);
          x->known_link[x->known_count++] = free_head(x);
        }
        put_le32(x->header + 36, static_cast<uint32_t>(n));
        --x->pending_count;
      }
    }
    u4free(empty);
    if (r != 0 || write_header(x) != 0) return -1;
  }
  for (ListNode* tn = u4list_first(&x->tags); tn != nullptr; tn = u4list_next(&x->tags, tn))
    reinterpret_cast<Tag*>(tn)->batch = T4_UNTOUCHED;
  x->seen_counter = change_counter(x);
  x->next_free_seen = next_free(x);  // the new blocks below it are written: no length to ask
  return 0;
}

}  // namespace index4

// ---- tags ---------------------------------------------------------------------------

namespace {

// Text of a 220-byte expression field: up to the first zero, trailing blanks removed.
void expression_text(char* target, const unsigned char* field) {
  std::memcpy(target, field, 220);
  target[220] = '\0';
  u4trim(target, 221);
}

/* Tag header, at its block number (read as 24, 220, 518 and 220 bytes):
     0  4  root block          12  2  key length          22  2  unique (nonzero)
     8  1  options: 0x08 desc  14  2  maximum keys         24 220 key expression
     9  1  key type C, D, N    18  2  entry length        246  1  written 0 by key upkeep
   247  1  filter note          762 220 filter expression (empty: no filter) */
int tag_setup(IndexFile* x, Tag* t, const unsigned char* table_entry, int position, uint32_t* root) {
  EngineContext* c = x->context;
  if (failed(c)) return -1;
  t->index_file = x;
  t->context = c;
  t->compare = U4MEMCMP;
  std::memcpy(t->name, table_entry + 4, 10);
  t->name[10] = '\0';
  u4trim(t->name, sizeof t->name);
  ascii_upper(t->name);
  t->lock_offset = INDEX_LOCK_BASE + static_cast<uint32_t>(position);
  t->root = -1;
  t->duplicate_action = c->duplicate_action;
  uint32_t header_block = le32(table_entry);
  if (!block_number_ok(x, header_block)) return MDX_DAMAGED(x, "tag header outside the file's blocks");
  t->header_offset = block_offset(static_cast<int32_t>(header_block));

  unsigned char read_ahead[1024];
  SequentialReader reader;
  u4seq_init(&reader, &x->file, t->header_offset, read_ahead, sizeof read_ahead);
  unsigned char head[24];
  unsigned char key_text[220];
  unsigned char middle[518];
  unsigned char filter_text[220];
  if (u4seq_read_exact(&reader, head, 24) != 0 || u4seq_read_exact(&reader, key_text, 220) != 0 ||
      u4seq_read_exact(&reader, middle, 518) != 0 || u4seq_read_exact(&reader, filter_text, 220) != 0)
    return -1;
  *root = le32(head);
  t->options = head[8];
  t->key_type = static_cast<char>(head[9]);
  t->key_length = le16(head + 12);
  t->max_keys = le16(head + 14);
  t->entry_length = le16(head + 18);
  t->unique = le16(head + 22) != 0 ? 1 : 0;
  // The geometry drives every offset inside a block: a block must hold the maximum
  // keys plus the trailing pointer, and an entry its pointer and key.
  if (t->key_length < 1 || t->key_length > T4_MAX_KEY || t->entry_length < t->key_length + 4 || t->max_keys < 2 ||
      8u + static_cast<uint32_t>(t->max_keys) * t->entry_length + 4u > x->block_size)
    return MDX_DAMAGED(x, "tag's key length, entry length or keys per block do not fit a block");

  char text[221];
  expression_text(text, key_text);
  t->key_expression = e4compile(x->data_file, text);
  if (t->key_expression == nullptr) return -1;
  char* result = nullptr;
  int length = e4to_key(t->key_expression, &result);
  if (length < 0) return -1;
  if (e4result_type(t->key_expression) != t->key_type || length != t->key_length)
    return MDX_DAMAGED(x, "key expression's type or length differs from the tag header");
  bool descending = (t->options & 0x08) != 0;
  switch (t->key_type) {
    case 'C':
      t->compare = descending ? T4DESC_MEMCMP : U4MEMCMP;
      break;
    case 'D':
      t->compare = descending ? T4DESC_CMP_DOUB : T4CMP_DOUB;
      break;
    case 'N':
      t->compare = descending ? T4DESC_BCD_CMP : C4BCD_CMP;
      break;
    default:
      // Another key type (L among them) has no compare here: the tag cannot be kept.
      return MDX_DAMAGED(x, "key type is not C, D or N");
  }

  expression_text(text, filter_text);
  if (text[0] == '\0') return 0;
  t->filter_note = middle[3] == 1 ? 1 : 0;
  t->filter = e4compile(x->data_file, text);
  if (t->filter == nullptr) return -1;
  if (e4to_key(t->filter, &result) < 0) return -1;
  if (e4result_type(t->filter) != 'L') return u4report_error(c, E4_INDEX, "Filter should be Logical", nullptr);
  return 0;
}

void tag_free(IndexFile* x, Tag* t) {
  EngineContext* c = x->context;
  drop_cursor(t);
  if (t->key_expression != nullptr) e4free(t->key_expression);
  if (t->filter != nullptr) e4free(t->filter);
  u4list_remove(&x->tags, &t->link);
  u4pool_free(c->tag_pool, t);
}

bool make_pools(EngineContext* c) {
  if (c->index_file_pool == nullptr)
    c->index_file_pool = u4pool_create(c->index_file_first, static_cast<int16_t>(sizeof(IndexFile)),
                                       c->index_file_growth, false);
  if (c->tag_pool == nullptr)
    c->tag_pool = u4pool_create(c->tag_first, static_cast<int16_t>(sizeof(Tag)), c->tag_growth, false);
  return c->index_file_pool != nullptr && c->tag_pool != nullptr;
}

// Block buffers come in chunks of at most 64 KB, however large the block.
bool make_block_pool(IndexFile* x) {
  EngineContext* c = x->context;
  uint32_t widest = 16;
  for (ListNode* n = u4list_first(&x->tags); n != nullptr; n = u4list_next(&x->tags, n))
    if (reinterpret_cast<Tag*>(n)->entry_length > widest) widest = reinterpret_cast<Tag*>(n)->entry_length;
  x->image_size = x->block_size + widest;
  uint32_t element = static_cast<uint32_t>(sizeof(TagBlock)) + x->image_size;
  element = (element + 7u) & ~7u;
  int16_t per_chunk = static_cast<int16_t>(65000u / (element + 16u));
  if (per_chunk < 1) return false;
  int16_t first = c->block_first < per_chunk ? c->block_first : per_chunk;
  int16_t growth = c->block_growth < per_chunk ? c->block_growth : per_chunk;
  x->block_pool = u4pool_create(first, static_cast<int16_t>(element), growth, true);
  return x->block_pool != nullptr;
}

}  // namespace

IndexFile* i4attach(DataFile* data_file, const char* name) {
  if (data_file == nullptr || name == nullptr) return nullptr;
  EngineContext* c = data_file->context;
  if (failed(c)) return nullptr;
  // A name is never cut (a cut one could name another file), and the name with its
  // extension replaced by MDX must fit the buffer below.
  size_t length = strnlen(name, FILE_NAME_SIZE);
  size_t stem = length;
  for (size_t i = length; i > 0 && !plat_is_separator(name[i - 1]); --i)
    if (name[i - 1] == '.') {
      stem = i - 1;
      break;
    }
  if (length >= FILE_NAME_SIZE || stem + 5 >= FILE_NAME_SIZE) {
    u4report_error(c, E4_OPEN, "File Name:", "(name too long)", nullptr);
    return nullptr;
  }
  if (!make_pools(c)) {
    u4report_error(c, E4_MEMORY, nullptr);
    return nullptr;
  }
  IndexFile* x = static_cast<IndexFile*>(u4pool_alloc_zero(c->index_file_pool));
  if (x == nullptr) {
    u4report_error(c, E4_MEMORY, nullptr);
    return nullptr;
  }
  x->data_file = data_file;
  x->context = c;
  char full[FILE_NAME_SIZE];
  u4copy_text(full, name, sizeof full);
  // Spelled as the caller spelled it: an upper-cased path could name another
  // directory's file, and is found only by listing every directory on the way.
  u4name_ext_as_spelled(full, sizeof full, "MDX", 1);
  if (u4file_open(&x->file, c, full) != 0) {
    u4pool_free(c->index_file_pool, x);
    return nullptr;
  }
  u4list_append(&data_file->index_files, &x->link);

  if (u4file_read(&x->file, 0, x->header, HEADER_SIZE) != 0) {
    i4detach(x);
    return nullptr;
  }
  if (header_sound(x, x->header) != 0) {
    i4detach(x);
    return nullptr;
  }
  std::memcpy(x->disk_header, x->header, HEADER_SIZE);
  x->block_units = le16(x->header + 20);
  x->block_size = le16(x->header + 22);
  x->seen_counter = change_counter(x);
  x->is_production = x->header[24] != 0 ? 1 : 0;
  // An index that is not the production index is closed again by the caller: its tags
  // are not looked at, so one that would not compile cannot stop the table's open.
  if (!x->is_production) return x;

  unsigned char table[TAG_TABLE_SIZE];
  if (u4file_read(&x->file, TAG_TABLE_AT, table, TAG_TABLE_SIZE) != 0) {
    i4detach(x);
    return nullptr;
  }
  int tag_count = static_cast<int>(le32(x->header + 28));
  // The grid of the blocks, from the first tag header (or the next free block).
  x->block_origin = static_cast<uint16_t>((tag_count > 0 ? le32(table) : next_free(x)) % x->block_units);
  if (next_free(x) % x->block_units != x->block_origin) {
    MDX_DAMAGED(x, "next free block off the grid of the tag headers");
    i4detach(x);
    return nullptr;
  }
  uint32_t roots[MAX_TAGS];
  for (int i = 0; i < tag_count; ++i) {
    Tag* t = static_cast<Tag*>(u4pool_alloc_zero(c->tag_pool));
    if (t == nullptr) {
      u4report_error(c, E4_MEMORY, nullptr);
      i4detach(x);
      return nullptr;
    }
    u4list_append(&x->tags, &t->link);
    t->index_file = x;
    if (tag_setup(x, t, table + 32 * i, i, &roots[i]) != 0) {
      if (!failed(c)) MDX_DAMAGED(x, "tag header could not be read");
      i4detach(x);
      return nullptr;
    }
  }
  if (check_free_list(x, roots) != 0) {
    i4detach(x);
    return nullptr;
  }
  if (!make_block_pool(x)) {
    u4report_error(c, E4_MEMORY, nullptr);
    i4detach(x);
    return nullptr;
  }
  return x;
}

int i4detach(IndexFile* x) {
  if (x == nullptr) return -1;
  EngineContext* c = x->context;
  int result = u4swap_error(c, 0);
  int16_t saved_wait = c->lock_wait;
  c->lock_wait = 1;
  int r = i4release(x);
  int code = u4swap_error(c, 0);
  if (code < 0) result = code;
  else if (r != 0) result = r;
  // Changes that could not be written under the lock are given up: writing them now,
  // unlocked, could overwrite another program's.
  x->whole_locked = 0;
  x->pending_count = 0;
  while (ListNode* n = u4list_first(&x->tags)) tag_free(x, reinterpret_cast<Tag*>(n));
  drop_held(x);
  u4hash_free(&x->held_blocks);
  u4pool_release(x->block_pool);
  x->block_pool = nullptr;
  if (u4file_is_open(&x->file)) {
    u4list_remove(&x->data_file->index_files, &x->link);
    u4file_close(&x->file);
    code = u4swap_error(c, 0);
    if (code < 0) result = code;
  }
  u4pool_free(c->index_file_pool, x);
  c->lock_wait = saved_wait;
  u4swap_error(c, result);
  return result;
}

int i4flush(IndexFile* x) {
  if (x == nullptr) return -1;
  if (!x->whole_locked) return failed(x->context) ? -1 : 0;
  return write_out(x);
}

// ---- locks and the change counter ---------------------------------------------------

int i4version_check(IndexFile* x) {
  EngineContext* c = x->context;
  if (failed(c)) return -1;
  unsigned char fresh[HEADER_SIZE];
  if (u4file_read(&x->file, 0, fresh, HEADER_SIZE) != 0) return -1;
  if (header_sound(x, fresh) != 0) return -1;
  uint32_t counter = le32(fresh + 48);
  if (counter != x->seen_counter) {
    // Another program wrote a free list of its own: checked block by block as it is used.
    if (le32(fresh + 36) != free_head(x)) x->free_list_bad = 0;
    // Changes of this program are written before its lock is given up; holding some
    // now that another program has changed the file means the two have both written.
    if (has_changes(x)) u4fatal(E4_RESULT, "i4version_check()", nullptr);
    for (ListNode* n = u4list_first(&x->tags); n != nullptr; n = u4list_next(&x->tags, n)) {
      Tag* t = reinterpret_cast<Tag*>(n);
      drop_cursor(t);
      t->root = -1;
      t->batch = T4_UNTOUCHED;
    }
    drop_held(x);
    x->known_count = 0;
    x->seen_counter = counter;
  }
  // The whole copy, not only the counter: the allocation state is another program's now.
  std::memcpy(x->header, fresh, HEADER_SIZE);
  std::memcpy(x->disk_header, fresh, HEADER_SIZE);
  return 0;
}

// Bulk work under the data file's whole-file lock. While this program holds it no other
// program may change a record or append, and by the lock order every program changes an
// index only while it holds a record or the append lock of the table: so nobody else
// changes the index meanwhile. The first claim under the whole-file lock reads the
// header (the counter) once; later claims trust the header and the cached blocks and
// make no call at all. Reads take no tag byte then, and changes take the whole-index
// lock (against other programs' readers) and keep it, their batches written as they
// fill, until i4end_steady when the whole-file lock goes.
namespace {

bool file_locked(const IndexFile* x) { return d4holds_file(x->data_file) == 1; }

}  // namespace

int i4claim_index(IndexFile* x) {
  if (x == nullptr || failed(x->context)) return -1;
  if (x->whole_locked) return 0;
  if (i4release(x) != 0) return -1;
  int r = u4file_lock(&x->file, INDEX_LOCK_BASE, INDEX_LOCK_LENGTH, e4lock_wait(x->context));
  if (r != 0) return r;
  if (!x->steady && i4version_check(x) != 0) {
    int saved = u4swap_error(x->context, 0);
    u4file_unlock(&x->file, INDEX_LOCK_BASE, INDEX_LOCK_LENGTH);
    u4swap_error(x->context, saved);
    return -1;
  }
  x->whole_locked = 1;
  x->counter_raised = 0;
  if (file_locked(x)) x->steady = 1;
  return 0;
}

int i4release(IndexFile* x) {
  if (x == nullptr || failed(x->context)) return -1;
  if (x->whole_locked) {
    // A failed write keeps the lock and the changes: the next release tries again, and
    // no other program sees the half-written batch meanwhile.
    if (write_out(x) != 0) return -1;
    x->counter_raised = 0;  // the next hold raises it again, before its first block
    if (u4file_unlock(&x->file, INDEX_LOCK_BASE, INDEX_LOCK_LENGTH) != 0) return -1;
    x->whole_locked = 0;
    return 0;
  }
  if (x->claimed_tag != nullptr) {
    Tag* t = x->claimed_tag;
    x->claimed_tag = nullptr;
    if (u4file_unlock(&x->file, t->lock_offset, 1) != 0) return -1;
  }
  return 0;
}

int i4drop_changes(IndexFile* x) {
  if (x == nullptr) return -1;
  if (!x->whole_locked) return i4release(x);
  // The changes go unwritten: every cached block and root is forgotten, so that the next
  // claim reads them (and the header) from the file again.
  for (ListNode* n = u4list_first(&x->tags); n != nullptr; n = u4list_next(&x->tags, n)) {
    Tag* t = reinterpret_cast<Tag*>(n);
    drop_cursor(t);
    t->root = -1;
    t->root_changed = 0;
    t->batch = T4_UNTOUCHED;
  }
  drop_held(x);
  x->known_count = 0;
  x->pending_count = 0;
  x->whole_locked = 0;
  x->counter_raised = 0;
  x->steady = 0;
  return u4file_unlock(&x->file, INDEX_LOCK_BASE, INDEX_LOCK_LENGTH) != 0 ? -1 : 0;
}

int i4end_steady(IndexFile* x) {
  if (x == nullptr || failed(x->context)) return -1;
  // 1. The batch is written and the whole-index lock given up (a kill before the write
  //    leaves the index without this batch's keys: their records are on disk, the
  //    checker reports them missing; after it the index is whole).
  if (i4release(x) != 0) return -1;
  // 2. The next claim reads the header again: once the caller gives the whole-file lock
  //    up, other programs may change the index.
  x->steady = 0;
  return 0;
}

int t4claim(Tag* t) {
  if (t == nullptr || failed(t->context)) return -1;
  IndexFile* x = t->index_file;
  if (x->whole_locked || x->steady || x->claimed_tag == t) return 0;
  if (i4release(x) != 0) return -1;
  if (file_locked(x)) {
    // No writer can be at work (see above): the header is read without a lock.
    if (i4version_check(x) != 0) return -1;
    x->steady = 1;
    return 0;
  }
  int r = u4file_lock(&x->file, t->lock_offset, 1, e4lock_wait(x->context));
  if (r != 0) return r;
  if (i4version_check(x) != 0) {
    // Not claimed: the next claim must check again rather than trust the cache.
    int saved = u4swap_error(x->context, 0);
    u4file_unlock(&x->file, t->lock_offset, 1);
    u4swap_error(x->context, saved);
    return -1;
  }
  x->claimed_tag = t;
  return 0;
}

namespace index4 {

int claim_read(Tag* t, bool* took) {
  IndexFile* x = t->index_file;
  *took = !x->whole_locked && !x->steady && x->claimed_tag != t;
  return t4claim(t);
}

void end_read(Tag* t, bool took) {
  if (took) t4unclaim(t);
}

}  // namespace index4

int t4unclaim(Tag* t) {
  IndexFile* x = t->index_file;
  if (x->whole_locked || x->claimed_tag == nullptr) return 0;
  // Runs after failures too: the byte must not stay held because an error is pending.
  int saved = u4swap_error(x->context, 0);
  int r = i4release(x);
  int code = u4swap_error(x->context, saved);
  if (saved >= 0 && code < 0) u4swap_error(x->context, code);
  return r;
}
