// The dBASE III library through _KOLTDBASE: the results in which it differs from the
// dBASE IV library, and the host functions on its engine's data files and memos.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/dbt3_builder.h"
#include "support/host_basic.h"
#include "support/ndx_builder.h"
#include "support/peer_tools.h"

namespace {

class Host3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
  }
  void TearDown() override { db.shutdown(); }

  // NAME C(10), AGE N(3), BORN D, OK L, NOTES M; three records, record 2 with a memo.
  std::string people(const std::string& name = "PEOPLE") {
    fixture::DbfSpec spec = fixture::make_dbf(
        0x83, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTES", 'M', 10, 0}},
        {{"ALICE", "31", "19911224", "T", ""}, {"BOB", "45", "19800101", "F", "1"}, {"CAROL", "7", "", "?", ""}});
    std::string path = dir.file(name + ".DBF");
    EXPECT_TRUE(fixture::write_dbf(path, spec));
    EXPECT_TRUE(fixture::write_dbt3(dir.file(name + ".DBT"), {-1, {{1, "Bob's memo"}}}));
    record_length = fixture::record_length(spec);
    header_length = fixture::header_length(spec);
    return path;
  }

  std::string stored(const std::string& path, int n) {
    return fixture::read_file(path).substr(size_t(header_length) + size_t(n - 1) * record_length,
                                           size_t(record_length));
  }

  HostBasic db{KOLTDB3_LIBRARY};
  fixture::TempDir dir;
  int record_length = 0, header_length = 0;
};

TEST(Library3, ExportsOnlyTheEntry) {
  std::string out;
  ASSERT_EQ(fixture::run_command("nm -D --defined-only " + fixture::shell_quote(KOLTDB3_LIBRARY), &out), 0) << out;
  std::vector<std::string> names;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = out.substr(at, nl - at);
    size_t space = line.rfind(' ');
    char type = space >= 2 ? line[space - 1] : 0;
    if (type == 'T' || type == 'D' || type == 'B') names.push_back(line.substr(space + 1));
  }
  EXPECT_EQ(names, std::vector<std::string>{"_KOLTDBASE"});
}

TEST_F(Host3, OpenStandsOnRecordOneAndFieldsDescribeThemselves) {
  std::string path = people();
  int f = db.open(path.substr(0, path.size() - 4));  // .DBF is added
  ASSERT_EQ(f, 1) << db.error();
  EXPECT_EQ(db.recno(f), 1);
  EXPECT_EQ(db.count(f), 3);
  EXPECT_EQ(db.get(f, "NAME"), std::string(10, ' '));  // no current record yet
  EXPECT_EQ(db.call(HF_FIELD_COUNT, f), 5);
  HostString name = HostString::blanks(11), type = HostString::blanks(1);
  EXPECT_EQ(db.call(HF_FIELD_NAME, f, 5, name.ref()), -1);
  EXPECT_EQ(name.trimmed(), "NOTES");
  EXPECT_EQ(db.call(HF_FIELD_TYPE, f, 3, type.ref()), -1);
  EXPECT_EQ(type.text(), "D");
  EXPECT_EQ(db.call(HF_FIELD_LENGTH, f, 5), 4000);
  EXPECT_EQ(db.call(HF_FIELD_LENGTH, f, 6), 0);
  EXPECT_EQ(db.top(f), -1);
  EXPECT_EQ(db.get(f, "NAME"), "ALICE     ");
  EXPECT_EQ(db.get(f, "BORN"), "24.12.1991");
  EXPECT_EQ(db.skip(f, 1), -1);
  EXPECT_EQ(db.get(f, "NOTES", 20), "Bob's memo          ");
  EXPECT_EQ(db.skip(f, 5), 0);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.recno(f), 4);
  EXPECT_EQ(db.go(f, 9), 0);
  EXPECT_EQ(db.error(), HE_NO_RECORD);
}

