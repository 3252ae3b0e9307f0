// NDX indexes through _KOLTDBASE of koltdb3: the files kept by another library give
// their order and seeks; appends and rewrites keep every open index current, checked by
// the independent checker and read back by Perl XBase; programs sharing the files.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "check/ndx_check.h"
#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/ndx_builder.h"

namespace {

const std::string kPeer = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/data/db3/";
const char* const kIndexFiles[] = {"NAME.NDX", "UNAME.NDX", "NAME8.NDX", "AGE.NDX", "SALARY.NDX", "BIRTHS.NDX", "BIRTH.NDX"};

// A copy of the peer table with its memo and index files.
void copy_peer(const fixture::TempDir& dir) {
  for (const char* f : {"PEOPLE.DBF", "PEOPLE.DBT"}) ASSERT_TRUE(fixture::write_file(dir.file(f), fixture::read_file(kPeer + f)));
  for (const char* f : kIndexFiles) ASSERT_TRUE(fixture::write_file(dir.file(f), fixture::read_file(kPeer + f)));
}

// Record numbers in the current order: top, then one skip at a time.
std::vector<uint32_t> host_order(const HostBasic& db, int file) {
  std::vector<uint32_t> out;
  if (db.top(file) != -1) return out;
  do out.push_back(static_cast<uint32_t>(db.recno(file)));
  while (db.skip(file, 1) == -1 && out.size() < 100000);
  return out;
}

std::string padded(const std::string& text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, ' ');
  return s;
}

// DD.MM.YYYY of a CCYYMMDD text.
std::string host_date(const std::string& d) { return d.substr(6, 2) + "." + d.substr(4, 2) + "." + d.substr(0, 4); }

double number(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos ? 0.0 : std::stod(text);
}

// Keys every record of the table must have in each index, read through the library.
std::map<std::string, std::map<uint32_t, std::string>> expected_keys(const HostBasic& db, int file) {
  std::map<std::string, std::map<uint32_t, std::string>> keys;
  int32_t count = db.count(file);
  for (int32_t r = 1; r <= count; ++r) {
    EXPECT_EQ(db.go(file, r), -1);
    std::string name = db.get(file, "NAME"), age = db.get(file, "AGE"), salary = db.get(file, "SALARY");
    std::string birth = db.get(file, "BIRTH");  // DD.MM.YYYY or blanks
    std::string ccyymmdd = birth.find_first_not_of(' ') == std::string::npos
                               ? std::string(8, ' ')
                               : birth.substr(6, 4) + birth.substr(3, 2) + birth.substr(0, 2);
    std::string upper = name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    auto u = static_cast<uint32_t>(r);
    keys["NAME.NDX"][u] = padded(name, 20);
    keys["UNAME.NDX"][u] = padded(upper, 20);
    keys["NAME8.NDX"][u] = padded(name, 8);
    keys["AGE.NDX"][u] = fixture::ndx_number_key(number(age));
    keys["SALARY.NDX"][u] = fixture::ndx_number_key(number(salary));
    keys["BIRTHS.NDX"][u] = ccyymmdd;
    keys["BIRTH.NDX"][u] = ccyymmdd;
  }
  return keys;
}

void expect_sound(const fixture::TempDir& dir, const std::map<std::string, std::map<uint32_t, std::string>>& keys,
                  uint32_t count) {
  for (const auto& [file, expected] : keys) {
    koltcheck::NdxReport report = koltcheck::check_ndx(dir.file(file), count, &expected);
    EXPECT_TRUE(report.ok()) << file << "\n" << koltcheck::ndx_problems_text(report);
    std::vector<uint32_t> perl;
    std::string error;
    ASSERT_TRUE(fixture::perl_ndx_records(dir.file(file), &perl, &error)) << error;
    EXPECT_EQ(perl, report.records) << file;
  }
}

class NdxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
    copy_peer(dir);
  }
  void TearDown() override { db.shutdown(); }
  HostBasic db{KOLTDB3_LIBRARY};
  fixture::TempDir dir;
};

TEST_F(NdxHost, PeerIndexesGiveTheirOrderAndTheirSeeks) {
  int f = db.open(dir.file("PEOPLE.DBF"));
  ASSERT_GT(f, 0);
  for (const char* name : kIndexFiles) {
    SCOPED_TRACE(name);
    ASSERT_EQ(db.select_index(f, dir.file(name)), -1) << db.error();
    koltcheck::NdxReport report = koltcheck::check_ndx(dir.file(name), 300);
    EXPECT_EQ(host_order(db, f), report.records);
  }
  // Seeks of every kind, on the first record of the key in index order.
  struct Seek {
    const char* index;
    std::string text;
    int32_t result;
    const char* name;  // NAME of the record reached ("" for end of file)
  };
  const Seek seeks[] = {
      {"NAME.NDX", padded("O'BRIEN", 20), -1, "O'BRIEN"},
      {"NAME.NDX", "O'BR", 0, "O'BRIEN"},       // a prefix match is not found
      {"NAME.NDX", "\xFF", 0, ""},  // above every name (code page 437 letters sort high)
      {"AGE.NDX", "50", -1, nullptr},
      {"BIRTH.NDX", "29.07.1967", -1, "O'BRIEN"},  // a date in a character-keyed date index
      {"BIRTHS.NDX", "19670729", -1, "O'BRIEN"},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(s.index + (" " + s.text));
    ASSERT_EQ(db.select_index(f, dir.file(s.index)), -1);
    EXPECT_EQ(db.seek(f, s.text), s.result);
    EXPECT_EQ(db.error(), 0);
    if (!s.name) {
      EXPECT_EQ(std::stoi(db.get(f, "AGE")), 50);
    } else if (*s.name) {
      EXPECT_EQ(db.get(f, "NAME").substr(0, strlen(s.name)), s.name);
    } else {
      EXPECT_EQ(db.recno(f), 301);
    }
  }
}

TEST_F(NdxHost, AppendsAndRewritesKeepEveryOpenIndexCurrent) {
  int f = db.open(dir.file("PEOPLE.DBF"));
  ASSERT_GT(f, 0);
  for (const char* name : kIndexFiles) ASSERT_EQ(db.select_index(f, dir.file(name)), -1);
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.count(f), 300);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(db.go(f, 300), -1);
    db.skip(f, 1000000);  // past the last record in key order: the buffer is for a new one
    ASSERT_EQ(db.put(f, "NAME", "NEW" + std::to_string(i % 17)), -1);
    ASSERT_EQ(db.put(f, "AGE", std::to_string(i % 9)), -1);
    ASSERT_EQ(db.put(f, "BIRTH", host_date("19" + std::to_string(50 + i % 40) + "0615")), -1);
    ASSERT_EQ(db.append(f), -1) << db.error();
  }
  for (int32_t r = 7; r <= 360; r += 11) {
    ASSERT_EQ(db.go(f, r), -1);
    ASSERT_EQ(db.put(f, "NAME", "CHANGED" + std::to_string(r % 5)), -1);
    ASSERT_EQ(db.put(f, "AGE", std::to_string(r % 13)), -1);
  }
  ASSERT_EQ(db.count(f), 360);
  ASSERT_EQ(db.go(f, 1), -1);
  auto keys = expected_keys(db, f);
  ASSERT_EQ(db.close(f), -1);
  expect_sound(dir, keys, 360);
}

