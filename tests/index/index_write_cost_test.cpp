// The writes of index changes: each changed block once per batch, no root switch while
// no root splits or collapses, and the index header only when it changes (the first
// batch of a hold of the index lock raises the change counter, later ones leave it).
// Three ascending tags in half-full blocks of six keys, so that the changes below land
// where they are meant to: keys ten apart, leaf j holding records 3j+1 to 3j+3.
#include "index/index_fixture.h"
#include "support/call_counter.h"

namespace {

constexpr int kRecords = 400;

fixture::DbfSpec spaced_people() {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= kRecords; ++i) {
    char name[16], born[16];
    std::snprintf(name, sizeof name, "K%05d", i * 10);
    std::snprintf(born, sizeof born, "%04d0615", 1600 + i);
    rows.push_back({name, std::to_string(i * 10), born});
  }
  return IndexTest::people(rows);
}

fixture::MdxSpec half_full() {
  fixture::MdxSpec spec;
  spec.block_units = 2;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"),
               fixture::date_tag("BORN", "BORN")};
  for (auto& t : spec.tags) {
    t.max_keys = 6;
    t.fill = 3;
  }
  return spec;
}

// The index file's writes since written[from], by kind.
struct IndexWrites {
  int header = 0, roots = 0, blocks = 0, other_files = 0;
};

class IndexWriteCost : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    path = write_table(spaced_people(), half_full());
    d = open(path);
    ASSERT_NE(d, nullptr);
    x = reinterpret_cast<IndexFile*>(u4list_first(&d->index_files));
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override {
    if (d != nullptr) d4close_dbf(d);
    IndexTest::TearDown();
  }
  IndexWrites writes_since(const fixture::CallCounter& calls, size_t from) const {
    IndexWrites w;
    for (size_t i = from; i < calls.written.size(); ++i) {
      auto [handle, at] = calls.written[i];
      bool root = false;
      for (ListNode* n = u4list_first(&x->tags); n != nullptr; n = u4list_next(&x->tags, n))
        root = root || reinterpret_cast<Tag*>(n)->header_offset == at;
      if (handle != x->file.handle) ++w.other_files;
      else if (at == 0) ++w.header;
      else if (root) ++w.roots;
      else ++w.blocks;
    }
    return w;
  }
  // Record `from` (the middle of its leaf in every tag) moved to the middle of the leaf
  // of record `into`, between it and the next: a key leaves one leaf and enters another
  // in each tag, neither a leaf's highest nor filling it.
  void move_record(int from, int into) {
    ASSERT_EQ(d4goto_record(d, from), 0);
    char name[16], born[16];
    std::snprintf(name, sizeof name, "K%05d", into * 10 + 5);
    std::snprintf(born, sizeof born, "%04d0715", 1600 + into);
    set(d, "NAME", name);
    set(d, "QTY", std::to_string(into * 10 + 5));
    set(d, "BORN", born);
    ASSERT_EQ(d4save_current(d), 0);
  }
  void expect_sound() {
    EXPECT_EQ(fixture::check_table(path, half_full()), "");
    for (const char* tag : {"NAME", "QTY", "BORN"}) {
      std::vector<uint32_t> forward = pass(d, tag), backward = pass(d, tag, true);
      EXPECT_EQ(forward.size(), static_cast<size_t>(kRecords)) << tag;
      EXPECT_EQ(forward, backward) << tag;
    }
    EXPECT_EQ(ctx.error_code, 0);
  }
  std::string path;
  DataFile* d = nullptr;
  IndexFile* x = nullptr;
};

}  // namespace

