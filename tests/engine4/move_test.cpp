// Navigation in record-number order, the record count from the file length, the read
// lock of the current record and the deletion mark.
#include <functional>

#include "engine_fixture.h"

namespace {

struct MoveCase {
  const char* what;
  std::function<void(DataFile*)> start;
  std::function<int(DataFile*)> move;
  int result;
  int32_t record;
  int at_bof, at_eof;
};

}  // namespace

class Navigation : public EngineTest {};

// The same cases with record locks (as any program reads) and with the whole file
// locked right after the open, when records are served from the read-ahead.
class NavigationBothWays : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  DataFile* open_table(const std::string& path) {
    DataFile* d = open(path);
    if (d != nullptr && GetParam()) {
      EXPECT_EQ(d4claim_file(d), 0);
    }
    return d;
  }
};

INSTANTIATE_TEST_SUITE_P(Locks, NavigationBothWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FileLocked" : "RecordLocks";
                         });

TEST_P(NavigationBothWays, ResultsTable) {
  auto go = [](int32_t n) { return [n](DataFile* d) { ASSERT_EQ(d4goto_record(d, n), 0); }; };
  auto end = [](DataFile* d) { ASSERT_EQ(d4to_end(d), R4_EOF); };
  auto fresh = [](DataFile*) {};
  auto skip = [](int32_t n) { return [n](DataFile* d) { return d4move_by(d, n); }; };
  const MoveCase cases[] = {
      {"first", fresh, d4to_first, 0, 1, 0, 0},
      {"last", fresh, d4to_last, 0, 5, 0, 0},
      {"end", go(2), d4to_end, R4_EOF, 6, 0, 1},
      {"skip 1 after open starts before the first", fresh, skip(1), R4_BOF, 1, 1, 0},
      {"skip 0 re-reads", go(5), skip(0), 0, 5, 0, 0},
      {"skip +1 from last", go(5), skip(1), R4_EOF, 6, 0, 1},
      {"skip -1 from end", end, skip(-1), 0, 5, 0, 0},
      {"skip -10 from 3", go(3), skip(-10), R4_BOF, 1, 1, 0},
      {"skip +10 from 3", go(3), skip(10), R4_EOF, 6, 0, 1},
      {"skip -100 from end leaves the end-of-file state", end, skip(-100), R4_BOF, 1, 1, 0},
      {"go beyond the last", go(2), [](DataFile* d) { return d4goto_record(d, 6); }, R4_ENTRY, 2, 0, 0},
      {"go to 0", go(2), [](DataFile* d) { return d4goto_record(d, 0); }, R4_ENTRY, 2, 0, 0},
      {"go to -3", go(2), [](DataFile* d) { return d4goto_record(d, -3); }, R4_ENTRY, 2, 0, 0},
  };
  std::string path = write("five.dbf", people(5));
  ctx.go_error = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataFile* d = open_table(path);
    ASSERT_NE(d, nullptr);
    c.start(d);
    EXPECT_EQ(c.move(d), c.result);
    EXPECT_EQ(d4current_record(d), c.record);
    EXPECT_EQ(d->at_bof, c.at_bof);
    EXPECT_EQ(d->at_eof, c.at_eof);
    if (c.at_eof) EXPECT_EQ(text(d, 1), "        ");
    else EXPECT_EQ(text(d, 1), "R" + std::to_string(c.record) + std::string(6, ' '));
    EXPECT_EQ(ctx.error_code, 0);
    d4close_dbf(d);
  }
}

TEST_P(NavigationBothWays, EmptyFile) {
  DataFile* d = open_table(write("empty.dbf", people(0)));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4to_first(d), R4_EOF);
  EXPECT_EQ(d4current_record(d), 1);
  EXPECT_TRUE(d->at_bof && d->at_eof);
  EXPECT_EQ(d4move_by(d, 1), R4_EOF);
  EXPECT_TRUE(d->at_bof && d->at_eof);
  EXPECT_EQ(d4move_by(d, -1), R4_BOF);
  EXPECT_EQ(d4current_record(d), 1);
  EXPECT_EQ(d4to_last(d), R4_EOF);
  EXPECT_EQ(d->lock_count, 0);  // no lock is left on the record that is not there
  EXPECT_EQ(ctx.error_code, 0);
}

