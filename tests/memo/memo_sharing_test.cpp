// Two separate programs rewriting memos of different records of one table at the same
// time: the free chain stays sound, no memo overlaps another, and every text survives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/dbt_builder.h"
#include "support/host_basic.h"
#include "support/memo_check.h"

namespace {

constexpr int kRecords = 12;
constexpr int kRounds = 150;

// The text a program writes into record n in a round; lengths vary so that memos grow,
// shrink, vanish and come back.
std::string text_for(int n, int round) {
  if ((n + round) % 7 == 0) return "";
  size_t length = size_t((n * 37 + round * 101) % 900) + 1;
  std::string text(length, char('a' + n % 26));
  text.replace(0, std::min(length, size_t(12)), ("r" + std::to_string(n) + "/" + std::to_string(round) + "      ").substr(0, std::min(length, size_t(12))));
  return text;
}

int rewrite_records(const std::string& dbf, int parity, ChildLink& link) {
  HostBasic db(KOLTDB4_LIBRARY, true);
  if (!db.ok() || db.init() != -1) return 2;
  link.signal('r');
  if (!link.wait()) return 3;
  int f = db.open(dbf);
  if (f <= 0) return 4;
  for (int round = 0; round < kRounds; ++round) {
    for (int n = 1 + parity; n <= kRecords; n += 2) {
      if (db.go(f, n) != -1) return 10;
      if (db.put(f, "NOTES", text_for(n, round)) != -1) return 11;
    }
    if (db.go(f, 1 + parity) != -1) return 12;  // stores the last record's memo
  }
  if (db.close(f) != -1) return 13;
  db.shutdown();
  return 0;
}

TEST(MemoSharing, TwoProgramsRewritingDifferentRecordsKeepEveryText) {
  fixture::TempDir dir;
  std::string dbf = dir.file("SHARED.DBF");
  std::vector<std::vector<std::string>> rows;
  fixture::DbtSpec dbt;
  dbt.block_size = 64;
  uint32_t next = 1;
  for (int n = 1; n <= kRecords; ++n) {
    std::string text = "initial text of record " + std::to_string(n);
    dbt.memos.push_back({next, text});
    rows.push_back({"R" + std::to_string(n), std::to_string(next)});
    next += fixture::memo_blocks(64, text.size());
  }
  ASSERT_TRUE(fixture::write_dbf(dbf, fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, rows)));
  ASSERT_TRUE(fixture::write_dbt(dir.file("SHARED.DBT"), dbt));

  ChildProcess odd([&](ChildLink& link) { return rewrite_records(dbf, 0, link); });
  ChildProcess even([&](ChildLink& link) { return rewrite_records(dbf, 1, link); });
  ASSERT_TRUE(odd.started() && even.started());
  ASSERT_EQ(odd.wait(), 'r');
  ASSERT_EQ(even.wait(), 'r');
  odd.signal();
  even.signal();
  EXPECT_EQ(odd.join(), 0);
  EXPECT_EQ(even.join(), 0);

  EXPECT_EQ(fixture::check_memo_table(dbf, dir.file("SHARED.DBT")), "");
  HostBasic db(KOLTDB4_LIBRARY, true);
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.init(), -1);
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  for (int n = 1; n <= kRecords; ++n) {
    ASSERT_EQ(db.go(f, n), -1);
    std::string expected = text_for(n, kRounds - 1);
    EXPECT_EQ(db.get(f, "NOTES", int(expected.size()) + 1), expected + " ") << "record " << n;
  }
  db.shutdown();
}

