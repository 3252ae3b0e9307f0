// What a rewrite that changes a key in each of three NDX files writes: per index the leaf
// gaining the new entry and the leaf losing the old one, each over itself, and the header
// once (its change counter; the root stays when no node splits); the record once. Under
// the whole-file lock the counter was raised by the first change of the hold, so later
// rewrites write no header at all. The indexes stay exact throughout.
#include <map>
#include <set>

#include "check/ndx_check.h"
#include "engine3/index3.h"
#include "engine3_fixture.h"
#include "platform/platform.h"
#include "support/call_counter.h"
#include "table/lock_regions.h"

namespace {

constexpr int kRecords = 40;

const IndexFile3 kIndexes[] = {
    {"NAME.NDX", "NAME", false, 10}, {"QTY.NDX", "QTY", true, 8}, {"PFX.NDX", "SUBSTR(NAME,1,3)", false, 3}};

class RewriteCalls : public Engine3Test {
 protected:
  void SetUp() override {
    Engine3Test::SetUp();
    std::vector<std::vector<std::string>> values;
    for (int i = 1; i <= kRecords; ++i) values.push_back({name(i), std::to_string(i), "0"});
    rows = fixture::make_dbf(0x83, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"NOTE", 'M', 10, 0}}, values);
    path = write(rows);
    ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
    for (const IndexFile3& x : kIndexes) {
      fixture::NdxSpec spec = ndx_spec_of(x, 8);
      spec.fill = 4;  // room in every node: no change splits
      for (int i = 1; i <= kRecords; ++i) spec.entries.push_back({key_of(x, name(i), i), static_cast<uint32_t>(i)});
      ASSERT_TRUE(fixture::write_ndx(dir.file(x.file), spec));
      ASSERT_NE(i4open_file(cx, dir.file(x.file).c_str()), nullptr);
    }
    for (int i = 1; i <= kRecords; ++i) now[i] = {name(i), i};
  }
  // Names R01..R40: the three indexes hold the records in one order, leaves of four
  // (records 1-4, 5-8, ...).
  static std::string name(int i) {
    char text[16];
    snprintf(text, sizeof text, "R%02d", i);
    return text;
  }
  static std::string key_of(const IndexFile3& x, const std::string& name, int qty) { return ndx_key_of(x, name, qty); }
  // Record n gets NAME name and QTY qty (saved by the move to record 1 after it).
  void rewrite(int n, const std::string& name, int qty) {
    ASSERT_EQ(d4goto_record(cx, n), 0);
    set_field("NAME", name);
    set_field("QTY", std::to_string(qty));
    ASSERT_EQ(d4goto_record(cx, 1), 0);
    now[n] = {name, qty};
  }
  void expect_exact() {
    for (const IndexFile3& x : kIndexes) {
      std::map<uint32_t, std::string> keys;
      for (auto& [n, v] : now) keys[static_cast<uint32_t>(n)] = key_of(x, v.first, v.second);
      koltcheck::NdxReport report = koltcheck::check_ndx(dir.file(x.file), static_cast<uint32_t>(now.size()), &keys);
      EXPECT_TRUE(report.ok()) << x.file << ": " << koltcheck::ndx_problems_text(report);
    }
  }
  uint32_t root(const IndexFile3& x) { return koltcheck::check_ndx(dir.file(x.file)).root; }

  fixture::DbfSpec rows;
  std::string path;
  std::map<int, std::pair<std::string, int>> now;
};

// Writes per file handle: (header writes, other writes).
std::map<int, std::pair<int, int>> per_handle(const fixture::CallCounter& calls, size_t from) {
  std::map<int, std::pair<int, int>> out;
  for (size_t i = from; i < calls.written.size(); ++i) {
    auto& slot = out[calls.written[i].first];
    (calls.written[i].second == 0 ? slot.first : slot.second)++;
  }
  return out;
}

}  // namespace

TEST_F(RewriteCalls, EachIndexWritesTwoLeavesAndItsHeaderOnceWithoutARootSwitch) {
  // (record, new NAME, new QTY): keys that move to another leaf (before the entry of an
  // equal key there), and ones that stay in their leaf; none is a leaf's highest.
  const struct {
    int record;
    const char* name;
    int qty;
  } kCases[] = {{6, "R14", 14}, {22, "R21", 21}, {30, "R33", 33}};
  uint32_t roots[3];
  for (int i = 0; i < 3; ++i) roots[i] = root(kIndexes[i]);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.record);
    fixture::CallCounter calls;
    rewrite(c.record, c.name, c.qty);
    std::map<int, std::pair<int, int>> writes = per_handle(calls, 0);
    // The table (its record) and the three indexes; the table's own writes: the record.
    ASSERT_EQ(writes.size(), 4u);
    int total = 0;
    for (auto& [handle, w] : writes) {
      total += w.first + w.second;
      if (w.first == 0) {
        EXPECT_EQ(w.second, 1) << "the record once";
      } else {
        EXPECT_EQ(w.first, 1) << "one header per index";
        EXPECT_LE(w.second, 2) << "a leaf for the new entry, one for the old";
      }
    }
    EXPECT_LE(total, 10);
    // One hold of each index's lock byte, beside the locks of the two moves' records.
    EXPECT_LE(calls.locks, 3 + 2);
    EXPECT_EQ(cx->engine_error, 0);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(root(kIndexes[i]), roots[i]) << kIndexes[i].file;
  expect_exact();
}