// Rewrites changing a key in each of three tags. Under the whole-file lock the index
// lock stays, so each rewrite's batch holds the previous one's removals (three leaves)
// and its own insertions (three others): six leaves, each written over itself, and the
// record; the header only with the first. Without it each rewrite is a hold of its own:
// the header, the three insertions and the record; the removals follow at the next
// claim, in the same hold, with no header.
TEST_F(IndexWriteCost, RewritesWriteEachChangedLeafOnceAndSwitchNoRoot) {
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "whole file locked" : "unlocked");
    if (locked) {
      ASSERT_EQ(d4claim_file(d), 0);
    }
    fixture::CallCounter calls;
    int base = locked ? 0 : 60;  // other leaves for the second round
    for (int k = 0; k < 6; ++k) {
      size_t from = calls.written.size();
      move_record(3 * (10 + base + k) + 2, 3 * (40 + base + k) + 1);
      IndexWrites w = writes_since(calls, from);
      SCOPED_TRACE("rewrite " + std::to_string(k));
      EXPECT_EQ(w.roots, 0);
      EXPECT_EQ(w.other_files, 1);  // the record
      EXPECT_FALSE(calls.wrote_twice_since(from));
      if (locked) {
        EXPECT_EQ(w.header, k == 0 ? 1 : 0);
        EXPECT_EQ(w.blocks, k == 0 ? 3 : 6);
      } else {
        // The previous rewrite's removals (none before the first), then this one's hold.
        EXPECT_EQ(w.header, 1);
        EXPECT_EQ(w.blocks, k == 0 ? 3 : 6);
      }
    }
    size_t from = calls.written.size();
    ASSERT_EQ(locked ? d4release_file(d) : d4release_indexes(d), 0);
    IndexWrites w = writes_since(calls, from);
    EXPECT_EQ(w.header + w.roots, 0);  // the last removals: the counter is up already
    EXPECT_EQ(w.blocks, 3);
    expect_sound();
  }
}

// Appends that fill a leaf and then split it below a parent with room: the split's two
// halves go to new blocks, the parent is written over itself and names them, the old
// leaf is freed; no root switch. Under the whole-file lock the appends that take no
// block write no header.
TEST_F(IndexWriteCost, ASplitBelowABlockWithRoomSwitchesNoRoot) {
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "whole file locked" : "unlocked");
    if (locked) {
      ASSERT_EQ(d4claim_file(d), 0);
    }
    fixture::CallCounter calls;
    int into = locked ? 3 * 20 + 1 : 3 * 90 + 1;  // the first record of a leaf
    for (int k = 0; k < 4; ++k) {
      size_t from = calls.written.size();
      ASSERT_EQ(d4to_end(d), R4_EOF);
      ASSERT_EQ(d4add_prepare(d, 0), 0);
      char name[16], born[16];
      std::snprintf(name, sizeof name, "K%05d", into * 10 + 1 + k);
      std::snprintf(born, sizeof born, "%04d07%02d", 1600 + into, 10 + k);
      set(d, "NAME", name);
      set(d, "QTY", std::to_string(into * 10 + 1 + k));
      set(d, "BORN", born);
      ASSERT_EQ(d4add_record(d), 0);
      IndexWrites w = writes_since(calls, from);
      SCOPED_TRACE("append " + std::to_string(k));
      EXPECT_EQ(w.roots, 0);
      EXPECT_FALSE(calls.wrote_twice_since(from));
      if (k < 3) {
        // Three leaves gain a key each.
        EXPECT_EQ(w.blocks, 3);
        EXPECT_EQ(w.header, locked && k > 0 ? 0 : 1);
      } else {
        // Per tag: the two halves, the parent, the freed leaf; the header before and after.
        EXPECT_EQ(w.blocks, 3 * 4);
        EXPECT_EQ(w.header, 2);
      }
    }
    if (locked) {
      ASSERT_EQ(d4release_file(d), 0);
    }
  }
  EXPECT_EQ(fixture::check_table(path, half_full()), "");
  for (const char* tag : {"NAME", "QTY", "BORN"}) {
    std::vector<uint32_t> forward = pass(d, tag), backward = pass(d, tag, true);
    EXPECT_EQ(forward.size(), static_cast<size_t>(kRecords + 8)) << tag;
    EXPECT_EQ(forward, backward) << tag;
  }
}
