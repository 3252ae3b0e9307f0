// The NDX tree on its own: seeks and key order on built files, key maintenance checked
// by the independent checker after every batch, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "check/ndx_check.h"
#include "engine3/index3_internal.h"
#include "ndx/ndx_engine.h"
#include "platform/platform.h"
#include "support/dbf_builder.h"
#include "support/ndx_builder.h"

namespace {

using fixture::NdxSpec;

class NdxTree : public ::testing::Test {
 protected:
  void SetUp() override { fresh_engine(10); }
  void TearDown() override {
    if (index != nullptr) i3close(index, nullptr);
  }

  NdxIndex* open(const NdxSpec& spec) {
    path = dir.file("T.NDX");
    EXPECT_TRUE(fixture::write_ndx(path, spec));
    index = i3open(cx, path.c_str(), path.c_str());
    return index;
  }
  NdxIndex* ix() { return index; }
  std::string key(const std::string& text) {
    return ix()->numeric_keys ? fixture::ndx_number_key(std::stod(text)) : fixture::ndx_text_key(text, ix()->key_length);
  }
  const unsigned char* bytes(const std::string& k) { return reinterpret_cast<const unsigned char*>(k.data()); }
  std::string current_key() {
    NdxBlock* top = top_block(ix());
    return std::string(reinterpret_cast<char*>(b3key(ix(), top, top->position)), ix()->key_length);
  }
  // Records in key order, by skipping from the first key (or backwards from the last).
  std::vector<uint32_t> walk(bool backward = false) {
    std::vector<uint32_t> out;
    int r = backward ? i4last_key(index) : i4first_key(index);
    if (r != 0) return out;
    do out.push_back(static_cast<uint32_t>(i3current_record(index)));
    while (i4skip(index, backward ? -1 : 1) == (backward ? -1 : 1));
    if (backward) std::reverse(out.begin(), out.end());
    return out;
  }
  koltcheck::NdxReport check(const std::map<uint32_t, std::string>& expected) {
    EXPECT_EQ(i4release_one(index), 0);
    return koltcheck::check_ndx(path, 0, &expected);
  }

  fixture::TempDir dir;
  std::string path;
  NdxIndex* index = nullptr;
};

std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) { return u16(static_cast<uint16_t>(v)) + u16(static_cast<uint16_t>(v >> 16)); }

NdxSpec names(int keys_per_block, int count) {
  NdxSpec spec;
  spec.expression = "NAME";
  spec.key_length = 10;
  spec.keys_per_block = keys_per_block;
  for (int i = 0; i < count; ++i) {
    char text[16];
    snprintf(text, sizeof text, "K%04d", (i * 37) % (count / 2 + 1));  // every key about twice
    spec.entries.push_back({text, static_cast<uint32_t>(i + 1)});
  }
  return spec;
}

