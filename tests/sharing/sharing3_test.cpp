// Programs sharing tables through the dBASE III library, each a real separate process:
// lock refusals and the lock wait, a rewrite another program's lock holds up, programs
// appending records with memos at once, and a dBASE III and a dBASE IV program on one
// table at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/ndx_check.h"
#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/dbt3_builder.h"
#include "support/host_basic.h"
#include "support/ndx_builder.h"

namespace {

const std::string kLib3 = KOLTDB3_LIBRARY;
const std::string kLib4 = KOLTDB4_LIBRARY;

// PEOPLE.DBF: NAME C(10), N N(3); five records.
std::string five_records(const fixture::TempDir& dir) {
  std::string path = dir.file("PEOPLE.DBF");
  EXPECT_TRUE(fixture::write_dbf(
      path, fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"N", 'N', 3, 0}},
                              {{"ONE", "1"}, {"TWO", "2"}, {"THREE", "3"}, {"FOUR", "4"}, {"FIVE", "5"}})));
  return path;
}

double seconds_of(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Sharing3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
  }
  void TearDown() override { db.shutdown(); }
  HostBasic db{kLib3};
  fixture::TempDir dir;
};

// A record another program holds: function 17 fails with error 13 after the engine's
// wait of one second (function 19 takes 0 and 1 only), at once with a wait of 0.
TEST_F(Sharing3, ALockHeldElsewhereIsRefusedWithError13AfterTheWait) {
  std::string path = five_records(dir);
  auto other = program_holding(kLib3, path, [](HostBasic& o, int f) { return o.lock(f, 2) == -1; },
                               [](HostBasic& o, int f) { return o.unlock(f, 2) == -1; });
  ASSERT_EQ(other->wait(), 'h');
  int f = db.open(path);
  ASSERT_EQ(f, 1);
  double waited = seconds_of([&] { EXPECT_EQ(db.lock(f, 2), 0); });
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 5.0);
  ASSERT_EQ(db.set_lock_wait(f, 60), -1);  // not a wait the engine takes: still one second
  waited = seconds_of([&] { EXPECT_EQ(db.lock(f, 2), 0); });
  EXPECT_GE(waited, 0.9);
  // With 0 the lock is tried until the clock's second passes, and reading the record,
  // which locks it, tries once. Another slot keeps its own wait.
  int g = db.open(path);
  ASSERT_EQ(g, 2);
  ASSERT_EQ(db.set_lock_wait(f, 0), -1);
  waited = seconds_of([&] { EXPECT_EQ(db.go(g, 2), 0); });
  EXPECT_GE(waited, 0.9);
  waited = seconds_of([&] { EXPECT_EQ(db.lock(f, 2), 0); });
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_LT(waited, 1.5);
  waited = seconds_of([&] { EXPECT_EQ(db.go(f, 2), 0); });
  EXPECT_EQ(db.error(), HE_NO_RECORD);
  EXPECT_LT(waited, 0.5);
  EXPECT_EQ(db.go(f, 3), -1);
  // Once released, the lock is had.
  other->signal();
  ASSERT_EQ(other->wait(), 'u');
  EXPECT_EQ(db.lock(f, 2), -1);
  other->signal();
  EXPECT_EQ(other->join(), 0);
}

// A program that keeps the append lock and must wait for a record gives the append lock
// up first: others append meanwhile, and no two programs wait for each other.
TEST_F(Sharing3, WaitingForARecordGivesTheAppendLockUp) {
  std::string path = five_records(dir);
  auto other = program_holding(kLib3, path,
                               [](HostBasic& o, int g) { return o.lock(g, 2) == -1 && o.set_lock_wait(g, 0) == -1; },
                               [](HostBasic& o, int g) {
                                 // Appends without waiting: the append lock must be free.
                                 return o.skip(g, 100) == 0 && o.put(g, "NAME", "OTHER") == -1 && o.append(g) == -1;
                               });
  ASSERT_EQ(other->wait(), 'h');
  int f = db.open(path);
  ASSERT_EQ(db.skip(f, 100), 0);
  ASSERT_EQ(db.put(f, "NAME", "MINE"), -1);
  ASSERT_EQ(db.append(f), -1);  // keeps the append lock
  EXPECT_EQ(db.go(f, 2), 0);    // held elsewhere: waited for without the append lock
  other->signal();
  EXPECT_EQ(other->wait(), 'u');
  other->signal();
  EXPECT_EQ(other->join(), 0);
  EXPECT_EQ(db.count(f), 7);
}

