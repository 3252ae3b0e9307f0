// Positioning in an NDX index: key comparison, seeking a key or a key with its record
// number, the first and last key, and skipping in key order.
#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "engine3/index3_internal.h"
#include "table/btree_path.h"

namespace {

// Binary search of the node for the leftmost entry whose key is above the given one, or
// with past_equal false not below it; the node's position is set there.
int place_in_node(NdxIndex* index, NdxBlock* node, const unsigned char* key, int length, bool past_equal) {
  int lo = 0, hi = b3key_count(node);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = i3compare(index, b3key(index, node, mid), key, length);
    if (c < 0 || (past_equal && c == 0)) lo = mid + 1;
    else hi = mid;
  }
  node->position = static_cast<int16_t>(lo);
  return lo;
}

// The leftmost entry whose key is not below the given one. 0 equal, 1 equal over a
// prefix, 2 on a greater key, 3 beyond every key.
int search_node(NdxIndex* index, const unsigned char* key, int length) {
  NdxBlock* top = top_block(index);
  int lo = place_in_node(index, top, key, length, false);
  if (lo == b3key_count(top)) return 3;
  if (i3compare(index, b3key(index, top, lo), key, length) != 0) return 2;
  return index->numeric_keys || length >= index->key_length ? 0 : 1;
}

void pop_to_root(NdxIndex* index) {
  while (b4pop(index) >= 0) {
  }
}

int full_length(NdxIndex* index) { return index->key_length; }

// The path on the root alone.
int to_root(NdxIndex* index) {
  pop_to_root(index);
  return index->path.depth == 0 && b4descend(index, -1) < 0 ? -1 : 0;
}

struct KeySearch {
  const unsigned char* key;
  int length;
};

// The index's path as the shared movement sees it.
NdxIndex* index_of(void* p) { return static_cast<NdxIndex*>(p); }
const TreeOps<NdxBlock> kNdxPath = {
    [](void* p, const NdxBlock* b) {
      return b3key_count(b) + (b4is_leaf_block(index_of(p), const_cast<NdxBlock*>(b)) ? 0 : 1);
    },
    [](void* p, const NdxBlock* b) { return b4is_leaf_block(index_of(p), const_cast<NdxBlock*>(b)); },
    [](void* p) {
      int d = b4descend(index_of(p), -1);
      if (d == -1) I3_DAMAGED(index_of(p), "branch entry without a child");
      return d < 0 ? -1 : 0;
    },
    [](void* p) { b4pop(index_of(p)); },
    [](void* p) {
      // On the root, past its end: no current entry, and the next skip starts afresh.
      pop_to_root(index_of(p));
      NdxBlock* root = top_block(index_of(p));
      if (root != nullptr) root->position = static_cast<int16_t>(b3key_count(root) + 1);
    },
    nullptr,  // the engine's error stops no block read
};

}  // namespace

int i3compare(NdxIndex* index, const unsigned char* a, const unsigned char* b, int length) {
  if (!index->numeric_keys) return memcmp(a, b, static_cast<size_t>(length));
  double x = le_double(a), y = le_double(b);
  // NaN only comes from damaged files or odd expressions: one consistent place for it,
  // equal to itself and above every number.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : 1) : -1;
  double d = x - y;
  if (d > 1e-13) return 1;
  if (d >= -1e-13) return 0;
  return -1;
}

int i4compare(NdxIndex* index, const unsigned char* a, const unsigned char* b) {
  return i3compare(index, a, b, full_length(index));
}

int i3seek(NdxIndex* index, const unsigned char* key, int length) {
  int r = i4lock_header(index, index->context->lock_wait);
  if (r < 0) return r;
  if (to_root(index) != 0) return -1;
  KeySearch search = {key, length};
  r = tree_search<NdxBlock>(
      {&index->path, &kNdxPath, index},
      [](void* p, NdxBlock*, const void* s) {
        const KeySearch* k = static_cast<const KeySearch*>(s);
        return search_node(index_of(p), k->key, k->length);
      },
      &search);
  NdxBlock* top = top_block(index);
  if (r == 3) top->position = static_cast<int16_t>(b3key_count(top) + 1);
  return r;
}

