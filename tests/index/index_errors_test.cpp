// Failures met while moving in tag order are failures: a skip whose pending index write
// fails, or that meets a damaged block, returns an error - never the end of the file -
// and through the host it sets error 13.
#include "index/index_fixture.h"
#include "support/fault_inject.h"
#include "support/host_basic.h"

using fixture::Fault;

namespace {

using IndexErrors = IndexTest;

// A rewrite leaves its keys in the index blocks in memory; the skip that follows gives
// the index lock up and so writes them. When that write fails, the skip fails with the
// write's error, and the index stays sound for the next program.
TEST_F(IndexErrors, ASkipWhoseIndexWriteFailsReportsTheError) {
  const fixture::MdxSpec spec = three_tags(3);
  for (Fault fault : {Fault::eio, Fault::enospc}) {
    SCOPED_TRACE(fault_name(fault));
    std::string path = write_table(people(20), spec);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    d4use_tag(d, d4tag_by_name(d, "NAME"));
    ASSERT_EQ(d4to_first(d), 0);
    set(d, "NAME", "AAAA");  // stays first: the skip moves on from it
    ASSERT_EQ(d4save_current(d), 0);
    int r;
    {
      fixture::FaultInjector injector(1, fault);
      r = d4move_by(d, 1);
      // The first of the batch's writes: the leaf losing the old key (the counter was raised
      // by the save's batch in the same hold of the index lock, so no header comes first).
      ASSERT_TRUE(injector.fired());
      EXPECT_NE(injector.points()[0].find(" write 1024 at "), std::string::npos) << injector.points()[0];
    }
    EXPECT_LT(r, 0);
    EXPECT_LT(ctx.error_code, 0);
    ctx.error_code = 0;
    EXPECT_EQ(d4close_dbf(d), 0);  // the kept changes are written at the close
    EXPECT_EQ(fixture::check_table(path, spec), "");
  }
}

// Through the host: a pass in tag order that meets a damaged leaf ends with error 13,
// where the end of the file gives none.
TEST_F(IndexErrors, AHostSkipThatMeetsDamageSetsError13) {
  fixture::MdxLayout layout;
  std::string path = write_table(people(20), three_tags(3), &layout);
  std::string bytes = fixture::read_file(mdx(path));
  fixture::put_u16(bytes, size_t(layout.tags[0].levels.back()[1]) * 512, 200);  // NAME's second leaf
  ASSERT_TRUE(fixture::write_file(mdx(path), bytes));
  HostBasic db(KOLTDB4_LIBRARY, true);
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.select_index(f, "NAME"), -1);
  ASSERT_EQ(db.top(f), -1);
  int moved = 0;
  while (db.skip(f, 1) == -1) ++moved;
  EXPECT_LT(moved, 19);
  EXPECT_EQ(db.error(), HE_ENGINE);
  ASSERT_EQ(db.select_index(f, "QTY"), -1);  // a sound tag still ends at the end, quietly
  ASSERT_EQ(db.top(f), -1);
  while (db.skip(f, 1) == -1) {
  }
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.recno(f), 21);
  db.close(f);
  db.shutdown();
}

// A step into a damaged leaf fails and leaves the tag on the entry it started from,
// forwards and backwards; moving the other way from there still works.
TEST_F(IndexErrors, AFailedStepGoesBackToTheEntryItStartedFrom) {
  fixture::MdxLayout layout;
  std::string path = write_table(people(20), three_tags(3), &layout);
  const fixture::MdxTagLayout& name = layout.tags[0];
  ASSERT_GE(name.levels.back().size(), 4u);
  std::string bytes = fixture::read_file(mdx(path));
  fixture::put_u16(bytes, size_t(name.levels.back()[1]) * 512, 200);  // NAME's second leaf
  ASSERT_TRUE(fixture::write_file(mdx(path), bytes));
  // Leaves of 3: the second holds positions 3-5 of the tag order.
  struct Case {
    bool from_end;
    int32_t to_start;  // moves from the first (last) entry
    int32_t step;
    size_t start;      // place in the tag order of the entry it stays on
  };
  for (const Case& c : {Case{false, 2, 1, 2}, Case{true, -(int32_t(name.records.size()) - 7), -1, 6}}) {
    SCOPED_TRACE(c.step);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    Tag* tag = d4tag_by_name(d, "NAME");
    ASSERT_EQ(c.from_end ? t4to_last(tag) : t4to_first(tag), 0);
    ASSERT_EQ(t4move(tag, c.to_start), c.to_start);
    ASSERT_EQ(t4record_number(tag), int32_t(name.records[c.start]));
    EXPECT_EQ(t4move(tag, c.step), -c.step);
    EXPECT_EQ(ctx.error_code, E4_INDEX);
    ctx.error_code = 0;
    EXPECT_EQ(t4record_number(tag), int32_t(name.records[c.start]));
    EXPECT_EQ(t4move(tag, -c.step), -c.step);
    EXPECT_EQ(t4record_number(tag), int32_t(name.records[c.start - c.step]));
    d4close_dbf(d);
    ctx.error_code = 0;
  }
}

}  // namespace
