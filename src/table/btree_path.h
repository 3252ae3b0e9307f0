// B-tree mechanics both index formats share, knowing neither format: the cursor's
// movement along its path, and the walk along a run of equal keys.
//
// The path is an explicit stack of (block, position), level 0 the root, the top the
// current block; each position is the entry the path goes through. Every format keeps
// its cursor in a TreePath of its own blocks; what the movement needs of the format's
// blocks and buffers it asks through TreeOps.
// A step into a neighbouring leaf pops to the first ancestor that can move one entry,
// moves there and descends again. When the step fails (a read error, damage) the pops
// are undone: the path goes back to the entry it was on, so that a cursor never points
// at a half-moved state; if even that cannot be done the path is emptied (no current
// entry). Changes that alter the tree end by emptying the path.
#pragma once
#include <cstdint>

// Deepest path any format follows (with room for the block a split puts above the top).
constexpr int TREE_PATH_MAX = 42;

// A cursor's path, the storage of every format's cursor: blocks[0] the root,
// blocks[depth - 1] the current block, each block's position (its int16_t `position`) the
// entry the path goes through. blocks[depth .. cached) are blocks of an earlier path
// below that point that the format keeps there (a format that keeps none leaves cached
// at depth).
template <typename Block>
struct TreePath {
  Block* blocks[TREE_PATH_MAX];
  int16_t depth;
  int16_t cached;
};

template <typename Block>
inline Block* tree_top(const TreePath<Block>* path) {
  return path->depth > 0 ? path->blocks[path->depth - 1] : nullptr;
}

// What the shared movement asks of a format about its tree (the path is the tree's own).
template <typename Block>
struct TreeOps {
  // Positions in the block: entries in a leaf, entries + 1 (the trailing child) in a branch.
  int (*positions)(void* tree, const Block* block);
  bool (*is_leaf)(void* tree, const Block* block);
  // Pushes the child the top's position leads to, positioned on its first position:
  // 0, or negative on failure with the path as it was (the failure reported).
  int (*descend)(void* tree);
  void (*pop)(void* tree);                        // the top leaves the path (may stay cached)
  void (*clear)(void* tree);                      // no current entry
  // Sets the pending error aside (code 0) for the way back after a failed step, and
  // puts it back (code = what the first call returned); the previous code. Null when
  // a pending error stops nothing.
  int (*swap_error)(void* tree, int code);
};

template <typename Block>
struct TreeCursor {
  TreePath<Block>* path;
  const TreeOps<Block>* ops;
  void* tree;
};

// A search from the top of the path (the root, on a path of one level) down to a leaf:
// at each level place() puts the block's position where the search goes on (the
// format's own search within a block) and gives its result; the leaf's result is
// returned, negative when a descent fails.
template <typename Block>
int tree_search(const TreeCursor<Block>& c, int (*place)(void* tree, Block* block, const void* search),
                const void* search);

// Moves the path n entries (from a leaf position): the number moved, of the sign of n;
// fewer at either end, where the path stays on the last or first entry. -n when a step
// fails: the path is then back where it was, or empty.
template <typename Block>
int32_t tree_move(const TreeCursor<Block>& c, int32_t n);

// A tag or index positioned by its own search, seen through four operations.
struct RunCursor {
  struct Ops {
    // Positions on the first entry whose key equals key over the whole key length: 0 on
    // it, positive when there is none, negative on failure.
    int (*to_first_equal)(void* tree, const unsigned char* key);
    // The current entry's record number.
    int32_t (*record)(void* tree);
    // One entry on: 1 moved, 0 at the end, negative on failure.
    int (*step)(void* tree);
    // Whether the current entry's key equals key over the whole key length.
    bool (*same_key)(void* tree, const unsigned char* key);
  };
  void* tree;
  const Ops* ops;
};

// Finds the entry of (key, record) anywhere in the run of equal keys, in whatever order
// the run's records stand (another program may have stored them out of record order):
// 0 positioned on it, 1 when the run has no such entry (the position is then anywhere),
// negative on failure. A search by record order would stop at the first greater record
// and miss it.
int run_find_record(const RunCursor* cursor, const unsigned char* key, int32_t record);

// ---- the movement, for each format's blocks ---------------------------------------------

