// What an NDX file says is input: a key expression whose dates leave the calendar, a
// stored text the parser accepts but that does not add up, a header that disagrees with
// its nodes. Each gives an error where it is met and the program goes on; a seek never
// keeps the index lock, whatever it finds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "check/ndx_check.h"
#include "engine3/data3.h"
#include "engine3/index3.h"
#include "ndx/ndx_engine.h"
#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/ndx_builder.h"

namespace {

std::string padded(const std::string& text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, ' ');
  return s;
}

class NdxInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
    // T.DBF: NAME C(10), N N(8,0), D D; two records.
    fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"N", 'N', 8, 0}, {"D", 'D', 8, 0}},
                                               {{"ADAMS", "1", "19800101"}, {"BAKER", "2", "19900101"}});
    ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), table));
    fixture::NdxSpec name;
    name.expression = "NAME";
    name.entries = {{"ADAMS", 1}, {"BAKER", 2}};
    ASSERT_TRUE(fixture::write_ndx(dir.file("NAME.NDX"), name));
  }
  void TearDown() override { db.shutdown(); }

  // An index of character keys of length 8 over expression, holding entries.
  std::string date_index(const std::string& expression, std::vector<std::pair<std::string, uint32_t>> entries) {
    fixture::NdxSpec spec;
    spec.expression = expression;
    spec.key_length = 8;
    spec.entries = std::move(entries);
    std::string path = dir.file("X.NDX");
    EXPECT_TRUE(fixture::write_ndx(path, spec));
    return path;
  }
  // The library still serves: the NAME index selects and seeks.
  void expect_usable(int f) {
    ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
    EXPECT_EQ(db.seek(f, padded("BAKER", 10)), -1);
    EXPECT_EQ(db.recno(f), 2);
  }

  // Another program, lock wait 0: selects the index, seeks `before` (when given), appends
  // a record named `name` and finds it by a seek. 0 when every step went through, else
  // the step that failed.
  static int other_program(const std::string& path, const std::string& index, const std::string& before,
                           const std::string& name) {
    ChildProcess child([&](ChildLink&) {
      HostBasic other(KOLTDB3_LIBRARY, true);
      other.init();
      int g = other.open(path);
      other.set_lock_wait(g, 0);
      if (other.select_index(g, index) != -1) return 1;
      if (!before.empty() && other.seek(g, padded(before, 10)) != -1) return 2;
      other.skip(g, other.count(g) + 2);
      other.put(g, "NAME", name);
      if (other.append(g) != -1) return 3;
      if (other.seek(g, padded(name, 10)) != -1 || other.recno(g) != other.count(g)) return 4;
      return other.close(g) == -1 ? 0 : 5;
    });
    return child.join();
  }

  HostBasic db{KOLTDB3_LIBRARY};
  fixture::TempDir dir;
};

// Stored expressions that once ended the program at the selection: a date past year
// 9999 on the blank record, and a text that compiles but cannot be evaluated.
TEST_F(NdxInput, KeyExpressionsThatCannotBeEvaluatedRefuseTheIndex) {
  for (const char* expression : {"DTOS(CTOD(\"01/01/80\")+999999999)", "D--/-"}) {
    SCOPED_TRACE(expression);
    std::string x = date_index(expression, {});
    int f = db.open(dir.file("T.DBF"));
    ASSERT_NE(f, 0);
    EXPECT_EQ(db.select_index(f, x), 0);
    EXPECT_NE(db.error(), 0);
    expect_usable(f);
    db.close(f);
  }
}

// An append whose key is a date past year 9999: refused, nothing written, and the next
// append (a blank date) goes through.
TEST_F(NdxInput, AnAppendWhoseKeyHasNoDateChangesNothing) {
  std::string x = date_index("DTOS(D+999999999)", {});
  int f = db.open(dir.file("T.DBF"));
  ASSERT_EQ(db.select_index(f, x), -1);
  std::string dbf_before = fixture::read_file(dir.file("T.DBF")), ndx_before = fixture::read_file(x);
  db.skip(f, 3);
  db.put(f, "NAME", "CLARK");
  db.put(f, "D", "01.01.1980");
  EXPECT_EQ(db.append(f), 0);
  EXPECT_NE(db.error(), 0);
  EXPECT_EQ(db.count(f), 2);
  EXPECT_EQ(fixture::read_file(dir.file("T.DBF")), dbf_before);
  EXPECT_EQ(fixture::read_file(x), ndx_before);
  db.put(f, "D", "  .  .    ");
  EXPECT_EQ(db.append(f), -1) << db.error();
  EXPECT_EQ(db.count(f), 3);
  db.close(f);
}

