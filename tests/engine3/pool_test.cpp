// Handle pools: growth, entries that never move, the free chain's order, the entry
// limit; and the lists threaded through the entries, with the neighbour an unlink yields.
#include <gtest/gtest.h>

#include "engine3/context3.h"
#include "engine3/list3.h"
#include "engine3/pool3.h"

namespace {

struct Item {
  Pool3Entry entry;
  Item* next;
  Item* prev;
  char text[8];
};

struct Pool {
  Engine3Context cx{};
  Pool3 pool{};
  ~Pool() { h4destroy(&pool); }
  Item* take() { return static_cast<Item*>(h4take(&pool)); }
};

TEST(HandlePool, GrowsByItsStepAndKeepsEntriesWhereTheyAre) {
  Pool p;
  ASSERT_EQ(h4create(&p.cx, &p.pool, 0, sizeof(Item), 5, 100), 0);
  EXPECT_EQ(h4count(&p.pool), 1);
  Item* a = p.take();
  a->text[0] = 'x';
  Item* b = p.take();
  list3_link_after(a, b);
  EXPECT_EQ(a->entry.number, 0);
  EXPECT_EQ(b->entry.number, 1);
  EXPECT_EQ(h4count(&p.pool), 6);
  // The pool grew without moving the first entry: its contents and the list survive.
  EXPECT_EQ(h4entry(&p.pool, 0), a);
  EXPECT_EQ(a->text[0], 'x');
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);
  // A taken entry is zero-filled after its header.
  EXPECT_EQ(b->text[0], 0);
  EXPECT_EQ(b->next, nullptr);
}

TEST(HandlePool, FreedEntriesAreReusedNewestFirstAndUnlinkingYieldsTheNeighbour) {
  Pool p;
  ASSERT_EQ(h4create(&p.cx, &p.pool, 6, sizeof(Item), 5, 100), 0);
  Item* items[6];
  Item* last = nullptr;
  for (int i = 0; i < 6; ++i) {  // one list 0-1-2-3-4-5
    items[i] = p.take();
    list3_link_after(last, items[i]);
    last = items[i];
  }
  EXPECT_EQ(list3_unlink(items[0]), items[1]);  // the first entry: its successor
  EXPECT_EQ(list3_unlink(items[3]), items[2]);  // a middle entry: its predecessor
  EXPECT_EQ(list3_unlink(items[4]), items[2]);
  h4free(&p.pool, items[0]);
  h4free(&p.pool, items[3]);
  h4free(&p.pool, items[4]);
  EXPECT_EQ(h4entry(&p.pool, 3), nullptr);  // a free entry is not found by its number
  EXPECT_EQ(p.take()->entry.number, 4);
  EXPECT_EQ(p.take()->entry.number, 3);
  EXPECT_EQ(p.take()->entry.number, 0);
  EXPECT_EQ(h4count(&p.pool), 6);
}

TEST(HandlePool, LinkingBeforeAnEntryPutsItInThatEntrysPlace) {
  Item a{}, b{}, c{};
  list3_link_after(&a, &b);
  list3_link_before(&b, &c);  // a - c - b
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.next, &b);
  EXPECT_EQ(b.prev, &c);
  EXPECT_EQ(list3_unlink(&c), &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.prev, &a);
}

TEST(HandlePool, APoolNeverPassesItsEntryLimit) {
  // The limits are those a 65,504-byte block gives entries of the engine's first sizes.
  EXPECT_EQ(pool3_limit(16), 4093);  // 65,496 bytes; 4,095 would be 65,528
  Pool p;
  p.cx.engine_error = 0;
  EXPECT_EQ(h4create(&p.cx, &p.pool, 4095, 16, 5, pool3_limit(16)), -1);
  EXPECT_EQ(p.pool.chunks, nullptr);
  EXPECT_EQ(p.cx.engine_error, E3_POOL);
  ASSERT_EQ(h4create(&p.cx, &p.pool, 4088, 16, 5, pool3_limit(16)), 0);
  p.cx.engine_error = 0;
  for (int i = 0; i < 4088; ++i) ASSERT_NE(h4take(&p.pool), nullptr);
  // Growing by 5 reaches 4,093 entries exactly; by 5 more would pass the limit: the take
  // fails and the pool keeps its size.
  for (int i = 0; i < 5; ++i) ASSERT_NE(h4take(&p.pool), nullptr);
  EXPECT_EQ(h4count(&p.pool), 4093);
  EXPECT_EQ(p.cx.engine_error, 0);
  EXPECT_EQ(h4take(&p.pool), nullptr);
  EXPECT_EQ(p.cx.engine_error, E3_POOL);
  EXPECT_EQ(h4count(&p.pool), 4093);
  // A pool made at its limit takes every entry and then refuses to grow.
  Pool full;
  ASSERT_EQ(h4create(&full.cx, &full.pool, 4093, 16, 5, pool3_limit(16)), 0);
  for (int i = 0; i < 4093; ++i) ASSERT_NE(h4take(&full.pool), nullptr);
  EXPECT_EQ(h4take(&full.pool), nullptr);
  EXPECT_EQ(full.cx.engine_error, E3_POOL);
  EXPECT_EQ(h4count(&full.pool), 4093);
}

}  // namespace