// A rewrite that another program's lock holds up stays pending: a move that cannot write
// it fails and stays; a close that cannot write it keeps the file open; once the lock
// is free the close writes it.
TEST_F(Sharing3, ARewriteHeldUpByAnotherProgramIsKeptAndWrittenLater) {
  std::string path = five_records(dir);
  int f = db.open(path);
  ASSERT_EQ(db.go(f, 2), -1);
  ASSERT_EQ(db.unlock(f, 2), -1);
  ASSERT_EQ(db.put(f, "NAME", "PENDING"), -1);
  auto other = program_holding(kLib3, path, [](HostBasic& o, int g) { return o.lock(g, 2) == -1; },
                               [](HostBasic& o, int g) { return o.unlock(g, 2) == -1; });
  ASSERT_EQ(other->wait(), 'h');
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.recno(f), 2);
  EXPECT_EQ(db.close(f), 0);
  EXPECT_EQ(db.error(), HE_LOCK_TIMEOUT);
  EXPECT_EQ(db.count(f), 5) << "the file stays open";
  other->signal();
  ASSERT_EQ(other->wait(), 'u');
  EXPECT_EQ(db.close(f), -1);
  EXPECT_EQ(db.error(), 0);
  other->signal();
  EXPECT_EQ(other->join(), 0);
  std::string bytes = fixture::read_file(path);
  EXPECT_EQ(bytes.substr(fixture::get_u16(bytes, 8) + 14 + 1, 7), "PENDING");
}

// The header count at close comes from the file length when another program keeps the
// append lock (as a dBASE III program does after appending), and the close succeeds.
TEST_F(Sharing3, CloseWritesTheCountTheFileLengthGivesWhenTheAppendLockIsElsewhere) {
  std::string path = five_records(dir);
  int f = db.open(path);
  ASSERT_EQ(f, 1);
  auto other = program_holding(kLib3, path,
                               [](HostBasic& o, int g) {
                                 return o.skip(g, 100) == 0 && o.put(g, "NAME", "SIXTH") == -1 && o.append(g) == -1;
                               },
                               [](HostBasic&, int) { return true; });
  ASSERT_EQ(other->wait(), 'h');
  EXPECT_EQ(db.count(f), 6);
  // A change of this program's own, so that the close stamps the header.
  ASSERT_EQ(db.go(f, 1), -1);
  ASSERT_EQ(db.put(f, "NAME", "CHANGED"), -1);
  EXPECT_EQ(db.close(f), -1);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(fixture::get_u32(fixture::read_file(path), 4), 6u);
  other->signal();
  ASSERT_EQ(other->wait(), 'u');
  other->signal();
  EXPECT_EQ(other->join(), 0);
}

std::string memo_text(int proc, int seq) {
  std::string t = "memo of P" + std::to_string(proc) + "-" + std::to_string(seq) + ":";
  // Lengths from a few bytes to past two blocks, so that texts of every size interleave.
  size_t length = 20 + size_t((proc * 131 + seq * 37) % 1100);
  while (t.size() < length) t += static_cast<char>('a' + (proc + seq + t.size()) % 26);
  return t;
}

