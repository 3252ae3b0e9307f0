// NDX header and nodes: decoding and checking what the file says, writing changed nodes
// and the header back in a safe order, and the header lock with its change counter.
//
// Write order. The changes made under one hold of the header lock reach the disk in
// batches (one per write-out, index3_maint.cpp chooses per change, NdxIndex::batch notes
// the kind), each batch in one of two ways:
//   - in place: each change touched one leaf alone and kept that leaf's highest key (no
//     split, no collapse, no separator above changed), or changed the root leaf, or split
//     a leaf whose parent has room: both halves of that leaf take new numbers and the
//     parent, written over itself, names them instead of the leaf in one write (its own
//     highest key stays). Every such node is written over itself, one write per node, in
//     any order;
//   - copied: once a change needs more (a split above a leaf, a collapse, a separator), it
//     and every later change of the batch copy their paths: every node they touch, and
//     every node on the path above it, gets a new number; the copies are written where no
//     tree looks and the root in the header switches the index over. The nodes they
//     replace are taken again for later copies (NdxIndex::spare), so a program that goes
//     on writing does not grow the file by them. Nodes changed in place before the first
//     copy stay in place.
// What a program that ends after each step leaves:
//   1. the new nodes (copies, split halves, a new root), spare ones or past the next free
//      block: nothing names them; the tree is the old one, the file maybe longer;
//   2. any subset of the nodes changed in place that name no new node: the old tree with
//      those nodes' changes. Each was made on the old tree before any copy, keeps its
//      node's key range, and so is sound alone. What the lost rest leaves is only stale
//      entries: every caller adds entries before the record that gives them (the entry
//      names a record not yet written, or one still giving its old key) and removes only
//      entries no record gives any more (old keys after the record's write, keys taken
//      back after a failed change, unique holders whose record gives another key), so no
//      subset of a batch takes an entry a record still gives; no batch moves a live entry
//      between leaves other than into the two new halves of a split;
//   3. the header with the root (of the copies, when the batch copied), the next free
//      block past the new nodes and the raised change counter, in one write: the tree of
//      the copies, or the old one; the nodes the copies replaced are in no tree (leaked,
//      if the program ends now; the checker counts them);
//   4. any subset of the parents changed in place to name the two halves of a leaf split
//      below them instead of the leaf, one write each: the tree with those splits. The
//      halves are below the next free block on disk (step 3) and written (step 1); the
//      old leaf stays as it was, named by none once its parent is written (leaked, if the
//      program ends now). Before step 3 no parent names a node past the next free block,
//      and no other program whose cache predates the change adds to a leaf its parent no
//      longer names: at its next lock it sees the raised counter and drops its cache.
//   A block taken back from the cache in the middle of a batch writes steps 1 and 2, and
//   before any parent of step 4 the header of step 3 with the root as on disk (the root
//   switch waits for the batch's end).
// The change counter: it is written with the header at the end of the hold's first batch
// and raised once per hold. Another program trusts its cached nodes only when the counter
// it reads under the lock equals the one it saw, and it reads nothing while this program
// holds the lock. A kill between steps 2 and 3 of the first batch leaves the counter
// unraised: a program whose cache predates it then holds the old images of the leaves
// written in place, which are the disk as it was before this batch; a change built on
// them and written back drops only this batch's unpublished changes, which step 2 shows
// to be losable. Once the counter on disk is raised, every other program's cache is older
// than it and is dropped at its next lock; so later batches of the same hold (under the
// whole-file lock, or a rewrite's removals after its record) write no header unless the
// root or the next free block moved.
// Reserve before change: every node number and block buffer a change needs is had before
// it starts. The next free block is never past the end of the file: the nodes it counts
// are written before the header. A failed write keeps the lock and the changes; the next
// release starts again at step 1.
#include <cstring>

#include "base/bytes.h"
#include "base/error.h"
#include "base/names.h"
#include "engine3/data3.h"
#include "engine3/index3.h"
#include "engine3/index3_internal.h"
#include "engine3/list3.h"

namespace {

int header_fault(NdxIndex* index, int code) { return i3fail(index, code); }

int read_at(NdxIndex* index, uint32_t position, void* buffer, uint32_t count) {
  return u4read_at(index->context, &index->file, position, buffer, count);
}
int write_at(NdxIndex* index, uint32_t position, const void* buffer, uint32_t count) {
  return u4write_at(index->context, &index->file, position, buffer, count);
}
int unlock_header(NdxIndex* index) { return u4unlock_bytes(index->context, &index->file, NDX_LOCK_OFFSET, 1); }

}  // namespace

