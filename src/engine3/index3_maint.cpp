// Adding and removing NDX entries: node splits with growth at the root, separator upkeep
// and the collapse of emptied nodes, the unique rule and the change counter.
#include <cstring>

#include "base/bytes.h"
#include "engine3/data3_internal.h"
#include "engine3/index3.h"
#include "engine3/index3_internal.h"
#include "engine3/pool3.h"

namespace {

// Blocks taken before a split changes anything, so that a split never stops half-way
// for want of a block.
struct Reserve {
  NdxBlock* blocks[NDX_MAX_DEPTH + 2];
  int count = 0;
};

void give_back(NdxIndex* index, Reserve& reserve) {
  while (reserve.count > 0) b3give_back(index, reserve.blocks[--reserve.count]);
}

// Blocks an insert at the current node needs: one per full node from the current node
// up, and one more for a new root when every node on the path is full.
int blocks_needed(NdxIndex* index) {
  int needed = 0;
  int level = index->path.depth - 1;
  for (; level >= 0; --level) {
    if (b3key_count(index->path.blocks[level]) < index->keys_per_block) break;
    ++needed;
  }
  if (level < 0 && needed > 0) ++needed;
  return needed;
}

// Whether the change at the current node is written over it: it touches that node alone
// (keeping its highest key) and the batch has no copies yet, so that the node is in the
// tree on disk as it is in memory. Any other change copies its path (see the write order
// in index3_file.cpp).
bool goes_in_place(NdxIndex* index, bool node_only) {
  NdxBlock* node = top_block(index);
  if (!node_only || node->fresh) return false;
  return index->batch != NDX_COPIED;
}

int copies_needed(NdxIndex* index) {
  int n = 0;
  for (int i = 0; i < index->path.depth; ++i)
    if (!index->path.blocks[i]->fresh) ++n;
  return n;
}

// Block buffers for `needed` splits, and room for their numbers and for the copies of the
// path when it is copied; *in_place tells which.
int reserve_blocks(NdxIndex* index, Reserve& reserve, int needed, bool node_only, bool* in_place) {
  if (needed > NDX_MAX_DEPTH + 1) return -1;
  *in_place = goes_in_place(index, node_only);
  int numbers = needed + (*in_place ? 0 : copies_needed(index));
  if (numbers > 0 && i3room_for_blocks(index, static_cast<uint32_t>(numbers)) != 0) return -1;
  while (reserve.count < needed) {
    NdxBlock* block = b3obtain(index);
    if (block == nullptr) {
      give_back(index, reserve);
      return -1;
    }
    reserve.blocks[reserve.count++] = block;
  }
  return 0;
}

// Gives a node of the path a new number (taken before the change, with room made sure
// of); the old one is replaced. The new number.
uint32_t renumber(NdxIndex* index, NdxBlock* block) {
  uint32_t number = 0;
  i3new_block_number(index, &number);
  i3replaced(index, static_cast<uint32_t>(block->block_number));
  block->block_number = static_cast<int32_t>(number);
  block->fresh = 1;
  block->dirty = 1;
  return number;
}

// The change is about to be made: a change in place notes its node; a copying one gives
// every node of the path that is not new yet a new number, from the root down, each
// parent naming the copy of its child (the root: the header, when it is written).
void start_change(NdxIndex* index, bool in_place) {
  if (in_place) {
    index->batch = NDX_IN_PLACE;
    return;
  }
  index->batch = NDX_COPIED;
  NdxBlock** path = index->path.blocks;
  for (int level = 0; level < index->path.depth; ++level) {
    NdxBlock* block = path[level];
    if (block->fresh) continue;
    uint32_t number = renumber(index, block);
    if (level == 0) {
      index->root_block = number;
    } else {
      // The parent is new already but may have been written (a block taken back from
      // the cache writes them all): it changes again.
      put_le32(b3entry(index, path[level - 1], path[level - 1]->position), number);
      path[level - 1]->dirty = 1;
    }
  }
}

// Whether the split the insert at the current leaf needs is made under its parent in
// place: only the leaf splits, and into two new nodes (the parent, with room, names both
// instead of the leaf in one write); the batch has no copies yet and neither node is new.
bool split_under_parent(NdxIndex* index, int splits) {
  if (splits != 1 || index->path.depth < 2 || index->batch == NDX_COPIED) return false;
  NdxBlock* leaf = top_block(index);
  NdxBlock* parent = index->path.blocks[index->path.depth - 2];
  return !leaf->fresh && !parent->fresh;
}

// The leaf about to split under its parent takes a new number (its upper half goes there;
// the split numbers the lower half); the parent names it in place.
void start_split_under_parent(NdxIndex* index) {
  index->batch = NDX_IN_PLACE;
  index->names_new = 1;
  NdxBlock* parent = index->path.blocks[index->path.depth - 2];
  uint32_t number = renumber(index, top_block(index));
  put_le32(b3entry(index, parent, parent->position), number);
  parent->dirty = 1;
  parent->names_new = 1;
}

// Whether removing the current entry changes its node alone: the root, or a node keeping
// other entries whose highest key is no ancestor's separator.
bool removal_in_node_only(NdxIndex* index) {
  NdxBlock* node = top_block(index);
  if (index->path.depth == 1) return true;
  int count = b3key_count(node);
  if (count <= 1) return false;
  if (node->position < count - 1) return true;
  for (int level = index->path.depth - 2; level >= 0; --level) {
    NdxBlock* ancestor = index->path.blocks[level];
    if (ancestor->position < b3key_count(ancestor)) return false;
  }
  return true;
}

// Makes room at the current position and puts the entry there; the node has room.
void insert_here(NdxIndex* index, NdxBlock* node, const unsigned char* entry) {
  int count = b3key_count(node);
  int pos = node->position;
  if (pos < 0) pos = 0;
  if (pos > count) pos = count;
  unsigned char* at = b3entry(index, node, pos);
  size_t tail = static_cast<size_t>(NDX_BLOCK - (4 + (pos + 1) * index->entry_size));
  memmove(at + index->entry_size, at, tail);
  memcpy(at, entry, index->entry_size);
  b3set_key_count(node, count + 1);
  node->dirty = 1;
}

int insert_entry(NdxIndex* index, const unsigned char* entry, Reserve& reserve) {
  NdxBlock* q = top_block(index);
  if (!q) return -1;
  int count = b3key_count(q);
  if (count < index->keys_per_block) {
    insert_here(index, q, entry);
    return 0;
  }
  if (reserve.count == 0) return -1;
  // Split: r, a copy of q, keeps the lower half and takes a new number; q keeps the upper.
  NdxBlock* r = reserve.blocks[--reserve.count];
  b3push(index, r);
  r->block_number = q->block_number;
  r->position = q->position;
  memcpy(r->image, q->image, NDX_BLOCK);
  r->dirty = q->dirty = 1;
  // The lower part: half the node, or the whole of it when the entry goes past its last
  // one (keys coming in ascending order, as appends bring them, then fill every node
  // instead of leaving each half empty; the upper node holds the one entry).
  int d = q->position >= count ? count : count / 2;
  b3set_key_count(q, count - d);
  q->position = static_cast<int16_t>(q->position - d);
  memmove(b3entry(index, q, 0), b3entry(index, q, d),
          static_cast<size_t>(NDX_BLOCK - (4 + d * index->entry_size)));
  b3set_key_count(r, d);
  uint32_t number = 0;
  i3new_block_number(index, &number);  // room was made sure of before the first change
  r->block_number = static_cast<int32_t>(number);
  r->fresh = 1;
  unsigned char separator[NDX_BLOCK];
  memcpy(separator, b3entry(index, r, d - 1), index->entry_size);
  put_le32(separator, number);
  put_le32(separator + 4, 0);
  bool branch = !b4is_leaf_block(index, r);
  if (branch) b3set_key_count(r, d - 1);  // its last entry becomes the child-only one
  if (r->position < d) {
    insert_here(index, r, entry);
    b4pop(index);
  } else {
    b4pop(index);
    insert_here(index, q, entry);
  }
  if (b4pop(index) >= 0) return insert_entry(index, separator, reserve);
  // q was the root: a new root above it with the separator and q as its last child.
  if (reserve.count == 0) return -1;
  NdxBlock* t = reserve.blocks[--reserve.count];
  // Under q on the path (q, the old root, is all of it).
  index->path.blocks[1] = q;
  index->path.blocks[0] = t;
  index->path.depth = index->path.cached = 2;
  i3new_block_number(index, &number);
  t->block_number = static_cast<int32_t>(number);
  t->fresh = 1;
  memset(t->image, 0, NDX_BLOCK);
  b3set_key_count(t, 1);
  memcpy(b3entry(index, t, 0), separator, index->entry_size);
  put_le32(b3entry(index, t, 1), static_cast<uint32_t>(q->block_number));
  t->dirty = q->dirty = 1;
  t->position = 0;
  index->root_block = number;
  b4pop(index);
  return 0;
}

// Once per hold of the lock: after the first batch's header the counter on disk is newer
// than any other program's cache (see the write order in index3_file.cpp).
void mark_changed(NdxIndex* index) {
  index->has_dirty = 1;
  if (!index->counter_raised) index->version = static_cast<uint32_t>(index->last_version) + 1;
}

// Removes the current entry. What is left in the node: for a branch the count before the
// removal (one child stays), for a leaf the count after it; -1 without a current node.
int remove_entry(NdxIndex* index) {
  NdxBlock* node = top_block(index);
  if (!node) return -1;
  node->dirty = 1;
  // Leaf or branch is decided before the move: bytes behind a leaf's last entry are
  // not entries and may hold anything.
  bool branch = !b4is_leaf_block(index, node);
  int pos = node->position;
  if (pos >= 0 && pos < index->keys_per_block) {
    unsigned char* at = b3entry(index, node, pos);
    memmove(at, at + index->entry_size, static_cast<size_t>(NDX_BLOCK - (4 + (pos + 1) * index->entry_size)));
  }
  int old_count = b3key_count(node);
  b3set_key_count(node, old_count - 1);
  if (old_count - 1 < 0) return 0;
  return branch ? old_count : old_count - 1;
}

// The highest entry of the path's top node goes and others stay: its new highest key
// replaces the separator of the nearest ancestor that holds one for this subtree.
void carry_new_highest(NdxIndex* index, NdxBlock* node, int new_last) {
  for (int level = index->path.depth - 2; level >= 0; --level) {
    NdxBlock* ancestor = index->path.blocks[level];
    if (ancestor->position < b3key_count(ancestor)) {
      memcpy(b3key(index, ancestor, ancestor->position), b3key(index, node, new_last), index->key_length);
      ancestor->dirty = 1;
      return;
    }
  }
}

}  // namespace

