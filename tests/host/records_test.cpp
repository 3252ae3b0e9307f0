// Data file and record functions: open and close, movement, append, deletion marks,
// counts and locks within one program.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

using Records = HostTest;
using RecordsBothWays = HostBothWays;

INSTANTIATE_TEST_SUITE_P(Locks, RecordsBothWays, ::testing::Bool(), lock_way_name);

TEST_F(Records, OpenTakesTheLowestFreeSlotUpToThree) {
  std::string path = people();
  EXPECT_EQ(db.open(dir.file("MISSING.DBF")), 0);
  expect_error(HE_OPEN, "Could not open file");
  EXPECT_EQ(db.open(path), 1);  // the failed open left slot 1 free
  EXPECT_EQ(db.open(path), 2);
  EXPECT_EQ(db.open(path), 3);
  EXPECT_EQ(db.open(dir.file("MISSING.DBF")), 0);  // the name is not even looked at
  expect_error(HE_OPEN_LIMIT, "Open file limit");
  EXPECT_EQ(db.close(2), -1);
  EXPECT_EQ(db.count(2), 0);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);
  EXPECT_EQ(db.open(path.substr(0, path.size() - 4)), 2);  // the extension is added
  EXPECT_EQ(db.count(2), 3);
  // A null name reference is an empty name.
  EXPECT_EQ(db.close(3), -1);
  EXPECT_EQ(db.call(HF_OPEN, nullptr), 0);
  EXPECT_EQ(db.error(), HE_OPEN);
}

// At most 120 characters of a name reach the engine, whole (with room for the extension
// the engine adds): a longer name is refused with error 2, where cutting it would open
// the table its first 120 characters name. Error 1 tells only of the three slots.
TEST_F(Records, NamesOver120CharactersAreRefused) {
  std::string name = dir.path() + "/";
  name += std::string(120 - 4 - name.size(), 'n') + ".DBF";
  ASSERT_EQ(name.size(), 120u);
  people(name.substr(dir.path().size() + 1));
  EXPECT_EQ(db.open(name + "X"), 0);
  expect_error(HE_OPEN, "Could not open file");
  EXPECT_EQ(db.open(name), 1);
  for (size_t length : {63u, 64u, 100u, 120u}) {
    std::string stem = std::string(length - dir.path().size() - 1, 's');
    people(stem + ".DBF");
    int f = db.open(dir.file(stem));  // .DBF added
    EXPECT_EQ(f, 2) << length << ": error " << db.error();
    EXPECT_EQ(db.count(f), 3) << length;
    EXPECT_EQ(db.close(f), -1);
  }
}

TEST_P(RecordsBothWays, MovementAndRecordNumbers) {
  int f = open_table(people());
  EXPECT_EQ(db.recno(f), -1);
  EXPECT_EQ(db.count(f), 3);
  EXPECT_EQ(db.top(f), -1);
  EXPECT_EQ(db.recno(f), 1);
  EXPECT_EQ(db.skip(f, 1), -1);
  EXPECT_EQ(db.get(f, "NAME", 3), "BOB");

  // Skipping back past the first record stops there and counts as moved.
  EXPECT_EQ(db.skip(f, -5), -1);
  EXPECT_EQ(db.recno(f), 1);
  EXPECT_EQ(db.error(), 0);

  ASSERT_EQ(db.go(f, 3), -1);
  EXPECT_EQ(db.get(f, "NAME", 5), "CAROL");
  EXPECT_EQ(db.skip(f, 1), 0);  // end of file: a plain "no"
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.recno(f), 4);

  for (int32_t n : {4, 0, -1, 100000}) {
    EXPECT_EQ(db.go(f, n), 0) << n;
    expect_error(HE_NO_RECORD, "No current record");
  }
}

TEST_P(RecordsBothWays, TopOfAnEmptyFileIsAPlainNo) {
  ASSERT_TRUE(fixture::write_dbf(dir.file("E.DBF"), fixture::make_dbf(0x03, {{"NAME", 'C', 5, 0}})));
  int f = open_table(dir.file("E.DBF"));
  ASSERT_EQ(f, 1);
  EXPECT_EQ(db.count(f), 0);
  EXPECT_EQ(db.top(f), 0);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(db.error(), 0);
}

TEST_P(RecordsBothWays, DeleteAndRecallChangeTheMarkUntilTheRecordIsSaved) {
  std::string path = people();
  int f = open_table(path);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), 0);
  EXPECT_EQ(db.call(HF_DELETE, f), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), -1);
  EXPECT_EQ(db.call(HF_RECALL, f), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), 0);
  EXPECT_EQ(db.call(HF_DELETE, f), -1);
  ASSERT_EQ(db.go(f, 1), -1);  // moving away saves record 2
  EXPECT_EQ(db.call(HF_DELETED, f), 0);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), -1);
  ASSERT_EQ(db.close(f), -1);

  fixture::DbfSpec layout = fixture::make_dbf(
      0x03, {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}});
  std::string bytes = fixture::read_file(path);
  EXPECT_EQ(bytes[fixture::record_offset(layout, 1)], ' ');
  EXPECT_EQ(bytes[fixture::record_offset(layout, 2)], '*');
}