TEST_F(NdxHost, AKeyAppendedByOneProgramIsFoundByAnotherProgramsNextSeek) {
  int f = db.open(dir.file("PEOPLE.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.seek(f, padded("NEWCOMER", 20)), 0);
  std::string path = dir.file("PEOPLE.DBF"), name = dir.file("NAME.NDX"), age = dir.file("AGE.NDX");
  ChildProcess child([&](ChildLink& link) {
    HostBasic other(KOLTDB3_LIBRARY, true);
    if (other.init() != -1) return 1;
    int g = other.open(path);
    if (other.select_index(g, age) != -1 || other.select_index(g, name) != -1) return 2;
    other.skip(g, 1000000);  // past the last record in key order
    other.put(g, "NAME", "NEWCOMER");
    other.put(g, "AGE", "555");
    if (other.append(g) != -1) return 3;
    link.signal();  // the program goes on and keeps its file open
    link.wait();
    other.shutdown();
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait() != 0);
  EXPECT_EQ(db.seek(f, padded("NEWCOMER", 20)), -1);
  EXPECT_EQ(db.recno(f), 301);
  ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);
  EXPECT_EQ(db.seek(f, "555"), -1);
  EXPECT_EQ(db.recno(f), 301);
  child.signal();
  EXPECT_EQ(child.join(), 0);
}

// Three programs append 200 records each to a table with three open indexes.
TEST_F(NdxHost, ThreeProgramsAppendingKeepEveryIndexComplete) {
  std::string path = dir.file("PEOPLE.DBF");
  std::vector<std::string> indexes = {dir.file("NAME.NDX"), dir.file("AGE.NDX"), dir.file("BIRTH.NDX")};
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < 3; ++p) {
    children.push_back(std::make_unique<ChildProcess>([&, p](ChildLink& link) {
      HostBasic other(KOLTDB3_LIBRARY, true);
      if (other.init() != -1) return 1;
      int g = other.open(path);
      for (const auto& i : indexes)
        if (other.select_index(g, i) != -1) return 2;
      link.wait();
      for (int i = 0; i < 200; ++i) {
        other.go(g, 1);
        other.skip(g, 1000000);  // past the end, whatever the others appended
        other.put(g, "NAME", "P" + std::to_string(p) + "-" + std::to_string(i));
        other.put(g, "AGE", std::to_string((i * 7 + p) % 100));
        other.put(g, "BIRTH", host_date("19" + std::to_string(10 + i % 80) + "0" + std::to_string(1 + p) + "15"));
        if (other.append(g) != -1) return 10 + other.error();
      }
      other.shutdown();
      return 0;
    }));
  }
  for (auto& c : children) c->signal();
  for (auto& c : children) EXPECT_EQ(c->join(), 0);
  int f = db.open(path);
  ASSERT_EQ(db.count(f), 900);
  auto all = expected_keys(db, f);
  db.close(f);
  std::map<std::string, std::map<uint32_t, std::string>> keys;
  for (const char* n : {"NAME.NDX", "AGE.NDX", "BIRTH.NDX"}) keys[n] = all[n];
  expect_sound(dir, keys, 900);
}

// A small table with two indexes made by the fixture builder: NAME C(10), AGE N(3,0),
// BIRTH D; NAME.NDX on NAME, AGE.NDX on AGE.
struct SmallTable {
  explicit SmallTable(const fixture::TempDir& dir, std::vector<std::pair<std::string, uint32_t>> extra_age = {}) {
    std::vector<std::vector<std::string>> rows = {
        {"ADAMS", "30", "19800101"}, {"BAKER", "41", "19910231"}, {"CLARK", "25", "19751224"},
        {"DAVIS", "41", ""}, {"EVANS", "19", "20000229"}};
    fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}, {"BIRTH", 'D', 8, 0}}, rows);
    EXPECT_TRUE(fixture::write_dbf(dir.file("SMALL.DBF"), table));
    fixture::NdxSpec name, age, birth;
    name.expression = "NAME";
    age.expression = "AGE";
    age.numeric = true;
    birth.expression = "BIRTH";
    birth.numeric = true;
    const double days[] = {2444240, 1e100, 2442771, 1e100, 2451604};  // invalid and blank dates: 1e100
    for (uint32_t r = 1; r <= rows.size(); ++r) {
      name.entries.push_back({rows[r - 1][0], r});
      age.entries.push_back({fixture::ndx_number_key(std::stod(rows[r - 1][1])), r});
      birth.entries.push_back({fixture::ndx_number_key(days[r - 1]), r});
    }
    for (const auto& e : extra_age) age.entries.push_back(e);
    EXPECT_TRUE(fixture::write_ndx(dir.file("NAME.NDX"), name));
    EXPECT_TRUE(fixture::write_ndx(dir.file("AGE.NDX"), age));
    EXPECT_TRUE(fixture::write_ndx(dir.file("BIRTH.NDX"), birth));
  }
};

