#include "table/btree_path.h"

namespace {

// Moves within the top block by at most m positions (not past either end, and never
// from "after the last entry" further out); the positions moved.
int move_within(const TreePath* p, int m) {
  int level = p->ops->depth(p->tree) - 1;
  int pos = p->ops->position(p->tree, level);
  int last = p->ops->positions(p->tree, level) - 1;
  int limit = m < 0 ? -pos : (pos > last ? 0 : last - pos);
  if (m < 0 ? m < limit : m > limit) m = limit;
  p->ops->set_position(p->tree, level, pos + m);
  return m;
}

// Descends from the top to a leaf, each new level on its first position (toward > 0)
// or its last. 0 or negative.
int descend_to_leaf(const TreePath* p, int toward) {
  while (!p->ops->is_leaf(p->tree, p->ops->depth(p->tree) - 1)) {
    if (p->ops->descend(p->tree) < 0) return -1;
    if (toward < 0) {
      int level = p->ops->depth(p->tree) - 1;
      p->ops->set_position(p->tree, level, p->ops->positions(p->tree, level) - 1);
    }
  }
  return 0;
}

struct SavedPath {
  int depth;
  int16_t positions[TREE_PATH_MAX];
};

void save(const TreePath* p, SavedPath* s) {
  s->depth = p->ops->depth(p->tree);
  for (int i = 0; i < s->depth && i < TREE_PATH_MAX; ++i)
    s->positions[i] = static_cast<int16_t>(p->ops->position(p->tree, i));
}

// Back to the saved path: up to the deepest level both share, then down the saved
// positions (blocks the format mostly still holds). False when that fails too.
bool restore_path(const TreePath* p, const SavedPath* s) {
  while (p->ops->depth(p->tree) > s->depth) p->ops->pop(p->tree);
  int level = p->ops->depth(p->tree) - 1;
  // The levels still on the path are the saved ones until the first moved position.
  int same = 0;
  while (same <= level && p->ops->position(p->tree, same) == s->positions[same]) ++same;
  while (p->ops->depth(p->tree) > same + 1) p->ops->pop(p->tree);
  for (int i = p->ops->depth(p->tree) - 1;; ++i) {
    p->ops->set_position(p->tree, i, s->positions[i]);
    if (i + 1 >= s->depth) return true;
    if (p->ops->descend(p->tree) < 0) return false;
  }
}

// The same with the failure that made it necessary set aside (and kept as the report).
bool restore(const TreePath* p, const SavedPath* s) {
  int saved = p->ops->swap_error != nullptr ? p->ops->swap_error(p->tree, 0) : 0;
  bool back = restore_path(p, s);
  if (p->ops->swap_error != nullptr) p->ops->swap_error(p->tree, saved);
  return back;
}

}  // namespace

int tree_search(const TreePath* p, int (*place)(void* tree, int level, const void* search), const void* search) {
  for (;;) {
    int level = p->ops->depth(p->tree) - 1;
    int r = place(p->tree, level, search);
    if (p->ops->is_leaf(p->tree, level)) return r;
    if (p->ops->descend(p->tree) < 0) return -1;
  }
}

int32_t tree_move(const TreePath* p, int32_t n) {
  if (p->ops->depth(p->tree) == 0) return -n;
  int d = n < 0 ? -1 : 1;
  int32_t remaining = n;
  SavedPath before;
  for (;;) {
    if (descend_to_leaf(p, d) != 0) break;
    // In the leaf, then one entry further up for every step into a neighbouring leaf.
    int32_t step = remaining > 30000 ? 30000 : (remaining < -30000 ? -30000 : remaining);
    remaining -= move_within(p, static_cast<int>(step));
    if (remaining == 0) return n;
    save(p, &before);
    bool stepped = false;
    while (p->ops->depth(p->tree) > 1) {
      p->ops->pop(p->tree);
      if (move_within(p, d) == d) {
        stepped = true;
        break;
      }
    }
    if (!stepped) {
      // At the end: back on the last (first) entry.
      if (!restore(p, &before)) break;
      return n - remaining;
    }
    remaining -= d;
    if (descend_to_leaf(p, d) == 0) continue;
    // The neighbour could not be reached: back where the step began.
    if (restore(p, &before)) return -n;
    break;
  }
  p->ops->clear(p->tree);
  return -n;
}

int run_find_record(const RunCursor* c, const unsigned char* key, int32_t record) {
  int r = c->ops->to_first_equal(c->tree, key);
  if (r != 0) return r < 0 ? r : 1;
  for (;;) {
    if (c->ops->record(c->tree) == record) return 0;
    r = c->ops->step(c->tree);
    if (r <= 0) return r < 0 ? r : 1;
    if (!c->ops->same_key(c->tree, key)) return 1;
  }
}
