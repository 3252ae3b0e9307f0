// Positioning in an NDX index: key comparison, seeking a key or a key with its record
// number, the first and last key, and skipping in key order.
#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "engine3/index3_internal.h"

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
  pop_to_root(index);
  if (index->path_top == nullptr && b4descend(index, -1) < 0) return -1;
  for (;;) {
    r = search_node(index, key, length);
    NdxBlock* top = top_block(index);
    if (b4is_leaf_block(index, top)) {
      if (r == 3) top->position = static_cast<int16_t>(b3key_count(top) + 1);
      return r;
    }
    int d = b4descend(index, -1);
    if (d == -1) i3fail(index, 320);  // a branch entry without a child
    if (d < 0) return -1;
  }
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

// The leftmost equal key, then one entry at a time to the record's place.
int seek_entry_scan(NdxIndex* index, const unsigned char* key, int32_t record) {
  int r = i3seek(index, key, full_length(index));
  if (r < 0) return -1;
  if (r >= 2) return r;
  for (;;) {
    uint32_t here = static_cast<uint32_t>(i3current_record(index));
    if (here == static_cast<uint32_t>(record)) return 0;
    if (here > static_cast<uint32_t>(record)) return 1;
    int32_t moved = i4skip(index, 1);
    if (moved < 0) return -1;
    if (moved == 0) return 4;
    NdxBlock* top = top_block(index);
    if (i3compare(index, b3key(index, top, top->position), key, full_length(index)) != 0) return 1;
  }
}

// Places the path just past the last entry whose key is not above the given one: in each
// branch the first separator above it, in the leaf the first entry above it.
int seek_past(NdxIndex* index, const unsigned char* key) {
  int r = i4lock_header(index, index->context->lock_wait);
  if (r < 0) return r;
  pop_to_root(index);
  if (index->path_top == nullptr && b4descend(index, -1) < 0) return -1;
  for (;;) {
    NdxBlock* top = top_block(index);
    place_in_node(index, top, key, full_length(index), true);
    if (b4is_leaf_block(index, top)) return 0;
    int d = b4descend(index, -1);
    if (d == -1) i3fail(index, 320);
    if (d < 0) return -1;
  }
}

// True when the path ends at the very end of the index.
bool past_last_key(NdxIndex* index) {
  for (NdxBlock* block = index->path_top; block != nullptr; block = block->prev)
    if (block->position < b3key_count(block)) return false;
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
  if (index->path_top != nullptr) {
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
  int dir = n < 0 ? -1 : 1;
  int32_t remaining = n;
  NdxBlock* top = top_block(index);
  int r = 0;
  if (!top) r = i4first_key(index);
  else if (top->position >= b3key_count(top)) r = i4last_key(index);
  else if (!b4is_leaf_block(index, top)) r = i4first_key(index);
  if (r < 0) return -n;
  if (r == 3) return 0;
  for (;;) {
    for (;;) {
      int d = b4descend(index, -dir);
      if (d == -1) break;
      if (d < -1) return -n;  // read failure, damage or no block to be had
    }
    remaining -= b4move_within(index, remaining);
    if (remaining == 0) return n;
    for (;;) {
      int p = b4pop(index);
      if (p == -2) {
        u4error(index->context, E3_INTERNAL, "i4skip", nullptr);
        return -n;
      }
      if (p == -1) {
        top = top_block(index);
        if (n > 0) top->position = static_cast<int16_t>(top->position + 1);
        return n - remaining;
      }
      if (b4move_within(index, dir) == dir) break;
    }
    remaining -= dir;
  }
}
