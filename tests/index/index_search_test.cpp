// Searching and moving in tag order: seeks in the three key forms through the host
// functions 3 and 5, movement by n across leaves, the cache of the last path, empty tags.
#include "index/index_fixture.h"
#include "support/host_basic.h"

using fixture::MdxLayout;
using fixture::MdxSpec;

namespace {

fixture::DbfSpec named_people() {
  return IndexTest::people({{"SMYTHE", "5", "19600315"},
                            {"JONES", "12", "19451201"},
                            {"SMITH", "5", "19991231"},
                            {"ADAMS", "-3", ""},
                            {"SM", "40", "19600315"},
                            {"ZED", "7", "20200229"}});
}

}  // namespace

class IndexSearch : public IndexTest {};

TEST_F(IndexSearch, HostSelectsTagsAndSeeksEveryKeyForm) {
  std::string path = write_table(named_people(), three_tags(2));
  HostBasic db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  EXPECT_EQ(db.seek(f, "SMITH"), 0);
  EXPECT_EQ(db.error(), 12);  // no tag selected
  EXPECT_EQ(db.select_index(f, "nosuch"), 0);
  EXPECT_EQ(db.error(), 12);

  struct Case {
    const char* tag;
    std::string key;
    int32_t found;   // -1 found, 0 not
    int32_t recno;   // record positioned on; 7 = end of file
  } cases[] = {
      {"name", "SMITH", -1, 3},
      {"NAME", "SMI", -1, 3},        // a prefix of a longer key counts as found
      {"NAME", "SM", -1, 5},         // the first key beginning with SM
      {"NAME      ", "SMZ", 0, 6},   // on the next greater key
      {"NAME", "ZZ", 0, 7},          // past the last key: end of file
      {"NAME", "", -1, 4},
      {"NAME", std::string("SMITH") + std::string(250, 'X'), 0, 1},  // longer than the key: cut
      {"QTY", "5", -1, 1},           // descending: equal keys by record number
      {"QTY", "6", 0, 1},            // descending: the next key in tag order is 5
      {"QTY", " -3.0", -1, 4},
      {"QTY", "-100", 0, 7},
      {"BORN", "15.03.1960", -1, 1},
      {"BORN", "16.03.1960", 0, 3},
      {"BORN", "  .  .    ", -1, 4},  // the blank date sorts first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.key.substr(0, 20));
    ASSERT_EQ(db.select_index(f, c.tag), -1);
    EXPECT_EQ(db.seek(f, c.key), c.found);
    EXPECT_EQ(db.error(), 0);
    EXPECT_EQ(db.recno(f), c.recno);
  }
  EXPECT_EQ(db.seek(f, "15.03.60"), 0);
  EXPECT_EQ(db.error(), 10);
  // Skip follows the selected tag; a blank name is record order again.
  ASSERT_EQ(db.select_index(f, "NAME"), -1);
  ASSERT_EQ(db.top(f), -1);
  EXPECT_EQ(db.recno(f), 4);
  EXPECT_EQ(db.skip(f, 2), -1);
  EXPECT_EQ(db.recno(f), 5);
  ASSERT_EQ(db.select_index(f, "   "), -1);
  EXPECT_EQ(db.skip(f, 1), -1);
  EXPECT_EQ(db.recno(f), 6);
  db.close(f);
  db.shutdown();
}

// Moving by n from every entry of a deep tree lands where the tag order says, crossing
// leaves (a step into the next leaf counts as one entry) and stopping at both ends.
TEST_F(IndexSearch, MovingByNFollowsTheTagOrderAcrossLeaves) {
  MdxLayout layout;
  std::string path = write_table(people(120), three_tags(3), &layout);
  const std::vector<uint32_t>& order = layout.tags[0].records;
  ASSERT_GE(layout.tags[0].depth, 4);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  d4use_tag(d, d4tag_by_name(d, "NAME"));
  const int count = static_cast<int>(order.size());
  for (int start = 0; start < count; start += 3) {
    for (int n : {1, 3, 7, -1, -4, 0, 200, -200}) {
      SCOPED_TRACE("from " + std::to_string(start) + " by " + std::to_string(n));
      // Put the tag on the entry: go to its record (the tag finds its place again).
      ASSERT_EQ(d4goto_record(d, static_cast<int32_t>(order[start])), 0);
      int r = d4move_by(d, n);
      int target = start + n;
      if (target >= count) {
        EXPECT_EQ(r, R4_EOF);
      } else if (target < 0) {
        EXPECT_EQ(r, R4_BOF);
        EXPECT_EQ(d4current_record(d), static_cast<int32_t>(order[0]));
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(d4current_record(d), static_cast<int32_t>(order[target]));
      }
    }
  }
  d4close_dbf(d);
}

