// Memo fields of a table through _KOLTDBASE: reading, assigning and storing texts with
// the record writes, appending, and the state kept between them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/dbt_builder.h"
#include "support/host_basic.h"
#include "support/memo_check.h"

using fixture::DbtSpec;

namespace {

constexpr uint16_t kBlock = 64;

std::string text_of_blocks(uint32_t blocks, char fill) { return std::string(blocks * kBlock - 8, fill); }

class MemoTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
  }
  void TearDown() override { db.shutdown(); }

  // NOTES.DBF: NAME C(8), NOTES M(10); one record per memo block given (0: none).
  void make(const std::vector<std::string>& blocks, const DbtSpec& dbt) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < blocks.size(); ++i) rows.push_back({"R" + std::to_string(i + 1), blocks[i]});
    fixture::DbfSpec spec = fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, rows);
    ASSERT_TRUE(fixture::write_dbf(dbf, spec));
    ASSERT_TRUE(fixture::write_dbt(dbt_path, dbt));
  }
  static DbtSpec memos(std::vector<fixture::DbtMemo> list, std::vector<fixture::DbtRun> runs = {}) {
    DbtSpec spec;
    spec.block_size = kBlock;
    spec.memos = std::move(list);
    spec.runs = std::move(runs);
    return spec;
  }
  // The memo text of the current record (texts in these tests have no trailing blanks).
  std::string memo(int f) {
    std::string text = db.get(f, "NOTES", 4000);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  std::string check() { return fixture::check_memo_table(dbf, dbt_path); }
  // Opens the table, with the whole file locked when the test runs that way.
  int open_table() {
    int f = db.open(dbf);
    if (f > 0 && whole_file) {
      EXPECT_EQ(db.lock(f, 0), -1);
    }
    return f;
  }
  bool whole_file = false;
  std::vector<uint32_t> blocks() { return fixture::dbf_memo_blocks(dbf); }

  HostBasic db;
  fixture::TempDir dir;
  std::string dbf = dir.file("NOTES.DBF");
  std::string dbt_path = dir.file("NOTES.DBT");
};

// Memo tests that run with record locks and again with the whole file locked, where the
// records come from read-ahead stretches.
class MemoTableBothWays : public MemoTableTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    whole_file = GetParam();
    MemoTableTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Locks, MemoTableBothWays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WholeFileLocked" : "RecordLocks");
                         });

TEST_F(MemoTableTest, EmptyFieldsReadEmptyWithoutTheMemoFile) {
  make({"", "0", "-3", "1"}, memos({{1, "stored"}}));
  // Only the header is left: reading any stored memo would fail.
  std::string header = fixture::read_file(dbt_path).substr(0, kBlock);
  ASSERT_TRUE(fixture::write_file(dbt_path, header));
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  for (int32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(db.go(f, n), -1);
    EXPECT_EQ(db.get(f, "NOTES", 6), "      ");
    EXPECT_EQ(db.error(), 0);
  }
  ASSERT_EQ(db.go(f, 4), -1);
  EXPECT_EQ(db.call(HF_GET_FIELD, db.field_number(f, "NOTES"), 6, HostString::blanks(6).ref()), 0);
  EXPECT_NE(db.error(), 0);
}

TEST_P(MemoTableBothWays, ReadsAndReplacesMemosWithTheirBlocks) {
  const std::string three = text_of_blocks(3, 'c');
  const std::string one = "one block";
  make({"1", "4", "5", "0"}, memos({{1, three}, {4, text_of_blocks(1, 'o')}, {5, text_of_blocks(2, 't')}}));
  int f = open_table();
  ASSERT_GT(f, 0);
  EXPECT_EQ(db.call(HF_FIELD_LENGTH, f, 2), 4000);

  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(memo(f), three);
  ASSERT_EQ(db.put(f, "NOTES", one), -1);
  EXPECT_EQ(memo(f), one);  // the assigned text before it is stored
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(memo(f), text_of_blocks(1, 'o'));
  ASSERT_EQ(db.put(f, "NOTES", "same count"), -1);
  ASSERT_EQ(db.go(f, 3), -1);
  ASSERT_EQ(db.put(f, "NOTES", ""), -1);
  ASSERT_EQ(db.go(f, 4), -1);
  ASSERT_EQ(db.put(f, "NOTES", "new text for record 4"), -1);
  ASSERT_EQ(db.go(f, 1), -1);
  ASSERT_EQ(db.close(f), -1);

  // Record 1 went into the old memo's last block, record 2 stayed in place, record 3 was
  // freed, record 4 took the first run that fits (the blocks freed from record 1).
  EXPECT_EQ(blocks(), (std::vector<uint32_t>{3, 4, 0, 2}));
  std::string file = fixture::read_file(dbt_path);
  EXPECT_EQ(fixture::dbt_free_runs(file), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {5, 2}}));
  EXPECT_EQ(check(), "");

  f = open_table();
  ASSERT_GT(f, 0);
  const std::string expected[] = {one, "same count", "", "new text for record 4"};
  for (int32_t n = 1; n <= 4; ++n) {
    ASSERT_EQ(db.go(f, n), -1);
    EXPECT_EQ(memo(f), expected[n - 1]) << n;
  }
}