// Four programs append 250 records each with a memo. Each gets to end of file in one
// skip, writes the fields and the memo of the record being made, appends, and gives the
// append lock up (as a dBASE III program must for others to append); an append refused
// because another program held the lock too long is tried again.
TEST(ManyPrograms3, FourProgramsAppendingRecordsWithMemosLoseNothing) {
  constexpr int kProcs = 4, kEach = 250;
  fixture::TempDir dir;
  const std::string path = dir.file("LOG.DBF");
  ASSERT_TRUE(fixture::write_dbf(path, fixture::make_dbf(0x83, {{"PROC", 'N', 1, 0}, {"SEQ", 'N', 3, 0},
                                                                 {"NOTE", 'M', 10, 0}})));
  ASSERT_TRUE(fixture::write_dbt3(dir.file("LOG.DBT"), {}));
  std::vector<int> status = programs_together(kProcs, kLib3, path, [&](HostBasic& db, int f, int p) {
    for (int seq = 1; seq <= kEach; ++seq) {
      bool done = false;
      for (int attempt = 0; attempt < 20 && !done; ++attempt) {
        if (db.skip(f, 1000000) != 0 || db.error() != 0) continue;
        if (db.put(f, "PROC", std::to_string(p)) != -1 || db.put(f, "SEQ", std::to_string(seq)) != -1) return 6;
        if (db.put(f, "NOTE", memo_text(p, seq)) != -1) continue;
        done = db.append(f) == -1;
      }
      if (!done) return 7;
      if (db.unlock(f, 0) != -1) return 8;
    }
    return 0;
  });
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(status[p], 0) << "appender " << p + 1;

  std::string bytes = fixture::read_file(path);
  const uint32_t total = kProcs * kEach;
  EXPECT_EQ(fixture::get_u32(bytes, 4), total);
  EXPECT_EQ(bytes.back(), '\x1A');
  HostBasic db(kLib3);
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  EXPECT_EQ(db.count(f), static_cast<int32_t>(total));
  std::set<std::pair<int, int>> seen;
  std::set<std::string> blocks;
  int records = 0;
  for (int32_t more = db.top(f); more == -1; more = db.skip(f, 1)) {
    ++records;
    int p = std::atoi(db.get(f, "PROC").c_str()), s = std::atoi(db.get(f, "SEQ").c_str());
    ASSERT_TRUE(p >= 1 && p <= kProcs && s >= 1 && s <= kEach) << "record " << records;
    EXPECT_TRUE(seen.insert({p, s}).second) << "P" << p << " S" << s << " twice";
    std::string want = memo_text(p, s);
    EXPECT_EQ(db.get(f, "NOTE", static_cast<int>(want.size()) + 5), want + "     ") << "record " << records;
    size_t at = fixture::get_u16(bytes, 8) + size_t(records - 1) * fixture::get_u16(bytes, 10) + 5;
    EXPECT_TRUE(blocks.insert(bytes.substr(at, 10)).second) << "record " << records << " shares a memo";
  }
  EXPECT_EQ(records, static_cast<int>(total));
  db.shutdown();
}

