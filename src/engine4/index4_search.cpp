// Reading a tag's B-tree: the descent with its cursor and cache, search, first and
// last entry, movement by n entries, and the current entry.
//
// The cursor is an explicit stack (Tag::path): blocks[0] is the root, blocks[depth-1]
// the current block, and each block's position is the entry the path goes through.
// Levels below the path keep the blocks last used there, so that a search repeating the
// previous path reads nothing; the first level that differs drops the levels under it.
// A step that fails leaves the cursor on the blocks it had.
#include <cstring>

#include "engine4/index4_internal.h"
#include "table/btree_path.h"

namespace index4 {

namespace {

// Reads block n into b and checks what the code relies on: the key count fits the
// tag's geometry, and a leaf names records from 1 on.
int read_block(Tag* t, TagBlock* b, int32_t n) {
  IndexFile* x = t->index_file;
  if (u4file_read(&x->file, block_offset(n), b->image, x->block_size) != 0) return -1;
  std::memset(b->image + x->block_size, 0, x->image_size - x->block_size);
  b->block_number = n;
  int k = key_count(b);
  if (k > t->max_keys) return MDX_DAMAGED(x, "block holds more keys than the tag allows");
  if (is_leaf(t, b)) {
    for (int i = 0; i < k; ++i) {
      uint32_t record = pointer_at(t, b, i);
      if (record == 0 || record > 0x7FFFFFFFu) return MDX_DAMAGED(x, "leaf entry names record 0 or one beyond the 32-bit range");
    }
  }
  return 0;
}

}  // namespace

int root_of(Tag* t) {
  if (t->root > 0) return 0;
  IndexFile* x = t->index_file;
  unsigned char bytes[4];
  if (u4file_read(&x->file, t->header_offset, bytes, 4) != 0) return -1;
  uint32_t root = le32(bytes);
  // A root of 0 would make the file header a block.
  if (!block_number_ok(x, root)) return MDX_DAMAGED(x, "tag root outside the file");
  t->root = static_cast<int32_t>(root);
  return 0;
}

int descend(Tag* t) {
  IndexFile* x = t->index_file;
  if (failed(t->context)) return -1;
  int64_t target;
  if (t->path.depth > 0) {
    TagBlock* b = top(t);
    if (is_leaf(t, b)) return 1;
    target = pointer_at(t, b, b->position);
  } else {
    if (root_of(t) != 0) return -1;
    target = t->root;
  }
  // A child outside the file, or one already on the path (a loop), is damage.
  if (!block_number_ok(x, target)) return MDX_DAMAGED(x, "child block outside the file");
  if (t->path.depth >= T4_MAX_DEPTH) return MDX_DAMAGED(x, "tree deeper than any tag can be");
  for (int i = 0; i < t->path.depth; ++i)
    if (t->path.blocks[i]->block_number == target) return MDX_DAMAGED(x, "child block already on the path (a loop)");
  int level = t->path.depth;
  if (level >= t->path.cached || t->path.blocks[level]->block_number != target) {
    trim_cache(t, level);
    TagBlock* b = take_held(x, static_cast<int32_t>(target));
    if (b == nullptr) {
      b = new_buffer(x);
      if (b == nullptr) return -1;
      if (read_block(t, b, static_cast<int32_t>(target)) != 0) {
        free_buffer(x, b);
        return -1;
      }
      // Emptied leaves are given back, so one below the root is damage: a move would
      // run off it to a position before its first entry.
      if (level > 0 && is_leaf(t, b) && key_count(b) == 0) {
        free_buffer(x, b);
        return MDX_DAMAGED(x, "empty leaf below the root");
      }
    }
    t->path.blocks[level] = b;
    t->path.cached = static_cast<int16_t>(level + 1);
  }
  t->path.depth = static_cast<int16_t>(level + 1);
  t->path.blocks[level]->position = 0;
  return 0;
}

int to_root(Tag* t) {
  t->path.depth = 0;
  return descend(t) < 0 ? -1 : 0;
}

namespace {

// The tag's cursor as the shared path sees it.
Tag* tag_of(void* p) { return static_cast<Tag*>(p); }
const TreeOps<TagBlock> kTagPath = {
    [](void* p, const TagBlock* b) { return key_count(b) + (is_leaf(tag_of(p), b) ? 0 : 1); },
    [](void* p, const TagBlock* b) { return is_leaf(tag_of(p), b); },
    [](void* p) { return descend(tag_of(p)) < 0 ? -1 : 0; },
    [](void* p) { --tag_of(p)->path.depth; },
    [](void* p) { tag_of(p)->path.depth = 0; },
    [](void* p, int code) { return u4swap_error(tag_of(p)->context, code); },
};

}  // namespace

namespace {

// First position whose key is at or after the search key (after it, for `after`); 0
// when an equal key was met.
int search_block(Tag* t, TagBlock* b, const unsigned char* key, int length, bool after = false) {
  int hi = key_count(b);
  int lo = -1;
  int f = 1;
  while (lo < hi - 1) {
    int mid = (hi + lo) / 2;
    int r = t->compare(key_at(t, b, mid), key, static_cast<int16_t>(length));
    if (r > 0 || (r == 0 && !after)) {
      hi = mid;
      f = r;
    } else {
      lo = mid;
    }
  }
  b->position = static_cast<int16_t>(hi);
  return f == 0 ? 0 : R4_AFTER;
}

void to_last_position(Tag* t, TagBlock* b) { b->position = static_cast<int16_t>(last_position(t, b)); }

}  // namespace

namespace {

struct KeySearch {
  const unsigned char* key;
  int length;
  bool after;
};

int descend_to(Tag* t, const unsigned char* key, int length, bool after) {
  if (length > t->key_length) length = t->key_length;
  if (length < 0) length = 0;
  if (to_root(t) != 0) return -1;
  KeySearch search = {key, length, after};
  return tree_search<TagBlock>(
      {&t->path, &kTagPath, t},
      [](void* p, TagBlock* b, const void* s) {
        const KeySearch* k = static_cast<const KeySearch*>(s);
        return search_block(tag_of(p), b, k->key, k->length, k->after);
      },
      &search);
}

}  // namespace

int find_key(Tag* t, const unsigned char* key, int length) { return descend_to(t, key, length, false); }

int to_first(Tag* t) {
  if (to_root(t) != 0) return -1;
  for (;;) {
    int r = descend(t);
    if (r < 0) return -1;
    if (r == 1) return 0;
  }
}

int to_last(Tag* t) {
  if (to_root(t) != 0) return -1;
  for (;;) {
    to_last_position(t, top(t));
    int r = descend(t);
    if (r < 0) return -1;
    if (r == 1) return 0;
  }
}

int32_t move(Tag* t, int32_t n) {
  if (t->path.depth == 0 && to_first(t) != 0) {
    t->path.depth = 0;
    return -n;
  }
  return tree_move<TagBlock>({&t->path, &kTagPath, t}, n);
}

int find_entry(Tag* t, const unsigned char* key, int32_t record_number) {
  if (failed(t->context)) return -1;
  // Most often the record is the newest with its key: its place is after the whole run
  // of equal keys. Look there first (the entry before the first greater key, when it is
  // in the same leaf), so that an append neither walks the run nor leaves the path it
  // will use next.
  int r = descend_to(t, key, t->key_length, true);
  if (r < 0) return -1;
  TagBlock* b = top(t);
  if (b->position == 0) {
    // The entry before is in the leaf to the left (or there is none).
    int32_t moved = move(t, -1);
    if (failed(t->context)) return -1;
    if (moved == 0) return R4_AFTER;  // below every key: on the first entry
    b = top(t);
    ++b->position;  // after that entry (used only when its key is equal: then it may go here)
  }
  int p = b->position;
  // A smaller key before means no equal key - as long as every separator is its child's
  // highest key. One left lower by an interrupted write (a child cut down on disk after
  // its parent) hides keys from this look, so "none" is confirmed from the first key on.
  if (t->compare(key_at(t, b, p - 1), key, static_cast<int16_t>(t->key_length)) == 0) {
    int32_t last = static_cast<int32_t>(pointer_at(t, b, p - 1));
    if (last == record_number) {
      b->position = static_cast<int16_t>(p - 1);
      return 0;
    }
    if (last < record_number) return 1;
  }
  // Within the run, or its end is in another leaf: from the run's first entry on, by
  // record number.
  r = find_key(t, key, t->key_length);
  if (r != 0) return r < 0 ? -1 : r;
  for (;;) {
    int32_t here = t4record_number(t);
    if (here == record_number) return 0;
    if (here > record_number) return 1;
    int32_t moved = move(t, 1);
    if (failed(t->context)) return -1;
    if (moved != 1) {
      top(t)->position = static_cast<int16_t>(key_count(top(t)));
      return 1;
    }
    if (t->compare(key_at(t, top(t), top(t)->position), key, static_cast<int16_t>(t->key_length)) != 0) return 1;
  }
}

int find_in_run(Tag* t, const unsigned char* key, int32_t record_number) {
  static const RunCursor::Ops ops = {
      [](void* p, const unsigned char* k) {
        Tag* tag = static_cast<Tag*>(p);
        return find_key(tag, k, tag->key_length);
      },
      [](void* p) { return t4record_number(static_cast<Tag*>(p)); },
      [](void* p) {
        Tag* tag = static_cast<Tag*>(p);
        int32_t moved = move(tag, 1);
        return failed(tag->context) ? -1 : (moved == 1 ? 1 : 0);
      },
      [](void* p, const unsigned char* k) {
        Tag* tag = static_cast<Tag*>(p);
        TagBlock* b = top(tag);
        return tag->compare(key_at(tag, b, b->position), k, static_cast<int16_t>(tag->key_length)) == 0;
      },
  };
  RunCursor cursor = {t, &ops};
  return run_find_record(&cursor, key, record_number);
}

}  // namespace index4