TEST_P(NavigationBothWays, GoErrorReportsUnreadableRecord) {
  DataFile* d = open_table(write("p.dbf", people(2)));
  ASSERT_NE(d, nullptr);
  ctx.go_error = 1;
  EXPECT_EQ(d4goto_record(d, 3), E4_READ);
  EXPECT_EQ(ctx.error_code, E4_READ);
  EXPECT_EQ(d4to_first(d), -1);  // the gate
  EXPECT_EQ(d4move_by(d, 1), -1);
  EXPECT_EQ(d4count_records(d), -1);
  ctx.error_code = 0;
  // Movements that probe beyond the end keep quiet whatever go_error says.
  ASSERT_EQ(d4goto_record(d, 2), 0);
  EXPECT_EQ(d4move_by(d, 1), R4_EOF);
  EXPECT_EQ(ctx.error_code, 0);
}

TEST_P(NavigationBothWays, CountComesFromFileLength) {
  struct {
    const char* what;
    int64_t stored;
    bool eof_mark;
    std::string tail;
    int32_t count;
  } cases[] = {
      {"stored count too high", 99, true, "", 3},
      {"stored count 0", 0, true, "", 3},
      {"no end mark", 3, false, "", 3},
      {"partial record at the end", 3, false, "  partial", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::DbfSpec spec = people(3);
    spec.stored_count = c.stored;
    spec.eof_mark = c.eof_mark;
    std::string path = write("c.dbf", spec);
    if (!c.tail.empty()) fixture::write_file(path, fixture::read_file(path) + c.tail);
    DataFile* d = open_table(path);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d4count_records(d), c.count);
    EXPECT_EQ(d4to_last(d), 0);
    EXPECT_EQ(d4current_record(d), c.count);
    d4close_dbf(d);
  }
}

TEST_F(Navigation, ReadLockFollowsTheCurrentRecord) {
  DataFile* d = open(write("p.dbf", people(5)));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 3), 0);
  EXPECT_EQ(d4holds_record(d, 3), 1);
  EXPECT_EQ(d->old_record_valid, 1);
  EXPECT_EQ(d->old_record_number, 3);
  EXPECT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(d4holds_record(d, 3), 0);
  EXPECT_EQ(d4holds_record(d, 4), 1);
  EXPECT_EQ(d->lock_count, 1);
  // An explicit lock of the current record goes with the next movement too.
  EXPECT_EQ(d4claim_record(d, 4), 0);
  EXPECT_EQ(d4to_first(d), 0);
  EXPECT_EQ(d4holds_record(d, 4), 0);
  // A failed movement does not leave a lock behind.
  ctx.go_error = 0;
  EXPECT_EQ(d4goto_record(d, 9), R4_ENTRY);
  EXPECT_EQ(d4holds_record(d, 9), 0);
  EXPECT_EQ(d->lock_count, 0);
  // With read_lock off nothing is locked and the stored image is not trusted.
  ctx.read_lock = 0;
  ASSERT_EQ(d4release_locks(d), 0);
  ASSERT_EQ(d4goto_record(d, 2), 0);
  EXPECT_EQ(d->lock_count, 0);
  EXPECT_EQ(d->old_record_valid, 0);
}

TEST_P(NavigationBothWays, DeletionMark) {
  fixture::DbfSpec spec = people(2);
  spec.records[1].deleted = true;
  DataFile* d = open_table(write("p.dbf", spec));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 1), 0);
  EXPECT_EQ(d4is_deleted(d), 0);
  d4unmark_deleted(d);
  EXPECT_EQ(d->record_changed, 0);  // already live: nothing changes
  d4mark_deleted(d);
  EXPECT_EQ(d4is_deleted(d), 1);
  EXPECT_EQ(d->record_changed, 1);
  ASSERT_EQ(d4goto_record(d, 2), 0);
  EXPECT_EQ(d4is_deleted(d), 1);
  EXPECT_EQ(d->record[0], '*');
  d4unmark_deleted(d);
  EXPECT_EQ(d4to_first(d), 0);
  EXPECT_EQ(d4is_deleted(d), 1);  // record 1 was written with its mark
  ASSERT_EQ(d4goto_record(d, 2), 0);
  EXPECT_EQ(d4is_deleted(d), 0);
  EXPECT_EQ(d4is_deleted(nullptr), -1);
}

TEST_F(Navigation, NoIndexMeansNoTag) {
  DataFile* d = open(write("p.dbf", people(2)));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4find_text(d, "R1"), R4_NO_TAG);
  EXPECT_EQ(d4find_number(d, 1.0), R4_NO_TAG);
  EXPECT_EQ(d4search_tag(d), nullptr);
  EXPECT_EQ(d4current_tag(d), nullptr);
  ctx.tag_name_error = 0;
  EXPECT_EQ(d4tag_by_name(d, "NAME"), nullptr);
  EXPECT_EQ(ctx.error_code, 0);
  ctx.tag_name_error = 1;
  EXPECT_EQ(d4tag_by_name(d, "NAME"), nullptr);
  EXPECT_EQ(ctx.error_code, E4_TAG_NAME);
}
