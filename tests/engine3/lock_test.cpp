// Record, append and whole-file locks of the dBASE III engine within one program (the
// tests with other programs are in tests/sharing).
#include "engine3_fixture.h"

namespace {

using Lock3 = Engine3Test;

TEST_F(Lock3, TwentyRecordLocksAndTheAppendLockBesideThem) {
  ASSERT_EQ(open_table(30), 0);
  for (int n = 1; n <= DATA3_MAX_LOCKS; ++n) ASSERT_EQ(d4lock(n, 1), 0) << n;
  EXPECT_EQ(d4lock(21, 1), -1);
  // The limit counts record locks only: appending still takes its lock.
  EXPECT_EQ(d4lock(0, 1), 0);
  EXPECT_EQ(d4is_locked(0), 1);
  ASSERT_EQ(d4unlock(7), 0);
  EXPECT_EQ(d4is_locked(7), 0);
  EXPECT_EQ(d4lock(21, 1), 0);
  EXPECT_EQ(d4lock(3, 1), 0);  // already held
  EXPECT_EQ(d4selected()->lock_count, DATA3_MAX_LOCKS);
}

TEST_F(Lock3, UnlockingEverythingKeepsRecordLocksUnlessTheWholeFileWasLocked) {
  ASSERT_EQ(open_table(10), 0);
  EXPECT_EQ(d4unlock(5), -1);  // not locked
  ASSERT_EQ(d4lock(4, 1), 0);
  ASSERT_EQ(d4lock(6, 1), 0);
  ASSERT_EQ(d4lock(0, 1), 0);
  ASSERT_EQ(d4unlock(-1), 0);
  EXPECT_EQ(d4is_locked(0), 0);
  EXPECT_EQ(d4is_locked(4), 1);
  EXPECT_EQ(d4is_locked(6), 1);
  ASSERT_EQ(d4lock(-5, 1), 0);  // below -1: the whole file
  EXPECT_EQ(d4selected()->file_lock, 1);
  EXPECT_EQ(d4is_locked(9), 1);
  EXPECT_EQ(d4lock(9, 1), 0);
  ASSERT_EQ(d4unlock(-1), 0);
  EXPECT_EQ(d4is_locked(4), 0);
  EXPECT_EQ(d4is_locked(6), 0);
  EXPECT_EQ(d4selected()->lock_count, 0);
}

TEST_F(Lock3, TheLockWaitTakesOnlyZeroAndOne) {
  EXPECT_EQ(d4set_lock_wait(0), 1);
  EXPECT_EQ(d4set_lock_wait(60), 0);
  EXPECT_EQ(d4set_lock_wait(-1), 0);
  EXPECT_EQ(d4set_lock_wait(1), 0);
  EXPECT_EQ(engine3.lock_wait, 1);
}

TEST_F(Lock3, ReadingARecordLocksItAndMovingOnReleasesIt) {
  ASSERT_EQ(open_table(3), 0);
  ASSERT_EQ(d4goto_record(2), 0);
  EXPECT_EQ(d4is_locked(2), 1);
  ASSERT_EQ(d4move(1), 0);
  EXPECT_EQ(d4is_locked(2), 0);
  EXPECT_EQ(d4is_locked(3), 1);
  // Closing gives every lock up, also those the program took itself.
  ASSERT_EQ(d4lock(1, 1), 0);
  ASSERT_EQ(d4close_file(), 0);
}

}  // namespace
