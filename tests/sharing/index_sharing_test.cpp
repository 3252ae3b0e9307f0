// Several programs on one table with a production index, each a real separate process
// that loads the library itself: appends at once, a key added by one seen by another's
// next seek, and a seek waiting for the whole-index lock of another program.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/mdx_builder.h"

namespace {

// NAME C(10), QTY N(5,0); tags UNAME (unique), BIG (QTY > 50) and QTY (descending),
// with small blocks so that the programs split and grow the trees as they go.
fixture::MdxSpec shared_tags() {
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("UNAME", "NAME"), fixture::char_tag("BIG", "NAME"),
               fixture::numeric_tag("QTY", "QTY")};
  spec.tags[0].unique = true;
  spec.tags[1].filter = "QTY > 50";
  spec.tags[1].admit = [](const fixture::RecordView& r) { return std::stoi("0" + r.trimmed("QTY")) > 50; };
  spec.tags[2].descending = true;
  for (auto& t : spec.tags) t.max_keys = 4;
  return spec;
}

std::string make_table(const fixture::TempDir& dir, int records) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= records; ++i) rows.push_back({"S" + std::to_string(i), std::to_string(i)});
  fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}}, rows);
  std::string path = dir.file("SHARED.DBF");
  EXPECT_TRUE(fixture::write_table(path, table, shared_tags()));
  return path;
}

bool append(const HostBasic& db, int f, const std::string& name, int qty) {
  while (db.skip(f, 1) == -1) {
  }
  if (db.error() != 0) return false;
  return db.put(f, "NAME", name) == -1 && db.put(f, "QTY", std::to_string(qty)) == -1 && db.append(f) == -1;
}

// The table opened by a program of its own, in the tag: the file number, or 0.
int open_in_tag(HostBasic& db, const std::string& path, const char* tag) {
  if (!db.ok() || db.init() != -1) return 0;
  int f = db.open(path);
  return f > 0 && db.select_index(f, tag) == -1 ? f : 0;
}

}  // namespace

TEST(IndexSharing, ThreeProgramsAppendingLeaveEveryTagComplete) {
  constexpr int kProcs = 3, kEach = 200;
  fixture::TempDir dir;
  const std::string path = make_table(dir, 10);
  std::vector<int> status = programs_together(kProcs, KOLTDB4_LIBRARY, path, [&](HostBasic& db, int f, int p) {
    for (int seq = 1; seq <= kEach; ++seq) {
      // Every tenth name is shared by all programs: the unique tag keeps one of them.
      std::string name = seq % 10 == 0 ? "DUP" + std::to_string(seq) : "P" + std::to_string(p) + "-" + std::to_string(seq);
      if (!append(db, f, name, (seq * 7 + p) % 100)) return 5;
    }
    return 0;
  });
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(status[p], 0) << "appender " << p + 1;

  EXPECT_EQ(fixture::check_table(path, shared_tags()), "");
  auto report = koltcheck::check_index(fixture::mdx_path(path));
  ASSERT_EQ(report.tags.size(), 3u);
  EXPECT_EQ(report.tags[0].records.size(), 10u + kProcs * kEach - (kProcs - 1) * kEach / 10);
  EXPECT_EQ(report.tags[2].records.size(), 10u + kProcs * kEach);
}

