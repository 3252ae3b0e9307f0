// The node cache of an NDX index: the path from the root to the current node, the list
// of nodes that left the path, and the shared block pool with its round-robin reclaim.
#include <cstring>

#include "base/bytes.h"
#include "engine3/data3.h"
#include "engine3/index3_internal.h"
#include "engine3/list3.h"

namespace {

// The index after this one in the round-robin order of block reclaim: the older indexes
// of its data file, then those of the next older data file (the oldest wraps round to
// the newest); null when there is none.
NdxIndex* round_robin_next(NdxIndex* index) {
  if (index->prev != nullptr) return index->prev;
  Engine3Context* cx = index->context;
  DataFile3* data_file = index->owner;
  for (int guard = 0; data_file != nullptr && guard <= h4count(&cx->data_file_pool); ++guard) {
    data_file = data_file->prev != nullptr ? data_file->prev : cx->newest_data_file;
    if (data_file != nullptr && data_file->newest_index != nullptr) return data_file->newest_index;
  }
  return nullptr;
}

// Takes the oldest cached block of the index the eviction cursor finds. 1 when a block
// went back to the pool, 0 when no index has one, -1 when the block was dirty and its
// write failed (it stays cached: its change is not lost).
int reclaim_one(NdxIndex* asking) {
  Engine3Context* cx = asking->context;
  NdxIndex*& cursor = cx->eviction_cursor;
  if (cursor == nullptr) cursor = asking;
  NdxIndex* start = cursor;
  NdxIndex* found = nullptr;
  NdxIndex* candidate = cursor;
  for (int guard = 0; candidate != nullptr && guard < 32767; ++guard) {
    if (candidate->cached_count >= 1) {
      found = candidate;
      break;
    }
    candidate = round_robin_next(candidate);
    if (candidate == start) break;
  }
  if (found == nullptr) return 0;
  cursor = found;
  NdxBlock* oldest = found->cache_oldest;
  if (oldest == nullptr) {
    u4error(cx, E3_INTERNAL, "b4get", nullptr);
    return 0;
  }
  // A dirty block leaves only with all the index's changes written in their safe order
  // (new nodes, then the rest from the root down); when a write fails the reclaim fails
  // and every block stays cached with its change.
  if (oldest->dirty && i3write_dirty(found) != 0) return -1;
  NdxBlock* neighbour = list3_unlink(oldest);
  h4free(&cx->block_pool, oldest);
  found->cache_oldest = neighbour;
  if (neighbour == nullptr) found->cache_newest = nullptr;
  found->cached_count--;
  if (found->cached_count < found->max_cached) {
    NdxIndex* next = round_robin_next(found);
    if (next != nullptr) cursor = next;
  }
  return 1;
}

void free_path(NdxIndex* index) {
  TreePath<NdxBlock>* path = &index->path;
  while (path->depth > 0) h4free(&index->context->block_pool, path->blocks[--path->depth]);
  path->cached = 0;
}

void free_list(Engine3Context* cx, NdxBlock* top) {
  while (top != nullptr) {
    NdxBlock* parent = top->prev;
    list3_unlink(top);
    h4free(&cx->block_pool, top);
    top = parent;
  }
}

bool on_path(NdxIndex* index, uint32_t number) {
  for (int i = 0; i < index->path.depth; ++i)
    if (static_cast<uint32_t>(index->path.blocks[i]->block_number) == number) return true;
  return false;
}

// Takes the cached block of that node out of the cache list; null when it is not cached.
NdxBlock* take_cached(NdxIndex* index, uint32_t number) {
  for (NdxBlock* block = index->cache_newest; block != nullptr; block = block->prev) {
    if (static_cast<uint32_t>(block->block_number) != number) continue;
    if (index->cache_newest == block) index->cache_newest = block->prev;
    if (index->cache_oldest == block) index->cache_oldest = block->next;
    list3_unlink(block);
    index->cached_count--;
    return block;
  }
  return nullptr;
}

// A node read from the file is used only when its key count fits the node and it is
// wholly a leaf (no children, record numbers from 1) or wholly a branch (a child in every
// entry): a child number 0 anywhere else would lead to the header block.
bool node_sound(NdxIndex* index, const unsigned char* image) {
  int count = le16(image);
  if (count > index->keys_per_block) return false;
  auto child = [&](int i) { return le32(image + 4 + i * index->entry_size); };
  if (child(0) == 0) {
    for (int i = 0; i < count; ++i)
      if (child(i) != 0 || le32(image + 8 + i * index->entry_size) < 1) return false;
  } else {
    for (int i = 0; i <= count; ++i)
      if (child(i) == 0) return false;
  }
  return true;
}

// Nodes read around a missing one, when the store can keep every node of the file: a
// walk or a run of random changes then reads the index in stretches instead of node by
// node. The copies are of the disk under the header lock, like any other in the store.
constexpr uint32_t NDX_READ_AHEAD = 32;  // nodes, 16 KB

// Reads node target into image (true), keeping the sound nodes of its stretch in the
// store; false on a failed read (reported).
bool read_node(NdxIndex* index, uint32_t target, unsigned char* image) {
  uint32_t nodes = index->next_free_block;
  if (index->store.capacity < nodes) i3size_store(index);  // new nodes since the lock
  if (index->store.capacity < nodes) {
    return u4read_at(index->context, &index->file, target * NDX_BLOCK, image, NDX_BLOCK) == 0;
  }
  uint32_t first = target - target % NDX_READ_AHEAD;
  if (first < 1) first = 1;
  uint32_t end = first + NDX_READ_AHEAD < nodes ? first + NDX_READ_AHEAD : nodes;
  unsigned char stretch[NDX_READ_AHEAD * NDX_BLOCK];
  bool failed = false;
  uint32_t got = u4read_upto(index->context, &index->file, first * NDX_BLOCK, stretch, (end - first) * NDX_BLOCK,
                             &failed);
  if (failed) return false;
  uint32_t whole = got / NDX_BLOCK;
  if (target - first >= whole) return u4read_at(index->context, &index->file, target * NDX_BLOCK, image, NDX_BLOCK) == 0;
  for (uint32_t i = 0; i < whole; ++i) {
    const unsigned char* node = stretch + i * NDX_BLOCK;
    if (first + i == target) memcpy(image, node, NDX_BLOCK);
    else if (store_peek(&index->store, first + i) == nullptr && node_sound(index, node)) store_put(&index->store, first + i, node);
  }
  return true;
}

}  // namespace