int i4seek_key(NdxIndex* index, const unsigned char* key) {
  int length = index->key_length;
  if (!index->numeric_keys) {
    const void* end = memchr(key, 0, index->key_length);
    if (end) length = static_cast<int>(static_cast<const unsigned char*>(end) - key);
  }
  return i3seek(index, key, length);
}

namespace {

// On the leftmost leaf of a run of equal keys: the leaf among its parent's children of the
// run that holds the place of (key, record), by a binary search over the last entries of
// those children while each is in memory (else the path stays). 0, or -1 on failure.
int jump_in_run(NdxIndex* index, const unsigned char* key, uint32_t wanted) {
  if (index->path.depth < 2) return 0;
  NdxBlock* parent = index->path.blocks[index->path.depth - 2];
  const int first = parent->position;
  // The run's children: those whose separator equals the key, and the one after them.
  int run_end = place_in_node(index, parent, key, full_length(index), true);
  parent->position = static_cast<int16_t>(first);
  int lo = first, hi = run_end;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    const unsigned char* child = b3peek(index, b3child(index, parent, mid));
    if (child == nullptr) return 0;
    int count = le16(child);
    if (count < 1 || count > index->keys_per_block || le32(child + 4) != 0) return 0;  // a leaf with entries
    const unsigned char* last = child + 4 + (count - 1) * index->entry_size;
    if (i3compare(index, last + 8, key, full_length(index)) == 0 && le32(last + 4) < wanted) lo = mid + 1;
    else hi = mid;
  }
  if (lo == first) return 0;
  b4pop(index);
  parent->position = static_cast<int16_t>(lo);
  return b4descend(index, -1) == 0 ? 0 : -1;
}

// The leftmost equal key, then leaf by leaf to the record's place: in each leaf a binary
// search for the first entry not below (key, record), a step to the next leaf when the
// run goes on past this one. A run of many equal keys costs a step per leaf, not per entry.
int seek_entry_scan(NdxIndex* index, const unsigned char* key, int32_t record) {
  int r = i3seek(index, key, full_length(index));
  if (r < 0) return -1;
  if (r >= 2) return r;
  const uint32_t wanted = static_cast<uint32_t>(record);
  if (jump_in_run(index, key, wanted) != 0) return -1;
  for (;;) {
    NdxBlock* leaf = top_block(index);
    int count = b3key_count(leaf);
    int lo = leaf->position, hi = count;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (i3compare(index, b3key(index, leaf, mid), key, full_length(index)) == 0 &&
          b3record(index, leaf, mid) < wanted)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < count) {
      leaf->position = static_cast<int16_t>(lo);
      bool same = i3compare(index, b3key(index, leaf, lo), key, full_length(index)) == 0;
      return same && b3record(index, leaf, lo) == wanted ? 0 : 1;
    }
    // Every entry left in this leaf is of the run and below the record: the next leaf.
    // A leaf without entries stands in no run (and a step of 0 would not move).
    if (leaf->position >= count) return I3_DAMAGED(index, "leaf without entries in a run of equal keys");
    int32_t step = count - leaf->position;
    int32_t moved = i4skip(index, step);
    if (moved < 0) return -1;
    if (moved < step) return 4;  // the run ends the index
    leaf = top_block(index);
    if (i3compare(index, b3key(index, leaf, leaf->position), key, full_length(index)) != 0) return 1;
  }
}

// Places the path just past the last entry whose key is not above the given one: in each
// branch the first separator above it, in the leaf the first entry above it.
int seek_past(NdxIndex* index, const unsigned char* key) {
  int r = i4lock_header(index, index->context->lock_wait);
  if (r < 0) return r;
  if (to_root(index) != 0) return -1;
  return tree_search<NdxBlock>(
      {&index->path, &kNdxPath, index},
      [](void* p, NdxBlock*, const void* k) {
        NdxIndex* index = index_of(p);
        place_in_node(index, top_block(index), static_cast<const unsigned char*>(k), full_length(index), true);
        return 0;
      },
      key);
}

// True when the path ends at the very end of the index.
bool past_last_key(NdxIndex* index) {
  for (int i = 0; i < index->path.depth; ++i)
    if (index->path.blocks[i]->position < b3key_count(index->path.blocks[i])) return false;
  return true;
}

}  // namespace

