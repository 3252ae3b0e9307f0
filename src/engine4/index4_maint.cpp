// Changing a tag's B-tree: inserting an entry with splits up to a new root, deleting an
// entry with the release of emptied blocks, the repair of separators and the collapse
// of single-child branches, the unique rule and the filter rule.
//
// Invariants of every tag (the index checker tests exactly these):
//   1. Keys are in the order of the tag's compare, left to right across the tree; equal
//      keys stand in ascending order of record number.
//   2. A branch entry holds a child and that child's highest key; the trailing slot of
//      a branch holds its last child. A leaf's slot k holds pointer 0.
//   3. Every block of a tree is reachable from the root exactly once.
//   4. A freed block is never in a tree; it joins the free list only once nothing on
//      disk refers to it.
//   5. No operation changes anything before it has every block number and buffer it
//      may need: a refusal leaves the tree as it was.
// Every change runs under the whole-index lock and raises the change counter (once per
// hold of that lock, see raise_counter). After a change the cursor's path no longer
// describes a current entry: the next search or movement starts from the root (the
// blocks stay cached).
#include <cstring>

#include "engine4/data4.h"
#include "engine4/index4_internal.h"

using namespace index4;

namespace {

// Opens a gap at pos and writes (pointer, key) there.
void insert_at(Tag* t, TagBlock* b, int pos, const unsigned char* key, uint32_t pointer) {
  int k = key_count(b);
  unsigned char* at = entry_at(t, b, pos);
  std::memmove(at + t->entry_length, at, static_cast<size_t>(k - pos + 1) * t->entry_length);
  std::memset(at, 0, t->entry_length);
  put_le32(at, pointer);
  std::memcpy(at + 4, key, t->key_length);
  set_key_count(b, k + 1);
}

// Closes the entry at pos; the trailing slot moves down with the rest.
void remove_at(Tag* t, TagBlock* b, int pos) {
  int k = key_count(b);
  unsigned char* at = entry_at(t, b, pos);
  std::memmove(at, at + t->entry_length, static_cast<size_t>(k - pos) * t->entry_length);
  std::memset(entry_at(t, b, k), 0, t->entry_length);
  set_key_count(b, k - 1);
}

// Zero bytes of the image from entry `from` to the block's end (left by moved entries).
void clear_from(Tag* t, TagBlock* b, int from) {
  IndexFile* x = t->index_file;
  uint32_t start = 8u + static_cast<uint32_t>(from) * t->entry_length;
  if (start < x->image_size) std::memset(b->image + start, 0, x->image_size - start);
}

// Bytes 246/247 of a filtered tag's header: 246 is written 0 when the tag gains its
// first key since the note was cleared, and every time it becomes empty (also when the
// note was clear already, as it is at open when byte 247 is not 1).
int write_filter_byte(Tag* t, int note) {
  if (t->filter == nullptr || (note != 0 && t->filter_note == note)) return 0;
  unsigned char zero = 0;
  if (u4file_write(&t->index_file->file, t->header_offset + 246, &zero, 1) != 0) return -1;
  t->filter_note = static_cast<int16_t>(note);
  return 0;
}

void empty_root(Tag* t, TagBlock* root) {
  std::memset(root->image, 0, t->index_file->image_size);
  mark_changed(root, 0);
}

// Changes may start: the whole index is locked, and a batch that has grown too large
// for memory is written out first (between two operations the tree is whole).
int begin_change(Tag* t) {
  IndexFile* x = t->index_file;
  int r = i4claim_index(x);
  if (r != 0) return r;
  if (batch_full(x) && write_out(x) != 0) return -1;
  return 0;
}

struct Reservation {
  int32_t numbers[T4_MAX_DEPTH + 1];
  TagBlock* buffers[T4_MAX_DEPTH + 1];
  int count = 0;
  // New numbers for the blocks of the path that are copied (copy on write).
  int32_t copies[T4_MAX_DEPTH];
  int copy_count = 0;
  // The level of the path written over itself (the blocks below it copied, those above
  // it untouched), or -1: the whole path copied and the root switched.
  int in_place_level = -1;
};

// Whether the change at the cursor is written in place: one block of the path, at
// `level`, takes the change over itself and keeps its number and its highest key, so
// that no separator above it changes (a leaf losing or gaining a key that is not its
// highest; or the block that takes the entry of a split below it, the split blocks being
// copied); and the tag has had no copying change since the last write-out. Such changes
// are sound one by one, so a tag may hold any number of them (see the write order in
// index4_file.cpp). After a copying change the tree in memory is no longer the disk's
// shape (a separator may have moved with a freed block), so a block judged against it
// could break the old tree: every later change of the tag copies its path too.
// level: the block that would be written in place, or -1 when the change reaches the
// root's number (a root split, a collapse) or a separator.
bool goes_in_place(Tag* t, int level) { return level >= 0 && t->batch != T4_COPIED; }

// Blocks of the path from `from` down that a copying change gives new numbers: those
// not new already.
int copies_needed(Tag* t, int from) {
  int n = 0;
  for (int i = from; i < t->path.depth; ++i)
    if (!t->path.blocks[i]->fresh) ++n;
  return n;
}

// Takes every block number and buffer a change at the cursor may need: `splits` new
// blocks with buffers (and one more for a new root when every level splits), and new
// numbers for the blocks of the path that are copied: those below the block written in
// place, or the whole path. level: as goes_in_place. On failure nothing is taken (the
// header copy is put back).
int reserve(Tag* t, Reservation* s, int splits, int level) {
  IndexFile* x = t->index_file;
  int needed = splits + (splits > 0 && splits == t->path.depth ? 1 : 0);
  if (t->path.depth + 1 > T4_MAX_DEPTH && splits == t->path.depth) return MDX_DAMAGED(x, "tree too deep to grow");
  s->in_place_level = goes_in_place(t, level) ? level : -1;
  int copies = copies_needed(t, s->in_place_level + 1);
  unsigned char saved[8];
  std::memcpy(saved, x->header + 32, 8);
  auto undo = [&]() {
    std::memcpy(x->header + 32, saved, 8);
    while (s->count > 0) free_buffer(x, s->buffers[--s->count]);
    s->copy_count = 0;
    return -1;
  };
  for (s->count = 0; s->count < needed; ++s->count) {
    int32_t n = take_block(x);
    TagBlock* b = n > 0 ? new_buffer(x) : nullptr;
    if (b == nullptr) return undo();
    b->block_number = n;
    b->fresh = 1;
    s->numbers[s->count] = n;
    s->buffers[s->count] = b;
  }
  for (s->copy_count = 0; s->copy_count < copies; ++s->copy_count) {
    int32_t n = take_block(x);
    if (n <= 0) return undo();
    s->copies[s->copy_count] = n;
  }
  return 0;
}

// The change is about to be made. Every block of the path below the block written in
// place (or the whole path) that is not new yet moves to its new number, from the top
// down, each parent naming the copy of its child (the root: the tag header, at
// write-out); the old numbers are freed for after the write-out.
void start_change(Tag* t, Reservation* s) {
  IndexFile* x = t->index_file;
  t->batch = s->in_place_level >= 0 ? T4_IN_PLACE : T4_COPIED;
  int used = 0;
  int leaf_level = t->path.depth - 1;
  for (int level = s->in_place_level + 1; level < t->path.depth; ++level) {
    TagBlock* b = t->path.blocks[level];
    if (b->fresh) continue;
    give_block(x, b->block_number);  // room kept by batch_full
    b->block_number = s->copies[used++];
    b->fresh = 1;
    mark_changed(b, leaf_level - level);
    if (level == 0) {
      t->root = b->block_number;
      t->root_changed = 1;
    } else {
      TagBlock* parent = t->path.blocks[level - 1];
      put_le32(entry_at(t, parent, parent->position), static_cast<uint32_t>(b->block_number));
      mark_changed(parent, leaf_level - level + 1);
    }
  }
}

// Whether deleting the entry at the cursor changes the leaf alone: a root leaf, or a leaf
// keeping other keys whose highest key is not the separator of any branch above it.
bool delete_in_leaf_only(Tag* t) {
  TagBlock* leaf = top(t);
  int k = key_count(leaf);
  if (t->path.depth == 1) return true;
  if (k == 1) return false;
  if (leaf->position < k - 1) return true;
  for (int level = t->path.depth - 2; level >= 0; --level)
    if (t->path.blocks[level]->position < key_count(t->path.blocks[level])) return false;
  return true;
}

// Splits the full block b with the new entry (key, pointer) at b's position as if the
// entry were already in: the lower half goes to the new block `left`, b keeps the upper
// half. Both halves keep at least one key even with two keys per block, so a branch
// never ends with a single child.
void split(Tag* t, TagBlock* b, TagBlock* left, const unsigned char* key, uint32_t pointer) {
  const uint32_t e = t->entry_length;
  bool leaf = is_leaf(t, b);
  int k = key_count(b);
  int pos = b->position;
  // The entries in order with the new one: k + 1 keys in a leaf, k + 2 pointers in a branch.
  int total = leaf ? k + 1 : k + 2;
  auto place = [&](unsigned char* target, int i) {
    if (i == pos) {
      std::memset(target, 0, e);
      put_le32(target, pointer);
      std::memcpy(target + 4, key, t->key_length);
    } else {
      std::memmove(target, entry_at(t, b, i < pos ? i : i - 1), e);
    }
  };
  int to_left = (total + 1) / 2;
  if (!leaf && to_left < 2) to_left = 2;
  for (int i = 0; i < to_left; ++i) place(entry_at(t, left, i), i);
  // Entry by entry upwards: each source lies at or after its destination.
  for (int i = to_left; i < total; ++i) place(entry_at(t, b, i - to_left), i);
  int kept = total - to_left;
  if (leaf) {
    set_key_count(left, to_left);
    set_key_count(b, kept);
    clear_from(t, b, kept);  // slot k of a leaf: pointer 0
  } else {
    set_key_count(left, to_left - 1);  // its last entry is its trailing pointer
    set_key_count(b, kept - 1);
    clear_from(t, b, kept);
  }
}

// The insertion loop: the entry goes into the current leaf; a full block gives its
// lower half to a new left sibling whose highest key and number go up to the parent.
void insert_here(Tag* t, const unsigned char* key, uint32_t record_number, Reservation* s) {
  IndexFile* x = t->index_file;
  unsigned char carry_key[T4_MAX_KEY];
  std::memcpy(carry_key, key, t->key_length);
  uint32_t carry_pointer = record_number;
  int leaf_level = t->path.depth - 1;
  int used = 0;
  for (int level = leaf_level;; --level) {
    TagBlock* b = t->path.blocks[level];
    int height = leaf_level - level;
    if (key_count(b) < t->max_keys) {
      insert_at(t, b, b->position, carry_key, carry_pointer);
      mark_changed(b, height);
      return;
    }
    TagBlock* left = s->buffers[used++];
    mark_changed(left, height);
    split(t, b, left, carry_key, carry_pointer);
    mark_changed(b, height);
    std::memcpy(carry_key, key_at(t, left, last_position(t, left)), t->key_length);
    carry_pointer = static_cast<uint32_t>(left->block_number);
    retire(x, left);
    if (level > 0) continue;

    // The root was split: a new root holds (left's highest key, left) and then b.
    TagBlock* root = s->buffers[used++];
    mark_changed(root, height + 1);
    put_le32(entry_at(t, root, 0), carry_pointer);
    std::memcpy(key_at(t, root, 0), carry_key, t->key_length);
    put_le32(entry_at(t, root, 1), static_cast<uint32_t>(b->block_number));
    set_key_count(root, 1);
    if (t->path.cached == T4_MAX_DEPTH) retire(x, t->path.blocks[--t->path.cached]);
    std::memmove(&t->path.blocks[1], &t->path.blocks[0], sizeof(TagBlock*) * static_cast<size_t>(t->path.cached));
    t->path.blocks[0] = root;
    ++t->path.cached;
    ++t->path.depth;
    t->root = root->block_number;
    t->root_changed = 1;
    return;
  }
}

// Whether a record that still gives the key holds it in the unique tag: 1, 0, -1. An
// entry whose record gives another key or none (left by a program stopped between its
// writes) is no holder; met here under the whole-index lock, it is removed.
int live_holder(Tag* t, const unsigned char* key) {
  DataFile* d = t->index_file->data_file;
  for (;;) {
    int r = find_key(t, key, t->key_length);
    if (r != 0) return r < 0 ? -1 : 0;
    int live = d4stored_gives_key(d, t, key, t4record_number(t));
    if (live != 0) return live;
    if (t4delete_entry(t) != 0) return -1;  // the tree changed: search again
  }
}

}  // namespace

