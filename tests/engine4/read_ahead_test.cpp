// Records served from the read-ahead while the whole file is locked: the same records as
// read one by one, few reads for a walk, this program's writes seen at once, nothing read
// or asked for past the end while appending, and record-by-record reads without the lock.
#include <cstring>

#include "engine_fixture.h"
#include "platform/platform.h"

namespace {

// Counts the reads, writes and length queries of the file calls while it lives.
class CallCounter {
 public:
  CallCounter() {
    active = this;
    forward_ = plat_install_file_calls(&counting_);
  }
  ~CallCounter() {
    plat_install_file_calls(forward_);
    active = nullptr;
  }
  int reads = 0, writes = 0, lengths = 0;

 private:
  static CallCounter* active;
  static const PlatFileCalls* forward_;
  static int64_t read_at(int h, uint32_t p, void* b, size_t n) {
    ++active->reads;
    return forward_->read_at(h, p, b, n);
  }
  static int64_t write_at(int h, uint32_t p, const void* b, size_t n) {
    ++active->writes;
    return forward_->write_at(h, p, b, n);
  }
  static int64_t file_length(int h) {
    ++active->lengths;
    return forward_->file_length(h);
  }
  static int open_existing(const char* n) { return forward_->open_existing(n); }
  static int close(int h) { return forward_->close(h); }
  static int set_length(int h, uint32_t l) { return forward_->set_length(h, l); }
  static PlatLockResult lock(int h, uint32_t o, uint32_t l) { return forward_->lock(h, o, l); }
  static PlatLockResult unlock(int h, uint32_t o, uint32_t l) { return forward_->unlock(h, o, l); }
  static int sync(int h) { return forward_->sync(h); }
  static const PlatFileCalls counting_;
};
CallCounter* CallCounter::active = nullptr;
const PlatFileCalls* CallCounter::forward_ = nullptr;
const PlatFileCalls CallCounter::counting_ = {open_existing, close, read_at, write_at, file_length,
                                              set_length, lock, unlock, sync};

void set_name(DataFile* d, const std::string& value) {
  Field* f = d4field_at(d, 1);
  std::string padded = value;
  padded.resize(f->length, ' ');
  std::memcpy(f4data_changing(f), padded.data(), f->length);
}

std::string name_of(int32_t n) { return "R" + std::to_string(n) + std::string(7 - std::to_string(n).size(), ' '); }

}  // namespace

class ReadAhead : public EngineTest {
 protected:
  // 14-byte records: a first stretch of 292 records, the longest of 4681.
  static constexpr int32_t kRecords = 12000;
  void SetUp() override {
    EngineTest::SetUp();
    path = write("many.dbf", people(kRecords));
    d = open(path);
    ASSERT_NE(d, nullptr);
  }
  void TearDown() override {
    if (d != nullptr) d4close_dbf(d);
    EngineTest::TearDown();
  }
  std::string path;
  DataFile* d = nullptr;
};

TEST_F(ReadAhead, WalksAndJumpsSeeTheRecordsTheFileHolds) {
  ASSERT_EQ(d4claim_file(d), 0);
  CallCounter calls;
  ASSERT_EQ(d4to_first(d), 0);
  for (int32_t n = 1; n <= kRecords; ++n) {
    ASSERT_EQ(text(d, 1), name_of(n)) << n;
    ASSERT_EQ(d4move_by(d, 1), n < kRecords ? 0 : R4_EOF) << n;
  }
  // A forward walk reads in growing stretches: far fewer reads than records.
  EXPECT_LE(calls.reads, kRecords / 1000);
  for (int32_t n = kRecords; n >= 1; --n) {
    ASSERT_EQ(d4move_by(d, -1), 0) << n;
    ASSERT_EQ(text(d, 1), name_of(n)) << n;
  }
  EXPECT_LE(calls.reads, 2 * kRecords / 1000);
  EXPECT_EQ(d4move_by(d, -1), R4_BOF);
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    int32_t n = static_cast<int32_t>(seed % (kRecords + 2)) + 1;  // a few past the end
    ASSERT_EQ(d4goto_record(d, n), n <= kRecords ? 0 : R4_ENTRY) << n;
    if (n <= kRecords) {
      ASSERT_EQ(text(d, 1), name_of(n)) << n;
    }
  }
  EXPECT_EQ(ctx.error_code, 0);
}

TEST_F(ReadAhead, WithoutTheWholeFileLockEveryRecordIsReadOnItsOwn) {
  CallCounter calls;
  ASSERT_EQ(d4to_first(d), 0);
  for (int32_t n = 2; n <= 500; ++n) ASSERT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(calls.reads, 500);
  // Locked and released again: the next reads are record by record once more.
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4move_by(d, 1), 0);
  ASSERT_EQ(d4release_file(d), 0);
  EXPECT_EQ(d->ahead_count, 0);
  int before = calls.reads;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(calls.reads - before, 10);
}

TEST_F(ReadAhead, ThisProgramsWritesAreSeenByTheNextRead) {
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4goto_record(d, 10), 0);
  ASSERT_EQ(d4goto_record(d, 11), 0);  // both now come from one stretch
  set_name(d, "ELEVEN");
  ASSERT_EQ(d4goto_record(d, 10), 0);  // leaving 11 writes it
  ASSERT_EQ(d4goto_record(d, 11), 0);
  EXPECT_EQ(text(d, 1), "ELEVEN  ");
  ASSERT_EQ(d4move_by(d, -1), 0);
  EXPECT_EQ(text(d, 1), name_of(10));

  // Appends under the lock: one write each, no read and no length query past the count.
  ASSERT_EQ(d4to_last(d), 0);
  ASSERT_EQ(d4move_by(d, 1), R4_EOF);
  {
    CallCounter calls;
    for (int i = 1; i <= 50; ++i) {
      ASSERT_EQ(d4move_by(d, 1), R4_EOF);
      ASSERT_EQ(d4add_prepare(d, 0), 0);
      set_name(d, "NEW" + std::to_string(i));
      ASSERT_EQ(d4add_record(d), 0);
      ASSERT_EQ(d4current_record(d), kRecords + i);
    }
    EXPECT_EQ(calls.writes, 50);
    EXPECT_EQ(calls.reads, 0);
    EXPECT_EQ(calls.lengths, 0);
  }
  ASSERT_EQ(d4goto_record(d, kRecords - 1), 0);
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(d4move_by(d, 1), 0);
    EXPECT_EQ(text(d, 1), i == 0 ? name_of(kRecords) : "NEW" + std::to_string(i) + std::string(i < 10 ? 4 : 3, ' '));
  }
  EXPECT_EQ(d4move_by(d, 1), R4_EOF);
  EXPECT_EQ(d4count_records(d), kRecords + 50);

  // The file holds what the read-ahead showed.
  ASSERT_EQ(d4close_dbf(d), 0);
  d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 11), 0);
  EXPECT_EQ(text(d, 1), "ELEVEN  ");
  ASSERT_EQ(d4goto_record(d, kRecords + 50), 0);
  EXPECT_EQ(text(d, 1), "NEW50   ");
}