// A program that let go of its current record must take the memo block numbers from the
// record as stored when it reads or replaces the memo again: another program may have
// moved the memo meanwhile and given its old blocks to a different record.
TEST(MemoSharing, AMemoMovedByAnotherProgramIsFollowedAfterAnUnlock) {
  fixture::TempDir dir;
  std::string dbf = dir.file("MOVED.DBF");
  fixture::DbtSpec dbt;
  dbt.block_size = 64;
  dbt.memos = {{1, "one"}, {2, "two"}};
  ASSERT_TRUE(fixture::write_dbf(
      dbf, fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"R1", "1"}, {"R2", "2"}, {"R3", "0"}})));
  ASSERT_TRUE(fixture::write_dbt(dir.file("MOVED.DBT"), dbt));
  const std::string moved(3 * 64 - 8, 'm');  // record 1's memo grows and leaves block 1

  ChildProcess first([&](ChildLink& link) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(dbf);
    if (f <= 0) return 3;
    if (db.go(f, 1) != -1 || db.unlock(f, 1) != -1) return 4;
    link.signal('u');
    if (!link.wait()) return 5;
    if (db.get(f, "NOTES", int(moved.size())) != moved) return 6;  // not another record's text
    if (db.put(f, "NOTES", "first") != -1 || db.go(f, 2) != -1) return 7;
    if (db.close(f) != -1) return 8;
    db.shutdown();
    return 0;
  });
  ChildProcess second([&](ChildLink& link) {
    if (!link.wait()) return 5;
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(dbf);
    if (f <= 0) return 3;
    if (db.go(f, 1) != -1 || db.put(f, "NOTES", moved) != -1) return 4;
    // Record 3's new memo takes block 1, which record 1 gave up.
    if (db.go(f, 3) != -1 || db.put(f, "NOTES", "three") != -1 || db.go(f, 1) != -1) return 6;
    if (db.close(f) != -1) return 7;
    db.shutdown();
    link.signal('d');
    return 0;
  });
  ASSERT_TRUE(first.started() && second.started());
  ASSERT_EQ(first.wait(), 'u');
  second.signal();
  ASSERT_EQ(second.wait(), 'd');
  first.signal();
  EXPECT_EQ(second.join(), 0);
  EXPECT_EQ(first.join(), 0);

  EXPECT_EQ(fixture::check_memo_table(dbf, dir.file("MOVED.DBT")), "");
  std::vector<uint32_t> blocks = fixture::dbf_memo_blocks(dbf);
  ASSERT_EQ(blocks.size(), 3u);
  std::string file = fixture::read_file(dir.file("MOVED.DBT"));
  EXPECT_EQ(fixture::dbt_memo_text(file, blocks[0]), "first");
  EXPECT_EQ(fixture::dbt_memo_text(file, blocks[1]), "two");
  EXPECT_EQ(fixture::dbt_memo_text(file, blocks[2]), "three");
}

// Two records with one 64-byte-block memo each ("one" at block 1, "two" at block 2).
bool write_two_memo_table(const std::string& dbf, const std::string& dbt_path) {
  fixture::DbtSpec dbt;
  dbt.block_size = 64;
  dbt.memos = {{1, "one"}, {2, "two"}};
  return fixture::write_dbf(dbf, fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}},
                                                   {{"R1", "1"}, {"R2", "2"}})) &&
         fixture::write_dbt(dbt_path, dbt);
}

// A program that appends a record and so holds the append lock; it signals 'a', waits,
// closes and signals 'c'.
int hold_append_lock(const std::string& dbf, ChildLink& link) {
  HostBasic db(KOLTDB4_LIBRARY, true);
  if (!db.ok() || db.init() != -1) return 2;
  int f = db.open(dbf);
  if (f <= 0) return 3;
  if (db.append(f) != -1) return 4;  // keeps the append lock until it moves or closes
  link.signal('a');
  if (!link.wait()) return 5;
  if (db.close(f) != -1) return 6;
  db.shutdown();
  link.signal('c');
  return 0;
}