// A rewrite whose new key leaves the calendar only for some data: that write fails and
// leaves record and index as they were; the record can still be changed to a sound value.
TEST_F(NdxInput, ARewriteWhoseKeyHasNoDateKeepsTheRecord) {
  // Keys of the records as stored: D + N * 99999 days.
  std::string x = date_index("DTOS(D+N*99999)", {{"22531015", 1}, {"25370730", 2}});
  koltcheck::NdxReport sound = koltcheck::check_ndx(x, 2);
  ASSERT_TRUE(sound.ok()) << koltcheck::ndx_problems_text(sound);
  int f = db.open(dir.file("T.DBF"));
  ASSERT_EQ(db.select_index(f, x), -1);
  std::string dbf_before = fixture::read_file(dir.file("T.DBF")), ndx_before = fixture::read_file(x);
  ASSERT_EQ(db.go(f, 1), -1);
  db.put(f, "N", "99");
  EXPECT_EQ(db.go(f, 2), 0);
  EXPECT_NE(db.error(), 0);
  EXPECT_EQ(fixture::read_file(dir.file("T.DBF")), dbf_before);
  EXPECT_EQ(fixture::read_file(x), ndx_before);
  db.put(f, "N", "0");
  EXPECT_EQ(db.go(f, 2), -1) << db.error();
  db.close(f);
  koltcheck::NdxReport after = koltcheck::check_ndx(x, 2);
  EXPECT_TRUE(after.ok()) << koltcheck::ndx_problems_text(after);
  EXPECT_EQ(after.records, (std::vector<uint32_t>{1, 2}));
}

// A seek past the last key, or onto an entry that names no record, gives the index lock
// back: another program's seek and append (lock wait 0) go through meanwhile.
TEST_F(NdxInput, ASeekGivesTheIndexLockBackWhateverItFinds) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> entries;
    const char* key;
  } cases[] = {
      {"past the last key", {{"ADAMS", 1}, {"BAKER", 2}}, "ZZZ"},
      {"an entry naming no record", {{"ADAMS", 1}, {"BAKER", 99}}, "BAKER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::NdxSpec spec;
    spec.expression = "NAME";
    spec.entries = c.entries;
    ASSERT_TRUE(fixture::write_ndx(dir.file("S.NDX"), spec));
    int f = db.open(dir.file("T.DBF"));
    ASSERT_EQ(db.select_index(f, dir.file("S.NDX")), -1);
    EXPECT_EQ(db.seek(f, padded(c.key, 10)), 0);
    EXPECT_EQ(other_program(dir.file("T.DBF"), dir.file("S.NDX"), "ADAMS", "AARON"), 0);
    db.close(f);
    ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"),
                                   fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"N", 'N', 8, 0}, {"D", 'D', 8, 0}},
                                                     {{"ADAMS", "1", "19800101"}, {"BAKER", "2", "19900101"}})));
  }
}

// Every move in index order gives the index lock back before it returns, also when it
// lands on a record this program holds locked (reading an unlocked record would give the
// lock back on its own): another program's append and seek (lock wait 0) go through.
TEST_F(NdxInput, EveryMoveGivesTheIndexLockBackOnRecordsThisProgramHolds) {
  struct Case {
    const char* what;
    std::function<int32_t(HostBasic&, int)> move;
  } cases[] = {
      {"top", [](HostBasic& h, int f) { return h.top(f); }},
      {"skip forward", [](HostBasic& h, int f) { return h.skip(f, 1); }},
      {"skip back", [](HostBasic& h, int f) { return h.skip(f, -1); }},
      {"skip past the last", [](HostBasic& h, int f) { return h.skip(f, 5); }},
      {"skip before the first", [](HostBasic& h, int f) { return h.skip(f, -5); }},
      {"seek", [](HostBasic& h, int f) { return h.seek(f, padded("BAKER", 10)); }},
  };
  const std::string path = dir.file("T.DBF"), index = dir.file("NAME.NDX");
  int appended = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int f = db.open(path);
    ASSERT_EQ(db.select_index(f, index), -1);
    ASSERT_EQ(db.top(f), -1);
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(db.lock(f, n), -1);
    c.move(db, f);
    // The new record is found without reading the records this program holds.
    EXPECT_EQ(other_program(path, index, "", "A" + std::to_string(appended)), 0);
    ++appended;
    EXPECT_EQ(db.close(f), -1);
  }
  koltcheck::NdxReport report = koltcheck::check_ndx(index, uint32_t(appended));
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(report.records.size(), size_t(appended));
}

