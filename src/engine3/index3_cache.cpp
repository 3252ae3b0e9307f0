// The node cache of an NDX index: the path from the root to the current node, the list
// of nodes that left the path, and the shared block pool with its round-robin reclaim.
#include "engine3/index3_internal.h"

namespace {

// Takes the oldest cached block of the index the eviction cursor finds. 1 when a block
// went back to the pool, 0 when no index has one, -1 when the block was dirty and its
// write failed (it stays cached: its change is not lost).
int reclaim_one(int16_t asking) {
  int16_t& cursor = i3eviction_cursor();
  if (cursor < 0) cursor = asking;
  int16_t start = cursor;
  int16_t found = -1;
  int16_t candidate = cursor;
  for (int guard = 0; candidate >= 0 && guard < 32767; ++guard) {
    if (i3index(candidate)->cached_count >= 1) {
      found = candidate;
      break;
    }
    candidate = i3round_robin_next(candidate);
    if (candidate == start) break;
  }
  if (found < 0) return 0;
  cursor = found;
  NdxIndex* victim = i3index(found);
  int16_t oldest = victim->cache_oldest;
  if (oldest < 0) {
    i3error(950, "b4get");
    return 0;
  }
  // A dirty block leaves only with all the index's changes written in their safe order
  // (new nodes, then the rest from the root down); when a write fails the reclaim fails
  // and every block stays cached with its change.
  if (i3block(oldest)->dirty && i3write_dirty(victim) != 0) return -1;
  int16_t neighbour = i3block_free(oldest);
  victim->cache_oldest = neighbour;
  if (neighbour < 0) victim->cache_newest = -1;
  victim->cached_count--;
  if (victim->cached_count < victim->max_cached) {
    int16_t next = i3round_robin_next(found);
    if (next >= 0) cursor = next;
  }
  return 1;
}

void free_list(int16_t top) {
  while (top >= 0) {
    int16_t parent = i3block(top)->prev;
    i3block_free(top);
    top = parent;
  }
}

int path_depth(NdxIndex* index) {
  int depth = 0;
  for (int16_t ref = index->path_top; ref >= 0 && depth <= NDX_MAX_DEPTH; ref = i3block(ref)->prev) ++depth;
  return depth;
}

bool on_path(NdxIndex* index, uint32_t number) {
  for (int16_t ref = index->path_top; ref >= 0; ref = i3block(ref)->prev)
    if (static_cast<uint32_t>(i3block(ref)->block_number) == number) return true;
  return false;
}

// Takes the cached block of that node out of the cache list; -1 when it is not cached.
int16_t take_cached(NdxIndex* index, uint32_t number) {
  for (int16_t ref = index->cache_newest; ref >= 0; ref = i3block(ref)->prev) {
    if (static_cast<uint32_t>(i3block(ref)->block_number) != number) continue;
    NdxBlock* block = i3block(ref);
    if (index->cache_newest == ref) index->cache_newest = block->prev;
    if (index->cache_oldest == ref) index->cache_oldest = block->next;
    i3block_unlink(ref);
    index->cached_count--;
    return ref;
  }
  return -1;
}

// A node read from the file is used only when its key count fits the node and it is
// wholly a leaf (no children, record numbers from 1) or wholly a branch (a child in every
// entry): a child number 0 anywhere else would lead to the header block.
bool node_sound(NdxIndex* index, NdxBlock* block) {
  int count = b3key_count(block);
  if (count > index->keys_per_block) return false;
  if (b4is_leaf_block(index, block)) {
    for (int i = 0; i < count; ++i)
      if (b3child(index, block, i) != 0 || b3record(index, block, i) < 1) return false;
  } else {
    for (int i = 0; i <= count; ++i)
      if (b3child(index, block, i) == 0) return false;
  }
  return true;
}

}  // namespace

// A block for the index, standing alone; reclaims one from the cache lists when the pool
// has no free entry, and grows the pool when nothing could be reclaimed.
int16_t b3obtain(int16_t index) {
  if (!i3block_pool_has_free()) {
    int r = reclaim_one(index);
    if (r < 0) return -1;
  }
  return i3block_take(-1);
}

int16_t b4get(int16_t ref) {
  NdxIndex* index = i3index(ref);
  int16_t block = b3obtain(ref);
  if (block < 0) return -1;
  if (index->path_top >= 0) i3block_link_after(index->path_top, block);
  index->path_top = block;
  return block;
}

int b4drop_all(int16_t ref) {
  NdxIndex* index = i3index(ref);
  if (i3write_dirty(index) != 0) return -1;
  b3discard_all(ref);
  return 0;
}

void b3discard_all(int16_t ref) {
  NdxIndex* index = i3index(ref);
  free_list(index->path_top);
  free_list(index->cache_newest);
  index->path_top = index->cache_oldest = index->cache_newest = -1;
  index->cached_count = 0;
}

int16_t b4descend(int16_t ref, int direction) {
  NdxIndex* index = i3index(ref);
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
  else if (path_depth(index) >= NDX_MAX_DEPTH) damage = "tree deeper than any index can be";
  if (damage != nullptr) {
    I3_DAMAGED(index, damage);
    return -2;
  }
  int16_t block = take_cached(index, target);
  if (block >= 0) {
    if (index->path_top >= 0) i3block_link_after(index->path_top, block);
    index->path_top = block;
  } else {
    int16_t parent = index->path_top;
    block = b4get(ref);
    if (block < 0) return -3;
    NdxBlock* fresh = i3block(block);
    bool read = i3read(index, target * NDX_BLOCK, fresh->image, NDX_BLOCK) == 0;
    bool sound = read && node_sound(index, fresh);
    if (!sound) {
      // The partial image never stays on the path or in the cache.
      i3block_free(block);
      index->path_top = parent;
      if (!read) i3error(140, index->name);
      else I3_DAMAGED(index, "node with too many keys, or mixing leaf and branch entries");
      return -2;
    }
    fresh->block_number = static_cast<int32_t>(target);
  }
  NdxBlock* now = i3block(block);
  int count = b3key_count(now);
  now->position = static_cast<int16_t>(direction < 0 ? 0 : count - (b4is_leaf_block(index, now) ? 1 : 0));
  return block;
}

int16_t b4pop(int16_t ref) {
  NdxIndex* index = i3index(ref);
  if (index->path_top < 0) return -2;
  int16_t top = index->path_top;
  int16_t parent = i3block(top)->prev;
  if (parent < 0) return -1;
  i3block_unlink(top);
  if (index->cache_newest >= 0) i3block_link_after(index->cache_newest, top);
  index->cache_newest = top;
  if (index->cache_oldest < 0) index->cache_oldest = top;
  index->cached_count++;
  index->path_top = parent;
  return parent;
}

int b4move_within(int16_t ref, int n) {
  NdxIndex* index = i3index(ref);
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

int b4is_leaf(int16_t ref) {
  NdxIndex* index = i3index(ref);
  NdxBlock* top = top_block(index);
  return top && b4is_leaf_block(index, top) ? 1 : 0;
}

unsigned char* b4current_entry(int16_t ref) {
  NdxIndex* index = i3index(ref);
  NdxBlock* top = top_block(index);
  if (!top) return nullptr;
  int count = b3key_count(top);
  int limit = b4is_leaf_block(index, top) ? count - 1 : count;
  if (top->position < 0 || top->position > limit) return nullptr;
  return b3entry(index, top, top->position);
}