TEST_F(MemoTableTest, AShortTextAfterALongerOneReadsBackExactly) {
  make({"1"}, memos({{1, "a much longer text than two letters"}}));
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.get(f, "NOTES", 40), "a much longer text than two letters     ");
  ASSERT_EQ(db.put(f, "NOTES", "HI"), -1);
  EXPECT_EQ(db.get(f, "NOTES", 10), "HI        ");
  ASSERT_EQ(db.go(f, 1), -1);  // stored, then read again from the file
  EXPECT_EQ(db.get(f, "NOTES", 10), "HI        ");
  EXPECT_EQ(db.put(f, "NOTES", "a much longer text than two letters, even longer"), -1);
  EXPECT_EQ(db.put(f, "NOTES", "HI"), -1);
  EXPECT_EQ(db.get(f, "NOTES", 10), "HI        ");
}

TEST_P(MemoTableBothWays, AppendedRecordsGetNewMemosAndTextsAssignedAtTheEndAreKept) {
  make({"1"}, memos({{1, "first"}}));
  int f = open_table();
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.go(f, 1), -1);

  // A copy of an existing record gets no memo of its own.
  ASSERT_EQ(db.append(f), -1);
  EXPECT_EQ(db.recno(f), 2);
  EXPECT_EQ(memo(f), "");
  // A text assigned to the new record is stored as a new memo.
  ASSERT_EQ(db.put(f, "NOTES", "second"), -1);

  // At the end of the file, a text assigned before the append belongs to the new record.
  ASSERT_EQ(db.go(f, 2), -1);
  ASSERT_EQ(db.skip(f, 1), 0);  // now at the end of the file
  ASSERT_EQ(db.put(f, "NOTES", "third, assigned at the end"), -1);
  ASSERT_EQ(db.append(f), -1);
  EXPECT_EQ(db.recno(f), 3);
  EXPECT_EQ(memo(f), "third, assigned at the end");

  // Moving away from the end drops such a text; it must not reach any other record.
  ASSERT_EQ(db.go(f, 3), -1);
  ASSERT_EQ(db.skip(f, 1), 0);
  ASSERT_EQ(db.put(f, "NOTES", "dropped"), -1);
  ASSERT_EQ(db.go(f, 2), -1);
  ASSERT_EQ(db.put(f, "NAME", "RENAMED"), -1);  // a rewrite without touching the memo
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(memo(f), "first");
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(memo(f), "second");
  ASSERT_EQ(db.close(f), -1);

  std::vector<uint32_t> refs = blocks();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(check(), "");
  std::string file = fixture::read_file(dbt_path);
  EXPECT_EQ(fixture::dbt_memo_text(file, refs[0]), "first");
  EXPECT_EQ(fixture::dbt_memo_text(file, refs[1]), "second");
  EXPECT_EQ(fixture::dbt_memo_text(file, refs[2]), "third, assigned at the end");
  EXPECT_EQ(file.find("dropped"), std::string::npos);
}

// Reading a memo at the end of the file finds no text and locks nothing: the lock of the
// record number the next append will get stays free for other programs.
TEST_F(MemoTableTest, ReadingAMemoAtTheEndLocksNothing) {
  make({"1", "2"}, memos({{1, "one"}, {2, "two"}}));
  int f = db.open(dbf);
  int other = db.open(dbf);  // a second open of the file: its locks conflict with f's
  ASSERT_GT(f, 0);
  ASSERT_GT(other, 0);
  ASSERT_EQ(db.go(f, 2), -1);
  ASSERT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(memo(f), "");
  ASSERT_EQ(db.set_lock_wait(other, 0), -1);
  EXPECT_EQ(db.lock(other, 3), -1);
  EXPECT_EQ(db.unlock(other, 3), -1);
  ASSERT_EQ(db.close(other), -1);
  ASSERT_EQ(db.close(f), -1);
}