std::map<uint32_t, std::string> name_keys(const std::vector<std::string>& names) {
  std::map<uint32_t, std::string> keys;
  for (size_t i = 0; i < names.size(); ++i) keys[static_cast<uint32_t>(i + 1)] = padded(names[i], 10);
  return keys;
}

// An index of SMALL.DBF anew in nodes of 4 keys (one per record, in record order), its
// last leaf damaged: the left edge checked at selection is sound, and only a key above
// all of them meets the damage.
void damage_last_leaf(const fixture::TempDir& dir, const char* name, const char* expression,
                      const std::vector<std::string>& keys, bool numeric) {
  fixture::NdxSpec spec;
  spec.expression = expression;
  spec.numeric = numeric;
  spec.keys_per_block = 4;
  for (uint32_t r = 1; r <= keys.size(); ++r) spec.entries.push_back({keys[r - 1], r});
  std::string file = fixture::ndx_bytes(spec);
  uint32_t root = fixture::get_u32(file, 0);
  uint32_t entry_size = fixture::get_u16(file, 18);
  uint32_t last = fixture::get_u32(file, root * 512 + 4 + fixture::get_u16(file, root * 512) * entry_size);
  ASSERT_NE(last, 0u);  // the root is a branch
  file[last * 512] = 60;  // more keys than a node holds
  ASSERT_TRUE(fixture::write_file(dir.file(name), file));
}

void damage_last_age_leaf(const fixture::TempDir& dir) {
  std::vector<std::string> ages;
  for (double age : {30, 41, 25, 41, 19}) ages.push_back(fixture::ndx_number_key(age));
  damage_last_leaf(dir, "AGE.NDX", "AGE", ages, true);
}

// The second index refuses the new record's entry (damage on its way): the first
// index's new entry is taken back and nothing is appended.
TEST_F(NdxHost, AnAppendThatALaterIndexRefusesLeavesNoKeyBehind) {
  SmallTable small(dir);
  damage_last_age_leaf(dir);
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);  // newest: kept current first
  db.go(f, 5);
  db.skip(f, 1);
  db.put(f, "NAME", "ZED");
  db.put(f, "AGE", "99");
  EXPECT_EQ(db.append(f), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.count(f), 5);
  EXPECT_EQ(db.seek(f, padded("ZED", 10)), 0);
  db.close(f);
  auto names = name_keys({"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS"});
  koltcheck::NdxReport report = koltcheck::check_ndx(dir.file("NAME.NDX"), 0, &names);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
}

// Another program holds the lock of the second index: the append fails at once (lock
// wait 0) without a trace in the first index, and succeeds once the lock is free.
TEST_F(NdxHost, AnAppendBlockedAtTheSecondIndexIsUndoneAndCanBeRepeated) {
  SmallTable small(dir);
  std::string age = dir.file("AGE.NDX");
  ChildProcess holder([&](ChildLink& link) {
    int handle = open(age.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_start = 1000000000;
    fl.l_len = 1;
    if (fcntl(handle, F_OFD_SETLK, &fl) != 0) return 1;
    link.signal();
    link.wait();
    return 0;
  });
  ASSERT_EQ(holder.wait(), '.');
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, age), -1);
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.set_lock_wait(f, 0), -1);
  db.go(f, 5);
  db.skip(f, 1);
  db.put(f, "NAME", "ZED");
  db.put(f, "AGE", "7");
  EXPECT_EQ(db.append(f), 0);
  EXPECT_EQ(db.count(f), 5);
  holder.signal();
  EXPECT_EQ(holder.join(), 0);
  db.put(f, "NAME", "ZED");
  db.put(f, "AGE", "7");
  EXPECT_EQ(db.append(f), -1) << db.error();
  db.close(f);
  auto names = name_keys({"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS", "ZED"});
  koltcheck::NdxReport report = koltcheck::check_ndx(dir.file("NAME.NDX"), 6, &names);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(koltcheck::check_ndx(age, 6).records.size(), 6u);
}