// A dBASE III program and a dBASE IV program on one table: their record locks keep each
// other out, and records both append at once all arrive.
TEST(MixedPrograms, ADbase3AndADbase4ProgramShareATable) {
  constexpr int kEach = 100;
  fixture::TempDir dir;
  const std::string path = five_records(dir);
  auto four = program_holding(kLib4, path,
                              [](HostBasic& o, int f) { return o.set_lock_wait(f, 1) == -1 && o.lock(f, 3) == -1; },
                              [](HostBasic& o, int f) { return o.lock(f, 4) == 0 && o.error() == 0; });
  ASSERT_EQ(four->wait(), 'h');
  {
    HostBasic three(kLib3);
    ASSERT_EQ(three.init(), -1);
    int f = three.open(path);
    ASSERT_EQ(f, 1);
    EXPECT_EQ(three.lock(f, 3), 0);
    EXPECT_EQ(three.error(), HE_ENGINE);
    EXPECT_EQ(three.lock(f, 4), -1);
    four->signal();  // the dBASE IV program finds record 4 held: a plain "no"
    EXPECT_EQ(four->wait(), 'u');
    four->signal();
    EXPECT_EQ(four->join(), 0);
    three.shutdown();
  }

  auto appender = [&](const std::string& library, int proc) {
    return std::make_unique<ChildProcess>([=](ChildLink& link) {
      HostBasic db(library, true);
      if (!db.ok() || db.init() != -1) return 2;
      int f = db.open(path);
      if (f <= 0 || db.set_lock_wait(f, 1) != -1) return 3;
      link.signal('r');
      if (!link.wait()) return 4;
      for (int seq = 1; seq <= kEach; ++seq) {
        bool done = false;
        for (int attempt = 0; attempt < 20 && !done; ++attempt) {
          while (db.skip(f, 1000000) == -1) {
          }
          if (db.put(f, "NAME", "P" + std::to_string(proc) + "-" + std::to_string(seq)) != -1) return 5;
          if (db.put(f, "N", std::to_string(proc)) != -1) return 6;
          done = db.append(f) == -1;
        }
        if (!done) return 7;
        db.unlock(f, 0);  // the dBASE III program keeps the append lock otherwise
      }
      db.close(f);
      db.shutdown();
      return 0;
    });
  };
  auto a = appender(kLib3, 3), b = appender(kLib4, 4);
  ASSERT_EQ(a->wait(), 'r');
  ASSERT_EQ(b->wait(), 'r');
  a->signal();
  b->signal();
  EXPECT_EQ(a->join(), 0);
  EXPECT_EQ(b->join(), 0);

  HostBasic db(kLib3);
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  EXPECT_EQ(db.count(f), 5 + 2 * kEach);
  std::set<std::string> names;
  for (int32_t more = db.go(f, 6); more == -1; more = db.skip(f, 1)) {
    std::string name = db.get(f, "NAME");
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
  }
  EXPECT_EQ(names.size(), size_t(2 * kEach));
  db.shutdown();
}

}  // namespace

// Under the whole-file lock the dBASE III library keeps its index lock and header: a
// key another program appends after the release (with its own append, which the lock
// held off until then) is found by the next seek, the header read again.
TEST_F(Sharing3, AfterTheWholeFileLockGoesAnotherProgramsKeysAreFound) {
  std::string path = five_records(dir);
  fixture::NdxSpec ndx;
  ndx.expression = "NAME";
  for (uint32_t i = 0; i < 5; ++i) ndx.entries.push_back({std::vector<std::string>{"ONE", "TWO", "THREE", "FOUR", "FIVE"}[i], i + 1});
  const std::string index = dir.file("NAME.NDX");
  ASSERT_TRUE(fixture::write_ndx(index, ndx));
  ChildProcess writer([&](ChildLink& link) {
    HostBasic o(kLib3, true);
    if (!o.ok() || o.init() != -1) return 2;
    int f = o.open(path);
    if (f <= 0 || o.select_index(f, index) != -1 || !link.wait()) return 3;
    o.set_lock_wait(f, 0);
    while (o.skip(f, 1) == -1) {
    }
    if (o.put(f, "NAME", "EARLY") != -1 || o.append(f) == -1) return 4;  // refused: the lock is held
    link.signal('r');
    if (!link.wait()) return 5;
    o.set_lock_wait(f, 1);
    while (o.skip(f, 1) == -1) {
    }
    if (o.put(f, "NAME", "LATER") != -1 || o.append(f) != -1) return 6;
    o.close(f);
    link.signal('a');
    link.wait();
    o.shutdown();
    return 0;
  });
  auto padded = [](std::string text) {
    text.resize(10, ' ');
    return text;
  };
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.select_index(f, index), -1);
  ASSERT_EQ(db.lock(f, 0), -1);
  EXPECT_EQ(db.seek(f, padded("LATER")), 0);
  writer.signal();
  ASSERT_EQ(writer.wait(), 'r');
  ASSERT_EQ(db.unlock(f, 0), -1);
  writer.signal();
  ASSERT_EQ(writer.wait(), 'a');
  ASSERT_EQ(db.lock(f, 0), -1);
  EXPECT_EQ(db.seek(f, padded("LATER")), -1);
  EXPECT_EQ(db.recno(f), 6);
  ASSERT_EQ(db.unlock(f, 0), -1);
  writer.signal();
  EXPECT_EQ(writer.join(), 0);
}

