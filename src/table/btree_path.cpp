/*
 * Scans a run of equal keys linearly, folding every not-found outcome into 1 and passing negative
 * results through.
 */
#include "table/btree_path.h"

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