int i3room_for_blocks(NdxIndex* index, uint32_t count) {
  int16_t spares = index->spare_count;
  if (count <= static_cast<uint32_t>(spares)) return 0;
  count -= static_cast<uint32_t>(spares);
  uint32_t saved = index->next_free_block;
  uint32_t first = 0;
  index->spare_count = 0;  // the first number past the spare ones
  int r = i3new_block_number(index, &first);
  index->spare_count = spares;
  if (r != 0) return -1;
  index->next_free_block = saved;
  if (first + count > NDX_BLOCK_LIMIT) {
    i3fail(index, 160);
    return -1;
  }
  return 0;
}

namespace {

// Whether record n as stored gives the key: 1, 0 (another key, or no such record), -1.
int stored_gives_key(NdxIndex* index, const unsigned char* key, int32_t n) {
  DataFile3* data_file = index->owner;
  if (data_file == nullptr) return 1;
  char* stored = static_cast<char*>(h4alloc_memory(index->context, data_file->record_length));
  if (stored == nullptr) return -1;
  int got = record_read(&data_file->file, d4shape(data_file), n, stored);
  int r = got == RECORD_FAILED ? -1 : 0;
  if (got == RECORD_WHOLE) {
    char* buffer = data_file->record;
    data_file->record = stored;
    r = i4record_gives_key(index, key);
    data_file->record = buffer;
  }
  h4free_memory(stored);
  return r;
}

// Whether a record that still gives the key holds it in the unique index: 1, 0, -1. An
// entry whose record gives another key or none (left by a program stopped between its
// writes) is no holder; met here under the index lock, it is removed.
int live_holder(NdxIndex* index, const unsigned char* key) {
  for (;;) {
    int r = i3seek(index, key, index->key_length);
    if (r != 0) return r < 0 ? -1 : 0;
    int32_t holder = i3current_record(index);
    int live = stored_gives_key(index, key, holder);
    if (live != 0) return live;
    if (I3REMOVE(index, key, holder) != 0) return -1;
  }
}

}  // namespace

