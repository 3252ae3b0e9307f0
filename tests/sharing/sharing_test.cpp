// Several programs on the same data file at once, each a real separate process that
// loads the library itself. Children are forked before the test opens any file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"

namespace {

std::string get(const HostBasic& db, int f, int field, int width) {
  HostString s = HostString::blanks(width);
  if (db.call(HF_GET_FIELD, KOLTDB_PACKED_FIELD(f, field), HT_STRING, s.ref()) != -1) return "?";
  return s.text();
}

int32_t put(const HostBasic& db, int f, int field, const std::string& value) {
  return db.call(HF_PUT_FIELD, KOLTDB_PACKED_FIELD(f, field), HT_STRING, HostString(value).ref());
}

// The text each appender stores with its process and sequence numbers, so that a record
// torn or overwritten by another program shows.
std::string tag_text(int proc, int seq) {
  char head[16];
  std::snprintf(head, sizeof head, "P%d-%03d-", proc, seq);
  std::string t = head;
  while (t.size() < 24) t += static_cast<char>('A' + (proc * 7 + seq + t.size()) % 26);
  return t;
}

TEST(ManyPrograms, FourProcessesAppendingAtOnceEndWithEveryRecordIntact) {
  constexpr int kProcs = 4, kEach = 250;
  fixture::TempDir dir;
  const std::string path = dir.file("LOG.DBF");
  ASSERT_TRUE(fixture::write_dbf(
      path, fixture::make_dbf(0x03, {{"PROC", 'N', 1, 0}, {"SEQ", 'N', 3, 0}, {"TAG", 'C', 24, 0}})));

  std::vector<int> status = programs_together(kProcs, KOLTDB4_LIBRARY, path, [&](HostBasic& db, int f, int p) {
    for (int seq = 1; seq <= kEach; ++seq) {
      // To end of file as a BASIC program gets there: skip until skip says no.
      while (db.skip(f, 1) == -1) {
      }
      if (db.error() != 0) return 5;
      if (put(db, f, 1, std::to_string(p)) != -1 || put(db, f, 2, std::to_string(seq)) != -1 ||
          put(db, f, 3, tag_text(p, seq)) != -1)
        return 6;
      if (db.append(f) != -1) return 7;
      // The new record is the current one and holds what was written.
      if (get(db, f, 3, 24) != tag_text(p, seq)) return 8;
    }
    return 0;
  });
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(status[p], 0) << "appender " << p + 1;

  // The header count written at close, the file length and the end mark.
  std::string bytes = fixture::read_file(path);
  ASSERT_GE(bytes.size(), 32u);
  const uint32_t total = kProcs * kEach, header = fixture::get_u16(bytes, 8);
  const uint32_t reclen = fixture::get_u16(bytes, 10);
  EXPECT_EQ(fixture::get_u32(bytes, 4), total);
  EXPECT_EQ(bytes.size(), header + total * reclen + 1);
  EXPECT_EQ(bytes.back(), '\x1A');

  // Every record intact, every (process, sequence) present exactly once, and each
  // process's records in its own order.
  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  EXPECT_EQ(db.count(f), static_cast<int32_t>(total));
  std::map<std::pair<int, int>, int> seen;
  std::vector<int> last(kProcs + 1, 0);
  int records = 0;
  for (int32_t more = db.top(f); more == -1; more = db.skip(f, 1)) {
    ++records;
    int p = std::atoi(get(db, f, 1, 1).c_str()), s = std::atoi(get(db, f, 2, 3).c_str());
    ASSERT_TRUE(p >= 1 && p <= kProcs && s >= 1 && s <= kEach) << "record " << records;
    EXPECT_EQ(get(db, f, 3, 24), tag_text(p, s)) << "record " << records;
    EXPECT_EQ(db.call(HF_DELETED, f), 0) << "record " << records;
    EXPECT_EQ(++seen[std::make_pair(p, s)], 1) << "P" << p << " S" << s << " twice";
    EXPECT_GT(s, last[p]) << "record " << records;
    last[p] = s;
  }
  EXPECT_EQ(records, static_cast<int>(total));
  EXPECT_EQ(seen.size(), total);
  db.shutdown();
}

// PEOPLE.DBF with five records; NAME C(10), N N(3,0).
std::string five_records(const fixture::TempDir& dir) {
  std::string path = dir.file("PEOPLE.DBF");
  EXPECT_TRUE(fixture::write_dbf(
      path, fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"N", 'N', 3, 0}},
                              {{"ONE", "1"}, {"TWO", "2"}, {"THREE", "3"}, {"FOUR", "4"},
                               {"FIVE", "5"}})));
  return path;
}