using namespace index4;

namespace {

// One positioning under the tag's lock: claimed here unless the caller holds it, and a
// failure leaves no current entry.
template <typename F>
int claimed(Tag* t, F position) {
  if (t == nullptr) return -1;
  bool took = false;
  int r = claim_read(t, &took);
  if (r != 0) return r;
  r = position();
  if (r < 0) t->path.depth = 0;
  end_read(t, took);
  return r;
}

}  // namespace

int t4find_key(Tag* t, const unsigned char* key, int length) {
  return claimed(t, [&] { return find_key(t, key, length); });
}

int t4to_first(Tag* t) {
  return claimed(t, [&] { return to_first(t); });
}

int t4to_last(Tag* t) {
  return claimed(t, [&] { return to_last(t); });
}

int32_t t4move(Tag* t, int32_t n) {
  if (t == nullptr) return -n;
  bool took = false;
  if (claim_read(t, &took) != 0) return -n;
  int32_t moved = move(t, n);  // a failed step leaves the entry it started from, or none
  end_read(t, took);
  return moved;
}

int t4find_entry(Tag* t, const unsigned char* key, int32_t record_number) {
  return claimed(t, [&] { return find_entry(t, key, record_number); });
}

int t4past_end(Tag* t) {
  TagBlock* b = t != nullptr ? top(t) : nullptr;
  if (b == nullptr) return 1;
  return b->position >= key_count(b) ? 1 : 0;
}

int32_t t4record_number(Tag* t) {
  TagBlock* b = t != nullptr ? top(t) : nullptr;
  // A position outside the leaf (a move that ran off an empty leaf of a damaged tree)
  // names no entry: it is never read.
  if (b == nullptr || !is_leaf(t, b) || b->position < 0 || b->position > key_count(b)) return -2;
  return static_cast<int32_t>(pointer_at(t, b, b->position));
}

const unsigned char* t4current_entry(Tag* t) {
  TagBlock* b = top(t);
  return b != nullptr ? entry_at(t, b, b->position) : nullptr;
}