int i4seek_entry(NdxIndex* index, const unsigned char* key, int32_t record) {
  // Keys built from records are compared over their whole length: a NUL inside one is
  // a byte like any other. Equal keys stand in record-number order and a new record
  // mostly has the highest number, so the place just past the last equal key is looked
  // at first: a key held by many records costs no walk along all of them.
  if (seek_past(index, key) < 0) return -1;
  NdxBlock* top = top_block(index);
  int place = top->position;
  if (place == 0) return seek_entry_scan(index, key, record);
  bool beyond = past_last_key(index);
  top->position = static_cast<int16_t>(place - 1);
  uint32_t before = static_cast<uint32_t>(i3current_record(index));
  if (i3compare(index, b3key(index, top, place - 1), key, full_length(index)) != 0) {
    top->position = static_cast<int16_t>(place);
    return beyond ? 3 : 2;
  }
  if (before == static_cast<uint32_t>(record)) return 0;
  if (before > static_cast<uint32_t>(record)) return seek_entry_scan(index, key, record);
  top->position = static_cast<int16_t>(place);
  return beyond ? 4 : 1;
}

namespace {

int to_end(NdxIndex* index, int direction) {
  int r = i4lock_header(index, index->context->lock_wait);
  if (r < 0) return r;
  if (index->path.depth > 0) {
    pop_to_root(index);
    NdxBlock* root = top_block(index);
    int count = b3key_count(root);
    root->position = static_cast<int16_t>(direction < 0 ? 0 : count - (b4is_leaf_block(index, root) ? 1 : 0));
  }
  for (;;) {
    int d = b4descend(index, direction);
    if (d == -1) break;
    if (d < -1) return -1;
  }
  NdxBlock* top = top_block(index);
  int count = b3key_count(top);
  if (count == 0) {
    top->position = 0;
    return 3;
  }
  if (direction > 0) top->position = static_cast<int16_t>(count - 1);
  return 0;
}

}  // namespace

int i4first_key(NdxIndex* index) { return to_end(index, -1); }
int i4last_key(NdxIndex* index) { return to_end(index, 1); }

int32_t i3current_record(NdxIndex* index) {
  NdxBlock* top = top_block(index);
  if (!top || !b4is_leaf_block(index, top) || top->position < 0 || top->position >= b3key_count(top))
    return 0;
  return static_cast<int32_t>(b3record(index, top, top->position));
}

int32_t i4skip(NdxIndex* index, int32_t n) {
  if (i4lock_header(index, index->context->lock_wait) < 0) return -n;
  NdxBlock* top = top_block(index);
  int r = 0;
  if (!top) r = i4first_key(index);
  else if (top->position >= b3key_count(top)) r = i4last_key(index);
  else if (!b4is_leaf_block(index, top)) r = i4first_key(index);
  if (r < 0) return -n;
  if (r == 3) return 0;
  int32_t moved = tree_move<NdxBlock>({&index->path, &kNdxPath, index}, n);
  // Past the end forwards: the leaf's position after its last entry marks it.
  if (n > 0 && moved >= 0 && moved < n) {
    top = top_block(index);
    top->position = static_cast<int16_t>(b3key_count(top));
  }
  return moved;
}

int i3find_in_run(NdxIndex* index, const unsigned char* key, int32_t record) {
  static const RunCursor::Ops ops = {
      [](void* p, const unsigned char* k) {
        NdxIndex* index = index_of(p);
        int r = i3seek(index, k, full_length(index));
        return r < 0 ? -1 : r;
      },
      [](void* p) { return i3current_record(index_of(p)); },
      [](void* p) {
        int32_t moved = i4skip(index_of(p), 1);
        return moved < 0 ? -1 : static_cast<int>(moved);
      },
      [](void* p, const unsigned char* k) {
        NdxIndex* index = index_of(p);
        NdxBlock* top = top_block(index);
        return i3compare(index, b3key(index, top, top->position), k, full_length(index)) == 0;
      },
  };
  RunCursor cursor = {index, &ops};
  return run_find_record(&cursor, key, record);
}
