// Under the whole-file lock the dBASE III engine reads records ahead in stretches: a walk
// makes a few reads, what it reads is what the file holds (also records it wrote or
// appended under the lock), and once the lock is given up every record is read on its
// own again, so that other programs' changes are seen.
#include "engine3_fixture.h"
#include "support/call_counter.h"
#include "support/random_records.h"
#include "table/read_ahead.h"

namespace {

class ReadAhead3 : public Engine3Test {
 protected:
  static constexpr int32_t kRecords = 5000;
  void SetUp() override {
    Engine3Test::SetUp();
    spec = table(kRecords);
    path = write(spec);
    ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  }
  fixture::DbfSpec spec;
  std::string path;
};

TEST_F(ReadAhead3, AWalkUnderTheWholeFileLockReadsStretchesOfWhatTheFileHolds) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  fixture::CallCounter calls;
  ASSERT_EQ(d4first_record(cx), 0);
  for (int32_t n = 2; n <= kRecords; ++n) {
    ASSERT_EQ(d4move(cx, 1), 0) << n;
    if (n % 997 == 0) {
      std::string name = "R" + std::to_string(n);
      name.resize(10, ' ');
      ASSERT_EQ(field("NAME"), name);
    }
  }
  EXPECT_EQ(d4move(cx, 1), D3_EOF);
  for (int32_t n = kRecords; n >= 1; --n) ASSERT_EQ(d4move(cx, -1), 0) << n;
  EXPECT_EQ(field("NAME"), "R1        ");
  EXPECT_LE(calls.reads, 2 * kRecords / 1000);
  EXPECT_EQ(calls.writes, 0);
}

TEST_F(ReadAhead3, RecordsWrittenUnderTheLockReadBackAndTheLockReleasedReadsAfresh) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  ASSERT_EQ(d4first_record(cx), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(d4move(cx, 1), 0);  // a stretch from record 2 on
  ASSERT_EQ(d4goto_record(cx, 10), 0);
  set_field("NAME", "CHANGED");
  ASSERT_EQ(d4move(cx, 1), 0);  // writes record 10, which the stretch holds
  ASSERT_EQ(d4move(cx, kRecords), D3_EOF);
  set_field("NAME", "ADDED");
  ASSERT_EQ(d4add_record(cx), 0);
  {
    fixture::CallCounter calls;
    ASSERT_EQ(d4goto_record(cx, 10), 0);
    EXPECT_EQ(calls.reads, 0);  // served from the stretch, which kept up with the write
  }
  EXPECT_EQ(field("NAME"), "CHANGED   ");
  ASSERT_EQ(d4goto_record(cx, kRecords + 1), 0);
  EXPECT_EQ(field("NAME"), "ADDED     ");
  // Another program changes record 11 once the lock is gone: the next read sees it.
  ASSERT_EQ(d4unlock(cx, -1), 0);
  std::string bytes = fixture::read_file(path);
  bytes.replace(fixture::record_offset(spec, 11) + 1, 10, "ELSEWHERE ");
  ASSERT_TRUE(fixture::write_file(path, bytes));
  fixture::CallCounter calls;
  ASSERT_EQ(d4goto_record(cx, 11), 0);
  EXPECT_EQ(field("NAME"), "ELSEWHERE ");
  EXPECT_EQ(calls.reads, 1);
}

// Going to records at random under the lock reads each chunk of records once, whatever
// the order; what another program writes once the lock is given up is read again under
// the next lock.
TEST_F(ReadAhead3, RandomGoesUnderTheLockReadEachChunkOnceAndTheNextLockReadsAfresh) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  {
    fixture::CallCounter calls;
    for (int32_t n : fixture::random_records(4 * kRecords, kRecords, 7)) {
      ASSERT_EQ(d4goto_record(cx, n), 0) << n;
      std::string name = "R" + std::to_string(n);
      name.resize(10, ' ');
      ASSERT_EQ(field("NAME"), name) << n;
    }
    const int32_t per_chunk = static_cast<int32_t>(AHEAD_CHUNK_BYTES / fixture::record_length(spec));
    EXPECT_LE(calls.reads, (kRecords + per_chunk - 1) / per_chunk + 20);
    EXPECT_LE(calls.lengths, 1);
  }
  ASSERT_EQ(d4unlock(cx, -1), 0);
  std::string bytes = fixture::read_file(path);
  bytes.replace(fixture::record_offset(spec, 4321) + 1, 10, "ELSEWHERE ");
  ASSERT_TRUE(fixture::write_file(path, bytes));
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  ASSERT_EQ(d4goto_record(cx, 17), 0);
  ASSERT_EQ(d4goto_record(cx, 4321), 0);
  EXPECT_EQ(field("NAME"), "ELSEWHERE ");
  ASSERT_EQ(d4unlock(cx, -1), 0);
}

}  // namespace