// Puts the unlinked block on top of the path (a descent stops at NDX_MAX_DEPTH, a split
// pushes one more).
void b3push(NdxIndex* index, NdxBlock* block) {
  TreePath<NdxBlock>* path = &index->path;
  path->blocks[path->depth++] = block;
  path->cached = path->depth;
}

namespace {

void drop_top(NdxIndex* index) {
  index->path.cached = --index->path.depth;
}

}  // namespace

// A block for the index, standing alone; reclaims one from the cache lists when the pool
// has no free entry, and grows the pool when nothing could be reclaimed.
NdxBlock* b3obtain(NdxIndex* index) {
  Engine3Context* cx = index->context;
  if (!h4has_free(&cx->block_pool) && reclaim_one(index) < 0) return nullptr;
  NdxBlock* block = static_cast<NdxBlock*>(h4take(&cx->block_pool));
  if (block != nullptr) block->next = block->prev = nullptr;
  return block;
}

void b3give_back(NdxIndex* index, NdxBlock* block) { h4free(&index->context->block_pool, block); }

void b3forget(NdxIndex* index, uint32_t number) {
  NdxBlock* block = take_cached(index, number);
  if (block != nullptr) b3give_back(index, block);
}

NdxBlock* b4get(NdxIndex* index) {
  NdxBlock* block = b3obtain(index);
  if (block == nullptr) return nullptr;
  b3push(index, block);
  return block;
}

const unsigned char* b3peek(NdxIndex* index, uint32_t number) {
  for (int i = 0; i < index->path.depth; ++i)
    if (static_cast<uint32_t>(index->path.blocks[i]->block_number) == number) return index->path.blocks[i]->image;
  for (NdxBlock* block = index->cache_newest; block != nullptr; block = block->prev)
    if (static_cast<uint32_t>(block->block_number) == number) return block->image;
  return store_peek(&index->store, number);
}

