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
// highest key; the mixed batch then fills the leaf K30 K31 until it splits, and removes
// one more entry after the copy.
const std::vector<Change> kInPlace = {{true, "K05A", 101}, {false, "K10", 11}, {true, "K20A", 102}, {false, "K26", 27}};
std::vector<Change> mixed() {
  std::vector<Change> changes = kInPlace;
  for (const char* t : {"K30A", "K30B", "K30C"}) changes.push_back({true, t, 103 + static_cast<uint32_t>(changes.size())});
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

class NdxBatchFaults : public NdxBatch, public ::testing::WithParamInterface<Fault> {};

TEST_P(NdxBatchFaults, EveryWriteOfABatchOfSeveralLeavesLeavesOnlyItsOwnEntries) {
  for (bool with_split : {false, true}) {
    SCOPED_TRACE(with_split ? "mixed" : "in place");
    std::vector<Change> changes = with_split ? mixed() : kInPlace;
    fixture::expect_sound_loop(
        fixture::run_fault_loop(GetParam(), [&] { make_file(); }, [&] { return run(changes); }, [&] { return check(changes); }),
        with_split ? 6 : 5);
  }
}

INSTANTIATE_TEST_SUITE_P(EachFault, NdxBatchFaults, ::testing::Values(Fault::end_process, Fault::eio),
                         [](const ::testing::TestParamInfo<Fault>& i) { return fixture::fault_test_name(i.param); });
