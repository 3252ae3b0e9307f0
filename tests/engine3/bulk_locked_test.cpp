// NDX work under the whole-file lock: no other program following the lock order changes
// an index meanwhile, so seeks, passes in index order and appends take no lock and read
// no header; the changes are written once, when the whole-file lock goes, and after it
// every claim reads the header again.
#include <algorithm>
#include <map>

#include "check/ndx_check.h"
#include "engine3/index3.h"
#include "engine3_fixture.h"
#include "support/call_counter.h"

namespace {

class Bulk3 : public Engine3Test {
 protected:
  static constexpr int kRecords = 400;
  void SetUp() override {
    Engine3Test::SetUp();
    // Room for every node the appends change: none is written before the release.
    d4engine_stop(cx);
    d4engine_init(cx);
    ASSERT_EQ(d4engine_start(cx, 3, 3, 60, 1024, 0), 0);
    path = write(table(kRecords));
    index = name_index(kRecords);
    ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
    ASSERT_NE(i4open_file(cx, index.c_str()), nullptr);
  }
  static std::string key(const std::string& name) {
    std::string k = name;
    k.resize(10, ' ');
    return k;
  }
  int seek(const std::string& name) { return d4seek_text(cx, key(name).c_str()); }
  std::string path, index;
};

}  // namespace

TEST_F(Bulk3, SeeksAndPassesTakeNoLockAndReadNoHeader) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  ASSERT_EQ(seek("R7"), 0);  // the header once
  {
    fixture::CallCounter calls;
    for (int n : {7, 123, 250, 399, 7, 31}) {
      ASSERT_EQ(seek("R" + std::to_string(n)), 0) << n;
      EXPECT_EQ(field("NAME"), key("R" + std::to_string(n)));
    }
    EXPECT_EQ(calls.locks + calls.unlocks, 0);
    // A record read at most and the nodes not on the path of the last seek; no header.
    EXPECT_LE(calls.reads, 6 * 3);
  }
  {
    fixture::CallCounter calls;
    int seen = 1;
    ASSERT_EQ(d4first_record(cx), 0);
    while (d4move(cx, 1) == 0) ++seen;
    EXPECT_EQ(seen, kRecords);
    EXPECT_EQ(calls.locks + calls.unlocks, 0);
  }
  ASSERT_EQ(d4unlock(cx, -1), 0);
  // Without the whole-file lock every seek takes the index's lock byte and gives it back.
  fixture::CallCounter calls;
  ASSERT_EQ(seek("R250"), 0);
  EXPECT_GE(calls.locks, 1);
  EXPECT_GE(calls.unlocks, 1);
  EXPECT_EQ(cx->engine_error, 0);
}

// Appends under the whole-file lock keep the index lock from the first one on; each
// still writes its keys before its record, each changed node once, so that the release
// has nothing left to write and the index is whole all along.
TEST_F(Bulk3, AppendsKeepTheIndexLockAndWriteEachChangedNodeOnce) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  std::map<uint32_t, std::string> keys;
  for (int i = 1; i <= kRecords; ++i) keys[static_cast<uint32_t>(i)] = key("R" + std::to_string(i));
  {
    fixture::CallCounter calls;
    for (int i = 1; i <= 30; ++i) {
      ASSERT_EQ(d4move(cx, 1000), D3_EOF);
      set_field("NAME", "N" + std::to_string(i));
      size_t from = calls.written.size();
      ASSERT_EQ(d4add_record(cx), 0) << i;
      EXPECT_FALSE(calls.wrote_twice_since(from)) << "append " << i;
      keys[static_cast<uint32_t>(kRecords + i)] = key("N" + std::to_string(i));
    }
    EXPECT_EQ(calls.locks, 1);  // the index's lock byte, at the first append
    EXPECT_EQ(calls.unlocks, 0);
    ASSERT_EQ(seek("N17"), 0);
    EXPECT_EQ(d4current_record(cx), kRecords + 17);
  }
  koltcheck::NdxReport report = koltcheck::check_ndx(index, static_cast<uint32_t>(kRecords + 30), &keys);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  fixture::CallCounter calls;
  ASSERT_EQ(d4unlock(cx, -1), 0);
  EXPECT_EQ(calls.unlocks, 2);  // the index's byte, then the whole file
  EXPECT_EQ(calls.writes, 0);
  EXPECT_EQ(cx->engine_error, 0);
}

// The release ends the trust in the held header: a change another program makes after
// it (here a record's key changed and the index rebuilt behind the engine's back) is seen by
// the next seek under a new whole-file lock.
TEST_F(Bulk3, TheHeaderIsReadAgainAfterTheRelease) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  ASSERT_EQ(seek("R9"), 0);
  ASSERT_EQ(d4unlock(cx, -1), 0);
  fixture::NdxSpec other;
  other.expression = "NAME";
  for (int i = 1; i <= kRecords; ++i) other.entries.push_back({i == 9 ? "ZZ" : "R" + std::to_string(i), static_cast<uint32_t>(i)});
  other.version = 7;
  ASSERT_TRUE(fixture::write_ndx(index, other));
  fixture::DbfSpec changed = table(kRecords);
  std::string bytes = fixture::read_file(path);
  bytes.replace(fixture::record_offset(changed, 9) + 1, 10, key("ZZ"));
  ASSERT_TRUE(fixture::write_file(path, bytes));
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  EXPECT_NE(seek("R9"), 0);
  EXPECT_EQ(seek("ZZ"), 0);
  EXPECT_EQ(d4current_record(cx), 9);
  ASSERT_EQ(d4unlock(cx, -1), 0);
}

// Beyond the engine's few working blocks the index keeps copies of its nodes as many as
// it has: once every node was read, a seek without the whole-file lock reads only the
// header and the record. The copies hold while the change counter stands; when it moves
// the nodes are read again (here spoiled behind the engine's back: the seek finds them so).
TEST_F(Engine3Test, NodeCopiesServeSeeksUntilTheCounterMoves) {
  constexpr int kKeys = 2000;  // 40 nodes and more, against a pool of 10 blocks
  std::string path = write(table(kKeys));
  std::string index = name_index(kKeys);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_NE(i4open_file(cx, index.c_str()), nullptr);
  auto seek = [&](int n) {
    std::string k = "R" + std::to_string(n);
    k.resize(10, ' ');
    return d4seek_text(cx, k.c_str());
  };
  for (int n = 1; n <= kKeys; n += 7) ASSERT_EQ(seek(n), 0) << n;
  {
    fixture::CallCounter calls;
    for (int n = 1; n <= kKeys; n += 7) ASSERT_EQ(seek(n), 0) << n;
    EXPECT_LE(calls.reads, 2 * ((kKeys + 6) / 7));
  }
  // Every node spoiled on disk: the copies still serve.
  std::string bytes = fixture::read_file(index);
  for (size_t at = 512; at < bytes.size(); at += 512) fixture::put_u16(bytes, at, 0xFFFF);
  ASSERT_TRUE(fixture::write_file(index, bytes));
  EXPECT_EQ(seek(701), 0);
  EXPECT_EQ(field("NAME"), "R701      ");
  // Another program's change: the counter moves and the spoiled nodes are met.
  fixture::put_u32(bytes, 8, fixture::get_u32(bytes, 8) + 1);
  ASSERT_TRUE(fixture::write_file(index, bytes));
  EXPECT_LT(seek(701), 0);
  EXPECT_NE(cx->engine_error, 0);
}