// A rewrite whose second index refuses the new entry leaves the first index as it was;
// the change stays pending and the call reports the failure.
TEST_F(NdxHost, ARewriteThatALaterIndexRefusesLeavesTheFirstIndexAsItWas) {
  SmallTable small(dir);
  damage_last_age_leaf(dir);
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.go(f, 5), -1);
  ASSERT_EQ(db.put(f, "NAME", "ZED"), -1);
  ASSERT_EQ(db.put(f, "AGE", "99"), -1);
  EXPECT_EQ(db.go(f, 1), 0);  // the pending rewrite fails again: no move
  EXPECT_EQ(db.error(), HE_NO_RECORD);
  db.shutdown();
  db.init();
  f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.go(f, 5), -1);
  EXPECT_EQ(db.get(f, "NAME"), padded("EVANS", 10));
  db.close(f);
  auto names = name_keys({"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS"});
  koltcheck::NdxReport report = koltcheck::check_ndx(dir.file("NAME.NDX"), 5, &names);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
}

// A killed append left (7, 6) in AGE.NDX for a record that never came to be: the next
// append of record 6 with that key takes the leftover as its entry, which stays once.
TEST_F(NdxHost, AnAppendOverAKilledAppendsLeftoverEntrySucceeds) {
  SmallTable small(dir, {{fixture::ndx_number_key(7), 6}});
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);
  db.go(f, 4);  // last in AGE order
  ASSERT_EQ(db.skip(f, 1), 0);
  db.put(f, "NAME", "ZED");
  db.put(f, "AGE", "7");
  ASSERT_EQ(db.append(f), -1) << db.error();
  EXPECT_EQ(db.count(f), 6);
  std::vector<int> walk;
  for (int r = db.top(f); r == -1 && walk.size() < 10; r = db.skip(f, 1)) walk.push_back(db.recno(f));
  EXPECT_EQ(walk, (std::vector<int>{6, 5, 3, 1, 2, 4}));
  db.close(f);
  koltcheck::NdxReport age = koltcheck::check_ndx(dir.file("AGE.NDX"), 6);
  EXPECT_TRUE(age.ok()) << koltcheck::ndx_problems_text(age);
  EXPECT_EQ(age.records, (std::vector<uint32_t>{6, 5, 3, 1, 2, 4}));  // (7, 6) once
  auto names = name_keys({"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS", "ZED"});
  koltcheck::NdxReport name = koltcheck::check_ndx(dir.file("NAME.NDX"), 6, &names);
  EXPECT_TRUE(name.ok()) << koltcheck::ndx_problems_text(name);
}

// The leftover is no change of the append that found it: when a later index refuses
// that append, the undo leaves the leftover where it was.
TEST_F(NdxHost, AnUndoneAppendLeavesTheLeftoverItFound) {
  SmallTable small(dir, {{fixture::ndx_number_key(7), 6}});
  damage_last_leaf(dir, "NAME.NDX", "NAME", {"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS"}, false);
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.select_index(f, dir.file("AGE.NDX")), -1);  // newest: kept current first
  db.go(f, 4);
  ASSERT_EQ(db.skip(f, 1), 0);
  db.put(f, "NAME", "ZED");
  db.put(f, "AGE", "7");
  EXPECT_EQ(db.append(f), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.count(f), 5);
  db.close(f);
  koltcheck::NdxReport age = koltcheck::check_ndx(dir.file("AGE.NDX"), 0);
  EXPECT_TRUE(age.ok()) << koltcheck::ndx_problems_text(age);
  EXPECT_EQ(age.records, (std::vector<uint32_t>{6, 5, 3, 1, 2, 4}));
}