// A header whose entry size is one byte more than the nodes were packed with is refused
// at the selection, not accepted to fail every move after.
TEST_F(NdxInput, AHeaderThatDisagreesWithItsNodesIsRefusedAtTheSelection) {
  fixture::NdxSpec spec;
  spec.expression = "NAME";
  spec.key_length = 10;
  spec.entry_size = 23;
  for (uint32_t r = 1; r <= 2; ++r) spec.entries.push_back({r == 1 ? "ADAMS" : "BAKER", r});
  std::string bytes = fixture::ndx_bytes(spec);
  bytes[18] = 24;  // header entry size
  ASSERT_TRUE(fixture::write_file(dir.file("W.NDX"), bytes));
  int f = db.open(dir.file("T.DBF"));
  EXPECT_EQ(db.select_index(f, dir.file("W.NDX")), 0);
  EXPECT_EQ(db.error(), HE_INDEX);
  expect_usable(f);
  // Packed as the header says, the same index is taken.
  spec.entry_size = 24;
  ASSERT_TRUE(fixture::write_ndx(dir.file("W.NDX"), spec));
  EXPECT_EQ(db.select_index(f, dir.file("W.NDX")), -1) << db.error();
  EXPECT_EQ(db.top(f), -1);
  EXPECT_EQ(db.skip(f, 1), -1);
  EXPECT_EQ(db.recno(f), 2);
  db.close(f);
}

// The check that refuses an index leaves its reason in the engine's damage note.
TEST(NdxInputNote, TheReasonAnIndexIsRefusedIsNoted) {
  fixture::TempDir dir;
  ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}}, {{"A"}, {"B"}})));
  fixture::NdxSpec spec;
  spec.expression = "NAME";
  spec.entry_size = 18;
  spec.keys_per_block = 20;
  spec.entries = {{"A", 1}, {"B", 2}};
  struct Case {
    const char* what;
    size_t offset;
    char byte;
    const char* reason;
  } cases[] = {
      {"entry size one more than packed", 18, 19, "not at the header's entry size"},
      {"60 keys per node", 14, 60, "do not fit a node"},
      {"root past the next free block", 0, 9, "outside the file's nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = fixture::ndx_bytes(spec);
    bytes[c.offset] = c.byte;
    ASSERT_TRUE(fixture::write_file(dir.file("X.NDX"), bytes));
    fresh_engine(10);
    ASSERT_NE(d4open_file(cx, dir.file("T.DBF").c_str()), nullptr);
    EXPECT_EQ(i4open_file(cx, dir.file("X.NDX").c_str()), nullptr);
    EXPECT_EQ(engine_error(), 320);
    ASSERT_NE(cx->damage.text, nullptr);
    EXPECT_NE(std::string(cx->damage.text).find(c.reason), std::string::npos) << cx->damage.text;
    EXPECT_NE(cx->damage.line, 0);
    d4engine_stop(cx);
  }
}

// An entry whose record lies past the table's records (as counted under the lock): the
// seek that reaches it fails with error 335 and notes the check, and reads nothing.
TEST(NdxInputNote, AnEntryNamingNoRecordIsNoted) {
  fixture::TempDir dir;
  ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}}, {{"A"}, {"B"}})));
  fixture::NdxSpec spec;
  spec.expression = "NAME";
  spec.entries = {{"A", 1}, {"B", 9}};
  ASSERT_TRUE(fixture::write_ndx(dir.file("X.NDX"), spec));
  fresh_engine(10);
  ASSERT_NE(d4open_file(cx, dir.file("T.DBF").c_str()), nullptr);
  ASSERT_NE(i4open_file(cx, dir.file("X.NDX").c_str()), nullptr);
  // Under the whole-file lock the count is at hand without asking the system.
  ASSERT_EQ(d4lock(cx, -1, 0), 0);
  ASSERT_EQ(d4record_count(cx), 2);
  EXPECT_GE(d4seek_text(cx, "A"), 0);
  EXPECT_LT(d4seek_text(cx, "B"), 0);
  EXPECT_EQ(engine_error(), 335);
  EXPECT_STREQ(cx->damage.text, "entry names record 0, a negative one or one past the count");
  EXPECT_NE(std::string(cx->damage.source).find("engine3/index3_seek.cpp"), std::string::npos) << cx->damage.source;
  EXPECT_NE(std::string(cx->damage.file_name).find("X.NDX"), std::string::npos) << cx->damage.file_name;
  d4engine_stop(cx);
}

}  // namespace
