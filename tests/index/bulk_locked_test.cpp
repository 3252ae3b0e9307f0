// Index work under the whole-file lock: no other program following the lock order can
// change the index meanwhile, so seeks, passes in tag order and appends make no index
// lock call and read the header once; the batch is written when the lock goes, and the
// next claim reads the counter again.
#include <algorithm>

#include "index/index_fixture.h"
#include "support/call_counter.h"

namespace {

using fixture::MdxSpec;

class BulkLocked : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    path = write_table(people(400), three_tags(4));
    d = open(path);
    ASSERT_NE(d, nullptr);
    d4use_tag(d, d4tag_by_name(d, "NAME"));
  }
  void TearDown() override {
    if (d != nullptr) d4close_dbf(d);
    IndexTest::TearDown();
  }
  void append(const std::string& name, int qty) {
    ASSERT_EQ(d4add_prepare(d, 0), 0);
    set(d, "NAME", name);
    set(d, "QTY", std::to_string(qty));
    set(d, "BORN", "19990101");
    ASSERT_EQ(d4add_record(d), 0);
  }
  std::string path;
  DataFile* d = nullptr;
};

}  // namespace

TEST_F(BulkLocked, SeeksAndPassesTakeNoIndexLockAndReadTheHeaderOnce) {
  const char* keys[] = {"ADAMS", "BROWN", "JONES", "SM", "SMITH", "ZED"};
  ASSERT_EQ(d4claim_file(d), 0);
  for (const char* key : keys) ASSERT_EQ(d4find_text(d, key), 0);  // the header once, the paths
  {
    fixture::CallCounter calls;
    for (int round = 0; round < 3; ++round)
      for (const char* key : keys) {
        ASSERT_EQ(d4find_text(d, key), 0) << key;
        EXPECT_EQ(get(d, "NAME").compare(0, std::strlen(key), key), 0) << key;
      }
    EXPECT_EQ(calls.locks + calls.unlocks, 0);
    // Neither header nor blocks again: a record read per seek at most.
    EXPECT_LE(calls.reads, 18);
  }
  EXPECT_EQ(pass(d, "QTY").size(), 400u);
  {
    fixture::CallCounter calls;
    EXPECT_EQ(pass(d, "QTY").size(), 400u);
    EXPECT_EQ(calls.locks + calls.unlocks, 0);
    // The tree is cached whole: only the records are read (in index order, one by one).
    EXPECT_LE(calls.reads, 400);
  }
  ASSERT_EQ(d4release_file(d), 0);
  // Without the whole-file lock a seek claims the tag again and gives it back.
  fixture::CallCounter calls;
  ASSERT_EQ(d4find_text(d, "BROWN"), 0);
  EXPECT_GE(calls.locks, 2);  // the tag byte and the record reached
  EXPECT_GE(calls.unlocks, 1);
  EXPECT_EQ(ctx.error_code, 0);
}

// Appends under the whole-file lock keep the whole-index lock from the first one on;
// each still writes its keys before its record, each changed block once, so that the
// release has nothing left to write and the index is whole all along.
TEST_F(BulkLocked, AppendsKeepTheIndexLockAndWriteEachChangedBlockOnce) {
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4to_last(d), 0);
  {
    fixture::CallCounter calls;
    for (int i = 0; i < 60; ++i) {
      size_t from = calls.written.size();
      append("NEW" + std::to_string(i % 7), i % 5);
      EXPECT_FALSE(calls.wrote_twice_since(from)) << "append " << i;
    }
    EXPECT_EQ(calls.locks, 1);  // the whole-index lock, at the first append
    EXPECT_EQ(calls.unlocks, 0);
    ASSERT_EQ(d4find_text(d, "NEW3"), 0);
    EXPECT_EQ(get(d, "NAME"), "NEW3");
  }
  EXPECT_EQ(fixture::check_table(path, three_tags(4)), "");
  fixture::CallCounter calls;
  ASSERT_EQ(d4release_file(d), 0);
  EXPECT_EQ(calls.unlocks, 2);  // the whole-index lock, then the whole file
  EXPECT_EQ(calls.writes, 0);
  auto report = koltcheck::check_index(mdx(path));
  ASSERT_EQ(report.tags.size(), 3u);
  for (const auto& t : report.tags) EXPECT_EQ(t.records.size(), 460u);
  EXPECT_EQ(ctx.error_code, 0);
}

// Another program's change made while this one held the lock cannot happen by the lock
// order; one made after the release is seen, because the release ends the trust in
// the cached header. (The same with a real second process: sharing/index_sharing_test.)
TEST_F(BulkLocked, TheCounterIsReadAgainAfterTheRelease) {
  ASSERT_EQ(d4claim_file(d), 0);
  ASSERT_EQ(d4find_text(d, "JONES"), 0);
  ASSERT_EQ(d4release_file(d), 0);
  std::string bytes = fixture::read_file(mdx(path));
  fixture::put_u32(bytes, 48, fixture::get_u32(bytes, 48) + 1);
  fixture::write_file(mdx(path), bytes);
  ASSERT_EQ(d4claim_file(d), 0);
  fixture::CallCounter calls;
  ASSERT_EQ(d4find_text(d, "JONES"), 0);
  // The header, then the path again from the root (the counter moved).
  EXPECT_GE(calls.reads, 3);
  EXPECT_EQ(calls.locks, 0);
}

// The cache of clean blocks follows the file's size: once every block was read, a seek
// without the whole-file lock reads only the header and the record, however many blocks
// the trees have (here well over a hundred with four keys a block).
TEST_F(BulkLocked, TheCacheHoldsEveryBlockOfTheFile) {
  const char* keys[] = {"ADAMS", "BROWN", "JONES", "SM", "SMITH", "SMYTHE", "ZED"};
  EXPECT_EQ(pass(d, "NAME").size(), 400u);
  EXPECT_EQ(pass(d, "QTY").size(), 400u);
  EXPECT_EQ(pass(d, "BORN").size(), 400u);
  d4use_tag(d, d4tag_by_name(d, "NAME"));
  fixture::CallCounter calls;
  for (const char* key : keys) ASSERT_EQ(d4find_text(d, key), 0) << key;
  EXPECT_LE(calls.reads, 2 * 7);
  EXPECT_EQ(ctx.error_code, 0);
}