TEST_F(NdxTree, SeeksAndSkipsFollowTheFileOrderInADeepTree) {
  NdxSpec spec = names(4, 300);
  ASSERT_NE(open(spec), nullptr);
  koltcheck::NdxReport built = koltcheck::check_ndx(path);
  ASSERT_TRUE(built.ok()) << koltcheck::ndx_problems_text(built);
  EXPECT_GE(built.depth, 4);
  EXPECT_EQ(walk(), built.records);
  EXPECT_EQ(walk(true), built.records);

  // Every key: an exact seek lands on its first record; equal keys follow by record.
  for (size_t i = 0; i < built.keys.size(); ++i) {
    if (i > 0 && built.keys[i] == built.keys[i - 1]) continue;
    ASSERT_EQ(i4seek_key(index, bytes(built.keys[i])), 0);
    EXPECT_EQ(static_cast<uint32_t>(i3current_record(index)), built.records[i]);
  }
  EXPECT_EQ(i4seek_key(index, bytes(std::string("K00", 3) + '\0')), 1);  // prefix
  EXPECT_EQ(current_key(), built.keys[0]);
  EXPECT_EQ(i4seek_key(index, bytes(key("K0000A"))), 2);
  EXPECT_EQ(current_key(), key("K0001"));
  EXPECT_EQ(i4seek_key(index, bytes(key("ZZZ"))), 3);
  EXPECT_EQ(i3current_record(index), 0);

  // A key with a record number: on it, where it belongs, or beyond the last key.
  std::string last = built.keys.back();
  EXPECT_EQ(i4seek_entry(index, bytes(last), static_cast<int32_t>(built.records.back())), 0);
  EXPECT_EQ(i4seek_entry(index, bytes(last), static_cast<int32_t>(built.records.back()) + 1), 4);
  EXPECT_EQ(i4seek_entry(index, bytes(built.keys[0]), 0), 1);
  EXPECT_EQ(static_cast<uint32_t>(i3current_record(index)), built.records[0]);

  // Skipping more keys than there are moves as far as it can.
  ASSERT_EQ(i4last_key(index), 0);
  ASSERT_EQ(i4skip(index, -3), -3);
  EXPECT_EQ(i4skip(index, 5), 3);
  ASSERT_EQ(i4first_key(index), 0);
  EXPECT_EQ(i4skip(index, 299), 299);
  EXPECT_EQ(static_cast<uint32_t>(i3current_record(index)), built.records.back());
}

// Equal keys stand by record number; a key with a record number is found on its entry,
// on the entry it belongs before, or beyond the last key.
TEST_F(NdxTree, SeekingAKeyWithItsRecordNumberAmongEqualKeys) {
  NdxSpec spec;
  spec.expression = "K";
  spec.key_length = 4;
  spec.keys_per_block = 4;
  spec.entries = {{"A", 1}, {"B", 3}, {"Z", 2}, {"Z", 5}, {"Z", 9}};
  ASSERT_NE(open(spec), nullptr);
  std::string z = key("Z");
  EXPECT_EQ(i4seek_entry(index, bytes(z), 5), 0);
  EXPECT_EQ(i3current_record(index), 5);
  EXPECT_EQ(i4seek_entry(index, bytes(z), 7), 1);
  EXPECT_EQ(i3current_record(index), 9);
  EXPECT_EQ(i4seek_entry(index, bytes(z), 12), 4);
  EXPECT_EQ(i4seek_entry(index, bytes(z), 9), 0);
  EXPECT_EQ(i4seek_entry(index, bytes(key("B")), 4), 1);  // B's place is before Z (2)
  EXPECT_EQ(i3current_record(index), 2);
  EXPECT_EQ(i4seek_entry(index, bytes(key("C")), 4), 2);
  EXPECT_EQ(i4seek_entry(index, bytes(key("ZZ")), 4), 3);
}

// A run of equal keys over many leaves: every record number, inside the run, between
// its records and past them, is placed where a walk entry by entry would place it, with
// the run followed by a greater key and at the very end of the index; adds and removals
// in the middle of the run keep the file sound.
TEST_F(NdxTree, KeyAndRecordPlacedInARunOverManyLeaves) {
  for (bool run_ends_index : {false, true}) {
    SCOPED_TRACE(run_ends_index ? "run ends the index" : "a greater key follows the run");
    if (index != nullptr) i3close(index, nullptr);
    index = nullptr;
    NdxSpec spec;
    spec.expression = "K";
    spec.key_length = 4;
    spec.keys_per_block = 4;
    std::map<uint32_t, std::string> expected;
    auto entry = [&](const char* k, uint32_t r) {
      spec.entries.push_back({k, r});
      expected[r] = fixture::ndx_text_key(k, 4);
    };
    entry("A", 1);
    for (uint32_t r = 2; r <= 120; r += 2) entry("M", r);  // 60 entries: 15 leaves and more
    if (!run_ends_index) entry("Z", 121);
    ASSERT_NE(open(spec), nullptr);
    const std::string m = key("M");
    for (int32_t r = 0; r <= 123; ++r) {
      SCOPED_TRACE(r);
      int got = i4seek_entry(index, bytes(m), r);
      if (r >= 2 && r <= 120 && r % 2 == 0) {
        ASSERT_EQ(got, 0);
        EXPECT_EQ(i3current_record(index), r);
      } else if (r <= 120) {
        ASSERT_EQ(got, 1);  // on the first record above it
        EXPECT_EQ(i3current_record(index), r < 2 ? 2 : r + 1);
      } else if (run_ends_index) {
        EXPECT_EQ(got, 4);
      } else {
        ASSERT_EQ(got, 1);  // on the greater key
        EXPECT_EQ(i3current_record(index), 121);
      }
    }
    for (uint32_t r = 7; r <= 115; r += 12) {
      ASSERT_EQ(i4add_key(index, bytes(m), static_cast<int32_t>(r)), 0) << r;
      expected[r] = m;
    }
    for (uint32_t r = 10; r <= 110; r += 20) {
      ASSERT_EQ(I3REMOVE(index, bytes(m), static_cast<int32_t>(r)), 0) << r;
      expected.erase(r);
    }
    std::vector<uint32_t> order;
    for (const auto& e : expected) order.push_back(e.first);  // keys A < M < Z follow the numbers
    EXPECT_EQ(walk(), order);
    EXPECT_EQ(walk(true), order);
    koltcheck::NdxReport report = check(expected);
    EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  }
}

