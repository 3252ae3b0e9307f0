// B-tree mechanics both index formats share, knowing neither format: the walk along a
// run of equal keys.
#pragma once
#include <cstdint>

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