int i3fail(NdxIndex* index, int code) {
  u4error(index->context, code, index->name, nullptr);
  return -1;
}

int i3damaged(NdxIndex* index, int code, const char* text, const char* source, int line) {
  // Only the note is wanted: the engine's own error stays the record of the failure.
  Engine3Context* cx = index->context;
  int saved = u4swap_error(cx, 0);
  u4report_damage(cx, BASE_E_DAMAGED, text, index->name, source, line);
  u4swap_error(cx, saved);
  return i3fail(index, code);
}

int i3decode_header(NdxIndex* index, const unsigned char* bytes, bool same_geometry) {
  uint32_t root = le32(bytes + NDX_HDR_ROOT);
  uint32_t next_free = le32(bytes + NDX_HDR_NEXT_FREE);
  uint16_t key_length = le16(bytes + NDX_HDR_KEY_LENGTH);
  uint16_t keys = le16(bytes + NDX_HDR_KEYS_PER_BLOCK);
  uint16_t numeric = le16(bytes + NDX_HDR_NUMERIC) != 0;
  uint16_t entry_size = le16(bytes + NDX_HDR_ENTRY_SIZE);
  if (key_length < 1 || key_length > NDX_MAX_KEY || keys < 4 || keys > 50 ||
      entry_size < key_length + 8 || keys * entry_size > NDX_BLOCK - 8)
    return I3_DAMAGED(index, "key length, entry size or keys per node do not fit a node"), -1;
  if (next_free < 2 || next_free > NDX_BLOCK_LIMIT || root < 1 || root >= next_free)
    return I3_DAMAGED(index, "root or next free block outside the file's nodes"), -1;
  if (!memchr(bytes + NDX_HDR_EXPRESSION, 0, NDX_MAX_EXPRESSION))
    return I3_DAMAGED(index, "key expression without its end"), -1;
  if (same_geometry && (key_length != index->key_length || keys != index->keys_per_block ||
                        entry_size != index->entry_size || numeric != index->numeric_keys))
    return I3_DAMAGED(index, "key or node geometry changed since the open"), -1;
  // Numeric keys are 8-byte doubles; any other length cannot be compared or stored.
  if (numeric && key_length != 8) {
    I3_DAMAGED(index, "numeric keys not 8 bytes long");
    return header_fault(index, 360);  // the key does not suit the header: as a type mismatch
  }
  memcpy(index->header, bytes, NDX_HEADER);
  index->root_block = root;
  index->next_free_block = next_free;
  index->version = le32(bytes + NDX_HDR_VERSION);
  index->key_length = key_length;
  index->keys_per_block = keys;
  index->numeric_keys = numeric;
  index->entry_size = entry_size;
  index->unique = le16(bytes + NDX_HDR_UNIQUE);
  return 0;
}

uint16_t b3key_count(const NdxBlock* block) { return le16(block->image); }

void b3set_key_count(NdxBlock* block, int count) {
  if (count < 0) count = 0;
  put_le16(block->image, static_cast<uint16_t>(count));
}

unsigned char* b3entry(NdxIndex* index, NdxBlock* block, int i) {
  return block->image + 4 + i * index->entry_size;
}
uint32_t b3child(NdxIndex* index, NdxBlock* block, int i) { return le32(b3entry(index, block, i)); }
uint32_t b3record(NdxIndex* index, NdxBlock* block, int i) {
  return le32(b3entry(index, block, i) + 4);
}
unsigned char* b3key(NdxIndex* index, NdxBlock* block, int i) { return b3entry(index, block, i) + 8; }

bool b4is_leaf_block(NdxIndex* index, NdxBlock* block) { return b3child(index, block, 0) == 0; }

int b4write(NdxIndex* index, NdxBlock* block) {
  if (write_at(index, static_cast<uint32_t>(block->block_number) * NDX_BLOCK, block->image,
              NDX_BLOCK) != 0) {
    store_clear(&index->store);  // what the disk holds there is not known now
    return i3fail(index, 160);
  }
  block->dirty = 0;  // only once the node is on disk: a failed write keeps the change
  uint32_t end = static_cast<uint32_t>(block->block_number) + 1;
  if (index->file_blocks != 0 && end > index->file_blocks) index->file_blocks = end;
  store_put(&index->store, static_cast<uint32_t>(block->block_number), block->image);
  return 0;
}