int i4add_key(NdxIndex* index, const unsigned char* key, int32_t record) {
  int r = i4seek_entry(index, key, record);
  if (r < 0) return -1;
  if (r == 0) return 2;
  if ((r == 1 || r == 4) && index->unique) {
    int live = live_holder(index, key);
    if (live != 0) return live < 0 ? -1 : 1;
    // Only stale holders, now gone: the entry's place is searched again.
    r = i4seek_entry(index, key, record);
    if (r < 0) return -1;
  }
  if (r == 3 || r == 4) {
    if (!b4is_leaf(index) && i4last_key(index) < 0) return -1;
    NdxBlock* leaf = top_block(index);
    leaf->position = static_cast<int16_t>(b3key_count(leaf));
  }
  Reserve reserve;
  bool in_place = false;
  int splits = blocks_needed(index);
  if (split_under_parent(index, splits)) {
    // Numbers for both halves, a buffer for the lower one.
    if (i3room_for_blocks(index, 2) != 0 || reserve_blocks(index, reserve, 1, true, &in_place) != 0) {
      give_back(index, reserve);
      return -1;
    }
    mark_changed(index);
    start_split_under_parent(index);
  } else {
    if (reserve_blocks(index, reserve, splits, splits == 0, &in_place) != 0) return -1;
    mark_changed(index);
    start_change(index, in_place);
  }
  unsigned char entry[NDX_BLOCK] = {};
  put_le32(entry + 4, static_cast<uint32_t>(record));
  memcpy(entry + 8, key, index->key_length);
  r = insert_entry(index, entry, reserve);
  give_back(index, reserve);
  return r;
}

