// B-tree mechanics both index formats share, knowing neither format: the cursor's
// movement along its path, and the walk along a run of equal keys.
//
// The path is an explicit stack of (block, position), level 0 the root, the top the
// current block; each position is the entry the path goes through. The format keeps the
// stack (its blocks, their buffers and cache) and shows it through the operations below.
// A step into a neighbouring leaf pops to the first ancestor that can move one entry,
// moves there and descends again. When the step fails (a read error, damage) the pops
// are undone: the path goes back to the entry it was on, so that a cursor never points
// at a half-moved state; if even that cannot be done the path is emptied (no current
// entry). Changes that alter the tree end by emptying the path.
#pragma once
#include <cstdint>

// Deepest path any format follows.
constexpr int TREE_PATH_MAX = 40;

struct TreePath {
  struct Ops {
    int (*depth)(void* tree);                       // levels on the path
    // Positions at the level: entries in a leaf, entries + 1 (the trailing child) in a branch.
    int (*positions)(void* tree, int level);
    int (*position)(void* tree, int level);
    void (*set_position)(void* tree, int level, int position);
    bool (*is_leaf)(void* tree, int level);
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
  void* tree;
  const Ops* ops;
};

// A search from the top of the path (the root, on a path of one level) down to a leaf:
// at each level place() puts the block's position where the search goes on (the
// format's own search within a block) and gives its result; the leaf's result is
// returned, negative when a descent fails.
int tree_search(const TreePath* path, int (*place)(void* tree, int level, const void* search),
                const void* search);

// Moves the path n entries (from a leaf position): the number moved, of the sign of n;
// fewer at either end, where the path stays on the last or first entry. -n when a step
// fails: the path is then back where it was, or empty.
int32_t tree_move(const TreePath* path, int32_t n);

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