// A go beyond the last record fails without touching the record the program is on:
// neither the end mark nor a record another program has only half written reaches the
// buffer, so the record saved or appended next is stored as it was.
TEST_P(RecordsBothWays, FailedGoLeavesTheCurrentRecordAlone) {
  fixture::DbfSpec layout = fixture::make_dbf(
      0x03, {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}});
  const size_t length = 33;
  struct Case {
    const char* what;
    std::string tail;  // what follows the three records
  } cases[] = {
      {"end mark", "\x1a"},
      {"half a record", "*ZED" + std::string(10, 'Z')},
  };
  for (const Case& c : cases) {
    std::string path = people();
    std::string bytes = fixture::read_file(path);
    bytes.resize(fixture::record_offset(layout, 4));
    ASSERT_TRUE(fixture::write_file(path, bytes + c.tail));
    int f = open_table(path);
    ASSERT_EQ(db.go(f, 3), -1);
    EXPECT_EQ(db.go(f, 4), 0) << c.what;
    EXPECT_EQ(db.error(), HE_NO_RECORD);
    EXPECT_EQ(db.recno(f), 3);
    EXPECT_EQ(db.call(HF_DELETED, f), 0) << c.what;
    EXPECT_EQ(db.get(f, "NAME", 5), "CAROL") << c.what;
    EXPECT_EQ(db.get(f, "AGE"), "  7") << c.what;
    ASSERT_EQ(db.put(f, "AGE", "8"), -1);
    EXPECT_EQ(db.go(f, 4), 0);
    EXPECT_EQ(db.append(f), -1);  // saves record 3, appends a copy of it
    ASSERT_EQ(db.close(f), -1);

    bytes = fixture::read_file(path);
    ASSERT_EQ(bytes.size(), fixture::record_offset(layout, 5) + 1) << c.what;
    std::string carol = bytes.substr(fixture::record_offset(layout, 3), length);
    EXPECT_EQ(carol.substr(0, 6), " CAROL") << c.what;
    EXPECT_EQ(carol.substr(21, 3), "  8") << c.what;
    EXPECT_EQ(bytes.substr(fixture::record_offset(layout, 4), length), carol) << c.what;
  }
}

TEST_P(RecordsBothWays, AppendAddsTheBufferAsANewRecord) {
  std::string path = people();
  int f = open_table(path);
  // At end of file nothing is saved first: the new record alone is added.
  ASSERT_EQ(db.go(f, 3), -1);
  ASSERT_EQ(db.skip(f, 1), 0);
  ASSERT_EQ(db.put(f, "NAME", "DAVE"), -1);
  ASSERT_EQ(db.put(f, "AGE", "52"), -1);
  EXPECT_EQ(db.append(f), -1);
  EXPECT_EQ(db.count(f), 4);
  EXPECT_EQ(db.recno(f), 4);

  // On an existing record the change is saved and a copy appended.
  ASSERT_EQ(db.go(f, 1), -1);
  ASSERT_EQ(db.put(f, "AGE", "32"), -1);
  EXPECT_EQ(db.append(f), -1);
  EXPECT_EQ(db.count(f), 5);
  EXPECT_EQ(db.recno(f), 5);
  ASSERT_EQ(db.close(f), -1);

  f = open_table(path);
  const char* names[] = {"ALICE", "BOB  ", "CAROL", "DAVE ", "ALICE"};
  const char* ages[] = {" 32", " 45", "  7", " 52", " 32"};
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(db.go(f, n), -1);
    EXPECT_EQ(db.get(f, "NAME", 5), names[n - 1]) << n;
    EXPECT_EQ(db.get(f, "AGE"), ages[n - 1]) << n;
  }
}

TEST_F(Records, LocksWithinOneProgram) {
  int f = db.open(people());
  EXPECT_EQ(db.unlock(f, 2), 0);  // never locked
  expect_error(HE_NO_RECORD, "No current record");
  EXPECT_EQ(db.lock(f, 2), -1);
  EXPECT_EQ(db.unlock(f, 2), -1);
  EXPECT_EQ(db.unlock(f, 2), 0);
  EXPECT_EQ(db.error(), HE_NO_RECORD);
  EXPECT_EQ(db.lock(f, 0), -1);  // the whole file
  EXPECT_EQ(db.unlock(f, -1), -1);
  EXPECT_EQ(db.set_lock_wait(f, 0), -1);
  EXPECT_EQ(db.set_lock_wait(f, -1), -1);

  // The record lock list holds twenty; the 21st is an engine refusal.
  for (int32_t n = 1; n <= 20; ++n) ASSERT_EQ(db.lock(f, n), -1) << n;
  EXPECT_EQ(db.lock(f, 21), 0);
  expect_error(HE_ENGINE, "Vantrel error");
}

TEST_F(Records, SelectIndexWithoutSuchTagKeepsTheOrder) {
  int f = db.open(people());
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.select_index(f, "NOSUCH"), 0);
  expect_error(HE_INDEX, "Index not found");
  EXPECT_EQ(db.recno(f), 1);
  EXPECT_EQ(db.skip(f, 1), -1);
  EXPECT_EQ(db.recno(f), 2);
}

}  // namespace
