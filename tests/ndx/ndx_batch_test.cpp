// One batch of an NDX file holding changes on several leaves: those that keep their leaf's
// highest key are written over their leaves, one write each, with one header write and no
// root switch; a batch that must copy (a split) after them keeps them in place and copies
// the rest. A program ended (or failed) at every write of such batches leaves a sound tree
// holding every entry it held apart from those the batch removed, plus only the batch's
// own entries, which a fresh program walks both ways and finds by seeks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "check/ndx_check.h"
#include "engine3/index3_internal.h"
#include "ndx/ndx_engine.h"
#include "support/call_counter.h"
#include "support/dbf_builder.h"
#include "support/fault_inject.h"
#include "support/ndx_builder.h"

namespace {

using fixture::Fault;

constexpr int kKeys = 40;

std::string key(const std::string& text) { return fixture::ndx_text_key(text, 10); }
const unsigned char* bytes(const std::string& k) { return reinterpret_cast<const unsigned char*>(k.data()); }
std::string name(int i) {
  char text[16];
  snprintf(text, sizeof text, "K%02d", i);
  return text;
}

struct Change {
  bool add;
  std::string text;
  uint32_t record;
};
// Leaves of two entries: K00 K01 | K02 K03 | ... Each change below keeps its leaf's
// highest key; the mixed batch then fills the leaf K30 K31 until it splits (below a
// parent with room: its halves are new nodes the parent names in place), removes the
// highest key of K34 K35 (a separator changes: the path is copied), and removes one more
// entry after the copy.
const std::vector<Change> kInPlace = {{true, "K05A", 101}, {false, "K10", 11}, {true, "K20A", 102}, {false, "K26", 27}};
std::vector<Change> split_below_parent() {
  std::vector<Change> changes = kInPlace;
  for (const char* t : {"K30A", "K30B", "K30C"}) changes.push_back({true, t, 103 + static_cast<uint32_t>(changes.size())});
  return changes;
}
std::vector<Change> mixed() {
  std::vector<Change> changes = kInPlace;
  for (const char* t : {"K30A", "K30B", "K30C"}) changes.push_back({true, t, 103 + static_cast<uint32_t>(changes.size())});
  changes.push_back({false, "K35", 36});
  changes.push_back({false, "K36", 37});
  return changes;
}

class NdxBatch : public ::testing::Test {
 protected:
  void make_file() {
    fixture::NdxSpec spec;
    spec.expression = "NAME";
    spec.key_length = 10;
    spec.keys_per_block = 4;
    spec.fill = 2;
    for (int i = 0; i < kKeys; ++i) spec.entries.push_back({name(i), static_cast<uint32_t>(i + 1)});
    ASSERT_TRUE(fixture::write_ndx(path, spec));
  }
  // Makes the changes in one hold of the lock and writes them as one batch: 0, or the
  // first failure.
  int run(const std::vector<Change>& changes) {
    fresh_engine(10);
    NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
    if (index == nullptr) return -1;
    int r = i4lock_header(index, 0);
    for (const Change& c : changes) {
      if (r != 0) break;
      std::string k = key(c.text);
      r = c.add ? i4add_key(index, bytes(k), static_cast<int32_t>(c.record)) : I3REMOVE(index, bytes(k), static_cast<int32_t>(c.record));
    }
    int released = i4release_one(index);
    if (r == 0) r = released;
    int closed = i3close(index, nullptr);
    return r != 0 ? r : closed;
  }
  // The entries a reader must still find (every one not removed) and those it may find.
  std::string check(const std::vector<Change>& changes) {
    std::map<uint32_t, std::string> must, may;
    for (int i = 0; i < kKeys; ++i) must[static_cast<uint32_t>(i + 1)] = key(name(i));
    may = must;
    for (const Change& c : changes) {
      if (c.add) may[c.record] = key(c.text);
      else must.erase(c.record);
    }
    koltcheck::NdxReport report = koltcheck::check_ndx(path, 0, &must);
    std::string problems;
    if (!report.sound()) problems += koltcheck::ndx_problems_text(report);
    std::map<uint32_t, std::string> found;
    for (size_t i = 0; i < report.records.size(); ++i) found[report.records[i]] = report.keys[i];
    for (auto& [record, k] : found)
      if (may.count(record) == 0 || may[record] != k) problems += "entry of record " + std::to_string(record) + " no change made\n";
    // A fresh program: both walks give the same entries once each, every one found by a seek.
    fresh_engine(10);
    NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
    if (index == nullptr) return problems + "open fails\n";
    std::vector<uint32_t> walks[2];
    for (int backward = 0; backward < 2; ++backward) {
      int r = backward ? i4last_key(index) : i4first_key(index);
      for (int guard = 0; r == 0 && guard < 1000; ++guard) {
        walks[backward].push_back(static_cast<uint32_t>(i3current_record(index)));
        if (i4skip(index, backward ? -1 : 1) != (backward ? -1 : 1)) break;
      }
    }
    std::reverse(walks[1].begin(), walks[1].end());
    if (walks[0] != walks[1] || walks[0].size() != found.size()) problems += "the walks differ from the entries\n";
    for (auto& [record, k] : found)
      if (i4seek_entry(index, bytes(k), static_cast<int32_t>(record)) != 0) problems += "seek misses " + std::to_string(record) + "\n";
    i3close(index, nullptr);
    return problems;
  }
  fixture::TempDir dir;
  std::string path = dir.file("T.NDX");
};

}  // namespace