// Rewrites into the leaf of records 1-4 (leaves of four in nodes of eight) fill it; the
// fifth splits it below a parent with room: per index the two halves (nodes no tree
// names: spare ones or new ones), the header, the parent naming them, and the leaf losing
// the old entry, with no root switch.
TEST_F(RewriteCalls, ASplitBelowAParentWritesTheHalvesAndTheParentWithoutARootSwitch) {
  for (int n = 10; n <= 13; ++n) rewrite(n, "R02" + std::string(1, static_cast<char>('A' + n - 10)), 2);
  uint32_t roots[3], next_free[3];
  for (int i = 0; i < 3; ++i) {
    koltcheck::NdxReport r = koltcheck::check_ndx(dir.file(kIndexes[i].file));
    roots[i] = r.root;
    next_free[i] = r.next_free;
  }
  fixture::CallCounter calls;
  rewrite(14, "R02E", 2);
  std::map<int, std::pair<int, int>> writes = per_handle(calls, 0);
  ASSERT_EQ(writes.size(), 4u);
  for (auto& [handle, w] : writes) {
    if (w.first == 0) continue;  // the table: its record
    EXPECT_EQ(w.first, 1) << "one header per index";
    EXPECT_LE(w.second, 4) << "two halves, the parent, the leaf losing the old entry";
  }
  EXPECT_FALSE(calls.wrote_twice_since(0));
  for (int i = 0; i < 3; ++i) {
    koltcheck::NdxReport r = koltcheck::check_ndx(dir.file(kIndexes[i].file));
    EXPECT_EQ(r.root, roots[i]) << kIndexes[i].file;
    EXPECT_LE(r.next_free, next_free[i] + 2) << kIndexes[i].file;  // halves: spare nodes or new ones
  }
  EXPECT_EQ(cx->engine_error, 0);
  expect_exact();
}

TEST_F(RewriteCalls, UnderTheWholeFileLockOnlyTheFirstChangeWritesAHeader) {
  ASSERT_EQ(d4lock(cx, -1, 1), 0);
  fixture::CallCounter calls;
  rewrite(7, "R17", 17);
  std::map<int, std::pair<int, int>> first = per_handle(calls, 0);
  int headers = 0;
  for (auto& [handle, w] : first) headers += w.first;
  EXPECT_EQ(headers, 3);
  calls.locks = calls.unlocks = 0;
  for (int n : {10, 26, 35}) {
    size_t from = calls.written.size();
    rewrite(n, name(n - 3), n - 3);
    for (auto& [handle, w] : per_handle(calls, from)) EXPECT_EQ(w.first, 0) << "record " << n;
    expect_exact();  // each change is on disk before the call returns
  }
  EXPECT_EQ(calls.locks + calls.unlocks, 0);
  calls.written.clear();
  ASSERT_EQ(d4unlock(cx, -1), 0);
  EXPECT_TRUE(calls.written.empty());
  expect_exact();
  EXPECT_EQ(cx->engine_error, 0);
  expect_exact();
}

namespace {

// While installed: at every write to the table, whether a second open of each index file
// could take the index's lock byte (it must not: the keys written before the record are
// met by no other program until the record is there).
struct IndexLockProbe {
  static inline const PlatFileCalls* forward = nullptr;
  static inline int table = -1;
  static inline std::vector<int> others;  // second opens of the index files
  static inline int record_writes = 0, refused = 0;
  static int64_t write_at(int h, uint32_t p, const void* b, size_t n) {
    if (h == table && p >= 32) {  // past the header: a record
      ++record_writes;
      bool all_held = true;
      for (int o : others) all_held = all_held && forward->lock(o, LOCK_REGION_BASE, 1) == PLAT_LOCK_HELD;
      refused += all_held;
    }
    return forward->write_at(h, p, b, n);
  }
  static inline PlatFileCalls calls{};
};

}  // namespace

TEST_F(RewriteCalls, NoOtherOpenTakesAnIndexLockWhileTheRecordIsWritten) {
  IndexLockProbe::forward = plat_file_calls();
  IndexLockProbe::calls = *IndexLockProbe::forward;
  IndexLockProbe::calls.write_at = IndexLockProbe::write_at;
  IndexLockProbe::others.clear();
  for (const IndexFile3& x : kIndexes) IndexLockProbe::others.push_back(plat_file_calls()->open_existing(dir.file(x.file).c_str()));
  IndexLockProbe::table = d4selected(cx)->file.handle;
  IndexLockProbe::record_writes = IndexLockProbe::refused = 0;
  plat_install_file_calls(&IndexLockProbe::calls);
  rewrite(6, "R14", 14);
  ASSERT_EQ(d4move(cx, 1000), D3_EOF);  // a record being made
  set_field("NAME", "R07");
  set_field("QTY", "7");
  EXPECT_EQ(d4add_record(cx), 0);
  now[kRecords + 1] = {"R07", 7};
  plat_install_file_calls(IndexLockProbe::forward);
  for (int o : IndexLockProbe::others) plat_file_calls()->close(o);
  EXPECT_EQ(IndexLockProbe::record_writes, 2);  // the rewrite's and the append's
  EXPECT_EQ(IndexLockProbe::refused, 2);
  EXPECT_EQ(cx->engine_error, 0);
  expect_exact();
}