// Another program keeps copies of the index's nodes, trusted while the change counter it
// read stands. After each of this program's rewrites (its new key, the record, its old key
// removed, all in one hold of the index lock and the counter raised once), and after a
// whole-file lock holding several rewrites, the other program finds the new keys, and the
// key it adds next is built on the nodes as they are now: the index ends exact.
TEST_F(Sharing3, AnotherProgramsCachedNodesNeverHideOrUndoARewrite) {
  std::string path = five_records(dir);
  fixture::NdxSpec ndx;
  ndx.expression = "NAME";
  const std::vector<std::string> names = {"ONE", "TWO", "THREE", "FOUR", "FIVE"};
  for (uint32_t i = 0; i < 5; ++i) ndx.entries.push_back({names[i], i + 1});
  const std::string index = dir.file("NAME.NDX");
  ASSERT_TRUE(fixture::write_ndx(index, ndx));
  auto padded = [](std::string text) {
    text.resize(10, ' ');
    return text;
  };
  // Each round: the keys this program gives (record, name), then the other program seeks
  // them and appends one record of its own.
  const std::vector<std::vector<std::pair<int, std::string>>> rounds = {
      {{2, "TWX"}}, {{4, "AFOUR"}}, {{1, "ZONE"}, {3, "BTHREE"}, {5, "TWO"}}};
  ChildProcess other([&](ChildLink& link) {
    HostBasic o(kLib3, true);
    if (!o.ok() || o.init() != -1) return 2;
    int f = o.open(path);
    if (f <= 0 || o.select_index(f, index) != -1 || o.seek(f, padded("ONE")) != -1) return 3;
    link.signal();
    for (size_t r = 0; r < rounds.size(); ++r) {
      if (!link.wait()) return 4;
      for (auto& [record, name] : rounds[r])
        if (o.seek(f, padded(name)) != -1 || o.recno(f) != record) return 10 + static_cast<int>(r);
      if (o.seek(f, padded("~")) != 0) return 5;  // beyond the last key: end of file
      if (o.put(f, "NAME", "C" + std::to_string(r)) != -1 || o.append(f) != -1) return 20 + static_cast<int>(r);
      if (o.unlock(f, 0) != -1) return 30;  // the append lock, kept between appends
      link.signal();
    }
    o.close(f);
    o.shutdown();
    return 0;
  });
  ASSERT_EQ(other.wait(), '.');
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.select_index(f, index), -1);
  std::map<uint32_t, std::string> keys;
  for (uint32_t i = 0; i < 5; ++i) keys[i + 1] = padded(names[i]);
  for (size_t r = 0; r < rounds.size(); ++r) {
    bool whole_file = rounds[r].size() > 1;
    if (whole_file) {
      ASSERT_EQ(db.lock(f, 0), -1);
    }
    for (auto& [record, name] : rounds[r]) {
      ASSERT_EQ(db.go(f, record), -1);
      ASSERT_EQ(db.put(f, "NAME", name), -1);
      ASSERT_EQ(db.go(f, 1 + record % 5), -1);  // saves the record
      keys[static_cast<uint32_t>(record)] = padded(name);
    }
    if (whole_file) {
      ASSERT_EQ(db.unlock(f, 0), -1);
    }
    other.signal();
    ASSERT_EQ(other.wait(), '.') << "round " << r;
    keys[static_cast<uint32_t>(6 + r)] = padded("C" + std::to_string(r));
    koltcheck::NdxReport report = koltcheck::check_ndx(index, static_cast<uint32_t>(6 + r), &keys);
    std::string entries;
    for (size_t i = 0; i < report.records.size(); ++i) entries += std::to_string(report.records[i]) + ":" + report.keys[i] + "|";
    EXPECT_TRUE(report.ok()) << "round " << r << "\n" << koltcheck::ndx_problems_text(report) << entries;
  }
  db.close(f);
  EXPECT_EQ(other.join(), 0);
}