void i3size_store(NdxIndex* index) {
  uint32_t nodes = index->next_free_block;
  store_set_capacity(&index->store, nodes < NDX_STORE_MOST ? nodes : NDX_STORE_MOST);
}

namespace {

// Which dirty blocks a write pass takes.
enum WritePass { NEW_NODES, IN_PLACE, NAMING_NEW };

bool in_pass(const NdxBlock* block, WritePass pass) {
  if (!block->dirty) return false;
  if (block->fresh) return pass == NEW_NODES;
  return pass == (block->names_new ? NAMING_NEW : IN_PLACE);
}

// Writes the dirty blocks of the path and of the cache list that the pass takes.
int write_pass(NdxIndex* index, WritePass pass) {
  for (int i = 0; i < index->path.depth; ++i) {
    NdxBlock* block = index->path.blocks[i];
    if (in_pass(block, pass) && b4write(index, block) != 0) return -1;
  }
  for (NdxBlock* block = index->cache_newest; block != nullptr; block = block->prev) {
    if (in_pass(block, pass) && b4write(index, block) != 0) return -1;
  }
  return 0;
}

// Writes the header with this root, the next free block and the counter held; the file
// is first made to reach the next free block (the last new node may have left the tree
// again unwritten). index->header stays the header on disk until the write succeeds: a
// failed write is tried again by the next release.
int write_header(NdxIndex* index, uint32_t root) {
  if (index->file_blocks != 0 && index->next_free_block > index->file_blocks) {
    unsigned char empty[NDX_BLOCK] = {};
    if (write_at(index, (index->next_free_block - 1) * NDX_BLOCK, empty, NDX_BLOCK) != 0)
      return header_fault(index, 160);
    index->file_blocks = index->next_free_block;
  }
  unsigned char header[NDX_HEADER];
  memcpy(header, index->header, NDX_HEADER);
  put_le32(header + NDX_HDR_ROOT, root);
  put_le32(header + NDX_HDR_NEXT_FREE, index->next_free_block);
  put_le32(header + NDX_HDR_VERSION, index->version);
  if (write_at(index, 0, header, NDX_HEADER) != 0) return header_fault(index, 160);
  memcpy(index->header, header, NDX_HEADER);
  if (static_cast<int32_t>(index->version) != index->last_version) index->counter_raised = 1;
  index->last_version = static_cast<int32_t>(index->version);
  return 0;
}

// Steps 1 and 2 of the write order: new nodes, then the nodes changed in place that name
// no new node.
int write_nodes(NdxIndex* index) {
  if (write_pass(index, NEW_NODES) != 0) return -1;
  return write_pass(index, IN_PLACE);
}

// Step 4: the nodes changed in place that name new nodes, once the header on disk counts
// those and holds the raised counter.
int write_naming_new(NdxIndex* index) {
  if (index->names_new) {
    if (write_pass(index, NAMING_NEW) != 0) return -1;
    for (int i = 0; i < index->path.depth; ++i) index->path.blocks[i]->names_new = 0;
    for (NdxBlock* block = index->cache_newest; block != nullptr; block = block->prev) block->names_new = 0;
    index->names_new = 0;
  }
  index->has_dirty = 0;
  return 0;
}

bool header_behind(NdxIndex* index) {
  return index->next_free_block != le32(index->header + NDX_HDR_NEXT_FREE) ||
         static_cast<int32_t>(index->version) != index->last_version;
}

}  // namespace

int i3write_dirty(NdxIndex* index) {
  if (!index->has_dirty) return 0;
  if (write_nodes(index) != 0) return -1;
  // Ahead of the batch's end (a block taken back from the cache, a close): a parent that
  // names new nodes needs the header first, with the root as on disk (step 3 without the
  // root switch; the switch comes with the batch).
  if (index->names_new && header_behind(index) && write_header(index, le32(index->header + NDX_HDR_ROOT)) != 0)
    return -1;
  return write_naming_new(index);
}