TEST_F(NdxTree, NumericKeysCompareWithinTheirTolerance) {
  NdxSpec spec;
  spec.expression = "AGE";
  spec.numeric = true;
  spec.entries = {{fixture::ndx_number_key(1.0), 1}, {fixture::ndx_number_key(1.001), 2},
                  {fixture::ndx_number_key(-5), 3}};
  ASSERT_NE(open(spec), nullptr);
  std::string near_one = fixture::ndx_number_key(1.0 + 5e-14);
  EXPECT_EQ(i4seek_key(index, bytes(near_one)), 0);
  EXPECT_EQ(i3current_record(index), 1);
  EXPECT_EQ(i4seek_key(index, bytes(fixture::ndx_number_key(1.0005))), 2);
  EXPECT_EQ(i3current_record(index), 2);
  EXPECT_EQ(walk(), (std::vector<uint32_t>{3, 1, 2}));
}

struct MaintenanceCase {
  const char* name;
  bool numeric;
  int keys_per_block;
  bool unique;
};

class NdxMaintenance : public NdxTree, public ::testing::WithParamInterface<MaintenanceCase> {};

// Random adds and removes with many equal keys; after every batch the file on disk holds
// exactly the expected entries in order, with sound separators.
TEST_P(NdxMaintenance, AddsAndRemovesKeepTheTreeSound) {
  const MaintenanceCase& c = GetParam();
  NdxSpec spec;
  spec.expression = "K";
  spec.numeric = c.numeric;
  spec.key_length = c.numeric ? 8 : 6;
  spec.keys_per_block = c.keys_per_block;
  spec.unique = c.unique;
  ASSERT_NE(open(spec), nullptr);
  std::mt19937 random(7);
  std::map<uint32_t, std::string> expected;  // record -> key
  std::set<std::string> unique_keys;
  uint32_t next_record = 1;
  int max_depth = 0;
  for (int batch = 0; batch < 12; ++batch) {
    for (int op = 0; op < 60; ++op) {
      if (expected.empty() || random() % 3 != 0) {
        std::string k = key(std::to_string(random() % 120));
        int r = i4add_key(index, bytes(k), static_cast<int32_t>(next_record));
        if (c.unique && unique_keys.count(k)) {
          ASSERT_EQ(r, 1);
        } else {
          ASSERT_EQ(r, 0);
          expected[next_record] = k;
          unique_keys.insert(k);
        }
        ++next_record;
      } else {
        auto it = std::next(expected.begin(), static_cast<long>(random() % expected.size()));
        ASSERT_EQ(I3REMOVE(index, bytes(it->second), static_cast<int32_t>(it->first)), 0);
        ASSERT_EQ(I3REMOVE(index, bytes(it->second), static_cast<int32_t>(it->first)), 1);
        unique_keys.erase(it->second);
        expected.erase(it);
      }
    }
    koltcheck::NdxReport report = check(expected);
    ASSERT_TRUE(report.ok()) << "batch " << batch << "\n" << koltcheck::ndx_problems_text(report);
    max_depth = std::max(max_depth, report.depth);
    EXPECT_EQ(walk(), report.records);
  }
  EXPECT_GE(max_depth, 3);
  // Removing everything leaves an empty root leaf.
  for (const auto& [record, k] : expected) ASSERT_EQ(I3REMOVE(index, bytes(k), static_cast<int32_t>(record)), 0);
  koltcheck::NdxReport empty = check({});
  EXPECT_TRUE(empty.ok()) << koltcheck::ndx_problems_text(empty);
  EXPECT_EQ(i4first_key(index), 3);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NdxMaintenance,
                         ::testing::Values(MaintenanceCase{"character4", false, 4, false},
                                           MaintenanceCase{"numeric5", true, 5, false},
                                           MaintenanceCase{"unique6", false, 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A header whose next free block lies inside the file would hand out live nodes: new
// nodes go past the end of the file instead.
TEST_F(NdxTree, NewNodesNeverReuseBlocksOfTheFile) {
  NdxSpec spec = names(4, 40);  // blocks 1-13, root 13
  spec.patches = {{4, u32(14)}};
  std::string extra(512 * 3, '\0');  // three blocks past the tree that the header does not count
  path = dir.file("T.NDX");
  ASSERT_TRUE(fixture::write_file(path, fixture::ndx_bytes(spec) + extra));
  index = i3open(cx, path.c_str(), path.c_str());
  ASSERT_NE(index, nullptr);
  std::map<uint32_t, std::string> expected;
  for (const auto& [k, r] : spec.entries) expected[r] = fixture::ndx_text_key(k, 10);
  for (uint32_t r = 100; r < 110; ++r) {
    std::string k = key("K0003X" + std::to_string(r));
    ASSERT_EQ(i4add_key(index, bytes(k), static_cast<int32_t>(r)), 0);
    expected[r] = k;
  }
  ASSERT_EQ(i4release_one(index), 0);
  std::string file = fixture::read_file(path);
  EXPECT_GE(fixture::get_u32(file, 4), 17u);
  EXPECT_TRUE(file.substr(14 * 512, 512) == std::string(512, '\0'));  // block 14 untouched
  koltcheck::NdxReport report = koltcheck::check_ndx(path, 0, &expected);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
}

// The root leaf is copied before it changes (node 2), the split gives its lower half to
// node 3 and the new root is node 4; the old root stays as it was until the header
// names the new one, and is then left out of the tree (taken again by later copies).
TEST_F(NdxTree, RootSplitCopiesTheRootThenNumbersTheLeftNodeAndTheNewRoot) {
  NdxSpec spec;
  spec.expression = "K";
  spec.key_length = 4;
  spec.keys_per_block = 4;
  spec.entries = {{"B", 1}, {"D", 2}, {"F", 3}, {"H", 4}};
  ASSERT_NE(open(spec), nullptr);
  const std::string before = fixture::read_file(path);
  ASSERT_EQ(i4add_key(index, bytes(key("E")), 5), 0);
  ASSERT_EQ(i4release_one(index), 0);
  std::string file = fixture::read_file(path);
  EXPECT_EQ(fixture::get_u32(file, 0), 4u);  // root
  EXPECT_EQ(fixture::get_u32(file, 4), 5u);  // next free
  EXPECT_EQ(fixture::get_u32(file, 8), 2u);  // counter raised once
  EXPECT_EQ(file.substr(512, 512), before.substr(512, 512));  // old root as it was
  EXPECT_EQ(fixture::get_u16(file, 3 * 512), 2);  // left node: B, D
  EXPECT_EQ(fixture::get_u16(file, 2 * 512), 3);  // the copy: E, F, H
  EXPECT_EQ(file.substr(4 * 512 + 4 + 8, 4), key("D"));  // separator = highest of the left node
  std::map<uint32_t, std::string> expected{{1, key("B")}, {2, key("D")}, {3, key("F")}, {4, key("H")}, {5, key("E")}};
  koltcheck::NdxReport report = koltcheck::check_ndx(path, 0, &expected);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(report.leaked_nodes, 1u);
}

// Keys built from records are whole keys: a NUL inside one is an ordinary byte.
TEST_F(NdxTree, KeysWithNulBytesKeepTheirOrderAndCanBeRemoved) {
  NdxSpec spec;
  spec.expression = "K";
  spec.key_length = 3;
  spec.entries = {{"ABC", 1}, {"ABD", 2}, {"XYZ", 3}};
  spec.unique = true;
  ASSERT_NE(open(spec), nullptr);
  std::string nul_key("AB\0", 3);
  ASSERT_EQ(i4add_key(index, bytes(nul_key), 5), 0);  // not a duplicate of ABC
  std::map<uint32_t, std::string> expected{{1, "ABC"}, {2, "ABD"}, {3, "XYZ"}, {5, nul_key}};
  koltcheck::NdxReport report = check(expected);
  ASSERT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
  EXPECT_EQ(report.records, (std::vector<uint32_t>{5, 1, 2, 3}));
  ASSERT_EQ(I3REMOVE(index, bytes(nul_key), 5), 0);
  expected.erase(5);
  EXPECT_TRUE(check(expected).ok());
}

struct DamageCase {
  const char* name;
  std::vector<std::pair<size_t, std::string>> patches;
  bool refused_at_open;
};

class NdxDamage : public NdxTree, public ::testing::WithParamInterface<DamageCase> {};

// The built tree: keys per node 4, 40 keys in leaves 1-10, branches 11 and 12, root 13;
// entries of 20 bytes.
TEST_P(NdxDamage, DamagedFilesGiveAnErrorAndStayUnchanged) {
  NdxSpec spec = names(4, 40);
  spec.patches = GetParam().patches;
  path = dir.file("T.NDX");
  ASSERT_TRUE(fixture::write_ndx(path, spec));
  std::string before = fixture::read_file(path);
  cx->engine_error = 0;
  index = i3open(cx, path.c_str(), path.c_str());
  if (GetParam().refused_at_open) {
    EXPECT_EQ(index, nullptr);
    EXPECT_NE(engine_error(), 0);
    return;
  }
  ASSERT_NE(index, nullptr);
  // Every damage lies on the way to the lowest key.
  EXPECT_LT(walk().size(), 40u);
  EXPECT_LT(i4seek_key(index, bytes(key("K0000"))), 0);
  EXPECT_LT(i4add_key(index, bytes(key("K0000")), 99), 0);
  EXPECT_NE(engine_error(), 0);
  i3close(index, nullptr);
  index = nullptr;
  EXPECT_EQ(fixture::read_file(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NdxDamage,
    ::testing::Values(
        DamageCase{"key_length_0", {{12, u16(0)}}, true},
        DamageCase{"key_length_101", {{12, u16(101)}}, true},
        DamageCase{"keys_per_block_3", {{14, u16(3)}}, true},
        DamageCase{"keys_per_block_51", {{14, u16(51)}}, true},
        DamageCase{"entry_size_below_key", {{18, u16(17)}}, true},
        DamageCase{"entry_larger_than_block", {{18, u16(600)}}, true},
        DamageCase{"entries_past_the_node", {{14, u16(40)}}, true},
        DamageCase{"root_is_the_header", {{0, u32(0)}}, true},
        DamageCase{"root_past_next_free", {{0, u32(500)}}, true},
        DamageCase{"next_free_wraps", {{4, u32(0x00800000)}}, true},
        DamageCase{"expression_unterminated", {{24, std::string(256, 'A')}}, true},
        DamageCase{"numeric_key_of_10", {{16, u16(1)}}, true},
        DamageCase{"key_count_above_capacity", {{1 * 512, u16(60)}}, false},
        DamageCase{"root_key_count_above_capacity", {{13 * 512, u16(0xFFFF)}}, false},
        DamageCase{"child_past_the_file", {{13 * 512 + 4, u32(5000)}}, false},
        DamageCase{"child_beyond_the_file_end", {{4, u32(100)}, {13 * 512 + 4, u32(50)}}, false},
        DamageCase{"child_is_the_header", {{11 * 512 + 4 + 20, u32(0)}}, false},
        DamageCase{"root_entry_reads_as_leaf", {{13 * 512 + 4, u32(0)}}, false},
        DamageCase{"leaf_record_zero", {{1 * 512 + 4 + 4, u32(0)}}, false},
        DamageCase{"child_loop_to_root", {{11 * 512 + 4, u32(13)}}, false},
        DamageCase{"child_loop_to_itself", {{11 * 512 + 4, u32(11)}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

int64_t reads = 0;
const PlatFileCalls* system_calls = nullptr;
size_t node_bytes = 0;  // read past the header block
int64_t counting_read(int handle, uint32_t position, void* buffer, size_t count) {
  ++reads;
  if (position >= 512) node_bytes += count;
  return system_calls->read_at(handle, position, buffer, count);
}

// Two opens of one file, each with its own handle and lock, stand for two programs here
// (the tests through the library use separate processes).
TEST_F(NdxTree, TheChangeCounterKeepsOrDropsTheCachedNodes) {
  ASSERT_NE(open(names(4, 200)), nullptr);
  NdxIndex* other = i3open(cx, path.c_str(), path.c_str());
  ASSERT_NE(other, nullptr);
  std::string k = key("K0050");
  ASSERT_EQ(i4seek_key(other, bytes(k)), 0);
  ASSERT_EQ(i4release_one(other), 0);

  PlatFileCalls counting = *plat_file_calls();
  system_calls = plat_file_calls();
  counting.read_at = counting_read;
  plat_install_file_calls(&counting);
  reads = 0;
  ASSERT_EQ(i4seek_key(other, bytes(k)), 0);  // unchanged: only the header is read
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(i4release_one(other), 0);

  std::string added = key("K0050A");
  ASSERT_EQ(i4add_key(index, bytes(added), 999), 0);
  ASSERT_EQ(i4release_one(index), 0);
  reads = 0;
  node_bytes = 0;
  ASSERT_EQ(i4seek_key(other, bytes(added)), 0);  // changed: the path is read again
  EXPECT_GE(reads, 2);
  EXPECT_GE(node_bytes, 3u * 512);
  EXPECT_EQ(i3current_record(other), 999);
  plat_install_file_calls(system_calls);
  EXPECT_EQ(i4release_one(other), 0);
  i3close(other, nullptr);
}

}  // namespace

// Removals split nothing and take no block buffers: a long run of them from full nodes
// (every one copies its path) leaves the block pool as large as it was.
TEST_F(NdxTree, RemovalsFromFullNodesTakeNoBlocks) {
  NdxSpec spec;
  spec.expression = "K";
  spec.key_length = 6;
  spec.keys_per_block = 4;
  std::map<uint32_t, std::string> expected;
  for (uint32_t r = 1; r <= 400; ++r) {
    spec.entries.push_back({"K" + std::to_string(1000 + r), r});
    expected[r] = fixture::ndx_text_key("K" + std::to_string(1000 + r), 6);
  }
  ASSERT_NE(open(spec), nullptr);
  ASSERT_EQ(I3REMOVE(index, bytes(expected[1]), 1), 0);
  expected.erase(1);
  const int blocks = h4count(&cx->block_pool);
  for (uint32_t r = 2; r <= 400; r += 2) {
    ASSERT_EQ(I3REMOVE(index, bytes(expected[r]), static_cast<int32_t>(r)), 0) << r;
    expected.erase(r);
  }
  EXPECT_LE(h4count(&cx->block_pool), blocks);
  koltcheck::NdxReport report = check(expected);
  EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
}
