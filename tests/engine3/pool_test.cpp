// Handle pools: growth, the free chain's order, neighbours, and the size limit.
#include <gtest/gtest.h>

#include "engine3/context3.h"
#include "engine3/pool3.h"

namespace {

struct Pool {
  void* pool = nullptr;
  ~Pool() { h4destroy(&pool); }
};

TEST(HandlePool, GrowsByItsStepAndKeepsEntriesAndReferences) {
  Pool p;
  ASSERT_EQ(h4create(&p.pool, 0, 16, 5), 0);
  EXPECT_EQ(h4count(p.pool), 1);
  int16_t a = h4take(&p.pool, -1);
  static_cast<char*>(h4entry(p.pool, a))[8] = 'x';
  int16_t b = h4take(&p.pool, a);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(h4count(p.pool), 6);
  // Entries were copied over when the pool grew: the list and the contents survive.
  EXPECT_EQ(static_cast<char*>(h4entry(p.pool, a))[8], 'x');
  EXPECT_EQ(static_cast<PoolLinks*>(h4entry(p.pool, a))->next, b);
  EXPECT_EQ(static_cast<PoolLinks*>(h4entry(p.pool, b))->prev, a);
  // A taken entry is zero-filled after its links.
  EXPECT_EQ(static_cast<char*>(h4entry(p.pool, b))[8], 0);
}

TEST(HandlePool, FreedEntriesAreReusedNewestFirstAndFreeingYieldsTheNeighbour) {
  Pool p;
  ASSERT_EQ(h4create(&p.pool, 6, 8, 5), 0);
  int16_t last = -1;
  for (int i = 0; i < 6; ++i) last = h4take(&p.pool, last);  // one list 0-1-2-3-4-5
  EXPECT_EQ(H4FREE(&p.pool, 0), 1);  // the first entry: its successor
  EXPECT_EQ(H4FREE(&p.pool, 3), 2);  // a middle entry: its predecessor
  EXPECT_EQ(H4FREE(&p.pool, 4), 2);
  EXPECT_EQ(h4take(&p.pool, -1), 4);
  EXPECT_EQ(h4take(&p.pool, -1), 3);
  EXPECT_EQ(h4take(&p.pool, -1), 0);
  EXPECT_EQ(h4count(p.pool), 6);
}

TEST(HandlePool, LinkingBeforeAnEntryPutsItInThatEntrysPlace) {
  Pool p;
  ASSERT_EQ(h4create(&p.pool, 3, 8, 1), 0);
  int16_t a = h4take(&p.pool, -1), b = h4take(&p.pool, a), c = h4take(&p.pool, -1);
  EXPECT_EQ(h4link(&p.pool, b, c, 1), c);  // a - c - b
  EXPECT_EQ(static_cast<PoolLinks*>(h4entry(p.pool, a))->next, c);
  EXPECT_EQ(static_cast<PoolLinks*>(h4entry(p.pool, c))->next, b);
  EXPECT_EQ(static_cast<PoolLinks*>(h4entry(p.pool, b))->prev, c);
  EXPECT_EQ(h4unlink(&p.pool, c), a);
  EXPECT_EQ(static_cast<PoolLinks*>(h4entry(p.pool, a))->next, b);
}

TEST(HandlePool, APoolNeverPassesTheSizeLimit) {
  Pool p;
  engine3.engine_error = 0;
  EXPECT_EQ(h4create(&p.pool, 4095, 16, 5), -1);  // 65,528 bytes
  EXPECT_EQ(p.pool, nullptr);
  EXPECT_EQ(engine3.engine_error, E3_POOL);
  ASSERT_EQ(h4create(&p.pool, 4093, 16, 5), 0);  // 65,496 bytes
  engine3.engine_error = 0;
  for (int i = 0; i < 4093; ++i) ASSERT_EQ(h4take(&p.pool, -1), i);
  // Growing by 5 would make 65,576 bytes: the take fails and the pool keeps its size.
  EXPECT_EQ(h4take(&p.pool, -1), -1);
  EXPECT_EQ(engine3.engine_error, E3_POOL);
  EXPECT_EQ(h4count(p.pool), 4093);
}

}  // namespace