int I3REMOVE(NdxIndex* index, const unsigned char* key, int32_t record) {
  // The entry of this key and record number, found as an add finds its place, else
  // anywhere in its run (equal keys another program stored out of record order).
  int r = i4seek_entry(index, key, record);
  if (r > 0) r = i3find_in_run(index, key, record);
  if (r < 0) return r;
  if (r != 0) return 1;
  bool in_place = false;
  Reserve none;
  if (reserve_blocks(index, none, 0, removal_in_node_only(index), &in_place) != 0) return -1;
  mark_changed(index);
  start_change(index, in_place);
  for (;;) {
    NdxBlock* node = top_block(index);
    int count = b3key_count(node);
    int last = b4is_leaf_block(index, node) ? count - 1 : count;
    if (node->position == last && last > 0) carry_new_highest(index, node, last - 1);
    int left = remove_entry(index);
    if (left > 0) return 0;
    if (left < 0) return -1;
    // The emptied node leaves the tree (its parent's entry goes next).
    uint32_t emptied = static_cast<uint32_t>(node->block_number);
    int parent = b4pop(index);
    if (parent == 0) {
      i3replaced(index, emptied);
      b3forget(index, emptied);
    }
    if (parent == -2) {
      u4error(index->context, E3_INTERNAL, "I3REMOVE", nullptr);
      return -1;
    }
    if (parent == -1) {
      // The root itself is empty: it becomes an empty leaf.
      node = top_block(index);
      b3set_key_count(node, 0);
      memset(b3entry(index, node, 0), 0, 8);
      node->position = 0;
      node->dirty = 1;
      return 0;
    }
  }
}