// When one memo of a record is stored and the next cannot be, the record is still
// written: it must point at the new memo, not at the blocks that memo freed.
TEST_F(MemoTableTest, ARecordIsWrittenWithTheMemosThatWereStored) {
  fixture::DbfSpec spec = fixture::make_dbf(
      0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}, {"MORE", 'M', 10, 0}}, {{"R1", "1", "2"}});
  ASSERT_TRUE(fixture::write_dbf(dbf, spec));
  ASSERT_TRUE(fixture::write_dbt(dbt_path, memos({{1, "one"}, {2, "damaged", 4}})));
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.go(f, 1), -1);
  ASSERT_EQ(db.put(f, "NOTES", text_of_blocks(2, 'n')), -1);
  ASSERT_EQ(db.put(f, "MORE", "cannot replace a damaged memo"), -1);
  EXPECT_EQ(db.go(f, 1), 0);  // the second memo fails
  EXPECT_EQ(db.get(f, "NOTES", 200).substr(0, 2 * kBlock - 8), text_of_blocks(2, 'n'));

  std::string record = fixture::read_file(dbf).substr(fixture::record_offset(spec, 1), fixture::record_length(spec));
  int32_t notes_block = std::atoi(record.substr(9, 10).c_str());
  EXPECT_NE(notes_block, 1);
  EXPECT_EQ(fixture::dbt_memo_text(fixture::read_file(dbt_path), uint32_t(notes_block)), text_of_blocks(2, 'n'));
  EXPECT_EQ(std::atoi(record.substr(19, 10).c_str()), 2);
}

TEST_F(MemoTableTest, TextsTooLongToReadBackAreRefused) {
  make({"1"}, memos({{1, "kept"}}));
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.go(f, 1), -1);
  std::string before = fixture::read_file(dbt_path);
  EXPECT_EQ(db.put(f, "NOTES", std::string(65527, 'x')), 0);
  EXPECT_EQ(db.error(), 5);
  EXPECT_EQ(memo(f), "kept");
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(fixture::read_file(dbt_path), before);

  std::string longest(65526, 'y');
  ASSERT_EQ(db.put(f, "NOTES", longest), -1);
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.get(f, "NOTES", 65526), longest);
  EXPECT_EQ(db.error(), 0);
}

// A table whose header announces no memo file may still have a memo field: its stored
// memos cannot be read and new texts cannot be stored, which must be an error.
TEST_F(MemoTableTest, AMemoFieldWithoutAMemoFileGivesErrors) {
  fixture::DbfSpec spec =
      fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"R1", "1"}, {"R2", ""}});
  ASSERT_TRUE(fixture::write_dbf(dbf, spec));
  std::string before = fixture::read_file(dbf);
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.call(HF_GET_FIELD, db.field_number(f, "NOTES"), 6, HostString::blanks(6).ref()), 0);
  EXPECT_NE(db.error(), 0);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(memo(f), "");
  ASSERT_EQ(db.put(f, "NOTES", "nowhere to go"), -1);
  EXPECT_EQ(db.go(f, 1), 0);
  EXPECT_NE(db.error(), 0);
  db.close(f);
  EXPECT_EQ(fixture::dbf_memo_blocks(dbf), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(fixture::read_file(dbf).size(), before.size());
}

TEST_F(MemoTableTest, AnUnusableMemoFileKeepsTheTableClosed) {
  DbtSpec zero = memos({{1, "text"}});
  zero.block_size = 0;
  struct Case {
    const char* what;
    std::string dbt;  // empty: no memo file
  };
  const Case cases[] = {
      {"block size 0", fixture::dbt_bytes(zero)},
      {"no memo file", ""},
      {"shorter than its header", std::string(12, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make({"1"}, memos({{1, "text"}}));
    if (c.dbt.empty())
      std::remove(dbt_path.c_str());
    else
      ASSERT_TRUE(fixture::write_file(dbt_path, c.dbt));
    EXPECT_EQ(db.open(dbf), 0);
    EXPECT_NE(db.error(), 0);
  }
}

}  // namespace
