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

}  // namespace