TEST(IndexSharing, AKeyAddedByOneProgramIsFoundByAnothersNextSeek) {
  fixture::TempDir dir;
  const std::string path = make_table(dir, 30);
  ChildProcess seeker([&](ChildLink& link) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(path);
    if (f <= 0 || db.select_index(f, "UNAME") != -1) return 3;
    if (db.seek(f, "NEWCOMER") != 0 || db.error() != 0) return 4;  // cached blocks now
    // To end of file, so that no record of this program stays locked.
    if (db.seek(f, "~") != 0 || db.recno(f) != 31) return 8;
    link.signal('s');
    if (!link.wait()) return 5;
    if (db.seek(f, "NEWCOMER") != -1) return 6;
    if (db.recno(f) != 31) return 7;
    db.close(f);
    db.shutdown();
    return 0;
  });
  ASSERT_EQ(seeker.wait(), 's');
  HostBasic db(KOLTDB4_LIBRARY, true);
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  // The idle seeker holds no lock of the index: the append needs no wait.
  db.set_lock_wait(f, 0);
  ASSERT_TRUE(append(db, f, "NEWCOMER", 77));
  ASSERT_EQ(db.top(f), -1);  // moving on gives the index lock up (its blocks written)
  seeker.signal();
  EXPECT_EQ(seeker.join(), 0);
  db.close(f);
  db.shutdown();
}

// While another program holds the whole-index lock (it has appended under the
// whole-file lock, where the keys wait for its release), a seek with lock wait 0 gives up
// at once without an error; with lock wait -1 it returns only when the lock is given up,
// and then finds the new key.
TEST(IndexSharing, ASeekWaitsForTheWholeIndexLockPerTheLockWait) {
  fixture::TempDir dir;
  const std::string path = make_table(dir, 30);
  ChildProcess holder([&](ChildLink& link) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(path);
    if (f <= 0 || db.lock(f, 0) != -1 || !append(db, f, "HELD", 60)) return 3;
    link.signal('h');
    if (!link.wait()) return 4;
    if (db.close(f) != -1) return 5;  // gives every lock up (the index's blocks written)
    link.signal('u');
    link.wait();
    db.shutdown();
    return 0;
  });
  ASSERT_EQ(holder.wait(), 'h');
  ChildProcess seeker([&](ChildLink& link) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(path);
    if (f <= 0 || db.select_index(f, "BIG") != -1) return 3;
    db.set_lock_wait(f, 0);
    if (db.seek(f, "HELD") != 0 || db.error() != 0) return 4;
    link.signal('0');
    db.set_lock_wait(f, -1);
    if (db.seek(f, "HELD") != -1) return 5;
    link.signal('f');
    db.close(f);
    db.shutdown();
    return 0;
  });
  ASSERT_EQ(seeker.wait(), '0');
  EXPECT_EQ(seeker.wait(1), 0) << "the seek did not wait for the lock";
  holder.signal();
  EXPECT_EQ(holder.wait(), 'u');
  EXPECT_EQ(seeker.wait(), 'f');
  EXPECT_EQ(seeker.join(), 0);
  holder.signal();
  EXPECT_EQ(holder.join(), 0);
}

// When the append returns, its keys are in the index file and the index is free: another
// program that will not wait finds the new record at once, and killing the appender
// then leaves a table whose every tag holds the record.
TEST(IndexSharing, AnAppendedRecordIsInTheIndexWhenTheAppendReturns) {
  fixture::TempDir dir;
  const std::string path = make_table(dir, 30);
  {
    ChildProcess appender([&](ChildLink& link) {
      HostBasic db(KOLTDB4_LIBRARY, true);
      if (!db.ok() || db.init() != -1) return 2;
      int f = db.open(path);
      if (f <= 0 || !append(db, f, "FRESH", 70)) return 3;
      link.signal('a');
      link.wait();  // killed here
      return 0;
    });
    ASSERT_EQ(appender.wait(), 'a');
    HostBasic db(KOLTDB4_LIBRARY, true);
    ASSERT_EQ(db.init(), -1);
    int f = db.open(path);
    ASSERT_GT(f, 0);
    db.set_lock_wait(f, 0);
    for (const char* tag : {"UNAME", "BIG"}) {
      SCOPED_TRACE(tag);
      ASSERT_EQ(db.select_index(f, tag), -1);
      EXPECT_EQ(db.seek(f, "FRESH"), -1);
      EXPECT_EQ(db.error(), 0);
      EXPECT_EQ(db.recno(f), 31);
    }
    db.close(f);
    db.shutdown();
  }  // the appender is killed, its table still open
  EXPECT_EQ(fixture::check_table(path, shared_tags()), "");
}