// A seek that lands on a record this program holds locked gives the index lock back
// all the same: another program seeking at once (lock wait 0) is not refused.
TEST_F(NdxHost, ASeekOntoALockedRecordHoldsNoIndexLockAfterwards) {
  SmallTable small(dir);
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  ASSERT_EQ(db.lock(f, 3), -1);
  ASSERT_EQ(db.seek(f, padded("CLARK", 10)), -1);
  ASSERT_EQ(db.skip(f, -1), -1);  // onto BAKER, then back with the lock held
  ASSERT_EQ(db.skip(f, 1), -1);
  std::string path = dir.file("SMALL.DBF"), name = dir.file("NAME.NDX");
  ChildProcess other_program([&](ChildLink&) {
    HostBasic other(KOLTDB3_LIBRARY, true);
    other.init();
    int g = other.open(path);
    other.set_lock_wait(g, 0);
    if (other.select_index(g, name) != -1) return 1;
    if (other.seek(g, padded("EVANS", 10)) != -1) return 2;
    return other.recno(g) == 5 ? 0 : 3;
  });
  EXPECT_EQ(other_program.join(), 0);
  db.unlock(f, 3);
}

// Record numbers in an index that name no record (0, or past the end) fail the seek or
// the move with an error; nothing is locked or read in their place.
TEST_F(NdxHost, IndexEntriesNamingNoRecordGiveErrors) {
  SmallTable small(dir);
  fixture::NdxSpec name;
  name.expression = "NAME";
  name.entries = {{"ADAMS", 1}, {"BAKER", 99}, {"CLARK", 3}};
  ASSERT_TRUE(fixture::write_ndx(dir.file("NAME.NDX"), name));
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  EXPECT_EQ(db.seek(f, padded("BAKER", 10)), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(db.seek(f, padded("CLARK", 10)), -1);  // the rest of the index still serves
  EXPECT_EQ(db.recno(f), 3);
  db.close(f);
}

// Two data files with several indexes each share the engine's ten cached blocks:
// blocks are reclaimed from one index after another, and every seek still finds its key.
TEST_F(NdxHost, IndexesOfSeveralDataFilesShareTheBlockCache) {
  fixture::TempDir other;
  SmallTable small(other);
  int people = db.open(dir.file("PEOPLE.DBF"));
  int table = db.open(other.file("SMALL.DBF"));
  for (const char* name : {"UNAME.NDX", "AGE.NDX", "NAME.NDX"}) ASSERT_EQ(db.select_index(people, dir.file(name)), -1);
  ASSERT_EQ(db.select_index(table, other.file("AGE.NDX")), -1);
  ASSERT_EQ(db.select_index(table, other.file("NAME.NDX")), -1);
  koltcheck::NdxReport names = koltcheck::check_ndx(dir.file("NAME.NDX"), 300);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < names.keys.size(); i += 7) {
      if (i > 0 && names.keys[i] == names.keys[i - 1]) continue;
      ASSERT_EQ(db.seek(people, names.keys[i]), -1) << i;
      EXPECT_EQ(static_cast<uint32_t>(db.recno(people)), names.records[i]);
      ASSERT_EQ(db.seek(table, padded("DAVIS", 10)), -1);
      EXPECT_EQ(db.recno(table), 4);
    }
  }
  db.close(table);
  db.close(people);
}