int t4insert_key(Tag* t, const unsigned char* key, int32_t record_number) {
  if (t == nullptr || failed(t->context)) return -1;
  IndexFile* x = t->index_file;
  int r = begin_change(t);
  if (r != 0) return r;
  r = find_entry(t, key, record_number);
  if (r < 0) {
    t->path.depth = 0;
    return -1;
  }
  if (r == 0) return u4report_error(t->context, E4_UNIQUE, x->file.name, nullptr);
  if (r == 1 && t->unique) {
    r = live_holder(t, key);
    if (r < 0) {
      t->path.depth = 0;
      return -1;
    }
    // Only stale holders, now gone: the entry's place is searched again.
    if (r == 0 && find_entry(t, key, record_number) < 0) {
      t->path.depth = 0;
      return -1;
    }
  }
  if (r == 1 && t->unique) {
    switch (t->duplicate_action) {
      case E4_UNIQUE:
        return u4report_error(t->context, E4_UNIQUE, x->file.name, nullptr);
      case R4_UNIQUE:
      case R4_UNIQUE_CONTINUE:
        t->path.depth = 0;
        return t->duplicate_action;
      default:
        break;  // any other setting adds the duplicate
    }
  }
  int splits = 0;
  for (int i = t->path.depth - 1; i >= 0 && key_count(t->path.blocks[i]) >= t->max_keys; --i) ++splits;
  // The block that takes the entry (the leaf, or the first block above the splits) keeps
  // its highest key: the entry goes in before the child that split, and the split block
  // keeps its upper half. A root split changes the root's number: copied.
  Reservation s;
  if (reserve(t, &s, splits, splits < t->path.depth ? t->path.depth - 1 - splits : -1) != 0) return -1;
  raise_counter(x);
  start_change(t, &s);
  insert_here(t, key, static_cast<uint32_t>(record_number), &s);
  t->path.depth = 0;
  return write_filter_byte(t, 1);
}

