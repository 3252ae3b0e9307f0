// Kill safety of the rebuilds: for every write point of a reindex, the k-th write fails
// (or the process ends there); every tag and NDX file then holds either its old tree or
// its new one, and the checker finds nothing wrong (blocks a kill leaks are no fault).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "check/index_check.h"
#include "check/ndx_check.h"
#include "support/dbf_builder.h"
#include "support/fault_inject.h"
#include "support/mdx_builder.h"
#include "support/ndx_builder.h"
#include "write/index_jobs.h"

using fixture::Fault;
using fixture::TempDir;

namespace {

// An index's content as the checker walks it: per tag, its records and keys in order.
using Trees = std::vector<std::pair<std::vector<uint32_t>, std::vector<std::string>>>;

// Tag names and the checker's problems are left out, so two results compare by tag position and
// need the same tag order.
Trees mdx_trees(const koltcheck::IndexReport& r) {
  Trees out;
  for (const koltcheck::TagReport& t : r.tags) out.push_back({t.records, t.keys});
  return out;
}

// The parameter is the kind of fault, so each test body below runs once with the process ending at
// a write and once with the write failing.
class ReindexFaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(ReindexFaultTest, AKillLeavesEachTagsOldTreeOrItsNewOne) {
  TempDir dir;
  std::string table = dir.file("T.DBF"), mdx = fixture::mdx_path(table);
  fixture::MdxSpec spec = fixture::sample_tags(3);
  spec.free_blocks = 2;
  fixture::DbfSpec changed = fixture::sample_table(60);
  // Records 1, 4, 7 up to 58 get the same new value, 20 of the 60, so the rebuilt tree must also
  // order many equal keys.
  for (size_t i = 0; i < changed.records.size(); i += 3) changed.records[i].values[1] = "31.00";
  changed.byte28 = 1;
  // The index is built from the original records and then the table alone is rewritten, which
  // leaves the index stale and gives the reindex something to change.
  auto prepare = [&]() {
    ASSERT_TRUE(fixture::write_table(table, fixture::sample_table(60), spec));
    ASSERT_TRUE(fixture::write_dbf(table, changed));
  };
  prepare();
  // Must be taken before the clean reindex below, which replaces these trees.
  Trees old_trees = mdx_trees(koltcheck::check_index(mdx));
  koltwrite::JobReport clean;
  ASSERT_EQ(koltwrite::reindex(table, mdx, {}, 0, &clean), 0) << clean.why;
  ASSERT_EQ(fixture::check_table(table, spec), "");
  Trees new_trees = mdx_trees(koltcheck::check_index(mdx));
  // With equal trees the check below could not tell an old tag from a new one.
  ASSERT_NE(old_trees, new_trees);