// With the index locked by another open, going to either end of the tag gives 50 and
// leaves the data file on its record (not on the entry its stale cursor held).
TEST_F(IndexSearch, EitherEndOfATagLockedElsewhereIsRefusedWithoutAMove) {
  MdxLayout layout;
  std::string path = write_table(people(30), three_tags(3), &layout);
  const std::vector<uint32_t>& order = layout.tags[0].records;
  DataFile* d = open(path);
  DataFile* other = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(other, nullptr);
  d4use_tag(d, d4tag_by_name(d, "NAME"));
  ctx.lock_wait = 0;
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last" : "first");
    // The cursor is left on the other end, the data file on a record in the middle.
    ASSERT_EQ(last ? d4to_first(d) : d4to_last(d), 0);
    ASSERT_EQ(d4goto_record(d, static_cast<int32_t>(order[10])), 0);
    ASSERT_EQ(i4claim_index(reinterpret_cast<IndexFile*>(u4list_first(&other->index_files))), 0);
    EXPECT_EQ(last ? d4to_last(d) : d4to_first(d), BASE_R_LOCKED);
    EXPECT_EQ(d4current_record(d), static_cast<int32_t>(order[10]));
    EXPECT_EQ(ctx.error_code, 0);
    ASSERT_EQ(i4release(reinterpret_cast<IndexFile*>(u4list_first(&other->index_files))), 0);
    EXPECT_EQ(last ? d4to_last(d) : d4to_first(d), 0);
    EXPECT_EQ(d4current_record(d), static_cast<int32_t>(last ? order.back() : order.front()));
  }
  d4close_dbf(other);
  d4close_dbf(d);
}

// A repeated search follows the cached path and reads no block; a change by another
// program (the counter) makes the next one read the blocks again.
TEST_F(IndexSearch, RepeatedSearchUsesTheCachedPathUntilTheCounterMoves) {
  MdxLayout layout;
  std::string path = write_table(people(100), three_tags(4), &layout);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  d4use_tag(d, d4tag_by_name(d, "NAME"));
  ASSERT_EQ(d4find_text(d, "JONES"), 0);
  int32_t found = d4current_record(d);
  // Spoil every block of the tag on disk behind the engine's back.
  std::string bytes = fixture::read_file(mdx(path));
  std::string good = bytes;
  for (const auto& level : layout.tags[0].levels)
    for (uint32_t b : level) fixture::put_u16(bytes, b * 512u, 0xFFFF);
  fixture::write_file(mdx(path), bytes);
  ASSERT_EQ(d4find_text(d, "JONES"), 0);
  EXPECT_EQ(d4current_record(d), found);
  EXPECT_EQ(ctx.error_code, 0);
  // Another program's change: the counter moves, the damaged blocks are read.
  fixture::put_u32(bytes, 48, fixture::get_u32(bytes, 48) + 1);
  fixture::write_file(mdx(path), bytes);
  EXPECT_LT(d4find_text(d, "JONES"), 0);
  EXPECT_EQ(ctx.error_code, E4_INDEX);
  ctx.error_code = 0;
  // A header that cannot be read fails the claim without keeping it: the next search
  // checks the counter again (and meets the damaged blocks) instead of trusting the cache.
  fixture::write_file(mdx(path), bytes.substr(0, 20));
  EXPECT_LT(d4find_text(d, "JONES"), 0);
  ctx.error_code = 0;
  fixture::put_u32(bytes, 48, fixture::get_u32(bytes, 48) + 1);
  fixture::write_file(mdx(path), bytes);
  EXPECT_LT(d4find_text(d, "JONES"), 0);
  EXPECT_EQ(ctx.error_code, E4_INDEX);
  ctx.error_code = 0;
  fixture::put_u32(good, 48, fixture::get_u32(bytes, 48) + 1);
  fixture::write_file(mdx(path), good);
  EXPECT_EQ(d4find_text(d, "JONES"), 0);
  EXPECT_EQ(d4current_record(d), found);
  d4close_dbf(d);
}

TEST_F(IndexSearch, AnEmptyTagIsAtEndOfFile) {
  MdxSpec spec = three_tags();
  spec.tags[0].filter = ".F.";
  spec.tags[0].admit = [](const fixture::RecordView&) { return false; };
  DataFile* d = open(write_table(people(5), spec));
  ASSERT_NE(d, nullptr);
  d4use_tag(d, d4tag_by_name(d, "NAME"));
  EXPECT_EQ(d4to_first(d), R4_EOF);
  EXPECT_TRUE(d->at_bof && d->at_eof);
  EXPECT_EQ(d4to_last(d), R4_EOF);
  EXPECT_EQ(d4find_text(d, "SMITH"), R4_EOF);
  EXPECT_EQ(d4move_by(d, -1), R4_BOF);
  EXPECT_EQ(d4close_dbf(d), 0);
}