// A descriptor whose name fills all 11 bytes (no zero byte) gives those 11 characters.
TEST_F(Host3, AFieldNameWithoutAZeroByteStaysInItsBytes) {
  fixture::DbfSpec spec = fixture::make_dbf(0x03, {{"A", 'C', 3, 0}, {"B", 'C', 3, 0}}, {{"x", "y"}});
  spec.patches.push_back({32, "ABCDEFGHIJK"});
  std::string path = dir.file("NAMES.DBF");
  ASSERT_TRUE(fixture::write_dbf(path, spec));
  int f = db.open(path);
  ASSERT_EQ(f, 1);
  HostString name = HostString::blanks(20);
  EXPECT_EQ(db.call(HF_FIELD_NAME, f, 1, name.ref()), -1);
  EXPECT_EQ(name.text(), "ABCDEFGHIJK         ");
}

// A long path (the host passes up to 120 characters) opens whole; a longer one is refused.
TEST_F(Host3, LongPathsOpenWholeAndLongerOnesAreRefused) {
  std::string folder = dir.path();
  while (folder.size() < 95) {
    folder += "/deeper_folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  std::string path = people() ;
  std::string long_path = folder + "/PEOPLE.DBF";
  ASSERT_EQ(rename(path.c_str(), long_path.c_str()), 0);
  ASSERT_EQ(rename(dir.file("PEOPLE.DBT").c_str(), (folder + "/PEOPLE.DBT").c_str()), 0);
  int f = db.open(long_path);
  ASSERT_EQ(f, 1) << long_path.size();
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NOTES", 10), "Bob's memo");
  ASSERT_EQ(db.close(f), -1);
  EXPECT_EQ(db.open(std::string(130, 'x')), 0);
  EXPECT_NE(db.error(), 0);
}

// The packed field number carries the host's file number, whatever reference the engine
// gave the file: after closes and reopens the two differ.
TEST_F(Host3, FieldNumbersNameTheHostFileNotTheEngineReference) {
  std::string a = people("A"), b = people("B");
  ASSERT_EQ(db.open(a), 1);
  ASSERT_EQ(db.open(b), 2);
  ASSERT_EQ(db.close(1), -1);
  ASSERT_EQ(db.close(2), -1);
  std::string c = people("C"), d = people("D");
  ASSERT_EQ(db.open(c), 1);
  ASSERT_EQ(db.open(d), 2);
  int32_t packed = db.field_number(1, "NAME");
  EXPECT_EQ(packed, KOLTDB_PACKED_FIELD(1, 1));
  ASSERT_EQ(db.go(1, 1), -1);
  EXPECT_EQ(db.call(HF_PUT_FIELD, packed, int(HT_STRING), HostString("INTO C").ref()), -1);
  ASSERT_EQ(db.close(1), -1);
  ASSERT_EQ(db.close(2), -1);
  EXPECT_EQ(stored(c, 1).substr(1, 6), "INTO C");
  EXPECT_EQ(stored(d, 1).substr(1, 5), "ALICE");
}

// The README's way to append: past the last record, put the fields, append. One record
// is added; no record is written over. Straight after open it is the same.
TEST_F(Host3, FieldsPutAtEndOfFileMakeOneNewRecord) {
  std::string path = people();
  int f = db.open(path);
  ASSERT_EQ(db.put(f, "NAME", "FIRST NEW"), -1);
  ASSERT_EQ(db.put(f, "NOTES", "memo of the first"), -1);
  ASSERT_EQ(db.append(f), -1);
  EXPECT_EQ(db.recno(f), 4);
  ASSERT_EQ(db.skip(f, 1), 0);
  ASSERT_EQ(db.put(f, "NAME", "SECOND NEW"), -1);
  ASSERT_EQ(db.put(f, "BORN", "01.02.2003"), -1);
  ASSERT_EQ(db.append(f), -1);
  EXPECT_EQ(db.count(f), 5);
  ASSERT_EQ(db.close(f), -1);
  EXPECT_EQ(stored(path, 1).substr(1, 5), "ALICE");
  EXPECT_EQ(stored(path, 4).substr(1, 9), "FIRST NEW");
  EXPECT_EQ(stored(path, 5).substr(1, 10), "SECOND NEW");
  EXPECT_EQ(stored(path, 5).substr(14, 8), "20030201");
  f = db.open(path);
  ASSERT_EQ(db.go(f, 4), -1);
  EXPECT_EQ(db.get(f, "NOTES", 17), "memo of the first");
  ASSERT_EQ(db.go(f, 5), -1);
  EXPECT_EQ(db.get(f, "NOTES", 5), "     ");
}

TEST_F(Host3, DeletionIsWrittenAtOnceAndNeedsACurrentRecord) {
  std::string path = people();
  int f = db.open(path);
  EXPECT_EQ(db.call(HF_DELETE, f), -1);  // straight after open: nothing to mark
  EXPECT_EQ(stored(path, 1)[0], ' ');
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.call(HF_DELETE, f), -1);
  EXPECT_EQ(stored(path, 2)[0], '*');
  EXPECT_EQ(db.call(HF_DELETED, f), -1);
  EXPECT_EQ(db.call(HF_RECALL, f), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), 0);
  EXPECT_EQ(db.call(HF_DELETE, f), -1);
  ASSERT_EQ(db.close(f), -1);
  EXPECT_EQ(stored(path, 2)[0], '*');
}