// Under the whole-file lock a program trusts its cached header and blocks: no other
// program can append meanwhile (its append waits for the lock), and the keys appended
// by another program after the release are found, because the release ends that trust
// and the next claim reads the change counter again.
TEST(IndexSharing, AfterTheWholeFileLockGoesAnotherProgramsKeysAreFound) {
  fixture::TempDir dir;
  const std::string path = make_table(dir, 30);
  ChildProcess writer([&](ChildLink& link) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(path);
    if (f <= 0) return 3;
    if (!link.wait()) return 4;
    // The other program holds the whole-file lock: the append is refused at once.
    db.set_lock_wait(f, 0);
    if (append(db, f, "EARLY", 60)) return 5;
    link.signal('r');
    if (!link.wait()) return 6;
    db.set_lock_wait(f, -1);
    if (!append(db, f, "LATER", 80)) return 7;
    db.close(f);  // its locks given up
    link.signal('a');
    link.wait();
    db.shutdown();
    return 0;
  });
  HostBasic db(KOLTDB4_LIBRARY, true);
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.select_index(f, "UNAME"), -1);
  ASSERT_EQ(db.lock(f, 0), -1);
  EXPECT_EQ(db.seek(f, "LATER"), 0);  // the tree cached, the header trusted
  EXPECT_EQ(db.seek(f, "S7"), -1);
  writer.signal();
  ASSERT_EQ(writer.wait(), 'r');
  EXPECT_EQ(db.seek(f, "EARLY"), 0);
  ASSERT_EQ(db.unlock(f, 0), -1);
  writer.signal();
  ASSERT_EQ(writer.wait(), 'a');
  ASSERT_EQ(db.lock(f, 0), -1);
  EXPECT_EQ(db.seek(f, "LATER"), -1);
  EXPECT_EQ(db.recno(f), 31);
  ASSERT_EQ(db.unlock(f, 0), -1);
  writer.signal();
  EXPECT_EQ(writer.join(), 0);
  db.close(f);
  db.shutdown();
  EXPECT_EQ(fixture::check_table(path, shared_tags()), "");
}

// A writer that keeps the table open changes the index in one hold of the index lock
// after another: each hold raises the change counter again, so another program that
// read (and cached) the index between two holds reads it again after the second.
TEST(IndexSharing, EachHoldOfTheIndexLockIsSeenByAnotherProgramsNextSeek) {
  fixture::TempDir dir;
  const std::string path = make_table(dir, 30);
  ChildProcess seeker([&](ChildLink& link) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    int f = open_in_tag(db, path, "UNAME");
    if (f == 0) return 2;
    const char* names[] = {"FIRST", "SECOND", "THIRD"};
    for (int round = 0; round < 3; ++round) {
      // The key not there yet, its leaf cached; to end of file, so that no record stays locked.
      if (db.seek(f, names[round]) == -1 || db.error() != 0) return 10 + round;
      if (db.seek(f, "~") != 0) return 4;
      link.signal('s');
      if (!link.wait()) return 5;
      if (db.seek(f, names[round]) != -1) return 20 + round;
      if (db.recno(f) != 31 + round) return 30 + round;
    }
    db.close(f);
    db.shutdown();
    return 0;
  });
  HostBasic db(KOLTDB4_LIBRARY, true);
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  db.set_lock_wait(f, 0);
  for (const char* name : {"FIRST", "SECOND", "THIRD"}) {
    ASSERT_EQ(seeker.wait(), 's') << name;
    ASSERT_TRUE(append(db, f, name, 77)) << name;
    ASSERT_EQ(db.top(f), -1);  // the index lock given up: the hold ends
    seeker.signal();
  }
  EXPECT_EQ(seeker.join(), 0);
  db.close(f);
  db.shutdown();
}
