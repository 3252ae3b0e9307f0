// Failures in the middle of index changes: writes that fail (the file may not grow),
// and a block pool with nothing left to give. No change is lost or half written.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <map>

#include "check/ndx_check.h"
#include "engine3/index3_internal.h"
#include "engine3/list3.h"
#include "ndx/ndx_engine.h"
#include "platform/platform.h"
#include "support/dbf_builder.h"
#include "support/ndx_builder.h"

namespace {

// Writes past the file's current end fail (EFBIG) while this lives: new nodes cannot be
// written, existing ones can.
class NoGrowth {
 public:
  explicit NoGrowth(const std::string& path) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(fixture::file_size(path));
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~NoGrowth() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_;
};

// Keys per node 4; with fill 4 every node on the way to any key is full.
fixture::NdxSpec full_tree(int keys) {
  fixture::NdxSpec spec;
  spec.expression = "K";
  spec.key_length = 6;
  spec.keys_per_block = 4;
  for (int i = 0; i < keys; ++i) spec.entries.push_back({"K" + std::to_string(1000 + i * 2), static_cast<uint32_t>(i + 1)});
  return spec;
}

std::map<uint32_t, std::string> expected_of(const fixture::NdxSpec& spec) {
  std::map<uint32_t, std::string> out;
  for (const auto& [k, r] : spec.entries) out[r] = fixture::ndx_text_key(k, spec.key_length);
  return out;
}

class NdxFaults : public ::testing::Test {
 protected:
  void SetUp() override { fresh_engine(10); }
  std::string make(const std::string& name, const fixture::NdxSpec& spec) {
    std::string path = dir.file(name);
    EXPECT_TRUE(fixture::write_ndx(path, spec));
    return path;
  }
  // Adds keys between the existing ones (each splits full nodes), updating spec.
  void add_keys(NdxIndex* index, fixture::NdxSpec& spec, int count) {
    for (int i = 0; i < count; ++i) {
      std::string k = fixture::ndx_text_key("K" + std::to_string(1001 + i * 6), 6);
      uint32_t record = static_cast<uint32_t>(spec.entries.size() + 1);
      ASSERT_EQ(i4add_key(index, reinterpret_cast<const unsigned char*>(k.data()), static_cast<int32_t>(record)), 0);
      spec.entries.push_back({k, record});
    }
  }
  bool lock_byte_free(const std::string& path) {
    int handle = plat_open_existing(path.c_str());
    bool free_now = plat_lock(handle, NDX_LOCK_OFFSET, 1) == PLAT_LOCK_GRANTED;
    plat_close(handle);
    return free_now;
  }
  fixture::TempDir dir;
};

TEST_F(NdxFaults, AFailedReleaseKeepsTheLockAndTheChangesUntilTheWritesSucceed) {
  fresh_engine(60);  // room for every changed node: nothing is written before the release
  fixture::NdxSpec spec = full_tree(40);
  std::string path = make("A.NDX", spec);
  std::string before = fixture::read_file(path);
  NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
  ASSERT_NE(index, nullptr);
  add_keys(index, spec, 6);
  {
    NoGrowth no_growth(path);
    EXPECT_EQ(i4release_one(index), -1);
    EXPECT_EQ(engine_error(), 160);
  }
  // New nodes go first: as they failed, nothing on disk changed, and nobody else may
  // look at the index meanwhile.
  EXPECT_TRUE(fixture::read_file(path) == before);
  EXPECT_TRUE(index->header_locked);
  EXPECT_FALSE(lock_byte_free(path));
  ASSERT_EQ(i4release_one(index), 0);
  EXPECT_TRUE(lock_byte_free(path));
  auto expected = expected_of(spec);
  koltcheck::NdxReport report = koltcheck::check_ndx(path, 0, &expected);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(report.change_counter, 2u);
  EXPECT_EQ(i3close(index, nullptr), 0);
}

TEST_F(NdxFaults, ADirtyBlockWhoseWriteFailsIsNotReclaimed) {
  fixture::NdxSpec spec = full_tree(40);
  std::string path = make("A.NDX", spec);
  std::string other = make("B.NDX", full_tree(200));
  NdxIndex* a = i3open(cx, path.c_str(), path.c_str());
  NdxIndex* b = i3open(cx, other.c_str(), other.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  list3_link_after(a, b);  // one list, as the indexes of one data file: B reclaims from A
  add_keys(a, spec, 6);
  int walked = 0;
  {
    NoGrowth no_growth(path);
    // Walking B needs blocks; reclaiming A's new nodes would need writes that fail.
    cx->engine_error = 0;
    if (i4first_key(b) == 0)
      while (i4skip(b, 1) == 1) ++walked;
    EXPECT_LT(walked, 199);
    EXPECT_EQ(engine_error(), 160);
  }
  ASSERT_EQ(i4release_one(a), 0);
  auto expected = expected_of(spec);
  koltcheck::NdxReport report = koltcheck::check_ndx(path, 0, &expected);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(i3close(a, nullptr), 0);
  EXPECT_EQ(i3close(b, nullptr), 0);
}

TEST_F(NdxFaults, AnIndexThatFailsToCloseIsGivenUpWithItsLock) {
  fresh_engine(60);
  fixture::NdxSpec spec = full_tree(40);
  std::string path = make("A.NDX", spec);
  std::string before = fixture::read_file(path);
  NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
  add_keys(index, spec, 6);
  {
    NoGrowth no_growth(path);
    EXPECT_EQ(i3close(index, nullptr), -1);
  }
  EXPECT_TRUE(fixture::read_file(path) == before);
  EXPECT_TRUE(lock_byte_free(path));
  // Its entry went back to the pool: the next open gets it again.
  EXPECT_EQ(i3open(cx, path.c_str(), path.c_str()), index);
  EXPECT_EQ(i3close(index, nullptr), 0);
}

// Every block of the pool sits on some index's path; a split that needs more blocks
// than can be had fails before it changes anything.
TEST_F(NdxFaults, ASplitWithoutBlocksFailsBeforeChangingAnything) {
  fixture::NdxSpec spec = full_tree(100);  // keys per node 4: root, branches and leaves full
  std::string path = make("A.NDX", spec);
  std::string before = fixture::read_file(path);
  NdxIndex* target = i3open(cx, path.c_str(), path.c_str());
  ASSERT_EQ(i4first_key(target), 0);
  std::string pinned = make("P.NDX", full_tree(100));
  std::vector<NdxIndex*> holders;
  for (;;) {
    NdxIndex* h = i3open(cx, pinned.c_str(), pinned.c_str());
    if (h == nullptr) break;
    // Each open needs its own name: the same name gives the same index.
    if (std::find(holders.begin(), holders.end(), h) != holders.end()) break;
    if (i4first_key(h) != 0) {
      i3close(h, nullptr);
      break;
    }
    holders.push_back(h);
    pinned = make("P" + std::to_string(holders.size()) + ".NDX", full_tree(100));
  }
  ASSERT_GT(holders.size(), 10u);
  std::string k = fixture::ndx_text_key("K1001", 6);
  EXPECT_EQ(i4add_key(target, reinterpret_cast<const unsigned char*>(k.data()), 500), -1);
  EXPECT_EQ(i4release_one(target), 0);
  EXPECT_TRUE(fixture::read_file(path) == before);
  for (NdxIndex* h : holders) i3close(h, nullptr);
  EXPECT_EQ(i4add_key(target, reinterpret_cast<const unsigned char*>(k.data()), 500), 0);
  EXPECT_EQ(i4release_one(target), 0);
  spec.entries.push_back({k, 500});
  auto expected = expected_of(spec);
  koltcheck::NdxReport report = koltcheck::check_ndx(path, 0, &expected);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(report.depth, 4);
  i3close(target, nullptr);
}

}  // namespace