TEST_F(Host3, IndexFunctionsAnswerThatThereIsNoIndex) {
  int f = db.open(people());
  HostString key("BOB");
  EXPECT_EQ(db.call(HF_SEEK, f, int(HT_STRING), key.ref()), 0);
  EXPECT_EQ(db.error(), HE_INDEX);
  EXPECT_EQ(db.call(HF_SEEK, f, 5, key.ref()), 0);
  EXPECT_EQ(db.error(), HE_DATA_TYPE);
  EXPECT_EQ(db.select_index(f, dir.file("NONE.NDX")), 0);
  EXPECT_EQ(db.error(), HE_INDEX);
}

TEST_F(Host3, LocksAndUnlocksThroughTheHost) {
  int f = db.open(people());
  EXPECT_EQ(db.lock(f, 2), -1);
  EXPECT_EQ(db.unlock(f, 2), -1);
  EXPECT_EQ(db.unlock(f, 3), 0);  // not locked
  EXPECT_EQ(db.error(), HE_NO_RECORD);
  EXPECT_EQ(db.lock(f, 0), -1);  // the whole file
  EXPECT_EQ(db.unlock(f, 0), -1);
  EXPECT_EQ(db.set_lock_wait(f, 0), -1);
}

TEST_F(Host3, MemoFieldsReadAndWriteThroughTheHost) {
  std::string path = people();
  int f = db.open(path);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NOTES", 5), "Bob's");
  ASSERT_EQ(db.put(f, "NOTES", std::string(700, 'm')), -1);
  EXPECT_EQ(db.get(f, "NOTES", 700), std::string(700, 'm'));
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.get(f, "NOTES", 3), "   ");
  // A memo that cannot be read shows no text and says so.
  ASSERT_EQ(db.close(f), -1);
  ASSERT_TRUE(fixture::write_file(dir.file("PEOPLE.DBT"), std::string(1100, 0)));
  f = db.open(path);
  ASSERT_EQ(db.go(f, 2), -1);
  HostString memo("previous", 200);
  EXPECT_EQ(db.call(HF_GET_FIELD, db.field_number(f, "NOTES"), int(HT_STRING), memo.ref()), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(memo.trimmed(), "") << memo.text().size() << " [" << memo.text().substr(0, 20) << "]";
}