int i3new_block_number(NdxIndex* index, uint32_t* number) {
  if (index->spare_count > 0) {
    *number = index->spare[--index->spare_count];
    return 0;
  }
  if (index->file_blocks == 0) {
    int64_t length = u4length(index->context, &index->file);
    if (length < 0) return header_fault(index, 140);
    index->file_blocks = static_cast<uint32_t>((length + NDX_BLOCK - 1) / NDX_BLOCK);
    if (length > static_cast<int64_t>(NDX_BLOCK_LIMIT) * NDX_BLOCK) index->file_blocks = NDX_BLOCK_LIMIT;
  }
  // A header whose next free block lies inside the file would hand out live nodes.
  uint32_t n = index->next_free_block > index->file_blocks ? index->next_free_block : index->file_blocks;
  if (n >= NDX_BLOCK_LIMIT) return header_fault(index, 160);
  *number = n;
  index->next_free_block = n + 1;
  return 0;
}

void i3replaced(NdxIndex* index, uint32_t number) {
  // Past the room kept, a replaced node is left unused in the file (lost space only).
  if (index->replaced_count < NDX_SPARES) index->replaced[index->replaced_count++] = number;
}

// Bulk work under the owner's whole-file lock. While this program holds it no other
// program may change a record or append, and by the lock order every program changes an
// index only while it holds a record or the append lock: so nobody else changes the
// index meanwhile. The lock byte taken then is kept, with the header and every cached
// node, until the whole-file lock goes: seeks, skips and appends make no lock call and
// read no header. Changes are still written at each release, before the record that
// gives them (the record layer's write order), each changed node once.
namespace {

bool owner_file_locked(const NdxIndex* index) { return index->owner != nullptr && index->owner->file_lock == 1; }

}  // namespace

int i4end_steady(Engine3Context*, DataFile3* data_file) {
  int result = 0;
  for (NdxIndex* index = data_file->newest_index; index != nullptr; index = index->prev) {
    index->steady = 0;
    if (i4release_one(index) != 0) result = -1;  // keeps its lock and changes for a retry
  }
  return result;
}

int i4lock_header(NdxIndex* index, int wait) {
  if (index->header_locked) return 0;
  int r = u4lock_bytes(index->context, &index->file, NDX_LOCK_OFFSET, 1, wait);
  if (r != 0) return r;
  unsigned char bytes[NDX_HEADER];
  if (read_at(index, 0, bytes, NDX_HEADER) != 0) {
    i3fail(index, 140);
    unlock_header(index);
    return -1;
  }
  if (i3decode_header(index, bytes, true) != 0) {
    unlock_header(index);
    return -1;
  }
  index->header_locked = 1;
  index->counter_raised = 0;  // a new hold: its first change raises the counter
  index->steady = owner_file_locked(index) ? 1 : 0;
  index->file_blocks = 0;
  if (static_cast<int32_t>(index->version) != index->last_version) {
    // Another program changed the index: nothing cached can be trusted any more, nor the
    // spare nodes (a rebuild may have used them).
    index->last_version = static_cast<int32_t>(index->version);
    b3discard_all(index);
    index->spare_count = 0;
  }
  i3size_store(index);
  return 0;
}

int i3write_batch(NdxIndex* index) {
  if (!index->header_locked) return 0;
  // Nodes first, then the header when it moved, then (in i4release_one) the lock: another
  // program never sees a counter or a root that promises nodes not yet written. A failed
  // write keeps the lock and the dirty state, so the next release tries again.
  if (index->has_dirty && write_nodes(index) != 0) return -1;
  bool moved = index->root_block != le32(index->header + NDX_HDR_ROOT) ||
               index->next_free_block != le32(index->header + NDX_HDR_NEXT_FREE);
  if (static_cast<int32_t>(index->version) != index->last_version || moved) {
    if (write_header(index, index->root_block) != 0) return -1;
  }
  if (index->has_dirty && write_naming_new(index) != 0) return -1;
  // 5. done: the nodes the copies and splits replaced are in no tree now.
  while (index->replaced_count > 0 && index->spare_count < NDX_SPARES)
    index->spare[index->spare_count++] = index->replaced[--index->replaced_count];
  index->replaced_count = 0;
  // New numbers are taken only by batches that copied or split.
  if (index->batch != NDX_UNTOUCHED) {
    for (int i = 0; i < index->path.depth; ++i) index->path.blocks[i]->fresh = 0;
    for (NdxBlock* block = index->cache_newest; block != nullptr; block = block->prev) block->fresh = 0;
  }
  index->batch = NDX_UNTOUCHED;
  return 0;
}

