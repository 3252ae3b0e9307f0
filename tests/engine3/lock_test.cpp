// Record, append and whole-file locks of the dBASE III engine within one program (the
// tests with other programs are in tests/sharing).
#include "engine3_fixture.h"

namespace {

using Lock3 = Engine3Test;

TEST_F(Lock3, TwentyRecordLocksAndTheAppendLockBesideThem) {
  ASSERT_NE(open_table(30), nullptr);
  for (int n = 1; n <= DATA3_MAX_LOCKS; ++n) ASSERT_EQ(d4lock(cx, n, 1), 0) << n;
  EXPECT_EQ(d4lock(cx, 21, 1), -1);
  // The limit counts record locks only: appending still takes its lock.
  EXPECT_EQ(d4lock(cx, 0, 1), 0);
  EXPECT_EQ(d4is_locked(cx, 0), 1);
  ASSERT_EQ(d4unlock(cx, 7), 0);
  EXPECT_EQ(d4is_locked(cx, 7), 0);
  EXPECT_EQ(d4lock(cx, 21, 1), 0);
  EXPECT_EQ(d4lock(cx, 3, 1), 0);  // already held
  EXPECT_EQ(d4selected(cx)->lock_count, DATA3_MAX_LOCKS);
}

TEST_F(Lock3, UnlockingEverythingKeepsRecordLocksUnlessTheWholeFileWasLocked) {
  ASSERT_NE(open_table(10), nullptr);
  EXPECT_EQ(d4unlock(cx, 5), -1);  // not locked
  ASSERT_EQ(d4lock(cx, 4, 1), 0);
  ASSERT_EQ(d4lock(cx, 6, 1), 0);
  ASSERT_EQ(d4lock(cx, 0, 1), 0);
  ASSERT_EQ(d4unlock(cx, -1), 0);
  EXPECT_EQ(d4is_locked(cx, 0), 0);
  EXPECT_EQ(d4is_locked(cx, 4), 1);
  EXPECT_EQ(d4is_locked(cx, 6), 1);
  ASSERT_EQ(d4lock(cx, -5, 1), 0);  // below -1: the whole file
  EXPECT_EQ(d4selected(cx)->file_lock, 1);
  EXPECT_EQ(d4is_locked(cx, 9), 1);
  EXPECT_EQ(d4lock(cx, 9, 1), 0);
  ASSERT_EQ(d4unlock(cx, -1), 0);
  EXPECT_EQ(d4is_locked(cx, 4), 0);
  EXPECT_EQ(d4is_locked(cx, 6), 0);
  EXPECT_EQ(d4selected(cx)->lock_count, 0);
}

TEST_F(Lock3, TheLockWaitTakesOnlyZeroAndOne) {
  EXPECT_EQ(d4set_lock_wait(cx, 0), 1);
  EXPECT_EQ(d4set_lock_wait(cx, 60), 0);
  EXPECT_EQ(d4set_lock_wait(cx, -1), 0);
  EXPECT_EQ(d4set_lock_wait(cx, 1), 0);
  EXPECT_EQ(cx->lock_wait, 1);
}

TEST_F(Lock3, ReadingARecordLocksItAndMovingOnReleasesIt) {
  ASSERT_NE(open_table(3), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  EXPECT_EQ(d4is_locked(cx, 2), 1);
  ASSERT_EQ(d4move(cx, 1), 0);
  EXPECT_EQ(d4is_locked(cx, 2), 0);
  EXPECT_EQ(d4is_locked(cx, 3), 1);
  // Closing gives every lock up, also those the program took itself.
  ASSERT_EQ(d4lock(cx, 1, 1), 0);
  ASSERT_EQ(d4close_file(cx), 0);
}

TEST_F(Lock3, TheReadLockModeSaysWhatReadingLocks) {
  ASSERT_NE(open_table(3), nullptr);
  struct Mode {
    int16_t mode;
    int record_locked, file_locked;
  } modes[] = {{1, 1, 0}, {-1, 1, 1}, {0, 0, 0}, {2, 0, 0}};
  for (const Mode& m : modes) {
    cx->read_lock_mode = m.mode;
    ASSERT_EQ(d4goto_record(cx, 2), 0) << m.mode;
    EXPECT_EQ(d4is_locked(cx, 2), m.record_locked) << m.mode;
    EXPECT_EQ(d4selected(cx)->file_lock == 1, m.file_locked == 1) << m.mode;
    ASSERT_EQ(d4unlock(cx, -1), 0);
    if (d4is_locked(cx, 2)) {
      ASSERT_EQ(d4unlock(cx, 2), 0);
    }
  }
  cx->read_lock_mode = 1;
}

}  // namespace