// The longest host string receives a memo whole: one this library wrote, of that length
// and one character shorter (the string's last character a blank then).
TEST_F(Host3, TheLongestHostStringReceivesAMemo) {
  std::string path = people();
  int f = db.open(path);
  for (int length : {65535, 65534}) {
    ASSERT_EQ(db.go(f, 2), -1);
    std::string text(size_t(length), 'w');
    text.front() = '<';
    text.back() = '>';
    ASSERT_EQ(db.put(f, "NOTES", text), -1) << length;
    ASSERT_EQ(db.go(f, 1), -1);
    ASSERT_EQ(db.go(f, 2), -1);
    std::string got = db.get(f, "NOTES", 65535);
    EXPECT_EQ(db.error(), 0) << length;
    EXPECT_EQ(got.size(), 65535u);
    EXPECT_TRUE(got == text + std::string(65535 - size_t(length), ' ')) << length << ": " << got.substr(0, 20);
  }
}

TEST_F(Host3, ShutdownClosesEverythingAndInitStartsAfresh) {
  int f = db.open(people());
  ASSERT_EQ(db.go(f, 1), -1);
  ASSERT_EQ(db.put(f, "NAME", "WRITTEN"), -1);
  EXPECT_EQ(db.shutdown(), -1);
  EXPECT_EQ(db.count(f), 0);  // not initialised
  ASSERT_EQ(db.init(), -1);
  f = db.open(dir.file("PEOPLE.DBF"));
  ASSERT_EQ(f, 1);
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.get(f, "NAME"), "WRITTEN   ");
  // A second init closes what is open.
  ASSERT_EQ(db.init(), -1);
  EXPECT_EQ(db.count(f), 0);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);
}

}  // namespace

// A dBASE IV table may be shared with dBASE IV programs: this library writes no record of
// one whose header announces a production index (its tags would go stale) and no memo
// text into a dBASE IV memo file (its block chain would break). Reading goes on, and the
// files stay byte for byte as they were.
TEST_F(Host3, DBaseIVTablesAreNotWrittenWhereTheirIndexOrMemoFormWouldSuffer) {
  fixture::DbfSpec indexed = fixture::make_dbf(0x8B, {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}},
                                               {{"ALICE", ""}, {"BOB", ""}});
  indexed.patches.push_back({28, std::string(1, '\x01')});
  fixture::DbfSpec plain = fixture::make_dbf(0x8B, {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}},
                                             {{"ALICE", ""}, {"BOB", ""}});
  std::string with_tags = dir.file("TAGGED.DBF"), without = dir.file("PLAIN.DBF");
  ASSERT_TRUE(fixture::write_dbf(with_tags, indexed));
  ASSERT_TRUE(fixture::write_dbf(without, plain));
  const std::string memo(1024, '\0');
  ASSERT_TRUE(fixture::write_file(dir.file("TAGGED.DBT"), memo));
  ASSERT_TRUE(fixture::write_file(dir.file("PLAIN.DBT"), memo));
  const std::string tagged_before = fixture::read_file(with_tags);

  int f = db.open(with_tags);
  ASSERT_EQ(f, 1) << db.error();
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NAME"), "BOB       ");
  EXPECT_EQ(db.put(f, "NAME", "CAROL"), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.call(HF_DELETE, f), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(db.append(f), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.close(f), -1);
  EXPECT_EQ(fixture::read_file(with_tags), tagged_before);

  f = db.open(without);
  ASSERT_EQ(f, 1) << db.error();
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.put(f, "NOTES", "a text"), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.put(f, "NAME", "ALMA"), -1);
  EXPECT_EQ(db.close(f), -1);
  EXPECT_EQ(fixture::read_file(dir.file("PLAIN.DBT")), memo);
  record_length = fixture::record_length(plain);
  header_length = fixture::header_length(plain);
  EXPECT_EQ(stored(without, 1).substr(1, 10), "ALMA      ");
}