// While another program holds the append lock, a memo that keeps its block count is still
// rewritten in place, and one that needs the free chain is refused with nothing written.
TEST(MemoSharing, OnlyChangesOfTheChainWaitForTheAppendLock) {
  fixture::TempDir dir;
  std::string dbf = dir.file("HELD.DBF");
  std::string dbt_path = dir.file("HELD.DBT");
  ASSERT_TRUE(write_two_memo_table(dbf, dbt_path));

  ChildProcess holder([&](ChildLink& link) { return hold_append_lock(dbf, link); });
  ChildProcess writer([&](ChildLink& link) {
    if (!link.wait()) return 5;
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(dbf);
    if (f <= 0) return 3;
    if (db.set_lock_wait(f, 0) != -1) return 4;
    if (db.go(f, 1) != -1 || db.put(f, "NOTES", "same size") != -1) return 6;
    if (db.go(f, 2) != -1) return 7;  // in place: no append lock needed
    std::string before = fixture::read_file(dbt_path);
    if (db.put(f, "NOTES", std::string(3 * 64 - 8, 'g')) != -1) return 8;
    if (db.go(f, 1) != 0) return 9;  // needs the chain: refused
    if (fixture::read_file(dbt_path) != before) return 10;
    // Still refused at close: the file stays open with the text pending, and only the
    // shutdown gives it up, saying so.
    if (db.close(f) != 0 || db.error() != HE_LOCK_TIMEOUT) return 11;
    if (db.shutdown() != 0) return 12;
    link.signal('w');
    return 0;
  });
  ASSERT_TRUE(holder.started() && writer.started());
  ASSERT_EQ(holder.wait(), 'a');
  writer.signal();
  ASSERT_EQ(writer.wait(), 'w');
  holder.signal();
  EXPECT_EQ(writer.join(), 0);
  EXPECT_EQ(holder.join(), 0);

  EXPECT_EQ(fixture::check_memo_table(dbf, dbt_path), "");
  std::string file = fixture::read_file(dbt_path);
  EXPECT_EQ(fixture::dbf_memo_blocks(dbf), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(fixture::dbt_memo_text(file, 1), "same size");
  EXPECT_EQ(fixture::dbt_memo_text(file, 2), "two");
}

// A memo store refused by another program's append lock fails the move; the text stays
// pending, and the move retried after the other program lets go stores it.
TEST(MemoSharing, ARefusedMemoIsStoredWhenTheMoveIsRetried) {
  fixture::TempDir dir;
  std::string dbf = dir.file("RETRY.DBF");
  std::string dbt_path = dir.file("RETRY.DBT");
  ASSERT_TRUE(write_two_memo_table(dbf, dbt_path));
  const std::string long_text(3 * 64 - 8, 'g');

  ChildProcess holder([&](ChildLink& link) { return hold_append_lock(dbf, link); });
  ChildProcess writer([&](ChildLink& link) {
    if (!link.wait()) return 5;
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(dbf);
    if (f <= 0) return 3;
    if (db.set_lock_wait(f, 0) != -1) return 4;
    if (db.go(f, 2) != -1 || db.put(f, "NOTES", long_text) != -1) return 6;
    if (db.go(f, 1) != 0) return 7;  // the chain is held: refused
    link.signal('r');
    if (!link.wait()) return 8;
    if (db.go(f, 1) != -1) return 9;  // retried: now stored
    if (db.close(f) != -1) return 10;
    db.shutdown();
    link.signal('w');
    return 0;
  });
  ASSERT_TRUE(holder.started() && writer.started());
  ASSERT_EQ(holder.wait(), 'a');
  writer.signal();
  ASSERT_EQ(writer.wait(), 'r');
  holder.signal();
  ASSERT_EQ(holder.wait(), 'c');
  writer.signal();
  EXPECT_EQ(writer.wait(), 'w');
  EXPECT_EQ(writer.join(), 0);
  EXPECT_EQ(holder.join(), 0);

  EXPECT_EQ(fixture::check_memo_table(dbf, dbt_path), "");
  std::vector<uint32_t> blocks = fixture::dbf_memo_blocks(dbf);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(fixture::dbt_memo_text(fixture::read_file(dbt_path), blocks[1]), long_text);
}

}  // namespace