std::unique_ptr<ChildProcess> holder(const std::string& path, std::function<bool(HostBasic&, int)> hold,
                                     std::function<bool(HostBasic&, int)> release) {
  return program_holding(KOLTDB4_LIBRARY, path, hold, release);
}

TEST(ManyPrograms, WholeFileLockElsewhereKeepsOutRecordLocksAndAppends) {
  fixture::TempDir dir;
  std::string path = five_records(dir);
  auto kid = holder(
      path, [](HostBasic& db, int f) { return db.lock(f, 0) == -1; },
      [](HostBasic& db, int f) { return db.unlock(f, 0) == -1; });
  ASSERT_EQ(kid->wait(), 'h');

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.set_lock_wait(f, 0), -1);
  EXPECT_EQ(db.lock(f, 4), 0);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.lock(f, 0), 0);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.go(f, 1), 0);
  EXPECT_EQ(db.error(), HE_NO_RECORD);
  EXPECT_EQ(put(db, f, 1, "NEW"), -1);  // into the blank buffer of the fresh open
  EXPECT_EQ(db.append(f), 0);  // the append lock is part of the whole-file range
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.count(f), 5);

  kid->signal();
  ASSERT_EQ(kid->wait(), 'u');
  EXPECT_EQ(db.append(f), -1) << "error " << db.error();
  EXPECT_EQ(db.count(f), 6);
  EXPECT_EQ(db.go(f, 1), -1);
  EXPECT_EQ(db.lock(f, 0), -1);
  kid->signal();
  db.shutdown();
  EXPECT_EQ(kid->join(), 0);
}

TEST(ManyPrograms, RecordLockElsewhereKeepsOutTheWholeFileLockOnly) {
  fixture::TempDir dir;
  std::string path = five_records(dir);
  auto kid = holder(
      path, [](HostBasic& db, int f) { return db.lock(f, 3) == -1; },
      [](HostBasic& db, int f) { return db.unlock(f, 3) == -1; });
  ASSERT_EQ(kid->wait(), 'h');

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.set_lock_wait(f, 0), -1);
  EXPECT_EQ(db.lock(f, 0), 0);
  EXPECT_EQ(db.error(), 0);
  for (int32_t n : {1, 2, 4, 5}) EXPECT_EQ(db.go(f, n), -1) << "record " << n;
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(put(db, f, 1, "SIX"), -1);
  EXPECT_EQ(db.append(f), -1) << "appending needs no record lock; error " << db.error();
  kid->signal();
  ASSERT_EQ(kid->wait(), 'u');
  EXPECT_EQ(db.lock(f, 0), -1);
  kid->signal();
  db.shutdown();
  EXPECT_EQ(kid->join(), 0);
}

TEST(ManyPrograms, RewrittenRecordIsSeenByTheOtherProgramOnItsNextRead) {
  fixture::TempDir dir;
  std::string path = five_records(dir);
  // The child changes record 2 and moves away, which writes it; later it deletes record 4.
  auto kid = holder(
      path,
      [](HostBasic& db, int f) {
        return db.go(f, 2) == -1 && put(db, f, 1, "CHANGED") == -1 && db.go(f, 1) == -1;
      },
      [](HostBasic& db, int f) {
        return db.go(f, 4) == -1 && db.call(HF_DELETE, f) == -1 && db.go(f, 5) == -1;
      });

  HostBasic db;
  ASSERT_EQ(kid->wait(), 'h');
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.set_lock_wait(f, 5), -1);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(get(db, f, 1, 10), "CHANGED   ");
  ASSERT_EQ(db.go(f, 4), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), 0);
  ASSERT_EQ(db.go(f, 3), -1);  // let go of record 4 so the child can lock it
  kid->signal();
  ASSERT_EQ(kid->wait(), 'u');
  ASSERT_EQ(db.go(f, 4), -1);
  EXPECT_EQ(db.call(HF_DELETED, f), -1);
  EXPECT_EQ(get(db, f, 1, 10), "FOUR      ");
  kid->signal();
  db.shutdown();
  EXPECT_EQ(kid->join(), 0);
}

}  // namespace