namespace {

// Every name the host passes (up to 120 characters) reaches the engine whole, with room
// for the extension it adds: data files by function 1, index files by function 3. A
// longer name is refused before any copy, never cut down to the file its first 120
// characters name.
TEST_F(Host3, NamesUpTo120CharactersOpenWholeAndLongerOnesAreRefused) {
  fixture::NdxSpec by_name;
  by_name.expression = "NAME";
  by_name.entries = {{"ALICE", 1}, {"BOB", 2}, {"CAROL", 3}};
  // The name given without extension: the engine adds .DBF and .NDX.
  for (size_t length : {63u, 64u, 100u, 120u}) {
    std::string stem = std::string(length - dir.path().size() - 1, 'n');
    people(stem);
    ASSERT_TRUE(fixture::write_ndx(dir.file(stem + ".NDX"), by_name));
    int f = db.open(dir.file(stem));
    ASSERT_EQ(f, 1) << length << ": error " << db.error();
    EXPECT_EQ(db.select_index(f, dir.file(stem)), -1) << length << ": error " << db.error();
    EXPECT_EQ(db.top(f), -1);
    EXPECT_EQ(db.skip(f, 1), -1);
    EXPECT_EQ(db.recno(f), 2) << length;
    EXPECT_EQ(db.close(f), -1);
  }
  // 120 characters with the extension; one more is another name.
  std::string stem = std::string(120 - 4 - dir.path().size() - 1, 'm');
  people(stem);
  ASSERT_TRUE(fixture::write_ndx(dir.file(stem + ".NDX"), by_name));
  EXPECT_EQ(db.open(dir.file(stem + ".DBFX")), 0);
  EXPECT_EQ(db.error(), HE_OPEN);
  int f = db.open(dir.file(stem + ".DBF"));
  ASSERT_EQ(f, 1) << db.error();
  EXPECT_EQ(db.select_index(f, dir.file(stem + ".NDXX")), 0);
  EXPECT_EQ(db.error(), HE_INDEX);
  EXPECT_EQ(db.select_index(f, dir.file(stem + ".NDX")), -1);
}

// A blank index name returns to record order, as in the dBASE IV library.
TEST_F(Host3, ABlankIndexNameReturnsToRecordOrder) {
  int f = db.open(people());
  ASSERT_EQ(f, 1);
  fixture::NdxSpec by_age;
  by_age.expression = "AGE";
  by_age.numeric = true;
  by_age.entries = {{fixture::ndx_number_key(31), 1}, {fixture::ndx_number_key(45), 2}, {fixture::ndx_number_key(7), 3}};
  ASSERT_TRUE(fixture::write_ndx(dir.file("AGE.NDX"), by_age));
  for (const char* blank : {"", "   "}) {
    ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);
    ASSERT_EQ(db.top(f), -1);
    EXPECT_EQ(db.recno(f), 3);  // CAROL, 7
    EXPECT_EQ(db.select_index(f, blank), -1) << "'" << blank << "'";
    EXPECT_EQ(db.error(), 0);
    ASSERT_EQ(db.top(f), -1);
    EXPECT_EQ(db.recno(f), 1);
    EXPECT_EQ(db.skip(f, 1), -1);
    EXPECT_EQ(db.recno(f), 2);
  }
}

}  // namespace

// Going to record 0 blanks the buffer but keeps the current record: fields written then
// make a new record, which the append writes, and the record stood on stays as it was.
TEST_F(Host3, FieldsWrittenAfterGoingToRecordZeroMakeANewRecordOnly) {
  std::string path = people();
  int f = db.open(path.substr(0, path.size() - 4));
  ASSERT_EQ(db.go(f, 2), -1);
  std::string bob = stored(path, 2);
  db.go(f, 0);
  EXPECT_EQ(db.get(f, "NAME"), std::string(10, ' '));
  ASSERT_EQ(db.put(f, "NAME", "ZED"), -1);
  ASSERT_EQ(db.append(f), -1) << db.error();
  EXPECT_EQ(stored(path, 2), bob);
  EXPECT_EQ(stored(path, 4).substr(1, 10), "ZED       ");
  ASSERT_EQ(db.go(f, 0), 0);  // and a record being made is dropped by a move, as at end of file
  ASSERT_EQ(db.put(f, "NAME", "YVES"), -1);
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(stored(path, 2), bob);
  EXPECT_EQ(db.get(f, "NAME"), "ALICE     ");
  EXPECT_EQ(fixture::read_file(path).size(), size_t(header_length) + 4u * size_t(record_length) + 1u);
}