namespace tree_path_detail {

// Moves within the top block by at most m positions (not past either end, and never
// from "after the last entry" further out); the positions moved.
template <typename Block>
int move_within(const TreeCursor<Block>& c, int m) {
  Block* b = tree_top(c.path);
  int pos = b->position;
  int last = c.ops->positions(c.tree, b) - 1;
  if (last < 0) return 0;  // a block without entries (damage): nothing to move over
  int limit = m < 0 ? -pos : (pos > last ? 0 : last - pos);
  if (m < 0 ? m < limit : m > limit) m = limit;
  b->position = static_cast<int16_t>(pos + m);
  return m;
}

// Descends from the top to a leaf, each new level on its first position (toward > 0)
// or its last. 0 or negative.
template <typename Block>
int descend_to_leaf(const TreeCursor<Block>& c, int toward) {
  while (!c.ops->is_leaf(c.tree, tree_top(c.path))) {
    if (c.ops->descend(c.tree) < 0) return -1;
    if (toward < 0) {
      Block* b = tree_top(c.path);
      b->position = static_cast<int16_t>(c.ops->positions(c.tree, b) - 1);
    }
  }
  return 0;
}

struct SavedPath {
  int depth;
  int16_t positions[TREE_PATH_MAX];
};

template <typename Block>
void save(const TreeCursor<Block>& c, SavedPath* s) {
  s->depth = c.path->depth;
  for (int i = 0; i < s->depth; ++i) s->positions[i] = c.path->blocks[i]->position;
}

// Back to the saved path: up to the deepest level both share, then down the saved
// positions (blocks the format mostly still holds). False when that fails too.
template <typename Block>
bool restore_path(const TreeCursor<Block>& c, const SavedPath* s) {
  TreePath<Block>* p = c.path;
  while (p->depth > s->depth) c.ops->pop(c.tree);
  // The levels still on the path are the saved ones until the first moved position.
  int same = 0;
  while (same < p->depth && p->blocks[same]->position == s->positions[same]) ++same;
  while (p->depth > same + 1) c.ops->pop(c.tree);
  for (int i = p->depth - 1;; ++i) {
    p->blocks[i]->position = s->positions[i];
    if (i + 1 >= s->depth) return true;
    if (c.ops->descend(c.tree) < 0) return false;
  }
}

// The same with the failure that made it necessary set aside (and kept as the report).
template <typename Block>
bool restore(const TreeCursor<Block>& c, const SavedPath* s) {
  int saved = c.ops->swap_error != nullptr ? c.ops->swap_error(c.tree, 0) : 0;
  bool back = restore_path(c, s);
  if (c.ops->swap_error != nullptr) c.ops->swap_error(c.tree, saved);
  return back;
}

}  // namespace tree_path_detail

template <typename Block>
int tree_search(const TreeCursor<Block>& c, int (*place)(void* tree, Block* block, const void* search),
                const void* search) {
  for (;;) {
    Block* b = tree_top(c.path);
    int r = place(c.tree, b, search);
    if (c.ops->is_leaf(c.tree, b)) return r;
    if (c.ops->descend(c.tree) < 0) return -1;
  }
}

template <typename Block>
int32_t tree_move(const TreeCursor<Block>& c, int32_t n) {
  using namespace tree_path_detail;
  if (c.path->depth == 0) return -n;
  int d = n < 0 ? -1 : 1;
  int32_t remaining = n;
  SavedPath before;
  for (;;) {
    if (descend_to_leaf(c, d) != 0) break;
    // In the leaf, then one entry further up for every step into a neighbouring leaf.
    int32_t step = remaining > 30000 ? 30000 : (remaining < -30000 ? -30000 : remaining);
    remaining -= move_within(c, static_cast<int>(step));
    if (remaining == 0) return n;
    save(c, &before);
    bool stepped = false;
    while (c.path->depth > 1) {
      c.ops->pop(c.tree);
      if (move_within(c, d) == d) {
        stepped = true;
        break;
      }
    }
    if (!stepped) {
      // At the end: back on the last (first) entry.
      if (!restore(c, &before)) break;
      return n - remaining;
    }
    remaining -= d;
    if (descend_to_leaf(c, d) == 0) continue;
    // The neighbour could not be reached: back where the step began.
    if (restore(c, &before)) return -n;
    break;
  }
  c.ops->clear(c.tree);
  return -n;
}

// Index entries are hints: a killed writer can leave entries whose record gives another
// key, fails the filter or does not exist yet. A landing makes the entry the cursor is on
// current only when its record gives that entry, and otherwise steps past it in the
// direction (1 or -1) until a live one. The format answers three questions:
//   int at(Entry* entry)             0 with the cursor's entry (record, key) filled in,
//                                    1 when the cursor is past the end, else a failure;
//   int live(const Entry&, bool* is) 0 with *is telling whether the entry's record gives
//                                    it (the record then current), else a result to return;
//   int step(const Entry&, int dir)  1 on the next entry (finding the stale one again when
//                                    the cursor lost its place), 0 when there is none,
//                                    else a failure.
// 0 on a live entry, 1 when none is left that way, else the format's result.
template <typename Entry, typename Ops>
int tree_land(Ops& ops, int direction, Entry* entry) {
  for (;;) {
    int r = ops.at(entry);
    if (r != 0) return r;
    bool is_live = false;
    r = ops.live(*entry, &is_live);
    if (r != 0) return r;
    if (is_live) return 0;
    r = ops.step(*entry, direction);
    if (r != 1) return r == 0 ? 1 : r;
  }
}
