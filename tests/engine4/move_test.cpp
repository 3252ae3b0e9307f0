// Navigation in record-number order, the record count from the file length, the read
// lock of the current record and the deletion mark.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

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

TEST_F(Navigation, ResultsTable) {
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
  // Each case with record locks and again with the whole file locked (read-ahead).
  for (int run = 0; run < 2 * static_cast<int>(std::size(cases)); ++run) {
    const MoveCase& c = cases[run / 2];
    const bool whole_file = run % 2 == 1;
    SCOPED_TRACE(std::string(c.what) + (whole_file ? ", whole file locked" : ""));
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    if (whole_file) {
      ASSERT_EQ(d4claim_file(d), 0);
    }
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

TEST_F(Navigation, EmptyFile) {
  for (bool whole_file : {false, true}) {
    SCOPED_TRACE(whole_file ? "whole file locked" : "record locks");
    DataFile* d = open(write("empty.dbf", people(0)));
    ASSERT_NE(d, nullptr);
    if (whole_file) {
      ASSERT_EQ(d4claim_file(d), 0);
    }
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
    d4close_dbf(d);
  }
}

namespace {

// 700 records of 254 bytes (a read-ahead stretch holds 253 of them), then half a record
// that another program is still writing.
std::string write_long_table(const std::string& path) {
  fixture::DbfSpec spec =
      fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}, {"QTY", 'N', 5, 0}, {"PAD", 'C', 240, 0}});
  for (int i = 1; i <= 700; ++i) {
    fixture::RecordSpec r;
    r.values = {"R" + std::to_string(i), std::to_string(i), std::string(240, static_cast<char>('a' + i % 26))};
    r.deleted = i % 7 == 0;
    spec.records.push_back(r);
  }
  std::string bytes = fixture::dbf_bytes(spec);
  bytes.resize(bytes.size() - 1);  // the end mark
  EXPECT_TRUE(fixture::write_file(path, bytes + " R701" + std::string(100, 'x')));
  return path;
}

// What a walk saw: per step the result, record number, deletion mark and field bytes.
std::string walk(DataFile* d, const std::vector<std::function<int(DataFile*)>>& steps) {
  std::string seen;
  for (const auto& step : steps) {
    int r = step(d);
    seen += std::to_string(r) + ":" + std::to_string(d4current_record(d)) + ":" +
            std::string(d->record, d->record_length) + "\n";
  }
  return seen;
}

}  // namespace

// With the whole file locked, records come from stretches read ahead; every order of
// movement sees exactly what it sees with record locks, up to the record not yet whole.
TEST_F(Navigation, WholeFileLockReadsAheadAndSeesTheSameRecords) {
  const std::string path = write_long_table(dir.file("long.dbf"));
  ctx.go_error = 0;
  using Step = std::function<int(DataFile*)>;
  auto skip = [](int32_t n) -> Step { return [n](DataFile* d) { return d4move_by(d, n); }; };
  auto go = [](int32_t n) -> Step { return [n](DataFile* d) { return d4goto_record(d, n); }; };
  std::vector<std::pair<const char*, std::vector<Step>>> walks;
  std::vector<Step> steps = {d4to_first};
  for (int i = 0; i < 702; ++i) steps.push_back(skip(1));
  walks.push_back({"forward", steps});
  steps = {d4to_last};
  for (int i = 0; i < 702; ++i) steps.push_back(skip(-1));
  walks.push_back({"backward", steps});
  steps.clear();
  for (int32_t n = 1; n <= 702; ++n) steps.push_back(go(n));
  walks.push_back({"go up", steps});
  steps.clear();
  for (int32_t n = 702; n >= 0; --n) steps.push_back(go(n));
  walks.push_back({"go down", steps});
  steps.clear();
  uint32_t seed = 12345;
  for (int i = 0; i < 500; ++i) {
    seed = seed * 1664525u + 1013904223u;
    steps.push_back(i % 3 == 0 ? skip(static_cast<int32_t>(seed % 21) - 10) : go(static_cast<int32_t>(seed % 705)));
  }
  walks.push_back({"random", steps});
  for (const auto& w : walks) {
    SCOPED_TRACE(w.first);
    std::string seen[2];
    for (int whole_file = 0; whole_file < 2; ++whole_file) {
      DataFile* d = open(path);
      ASSERT_NE(d, nullptr);
      if (whole_file) {
        ASSERT_EQ(d4claim_file(d), 0);
      }
      seen[whole_file] = walk(d, w.second);
      EXPECT_EQ(ctx.error_code, 0);
      d4close_dbf(d);
    }
    ASSERT_EQ(seen[0].size(), seen[1].size());
    size_t differs = seen[0].compare(seen[1]) == 0 ? std::string::npos : 0;
    while (differs != std::string::npos && seen[0][differs] == seen[1][differs]) ++differs;
    EXPECT_EQ(differs, std::string::npos) << "first difference in step "
                                          << std::count(seen[0].begin(), seen[0].begin() + differs, '\n');
  }
}

