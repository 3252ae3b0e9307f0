// A table that its user may only read: a program running as another user, without
// write permission, opens it, reads it and locks records, while the owner writes; every
// change it tries is refused and leaves the files as they were. The same for an index
// file he may only read beside a table he may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/ndx_builder.h"

namespace {

constexpr uid_t kNobody = 65534;

struct ReadOnlyCase {
  const char* name;
  const char* library;
  uint8_t version;
};

class ReadOnlyTable : public ::testing::TestWithParam<ReadOnlyCase> {};

// Runs the rest of the child as `nobody`, who owns none of the files.
bool become_nobody() { return setgid(kNobody) == 0 && setuid(kNobody) == 0 && geteuid() == kNobody; }

TEST_P(ReadOnlyTable, AnotherUserReadsAndLocksWhileTheOwnerWritesAndNoChangeOfHisGoesIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const ReadOnlyCase& c = GetParam();
  fixture::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("PEOPLE.DBF");
  ASSERT_TRUE(fixture::write_dbf(path, fixture::make_dbf(c.version, {{"NAME", 'C', 8, 0}},
                                                         {{"ANNA"}, {"BERT"}, {"CARL"}})));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  // The reader: opens, reads, holds a lock on record 1 until told, then tries every
  // kind of change. Its exit status names the first step that went wrong.
  ChildProcess reader([&](ChildLink& link) {
    if (!become_nobody()) return 2;
    if (access(path.c_str(), W_OK) == 0) return 3;  // the test must not be able to write
    HostBasic db(c.library, true);
    if (!db.ok() || db.init() != -1) return 4;
    int f = db.open(path);
    if (f <= 0) return 5;
    db.set_lock_wait(f, 0);
    if (db.go(f, 1) != -1 || db.get(f, "NAME", 8) != "ANNA    ") return 6;
    if (db.lock(f, 1) != -1) return 7;
    link.signal('h');
    if (!link.wait()) return 8;
    // The owner's change of record 2 is seen.
    if (db.go(f, 2) != -1 || db.get(f, "NAME", 8) != "BRUNO   ") return 9;
    if (db.put(f, "NAME", "ZED") != 0 || db.error() != 13) return 10;
    if (db.get(f, "NAME", 8) != "BRUNO   ") return 11;  // the buffer is untouched too
    if (db.call(HF_DELETE, f) != 0 || db.error() != 13) return 12;
    if (db.call(HF_RECALL, f) != 0 || db.error() != 13) return 13;
    if (db.skip(f, 5) != 0) return 14;  // to end of file
    if (db.append(f) != 0 || db.error() != 13) return 15;
    db.unlock(f, 1);  // a move may have given it back already
    link.signal('u');
    link.wait();
    if (db.close(f) != -1) return 16;
    db.shutdown();
    return 0;
  });
  ASSERT_TRUE(reader.started());
  ASSERT_EQ(reader.wait(), 'h') << "reader status " << reader.join();

  HostBasic owner;
  ASSERT_EQ(owner.init(), -1);
  int f = owner.open(path);
  ASSERT_GT(f, 0);
  owner.set_lock_wait(f, 0);
  // The reader's shared lock keeps the owner's exclusive one out.
  EXPECT_EQ(owner.lock(f, 1), 0);
  ASSERT_EQ(owner.go(f, 2), -1);
  ASSERT_EQ(owner.put(f, "NAME", "BRUNO"), -1);
  ASSERT_EQ(owner.go(f, 3), -1);  // writes record 2
  const std::string before = fixture::read_file(path);

  reader.signal();
  ASSERT_EQ(reader.wait(), 'u') << "reader status " << reader.join();
  EXPECT_EQ(owner.lock(f, 1), -1);  // released by the reader
  reader.signal();
  EXPECT_EQ(reader.join(), 0);
  EXPECT_EQ(fixture::read_file(path), before);
  EXPECT_EQ(owner.close(f), -1);
  owner.shutdown();
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, ReadOnlyTable,
                         ::testing::Values(ReadOnlyCase{"DBaseIV", KOLTDB4_LIBRARY, 0x03},
                                           ReadOnlyCase{"DBaseIII", KOLTDB3_LIBRARY, 0x03}),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.name; });

// An NDX file its user may only read, beside a table he may write: the index still
// selects and seeks, and every change (which would have to keep the index current) is
// refused with error 13, the table and the index left byte for byte as they were.
TEST(ReadOnlyIndex, AnIndexTheUserMayOnlyReadRefusesEveryChangeOfItsTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  fixture::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.file("PEOPLE.DBF"), index = dir.file("NAME.NDX");
  ASSERT_TRUE(fixture::write_dbf(path, fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}}, {{"ANNA"}, {"BERT"}, {"CARL"}})));
  fixture::NdxSpec by_name;
  by_name.expression = "NAME";
  by_name.key_length = 8;
  by_name.entries = {{"ANNA", 1}, {"BERT", 2}, {"CARL", 3}};
  ASSERT_TRUE(fixture::write_ndx(index, by_name));
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(index.c_str(), 0644), 0);
  const std::string table_before = fixture::read_file(path), index_before = fixture::read_file(index);

  ChildProcess user([&](ChildLink&) {
    if (!become_nobody()) return 2;
    if (access(path.c_str(), W_OK) != 0 || access(index.c_str(), W_OK) == 0) return 3;
    HostBasic db(KOLTDB3_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 4;
    int f = db.open(path);
    if (f <= 0) return 5;
    db.set_lock_wait(f, 0);
    if (db.select_index(f, index) != -1) return 6;
    if (db.seek(f, "BERT    ") != -1 || db.recno(f) != 2) return 7;
    if (db.put(f, "NAME", "ZED") != 0 || db.error() != 13) return 8;
    if (db.get(f, "NAME", 8) != "BERT    ") return 9;
    if (db.call(HF_DELETE, f) != 0 || db.error() != 13) return 10;
    if (db.skip(f, 5) != 0) return 11;  // to end of file
    db.put(f, "NAME", "DORA");
    if (db.append(f) != 0 || db.error() != 13) return 12;
    if (db.count(f) != 3) return 13;
    if (db.close(f) != -1) return 14;
    db.shutdown();
    return 0;
  });
  ASSERT_TRUE(user.started());
  EXPECT_EQ(user.join(), 0);
  EXPECT_EQ(fixture::read_file(path), table_before);
  EXPECT_EQ(fixture::read_file(index), index_before);
}

}  // namespace