int t4delete_entry(Tag* t) {
  if (t == nullptr || failed(t->context)) return -1;
  IndexFile* x = t->index_file;
  TagBlock* leaf = top(t);
  if (leaf == nullptr || !is_leaf(t, leaf) || leaf->position >= key_count(leaf))
    return u4report_error(t->context, E4_ENTRY, x->file.name, nullptr);
  Reservation s;
  if (reserve(t, &s, 0, delete_in_leaf_only(t) ? t->path.depth - 1 : -1) != 0) return -1;
  raise_counter(x);
  start_change(t, &s);
  // What the level below did, for its parent's entry at the parent's position.
  enum Outcome { DONE, NEW_HIGHEST, EMPTIED } outcome = DONE;
  unsigned char highest[T4_MAX_KEY];
  int freed_from = -1;  // the topmost level whose block was freed
  int leaf_level = t->path.depth - 1;
  bool emptied_tag = false;

  auto free_level = [&](int level) -> int {
    TagBlock* b = t->path.blocks[level];
    if (give_block(x, b->block_number) != 0) return -1;
    free_buffer(x, b);
    freed_from = level;
    return 0;
  };

  int k = key_count(leaf);
  int pos = leaf->position;
  if (k == 1) {
    if (leaf_level == 0) {
      empty_root(t, leaf);
      emptied_tag = true;
    } else {
      if (free_level(leaf_level) != 0) return -1;
      outcome = EMPTIED;
    }
  } else {
    remove_at(t, leaf, pos);
    mark_changed(leaf, 0);
    if (pos == k - 1) {
      std::memcpy(highest, key_at(t, leaf, k - 2), t->key_length);
      outcome = NEW_HIGHEST;
    }
  }

  for (int level = leaf_level - 1; level >= 0 && outcome != DONE; --level) {
    TagBlock* b = t->path.blocks[level];
    int height = leaf_level - level;
    k = key_count(b);
    pos = b->position;
    if (outcome == NEW_HIGHEST) {
      // The entry's separator follows its child's highest key; through the trailing
      // slot the change goes on to this block's own parent.
      if (pos < k) {
        std::memcpy(key_at(t, b, pos), highest, t->key_length);
        mark_changed(b, height);
        outcome = DONE;
      }
      continue;
    }
    if (outcome != EMPTIED) continue;
    if (k == 0) {  // a branch with one child only: it empties with its child
      if (level == 0) {
        empty_root(t, b);
        emptied_tag = true;
        outcome = DONE;
      } else if (free_level(level) != 0) {
        return -1;
      }
      continue;
    }
    bool was_last = pos == k;
    remove_at(t, b, pos);
    mark_changed(b, height);
    if (k - 1 == 0 && level == 0) {
      // A root with one child left: the child becomes the root, one level less
      // everywhere. (A branch below the root keeps its single child, so that every leaf
      // stays at the same depth.)
      int32_t only_child = static_cast<int32_t>(pointer_at(t, b, 0));
      if (free_level(level) != 0) return -1;
      t->root = only_child;
      t->root_changed = 1;
      outcome = DONE;
    } else if (was_last) {
      std::memcpy(highest, key_at(t, b, k - 1), t->key_length);
      outcome = NEW_HIGHEST;
    } else {
      outcome = DONE;
    }
  }
  t->path.depth = 0;
  if (freed_from >= 0) t->path.cached = static_cast<int16_t>(freed_from);
  return emptied_tag ? write_filter_byte(t, 0) : 0;
}

int t4remove_key(Tag* t, const unsigned char* key, int32_t record_number) {
  if (t == nullptr || failed(t->context)) return -1;
  int r = begin_change(t);
  if (r != 0) return r;
  r = find_entry(t, key, record_number);
  if (r > 0) r = find_in_run(t, key, record_number);
  if (r != 0) {
    t->path.depth = 0;
    return r < 0 ? -1 : R4_ENTRY;
  }
  return t4delete_entry(t);
}

int t4add_record_key(Tag* t, int32_t record_number) {
  if (t == nullptr || failed(t->context)) return -1;
  int admitted = t4record_admitted(t);
  if (admitted <= 0) return admitted;
  unsigned char key[T4_MAX_KEY];
  if (t4record_key(t, key) < 0) return -1;
  return t4insert_key(t, key, record_number);
}

int t4remove_record_key(Tag* t, int32_t record_number) {
  if (t == nullptr || failed(t->context)) return -1;
  unsigned char key[T4_MAX_KEY];
  if (t4record_key(t, key) < 0) return -1;
  return t4remove_key(t, key, record_number);
}