// A record written under the whole-file lock is seen by the next read: the stretch is
// written through. Another open of the file (kept out by that lock like another program)
// sees it after the release, and a change it makes then is seen by the next whole-file
// lock, whose stretches are read afresh.
TEST_F(Navigation, WritesUnderTheWholeFileLockAreSeenByTheNextRead) {
  const std::string path = write_long_table(dir.file("long.dbf"));
  DataFile* d = open(path);
  DataFile* other = open(path);
  ASSERT_TRUE(d != nullptr && other != nullptr);
  ctx.lock_wait = 0;
  ASSERT_EQ(d4claim_file(d), 0);
  for (int32_t n = 1; n <= 20; ++n) ASSERT_EQ(d4goto_record(d, n), 0);
  EXPECT_EQ(d->ahead.count, 253);  // served from one stretch
  ASSERT_EQ(d4goto_record(d, 5), 0);
  std::memcpy(f4data_changing(d4field_at(d, 1)), "CHANGED ", 8);
  ASSERT_EQ(d4goto_record(d, 6), 0);
  ASSERT_EQ(d4goto_record(d, 5), 0);
  EXPECT_EQ(text(d, 1), "CHANGED ");
  EXPECT_EQ(d4goto_record(other, 5), R4_LOCKED);

  // An append is read back as well, and reaching the end after it reads nothing.
  ASSERT_EQ(d4add_prepare(d, 0), 0);
  std::memcpy(f4data_changing(d4field_at(d, 1)), "ADDED   ", 8);
  ASSERT_EQ(d4add_record(d), 0);
  EXPECT_EQ(d4current_record(d), 701);
  ASSERT_EQ(d4goto_record(d, 700), 0);
  EXPECT_EQ(d4move_by(d, 1), 0);
  EXPECT_EQ(text(d, 1), "ADDED   ");
  EXPECT_EQ(d4move_by(d, 1), R4_EOF);

  ASSERT_EQ(d4release_file(d), 0);
  ASSERT_EQ(d4goto_record(other, 5), 0);
  EXPECT_EQ(text(other, 1), "CHANGED ");
  std::memcpy(f4data_changing(d4field_at(other, 1)), "OTHER   ", 8);
  ASSERT_EQ(d4goto_record(other, 6), 0);
  ASSERT_EQ(d4flush_release(other), 0);
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4goto_record(d, 5), 0);
  EXPECT_EQ(text(d, 1), "OTHER   ");
  EXPECT_EQ(ctx.error_code, 0);
}

TEST_F(Navigation, GoErrorReportsUnreadableRecord) {
  DataFile* d = open(write("p.dbf", people(2)));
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

TEST_F(Navigation, CountComesFromFileLength) {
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
    DataFile* d = open(path);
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

TEST_F(Navigation, DeletionMark) {
  fixture::DbfSpec spec = people(2);
  spec.records[1].deleted = true;
  DataFile* d = open(write("p.dbf", spec));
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