TEST_F(NdxBatch, LeafChangesAreWrittenOverTheirLeavesAndACopyKeepsThemThere) {
  for (bool with_split : {false, true}) {
    SCOPED_TRACE(with_split ? "mixed" : "in place");
    make_file();
    std::vector<Change> changes = with_split ? mixed() : kInPlace;
    koltcheck::NdxReport before = koltcheck::check_ndx(path);
    fixture::CallCounter calls;
    ASSERT_EQ(run(changes), 0) << engine_error();
    koltcheck::NdxReport after = koltcheck::check_ndx(path);
    std::set<uint32_t> places;
    int headers = 0;
    for (auto& [handle, at] : calls.written) {
      if (at == 0) ++headers;
      else places.insert(at);
    }
    EXPECT_EQ(headers, 1);
    EXPECT_FALSE(calls.wrote_twice_since(0));
    EXPECT_NE(after.change_counter, before.change_counter);
    if (!with_split) {
      EXPECT_EQ(places.size(), kInPlace.size());  // the four leaves, nothing else
      EXPECT_EQ(after.root, before.root);
      EXPECT_EQ(after.next_free, before.next_free);
    } else {
      EXPECT_NE(after.root, before.root);
    }
    EXPECT_EQ(check(changes), "");
  }
}

// A leaf split below a parent with room: the halves are written first as new nodes, then
// the header counting them (the root stays), then the parent over itself, naming them
// instead of the old leaf, which is not written again.
TEST_F(NdxBatch, ALeafSplitBelowAParentWithRoomWritesTheHalvesTheHeaderThenTheParent) {
  make_file();
  std::vector<Change> changes = split_below_parent();
  koltcheck::NdxReport before = koltcheck::check_ndx(path);
  std::vector<std::string> order;  // "new", "header", "old" for each write
  {
    fixture::CallCounter calls;
    ASSERT_EQ(run(changes), 0) << engine_error();
    EXPECT_FALSE(calls.wrote_twice_since(0));
    const uint32_t first_new = before.next_free * 512;
    for (auto& [handle, at] : calls.written) order.push_back(at == 0 ? "header" : at >= first_new ? "new" : "old");
  }
  koltcheck::NdxReport after = koltcheck::check_ndx(path);
  EXPECT_EQ(after.root, before.root);
  EXPECT_EQ(after.next_free, before.next_free + 2);
  ASSERT_EQ(std::count(order.begin(), order.end(), "header"), 1);
  auto header = std::find(order.begin(), order.end(), "header");
  EXPECT_EQ(std::count(order.begin(), header, "new"), 2) << "both halves before the header";
  EXPECT_EQ(std::count(order.begin(), header, "old"), 4) << "the four leaves changed in place";
  EXPECT_EQ(std::vector<std::string>(header + 1, order.end()), std::vector<std::string>{"old"}) << "the parent last";
  EXPECT_EQ(check(changes), "");

  // Once written the halves are nodes like any other: the same program's next batch
  // changes the upper one (K30B K30C K31) over itself, with the header and no copy.
  make_file();
  fresh_engine(10);
  NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(i4lock_header(index, 0), 0);
  for (const Change& c : changes) {
    std::string k = key(c.text);
    ASSERT_EQ(c.add ? i4add_key(index, bytes(k), static_cast<int32_t>(c.record)) : I3REMOVE(index, bytes(k), static_cast<int32_t>(c.record)), 0);
  }
  ASSERT_EQ(i4release_one(index), 0);
  koltcheck::NdxReport split = koltcheck::check_ndx(path);
  fixture::CallCounter next;
  ASSERT_EQ(i4lock_header(index, 0), 0);
  std::string k = key("K30BB");
  ASSERT_EQ(i4add_key(index, bytes(k), 120), 0);
  ASSERT_EQ(i4release_one(index), 0);
  EXPECT_EQ(i3close(index, nullptr), 0);
  EXPECT_EQ(next.written.size(), 2u) << "the upper half and the header";
  koltcheck::NdxReport last = koltcheck::check_ndx(path);
  EXPECT_EQ(last.root, split.root);
  EXPECT_EQ(last.next_free, split.next_free);
  changes.push_back({true, "K30BB", 120});
  EXPECT_EQ(check(changes), "");
}

class NdxBatchFaults : public NdxBatch, public ::testing::WithParamInterface<Fault> {};

TEST_P(NdxBatchFaults, EveryWriteOfABatchOfSeveralLeavesLeavesOnlyItsOwnEntries) {
  const struct {
    const char* what;
    std::vector<Change> changes;
    size_t writes;
  } cases[] = {{"in place", kInPlace, 5}, {"a split below a parent", split_below_parent(), 8}, {"mixed", mixed(), 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::expect_sound_loop(
        fixture::run_fault_loop(GetParam(), [&] { make_file(); }, [&] { return run(c.changes); }, [&] { return check(c.changes); }),
        c.writes);
  }
}

INSTANTIATE_TEST_SUITE_P(EachFault, NdxBatchFaults, ::testing::Values(Fault::end_process, Fault::eio, Fault::disk_full),
                         [](const ::testing::TestParamInfo<Fault>& i) { return fixture::fault_test_name(i.param); });