  auto operation = [&]() {
    koltwrite::JobReport report;
    return koltwrite::reindex(table, mdx, {}, 0, &report);
  };
  // Only the record count is passed, not the expected entries: a tag still holding its old tree is
  // stale against the changed table, and that is allowed here.
  auto check = [&]() {
    koltcheck::IndexReport r = koltcheck::check_index(mdx, 60);
    std::string problems = koltcheck::problems_text(r);
    Trees now = mdx_trees(r);
    // Each tag is judged by itself, so an index with some tags rebuilt and others still old
    // passes.
    for (size_t i = 0; i < now.size() && i < old_trees.size(); ++i)
      if (now[i] != old_trees[i] && now[i] != new_trees[i]) problems += "tag " + r.tags[i].name + " is neither tree\n";
    return problems;
  };
  fixture::FaultLoopResult result = fixture::run_fault_loop(GetParam(), prepare, operation, check, 1000);
  ASSERT_TRUE(result.completed);
  // Guards against a loop that passes because hardly any write points were tried.
  EXPECT_GT(result.runs.size(), 8u);
  for (const fixture::FaultRun& run : result.runs) EXPECT_EQ(run.problems, "") << "k=" << run.k << " " << run.point;
  EXPECT_EQ(result.clean_problems, "");
  // Whatever a kill left, the next reindex makes the index whole and sound.
  prepare();
  { fixture::FaultInjector kill(5, Fault::end_process); operation(); }
  // The injector went out of scope with its block, so this run has no fault; it starts from what
  // the faulted run left, with no prepare between.
  EXPECT_EQ(operation(), 0);
  EXPECT_EQ(fixture::check_table(table, spec), "");
}

TEST_P(ReindexFaultTest, AKillLeavesTheNdxOldTreeOrItsNewOne) {
  TempDir dir;
  std::string table = dir.file("T.DBF"), ndx = dir.file("NAME.NDX");
  fixture::DbfSpec t = fixture::make_dbf(0x03, {{"NAME", 'C', 8}});
  std::map<uint32_t, std::string> want;
  for (int i = 1; i <= 120; ++i) {
    fixture::RecordSpec r;
    // Since 97 is prime, keys repeat only 97 records apart: records 1 and 98 both give K31, so 23
    // keys occur twice among the 120 records.
    r.values = {"K" + std::to_string((i * 31) % 97)};
    t.records.push_back(r);
    want.emplace(uint32_t(i), fixture::ndx_text_key(r.values[0], 8));
  }
  fixture::NdxSpec stale;
  stale.expression = "NAME";
  stale.key_length = 8;
  stale.keys_per_block = 4;
  // The old index has 90 entries against the table's 120 records, so its record list alone tells
  // it from the rebuilt one.
  for (uint32_t r = 1; r <= 90; ++r) stale.entries.push_back({"OLD" + std::to_string(r), r});
  auto prepare = [&]() {
    ASSERT_TRUE(fixture::write_dbf(table, t));
    ASSERT_TRUE(fixture::write_ndx(ndx, stale));
  };
  prepare();
  std::vector<uint32_t> old_records = koltcheck::check_ndx(ndx).records;
  auto operation = [&]() {
    koltwrite::JobReport report;
    return koltwrite::reindex(table, "", {ndx}, 0, &report);
  };
  auto check = [&]() {
    // The first look passes no expected keys, because the old tree may rightly disagree with the
    // table. Only when the records differ from the old list must the file match the full new
    // content.
    koltcheck::NdxReport old_view = koltcheck::check_ndx(ndx);
    if (!old_view.problems.empty()) return koltcheck::ndx_problems_text(old_view);
    if (old_view.records == old_records) return std::string();
    return koltcheck::ndx_problems_text(koltcheck::check_ndx(ndx, 120, &want));
  };
  fixture::FaultLoopResult result = fixture::run_fault_loop(GetParam(), prepare, operation, check);
  ASSERT_TRUE(result.completed);
  EXPECT_GT(result.runs.size(), 4u);
  for (const fixture::FaultRun& run : result.runs) EXPECT_EQ(run.problems, "") << "k=" << run.k << " " << run.point;
  // Nothing is prepared again after the loop, so the file its last run left must be the complete
  // new index.
  EXPECT_EQ(koltcheck::ndx_problems_text(koltcheck::check_ndx(ndx, 120, &want)), "");
}

// Adding a tag: a kill leaves the index with its old tags as they were, or with the new
// tag whole.
TEST_P(ReindexFaultTest, AKillWhileATagIsAddedLeavesTheOldTagsOrAllOfThem) {
  TempDir dir;
  std::string table = dir.file("T.DBF"), mdx = fixture::mdx_path(table);
  // The tag taken off must be the one that the request below describes, because the finished index
  // is checked against the full set.
  fixture::MdxSpec all = fixture::sample_tags(3), three = all;
  three.tags.pop_back();
  three.free_blocks = 2;
  auto prepare = [&]() { ASSERT_TRUE(fixture::write_table(table, fixture::sample_table(60), three)); };
  prepare();
  Trees old_trees = mdx_trees(koltcheck::check_index(mdx));
  koltwrite::TagRequest big;
  big.name = "BIG";
  big.key = "AMOUNT";
  big.filter = "AMOUNT>20";
  auto operation = [&]() {
    koltwrite::JobReport report;
    return koltwrite::add_tag(table, mdx, big, 0, &report);
  };
  auto check = [&]() {
    koltcheck::IndexReport r = koltcheck::check_index(mdx, 60);
    if (!r.ok()) return koltcheck::problems_text(r);
    // Three tags mean the new one was not added, and the old trees must then be unchanged; any
    // other count has to pass the full check with the new tag in it.
    if (r.tags.size() == 3) return mdx_trees(r) == old_trees ? std::string() : std::string("old tags changed\n");
    return fixture::check_table(table, all);
  };
  fixture::FaultLoopResult result = fixture::run_fault_loop(GetParam(), prepare, operation, check, 1000);
  ASSERT_TRUE(result.completed);
  EXPECT_GT(result.runs.size(), 4u);
  for (const fixture::FaultRun& run : result.runs) EXPECT_EQ(run.problems, "") << "k=" << run.k << " " << run.point;
  EXPECT_EQ(fixture::check_table(table, all), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ReindexFaultTest, ::testing::Values(Fault::end_process, Fault::eio),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           // Test names must be unique within a suite, so a further fault kind
                           // needs its own name here rather than falling into the second one.
                           return std::string(info.param == Fault::eio ? "WriteFails" : "ProcessEnds");
                         });

}  // namespace
