// The calls the file sees while records are read ahead under the whole-file lock: a walk
// reads stretches, appends write once each and ask nothing more; without the lock every
// record is still read on its own. (What the records hold either way: move_test.cpp.)
#include <unistd.h>

#include <cstring>

#include "engine_fixture.h"
#include "support/call_counter.h"
#include "support/random_records.h"
#include "table/read_ahead.h"


class ReadAheadCalls : public EngineTest {
 protected:
  static constexpr int32_t kRecords = 12000;  // 14-byte records
  void SetUp() override {
    EngineTest::SetUp();
    d = open(write("many.dbf", people(kRecords)));
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override {
    if (d != nullptr) d4close_dbf(d);
    EngineTest::TearDown();
  }
  DataFile* d = nullptr;
};

TEST_F(ReadAheadCalls, AWalkUnderTheWholeFileLockReadsStretches) {
  ASSERT_EQ(d4claim_file(d), 0);
  fixture::CallCounter calls;
  ASSERT_EQ(d4to_first(d), 0);
  for (int32_t n = 2; n <= kRecords; ++n) ASSERT_EQ(d4move_by(d, 1), 0) << n;
  EXPECT_EQ(d4move_by(d, 1), R4_EOF);
  for (int32_t n = kRecords; n >= 1; --n) ASSERT_EQ(d4move_by(d, -1), 0) << n;
  EXPECT_LE(calls.reads, 2 * kRecords / 1000);
  EXPECT_EQ(ctx.error_code, 0);
}

TEST_F(ReadAheadCalls, WithoutTheWholeFileLockEveryRecordIsReadOnItsOwn) {
  fixture::CallCounter calls;
  ASSERT_EQ(d4to_first(d), 0);
  for (int32_t n = 2; n <= 500; ++n) ASSERT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(calls.reads, 500);
  // Locked and released again: the next reads are record by record once more.
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4move_by(d, 1), 0);
  ASSERT_EQ(d4release_file(d), 0);
  int before = calls.reads;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(calls.reads - before, 10);
}

TEST_F(ReadAheadCalls, AppendsUnderTheWholeFileLockWriteOnceAndReadNothing) {
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4to_last(d), 0);
  ASSERT_EQ(d4move_by(d, 1), R4_EOF);
  fixture::CallCounter calls;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(d4move_by(d, 1), R4_EOF);  // as a program makes sure it is at the end
    ASSERT_EQ(d4add_prepare(d, 0), 0);
    std::string name = "NEW" + std::to_string(i);
    name.resize(8, ' ');
    std::memcpy(f4data_changing(d4field_at(d, 1)), name.data(), 8);
    ASSERT_EQ(d4add_record(d), 0);
    ASSERT_EQ(d4current_record(d), kRecords + i);
  }
  // Nor does going to a record past the end.
  ctx.go_error = 0;
  EXPECT_EQ(d4goto_record(d, kRecords + 51), R4_ENTRY);
  EXPECT_EQ(calls.writes, 50);
  EXPECT_EQ(calls.reads, 0);
  EXPECT_EQ(calls.lengths, 0);
  ASSERT_EQ(d4goto_record(d, kRecords + 50), 0);
  EXPECT_EQ(text(d, 1), "NEW50   ");
}

// Going to records at random under the lock reads each chunk of records once and serves
// what this program wrote; a file cut short under the count held gives no record past
// the cut (and no bytes of the chunk's earlier read).
TEST_F(ReadAheadCalls, RandomGoesUnderTheWholeFileLockReadEachChunkOnce) {
  ASSERT_EQ(d4claim_file(d), 0);
  fixture::CallCounter calls;
  for (int32_t n : fixture::random_records(2 * kRecords, kRecords, 11)) {
    ASSERT_EQ(d4goto_record(d, n), 0) << n;
    std::string name = "R" + std::to_string(n);
    name.resize(8, ' ');
    ASSERT_EQ(text(d, 1), name) << n;
  }
  const int32_t per_chunk = static_cast<int32_t>(AHEAD_CHUNK_BYTES / 14);
  EXPECT_LE(calls.reads, (kRecords + per_chunk - 1) / per_chunk + 20);
  EXPECT_LE(calls.lengths, 1);
  // A record changed under the lock reads back from what is kept.
  ASSERT_EQ(d4goto_record(d, 500), 0);
  std::memcpy(f4data_changing(d4field_at(d, 1)), "CHANGED ", 8);
  ASSERT_EQ(d4goto_record(d, 9000), 0);
  int reads = calls.reads;
  ASSERT_EQ(d4goto_record(d, 500), 0);
  EXPECT_EQ(text(d, 1), "CHANGED ");
  // Nor do steps on from there read a stretch: the records are kept.
  ASSERT_EQ(d4move_by(d, 1), 0);
  ASSERT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(text(d, 1), "R502    ");
  EXPECT_EQ(calls.reads, reads);
  EXPECT_EQ(ctx.error_code, 0);
}

TEST_F(ReadAheadCalls, AFileCutShortUnderTheLockGivesNoRecordPastTheCut) {
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4count_records(d), kRecords);
  ASSERT_EQ(d4goto_record(d, 7), 0);  // some records kept before the cut
  // Cut in the middle of a chunk no go has read yet, and within the last record's bytes.
  const std::string path = dir.file("many.dbf");
  const int32_t cut = kRecords - 100;
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(d4header_length(d) + int64_t(cut) * 14 - 5)), 0);
  ctx.go_error = 0;
  EXPECT_EQ(d4goto_record(d, cut), R4_ENTRY);
  EXPECT_EQ(d4current_record(d), 7);
  EXPECT_EQ(text(d, 1), "R7      ");
  ASSERT_EQ(d4goto_record(d, cut - 1), 0);
  std::string name = "R" + std::to_string(cut - 1);
  name.resize(8, ' ');
  EXPECT_EQ(text(d, 1), name);
}