int i4release_one(NdxIndex* index) {
  if (!index->header_locked) return 0;
  // Under the whole-file lock the changes are written all the same (the record layer
  // writes a record only after its keys), but the lock and the header stay for the next
  // operation.
  if (i3write_batch(index) != 0) return -1;
  if (index->steady && owner_file_locked(index)) {
    return 0;
  }
  index->steady = 0;
  if (unlock_header(index) != 0) return header_fault(index, 450);
  index->header_locked = 0;
  index->counter_raised = 0;
  return 0;
}

namespace {

// One node as read: the reason it cannot be what the header says, or null.
const char* node_fault(NdxIndex* index, const unsigned char* image, bool* leaf, uint32_t* first_child) {
  int count = le16(image);
  if (count > index->keys_per_block) return "node holds more keys than the header allows";
  auto entry = [&](int i) { return image + 4 + i * index->entry_size; };
  *leaf = le32(entry(0)) == 0;
  *first_child = le32(entry(0));
  for (int i = 0; i < count; ++i) {
    uint32_t child = le32(entry(i));
    if (*leaf && (child != 0 || static_cast<int32_t>(le32(entry(i) + 4)) < 1))
      return "leaf entry with a child or no record: entries not at the header's entry size";
    if (!*leaf && (child == 0 || child >= index->next_free_block))
      return "branch entry without a node: entries not at the header's entry size";
    // Equal keys out of record order are accepted: other programs write them so.
    if (i > 0 && i3compare(index, entry(i - 1) + 8, entry(i) + 8, index->key_length) > 0)
      return "keys of a node out of order: entries not at the header's entry size";
  }
  if (!*leaf) {
    uint32_t last = le32(entry(count));
    if (last == 0 || last >= index->next_free_block) return "branch without its last child";
  }
  return nullptr;
}

}  // namespace

int i3check_first_nodes(NdxIndex* index) {
  unsigned char image[NDX_BLOCK];
  uint32_t block = index->root_block;
  for (int depth = 0; depth < NDX_MAX_DEPTH; ++depth) {
    if (read_at(index, block * NDX_BLOCK, image, NDX_BLOCK) != 0) return header_fault(index, 140);
    bool leaf = false;
    uint32_t child = 0;
    const char* fault = node_fault(index, image, &leaf, &child);
    if (fault != nullptr) return I3_DAMAGED(index, fault), -1;
    if (leaf) return 0;
    block = child;
  }
  return I3_DAMAGED(index, "left edge of the tree deeper than any tree"), -1;
}

NdxIndex* i3open(Engine3Context* cx, const char* name, const char* open_name) {
  if (strlen(name) >= sizeof(NdxIndex::name)) {
    u4error(cx, 120, name, nullptr);
    return nullptr;
  }
  NdxIndex* index = static_cast<NdxIndex*>(h4take(&cx->index_pool));
  if (index == nullptr) return nullptr;
  index->context = cx;
  u4copy_text(index->name, name, sizeof index->name);
  ascii_upper(index->name);
  if (u4open_shared(cx, &index->file, open_name) != 0) {
    h4free(&cx->index_pool, index);
    return nullptr;
  }
  unsigned char bytes[NDX_HEADER];
  int fault = 0;
  if (read_at(index, 0, bytes, NDX_HEADER) != 0) fault = header_fault(index, 140);
  else if (i3decode_header(index, bytes, false) != 0) fault = -1;
  if (fault) {
    u4file_close(&index->file);
    cx->error_code = 0;
    h4free(&cx->index_pool, index);
    return nullptr;
  }
  index->last_version = static_cast<int32_t>(index->version);
  index->max_cached = cx->max_cached_blocks;
  store_init(&index->store, NDX_BLOCK);
  i3size_store(index);
  return index;
}

int i3close(NdxIndex* index, NdxIndex** neighbour) {
  Engine3Context* cx = index->context;
  int result = 0;
  if (cx->eviction_cursor == index) cx->eviction_cursor = nullptr;
  index->steady = 0;
  if (b4drop_all(index) != 0 || i4release_one(index) != 0) {
    // What could not be written is given up; the lock never outlives the index.
    result = -1;
    b3discard_all(index);
    if (index->header_locked) unlock_header(index);
    index->header_locked = 0;
  }
  store_clear(&index->store);
  if (u4file_close(&index->file) != 0) result = header_fault(index, 310);
  cx->error_code = 0;
  NdxIndex* left = list3_unlink(index);
  if (neighbour) *neighbour = left;
  h4free(&cx->index_pool, index);
  return result;
}