// A date that is no valid date (stored by another program, or written through function
// 8) has the blank-date key: its record can still be changed, and the index stays right.
TEST_F(NdxHost, RecordsWithInvalidDatesStayMaintainable) {
  SmallTable small(dir);
  int f = db.open(dir.file("SMALL.DBF"));
  ASSERT_EQ(db.select_index(f, dir.file("BIRTH.NDX")), -1);
  ASSERT_EQ(db.go(f, 2), -1);  // BAKER, 19910231
  ASSERT_EQ(db.put(f, "NAME", "BAKERS"), -1);
  ASSERT_EQ(db.go(f, 3), -1) << db.error();
  ASSERT_EQ(db.put(f, "BIRTH", "31.02.1991"), -1);
  ASSERT_EQ(db.go(f, 2), -1) << db.error();
  ASSERT_EQ(db.put(f, "BIRTH", "02.03.1991"), -1);
  ASSERT_EQ(db.go(f, 1), -1) << db.error();
  EXPECT_EQ(db.seek(f, "02.03.1991"), -1);
  EXPECT_EQ(db.recno(f), 2);
  db.close(f);
  std::map<uint32_t, std::string> days = {
      {1, fixture::ndx_number_key(2444240)}, {2, fixture::ndx_number_key(2448318)}, {3, fixture::ndx_number_key(1e100)},
      {4, fixture::ndx_number_key(1e100)}, {5, fixture::ndx_number_key(2451604)}};
  koltcheck::NdxReport report = koltcheck::check_ndx(dir.file("BIRTH.NDX"), 5, &days);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
}

// Files whose header and key expression disagree are refused (error 12 at function 3);
// a date index kept as 8-byte character keys is not.
TEST_F(NdxHost, IndexesWhoseKeysCannotBeReadConsistentlyAreRefused) {
  struct Case {
    const char* file;
    size_t offset;
    std::string bytes;
    bool opens;
  };
  const Case cases[] = {
      {"AGE.NDX", 16, std::string("\0\0", 2), false},    // numbers as character keys
      {"NAME.NDX", 16, std::string("\1\0", 2), false},   // text as numeric keys
      {"NAME.NDX", 12, std::string("\x15\0", 2), false},  // key length 21 for a 20-byte name
      {"BIRTH.NDX", 0, fixture::read_file(kPeer + "BIRTH.NDX").substr(0, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset));
    copy_peer(dir);
    std::string bytes = fixture::read_file(dir.file(c.file));
    bytes.replace(c.offset, c.bytes.size(), c.bytes);
    ASSERT_TRUE(fixture::write_file(dir.file(c.file), bytes));
    int f = db.open(dir.file("PEOPLE.DBF"));
    EXPECT_EQ(db.select_index(f, dir.file(c.file)), c.opens ? -1 : 0);
    EXPECT_EQ(db.error(), c.opens ? 0 : HE_INDEX);
    db.close(f);
  }
}

// The reference's append recipe with an index selected: straight after the open, a skip
// by count + 2 reaches end of file (0, no error) at count + 1, and the fields put there
// are appended as a new record, never over an existing one.
TEST_F(NdxHost, TheAppendRecipeWorksInIndexOrder) {
  int f = db.open(dir.file("PEOPLE.DBF"));
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.select_index(f, dir.file("NAME.NDX")), -1);
  int32_t count = db.count(f);
  EXPECT_EQ(db.skip(f, count + 2), 0);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.recno(f), count + 1);
  ASSERT_EQ(db.put(f, "NAME", "APPENDED"), -1);
  ASSERT_EQ(db.append(f), -1);
  EXPECT_EQ(db.recno(f), count + 1);
  EXPECT_EQ(db.count(f), count + 1);
  ASSERT_EQ(db.go(f, 1), -1);
  EXPECT_NE(db.get(f, "NAME").substr(0, 8), "APPENDED");
  ASSERT_EQ(db.close(f), -1);
  EXPECT_TRUE(koltcheck::check_ndx(dir.file("NAME.NDX"), static_cast<uint32_t>(count + 1)).ok());
}

}  // namespace