int b4drop_all(NdxIndex* index) {
  if (i3write_dirty(index) != 0) return -1;
  b3discard_all(index);
  return 0;
}

void b3discard_all(NdxIndex* index) {
  index->has_dirty = 0;
  index->names_new = 0;
  store_clear(&index->store);
  free_path(index);
  free_list(index->context, index->cache_newest);
  index->cache_oldest = index->cache_newest = nullptr;
  index->cached_count = 0;
}

int b4descend(NdxIndex* index, int direction) {
  uint32_t target;
  NdxBlock* top = top_block(index);
  if (!top) {
    target = index->root_block;
  } else {
    int count = b3key_count(top);
    if (b4is_leaf_block(index, top) || top->position < 0 || top->position > count) return -1;
    target = b3child(index, top, top->position);
    if (target == 0) return -1;
  }
  // A child outside the nodes the header counts, or one already on the path (a loop),
  // or a path deeper than any real tree: the file is damaged.
  const char* damage = nullptr;
  if (target < 1 || target >= index->next_free_block) damage = "child node outside the nodes the header counts";
  else if (on_path(index, target)) damage = "child node already on the path (a loop)";
  else if (index->path.depth >= NDX_MAX_DEPTH) damage = "tree deeper than any index can be";
  if (damage != nullptr) {
    I3_DAMAGED(index, damage);
    return -2;
  }
  NdxBlock* block = take_cached(index, target);
  if (block != nullptr) {
    b3push(index, block);
  } else {
    block = b4get(index);
    if (block == nullptr) return -3;
    bool stored = store_get(&index->store, target, block->image);
    bool read = stored || read_node(index, target, block->image);
    // A copy in the store was checked when it was read (or is one this program wrote).
    bool sound = read && (stored || node_sound(index, block->image));
    if (sound && !stored) store_put(&index->store, target, block->image);
    if (!sound) {
      // The partial image never stays on the path or in the cache.
      drop_top(index);
      b3give_back(index, block);
      if (!read) i3fail(index, 140);
      else I3_DAMAGED(index, "node with too many keys, or mixing leaf and branch entries");
      return -2;
    }
    block->block_number = static_cast<int32_t>(target);
  }
  int count = b3key_count(block);
  block->position = static_cast<int16_t>(direction < 0 ? 0 : count - (b4is_leaf_block(index, block) ? 1 : 0));
  return 0;
}

int b4pop(NdxIndex* index) {
  NdxBlock* top = top_block(index);
  if (top == nullptr) return -2;
  if (index->path.depth == 1) return -1;
  drop_top(index);
  list3_link_after(index->cache_newest, top);
  index->cache_newest = top;
  if (index->cache_oldest == nullptr) index->cache_oldest = top;
  index->cached_count++;
  return 0;
}

int b4move_within(NdxIndex* index, int n) {
  NdxBlock* top = top_block(index);
  if (!top) return -n;
  int count = b3key_count(top);
  int room;
  // Positions past the last entry only mark "beyond the end": a move never goes further
  // out, and moving in from there is limited to the node's entries.
  if (n > 0) {
    room = count - top->position;
    if (b4is_leaf_block(index, top) && top->position != count) room -= 1;
    if (room < 0) room = 0;
  } else {
    room = top->position > 0 ? -top->position : 0;
  }
  int moved = n > 0 ? (n < room ? n : room) : (n > room ? n : room);
  top->position = static_cast<int16_t>(top->position + moved);
  return moved;
}

int b4is_leaf(NdxIndex* index) {
  NdxBlock* top = top_block(index);
  return top && b4is_leaf_block(index, top) ? 1 : 0;
}

unsigned char* b4current_entry(NdxIndex* index) {
  NdxBlock* top = top_block(index);
  if (!top) return nullptr;
  int count = b3key_count(top);
  int limit = b4is_leaf_block(index, top) ? count - 1 : count;
  if (top->position < 0 || top->position > limit) return nullptr;
  return b3entry(index, top, top->position);
}
