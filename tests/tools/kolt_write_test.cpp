// kolt index and reindex: index files made and rebuilt from the records, checked by the
// independent checker against keys the fixtures compute themselves, read back by the
// libraries (through kolt) and walked by Perl XBase; every refusal leaves the files as
// they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check/index_check.h"
#include "check/ndx_check.h"
#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"
#include "support/ndx_builder.h"
#include "support/peer_tools.h"

using fixture::read_file;
using fixture::TempDir;
using tools_test::RunResult;

namespace {

// Takes no library by itself: tests that want the table read or changed through one pass --lib 3
// or --lib 4 among the arguments.
RunResult kolt(std::vector<std::string> args) { return tools_test::run_kolt(std::move(args)); }

// The sample table's four tags as kolt is asked for them.
struct TagCall {
  const char* name;
  const char* key;
  std::vector<std::string> options;
};
// The order counts. Tests take tags[1] as the descending one, tags[2] as the unique one and
// tags[3] as the filtered one, and the list has to agree with fixture::sample_tags, which check()
// compares against.
const TagCall kSampleTags[] = {
    {"NAME", "NAME", {}},
    {"AMOUNT", "AMOUNT", {"--descending"}},
    {"BORN", "BORN", {"--unique"}},
    {"BIG", "AMOUNT", {"--for", "AMOUNT>20"}},
};

// Starts from a table of 300 records without an index; a test then either has kolt make one or
// writes one with the fixture's own builder.
class KoltWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = dir.file("SHOP.DBF");
    ASSERT_TRUE(fixture::write_dbf(table, fixture::sample_table(300)));
  }
  // The first call has to create the index file, the following ones add to it. An ASSERT in here
  // leaves only this helper, so the calling test still runs on to its own checks.
  void index_all() {
    for (const TagCall& t : kSampleTags) {
      std::vector<std::string> args = {"index", table, t.name, t.key};
      args.insert(args.end(), t.options.begin(), t.options.end());
      RunResult r = kolt(args);
      ASSERT_EQ(r.status, 0) << t.name << ": " << r.err;
    }
  }
  // The checker's view of every tag, with its entries compared with the fixture's keys.
  std::string check() { return fixture::check_table(table, fixture::sample_tags(0)); }
  // Reads the index file anew on each call, so a report taken before a command can be compared
  // with one taken after it.
  koltcheck::IndexReport report() { return koltcheck::check_index(fixture::mdx_path(table)); }

  TempDir dir;
  std::string table;
};

TEST_F(KoltWriteTest, IndexMakesAProductionIndexTheLibraryAndPerlRead) {
  index_all();
  EXPECT_EQ(read_file(table)[28], 1) << "production index byte";
  EXPECT_EQ(check(), "");
  koltcheck::IndexReport r = report();
  ASSERT_EQ(r.tags.size(), 4u);
  EXPECT_EQ(r.block_units, 2u);
  EXPECT_TRUE(r.tags[1].descending);
  EXPECT_TRUE(r.tags[2].unique);
  EXPECT_EQ(r.tags[3].filter, "AMOUNT>20");
  // Perl walks each tag on its own, and the record numbers must match the checker's as a sequence.
  // Equal sets in another order would fail, which is what tests the descending tag.
  for (const koltcheck::TagReport& tag : r.tags) {
    std::vector<uint32_t> walked;
    std::string error;
    ASSERT_TRUE(fixture::perl_tag_records(fixture::mdx_path(table), tag.name, &walked, &error)) << error;
    EXPECT_EQ(walked, tag.records) << tag.name;
  }
  // The library finds keys through every tag.
  RunResult seek = kolt({"--lib", "4", "seek", table, "AMOUNT", "-12.50", "--csv"});
  ASSERT_EQ(seek.status, 0) << seek.err;
  EXPECT_NE(seek.out.find("-12.50"), std::string::npos) << seek.out;
  RunResult dump = kolt({"--lib", "4", "dump", table, "--tag", "BIG", "--csv"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // One line is the CSV header, so the rest is the number of rows, which must equal the number of
  // entries in the filtered tag.
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n') - 1, long(r.tags[3].records.size()));
  // Keys the library adds later land in the trees kolt built.
  ASSERT_EQ(kolt({"--lib", "4", "append", table, "NAME=ZZ", "AMOUNT=30", "BORN=01.01.2000"}).status, 0);
  // AMOUNT=30 passes the filter AMOUNT>20, so the appended record had to go into the BIG tree as
  // well as the unfiltered ones.
  EXPECT_EQ(check(), "");
}

TEST_F(KoltWriteTest, RefusalsSayWhyAndWriteNothing) {
  // One good tag first: it gives the first case a name to collide with and the others an index
  // file whose bytes can be compared.
  ASSERT_EQ(kolt({"index", table, "NAME", "NAME"}).status, 0);
  std::string mdx = fixture::mdx_path(table);
  // args holds only what follows "index" and the table: tag name, key, then options. In the second
  // case seventeen NAMEs make 102 bytes, 6 for each.
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"NAME", "AMOUNT"}, "already has a tag NAME"},
      {{"LONG", "NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME"},
       "102 bytes long"},
      {{"BAD", "NOSUCH(NAME)"}, "unknown function"},
      {{"BAD", "NOFIELD"}, "unknown field"},
      {{"BAD", "NAME", "--for", "AMOUNT"}, "not a logical expression"},
      {{"BAD", "NAME", "--for", "AMOUNT >"}, "cannot be used"},
      {{"BAD", "AMOUNT>3"}, "is logical"},
      {{"1BAD", "NAME"}, "tag name"},
      {{"BAD", "NAME", "--descending", "--unique", "--for", "NOFIELD>1"}, "unknown field"},
  };
  std::string dbf = read_file(table), before = read_file(mdx);
  // Both files are compared after each case, so a stray write is blamed on the command that made
  // it. The table matters too, since making an index also sets a byte in its header.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"index", table};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args[1] << ": " << r.err;
    EXPECT_EQ(read_file(mdx), before) << c.args[1];
    EXPECT_EQ(read_file(table), dbf) << c.args[1];
  }
}

TEST_F(KoltWriteTest, AFortyEighthTagIsRefused) {
  fixture::MdxSpec spec;
  // Tags T0 to T46, which fills the index to its limit of 47. The fixture writes them, so the
  // refusal does not depend on kolt having added the others.
  for (int i = 0; i < 47; ++i) spec.tags.push_back(fixture::char_tag("T" + std::to_string(i), "NAME"));
  ASSERT_TRUE(fixture::write_table(table, fixture::sample_table(20), spec));
  std::string before = read_file(fixture::mdx_path(table));
  RunResult r = kolt({"index", table, "ONEMORE", "NAME"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds 47 tags"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(fixture::mdx_path(table)), before);
}

// A tag added to an index other programs wrote: the free list's blocks are used first,
// the other tags stay as they were.
TEST_F(KoltWriteTest, ATagAddedToAnExistingIndexTakesFreeBlocksFirst) {
  fixture::MdxSpec spec = fixture::sample_tags(4);
  // Takes BIG off the end, so that kolt can add it back in the same place and check() can compare
  // with the full set of four tags.
  spec.tags.pop_back();
  spec.free_blocks = 3;
  ASSERT_TRUE(fixture::write_table(table, fixture::sample_table(300), spec));
  koltcheck::IndexReport before = report();
  ASSERT_EQ(kolt({"index", table, "BIG", "AMOUNT", "--for", "AMOUNT>20"}).status, 0);
  EXPECT_EQ(check(), "");
  koltcheck::IndexReport after = report();
  // The three free blocks must be used up, not just some of them. One command that adds one tag
  // moves the change counter by exactly one.
  EXPECT_TRUE(after.free_list.empty());
  EXPECT_EQ(after.change_counter, before.change_counter + 1);
  // Goes over the old tags only, since the new one stands behind them. An unchanged root block
  // shows that their trees were not rebuilt along the way.
  for (size_t i = 0; i < before.tags.size(); ++i) EXPECT_EQ(after.tags[i].root, before.tags[i].root);
}

// A stale index (records changed behind its back, small blocks, deep trees) is rebuilt in
// place: names, keys, filters and flags kept, the old blocks reused, the file's size
// settled after the first rebuild.
TEST_F(KoltWriteTest, ReindexRebuildsStaleTagsAndKeepsTheFileBounded) {
  fixture::MdxSpec spec = fixture::sample_tags(3);
  ASSERT_TRUE(fixture::write_table(table, fixture::sample_table(300), spec));
  fixture::DbfSpec changed = fixture::sample_table(300);
  // Each seventh record gets a new second value that the index knows nothing of: record index 0
  // gets -10.00, 7 gets -3.00 and 49 gets 39.00.
  for (int i = 0; i < 300; i += 7) changed.records[size_t(i)].values[1] = std::to_string(i % 50 - 10) + ".00";
  // Drops the last 20 records, so the old trees also hold entries for records that no longer
  // exist.
  changed.records.resize(280);
  // The table is written afresh here, which would otherwise lose the mark in its header that ties
  // the index to it.
  changed.byte28 = 1;
  ASSERT_TRUE(fixture::write_dbf(table, changed));
  // Makes sure the index really is stale before the rebuild; without this the clean checks after
  // it would prove nothing.
  ASSERT_NE(check(), "");
  koltcheck::IndexReport before = report();
  std::vector<int64_t> sizes;
  for (int run = 0; run < 4; ++run) {
    RunResult r = kolt({"reindex", table});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(check(), "") << "run " << run;
    sizes.push_back(fixture::file_size(fixture::mdx_path(table)));
  }
  // The size after the first run is left out, as that run may still make the file grow. From the
  // second run on, the blocks freed by one rebuild must be enough for the next.
  EXPECT_EQ(sizes[1], sizes[3]);
  koltcheck::IndexReport after = report();
  ASSERT_EQ(after.tags.size(), before.tags.size());
  for (size_t i = 0; i < after.tags.size(); ++i) {
    const koltcheck::TagReport &a = after.tags[i], &b = before.tags[i];
    EXPECT_EQ(a.name + a.expression + a.filter, b.name + b.expression + b.filter);
    // A tag's header stays in its block and only the tree below it is replaced, so the tag table
    // can go on pointing to the same place.
    EXPECT_EQ(a.header_block, b.header_block);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.descending, b.descending);
    EXPECT_EQ(a.unique, b.unique);
    EXPECT_EQ(a.max_keys, b.max_keys) << "the header's sizes are kept";
  }
  // The counter moves once for each tag in each of the four runs: with four tags that is 4 * 4 =
  // 16.
  EXPECT_EQ(after.change_counter, before.change_counter + 4 * after.tags.size());
  // A tag kolt made has full blocks: their old trees are freed just the same.
  ASSERT_EQ(kolt({"index", table, "FULL", "NAME+NAME"}).status, 0);
  ASSERT_EQ(kolt({"reindex", table}).status, 0);
  // Taken after one rebuild with the new tag in place, so its first change in size is already
  // included. Three more runs must then add nothing.
  int64_t settled = fixture::file_size(fixture::mdx_path(table));
  for (int run = 0; run < 3; ++run) ASSERT_EQ(kolt({"reindex", table}).status, 0);
  EXPECT_EQ(fixture::file_size(fixture::mdx_path(table)), settled);
}

// Indexes of other programs put their blocks right after the tag table, at unit 4, for
// every block size: reindex, a new tag and repair keep to that grid.
TEST_F(KoltWriteTest, IndexesWhoseBlocksStartAtUnitFourAreRebuiltOnTheirGrid) {
  // Both passes use the same file names, so each writes table and index anew before it starts. The
  // trace adds the block size to a failure's message.
  for (int units : {3, 5}) {
    SCOPED_TRACE(units);
    fixture::MdxSpec spec = fixture::sample_tags(0);
    spec.tags.pop_back();
    spec.block_units = units;
    spec.aligned = false;
    ASSERT_TRUE(fixture::write_table(table, fixture::sample_table(300), spec));
    fixture::DbfSpec changed = fixture::sample_table(300);
    for (int i = 0; i < 300; i += 7) changed.records[size_t(i)].values[1] = std::to_string(i % 50 - 10) + ".00";
    // Needed again after rewriting the table, so that its header still announces the index.
    changed.byte28 = 1;
    ASSERT_TRUE(fixture::write_dbf(table, changed));
    RunResult r = kolt({"reindex", table});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(kolt({"index", table, "BIG", "AMOUNT", "--for", "AMOUNT>20"}).status, 0);
    EXPECT_EQ(fixture::check_table(table, fixture::sample_tags(0)), "");
    // On an index that is sound, repair has to end with status 0, so blocks on this grid must not
    // be taken for damage.
    RunResult dry = kolt({"repair", table});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    // Blocks lie at 4, 4 + units, 4 + 2 * units and so on, so dividing by the block size leaves 4
    // % units. With 3 units that is 4, 7, 10 and remainder 1; with 5 it is 4, 9, 14 and remainder
    // 4. The header of the tag added by kolt is held to it as well.
    for (const koltcheck::TagReport& t : report().tags) EXPECT_EQ(t.header_block % units, 4u % units) << t.name;
  }
}

// The fixture's table has no index yet, and reindex must say so instead of making an empty one.
TEST_F(KoltWriteTest, ReindexWithoutAnIndexIsRefused) {
  RunResult r = kolt({"reindex", table});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing to rebuild"), std::string::npos) << r.err;
}

// ---- NDX ----

class KoltNdxWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = dir.file("STAFF.DBF");
    fixture::DbfSpec t = fixture::make_dbf(0x03, {{"NAME", 'C', 12}, {"AGE", 'N', 3}, {"HIRED", 'D', 8}});
    for (int i = 1; i <= 400; ++i) {
      // 53 and 400 share no factor, so k takes each value from 0 to 399 once, in scattered order.
      // The keys therefore do not arrive sorted, and the sorting is left to kolt.
      int k = (i * 53) % 400;
      char hired[16];
      // Days stop at 28, so the date exists in each month. For record 1, k is 53, which gives
      // 20130626.
      std::snprintf(hired, sizeof hired, "%04d%02d%02d", 1990 + k % 30, 1 + k % 12, 1 + k % 28);
      fixture::RecordSpec r;
      // Record 1 becomes N53, age 48. Names repeat after 170 values and ages run from -5 to 54, so
      // there are duplicates and negative keys; a k divisible by 9 leaves the date blank.
      r.values = {"N" + std::to_string(k % 170), std::to_string(k % 60 - 5), k % 9 ? hired : ""};
      t.records.push_back(r);
    }
    // Kept so that expected() works from the very values written to the table, without asking kolt
    // or the file.
    spec = t;
    ASSERT_TRUE(fixture::write_dbf(table, t));
  }
  // What a sound NDX over this key holds: record -> key, computed here from the values.
  std::map<uint32_t, std::string> expected(const std::string& key) {
    std::map<uint32_t, std::string> out;
    for (size_t r = 0; r < spec.records.size(); ++r) {
      const std::vector<std::string>& v = spec.records[r].values;
      std::string k;
      // A key other than NAME or AGE is taken as HIRED. Dates are keyed by their day number, and a
      // blank one gets 1e100, which sorts it behind the real dates.
      if (key == "NAME") k = fixture::ndx_text_key(v[0], 12);
      else if (key == "AGE") k = fixture::ndx_number_key(std::stod(v[1]));
      else k = fixture::ndx_number_key(v[2].empty() ? 1e100 : koltcheck::day_number(v[2]));
      // The vector counts from 0 and dBASE records from 1.
      out.emplace(uint32_t(r + 1), k);
    }
    return out;
  }
  // An empty string means sound. The 400 is the table's record count, so the result holds only as
  // long as nothing has been appended.
  std::string check(const std::string& ndx, const std::string& key) {
    auto want = expected(key);
    return koltcheck::ndx_problems_text(koltcheck::check_ndx(dir.file(ndx), 400, &want));
  }

  TempDir dir;
  std::string table;
  fixture::DbfSpec spec;
};

TEST_F(KoltNdxWriteTest, IndexMakesNdxFilesTheLibraryAndPerlRead) {
  struct Case {
    const char* file;
    const char* key;
    // An entry is the key plus two 4-byte numbers: 12 + 8 = 20 for NAME, 8 + 8 = 16 for the
    // numeric keys. A block has 512 bytes, 4 of them for its count, so 508 / 20 gives 25 entries
    // and 508 / 16 gives 31.
    int key_length, entry_size, keys_per_block;
  } cases[] = {
      {"NAME.NDX", "NAME", 12, 20, 25},
      {"AGE.NDX", "AGE", 8, 16, 31},
      {"HIRED.NDX", "HIRED", 8, 16, 31},
  };
  for (const Case& c : cases) {
    RunResult r = kolt({"index", table, dir.file(c.file), c.key});
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_EQ(check(c.file, c.key), "") << c.file;
    koltcheck::NdxReport report = koltcheck::check_ndx(dir.file(c.file));
    EXPECT_EQ(report.key_length, c.key_length) << c.file;
    EXPECT_EQ(report.keys_per_block, c.keys_per_block) << c.file;
    EXPECT_EQ(fixture::get_u16(read_file(dir.file(c.file)), 18), c.entry_size) << c.file;
    std::vector<uint32_t> walked;
    std::string error;
    ASSERT_TRUE(fixture::perl_ndx_records(dir.file(c.file), &walked, &error)) << error;
    EXPECT_EQ(walked, report.records) << c.file;
  }
  // The index file is named twice: --index opens it with the table, and the argument after the
  // table says which index to search.
  RunResult seek = kolt({"--lib", "3", "--index", dir.file("AGE.NDX"), "seek", table, dir.file("AGE.NDX"), "17", "--csv"});
  ASSERT_EQ(seek.status, 0) << seek.err;
  EXPECT_NE(seek.out.find(",17,"), std::string::npos) << seek.out;
  // The library keeps them up to date afterwards.
  RunResult add = kolt({"--lib", "3", "--index", dir.file("NAME.NDX"), "--index", dir.file("AGE.NDX"), "append", table,
                        "NAME=AAA", "AGE=3"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(koltcheck::check_ndx(dir.file("NAME.NDX"), 401).problems.size(), 0u);
  // "AAA" sorts before the names, which begin with N, so the new record 401 must be the first
  // entry.
  EXPECT_EQ(koltcheck::check_ndx(dir.file("NAME.NDX"), 401).records.front(), 401u);
}

TEST_F(KoltNdxWriteTest, UniqueKeepsTheFirstRecordOfEachKey) {
  ASSERT_EQ(kolt({"index", table, dir.file("U.NDX"), "NAME", "--unique"}).status, 0);
  koltcheck::NdxReport r = koltcheck::check_ndx(dir.file("U.NDX"), 400);
  EXPECT_TRUE(r.problems.empty());
  // The names are built from k % 170, so 400 records hold 170 different ones and the other 230 get
  // no entry.
  EXPECT_EQ(r.records.size(), 170u);
  EXPECT_EQ(fixture::get_u16(read_file(dir.file("U.NDX")), 22), 1u);
}

TEST_F(KoltNdxWriteTest, NdxRefusalsWriteNothing) {
  ASSERT_EQ(kolt({"index", table, dir.file("A.NDX"), "AGE"}).status, 0);
  std::string before = read_file(dir.file("A.NDX"));
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"A.NDX", "NAME"}, "exists"},
      {{"B.NDX", "NOFIELD"}, "unknown field"},
      {{"B.NDX", "AGE>3"}, "is logical"},
      {{"B.NDX", "NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME"}, "108 bytes long"},
  };
  // The first case names a file that exists, which must be refused even though its key is valid.
  // The others must not leave B.NDX behind, not even an empty one, so this is checked after each
  // run.
  for (const Case& c : cases) {
    RunResult r = kolt({"index", table, dir.file(c.args[0]), c.args[1]});
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fixture::file_exists(dir.file("B.NDX")));
  }
  EXPECT_EQ(read_file(dir.file("A.NDX")), before);
  // An NDX cannot be asked for in descending order; that is a mistake in the command line, hence
  // status 2 and not 1.
  EXPECT_EQ(kolt({"index", table, dir.file("B.NDX"), "NAME", "--descending"}).status, 2);
}

// A stale NDX is rebuilt in its own blocks: the file stays within two trees however often.
TEST_F(KoltNdxWriteTest, ReindexRebuildsStaleFilesWithinTheirBlocks) {
  fixture::NdxSpec stale;
  stale.expression = "NAME";
  stale.key_length = 12;
  stale.keys_per_block = 5;  // deep: 400 keys in nodes of 5
  // Keys X1 to X300 match no name in the table, and records 301 to 400 are missing altogether, so
  // no old entry can be kept.
  for (uint32_t r = 1; r <= 300; ++r) stale.entries.push_back({"X" + std::to_string(r), r});
  ASSERT_TRUE(fixture::write_ndx(dir.file("NAME.NDX"), stale));
  ASSERT_EQ(kolt({"index", table, dir.file("AGE.NDX"), "AGE"}).status, 0);
  uint32_t counter = koltcheck::check_ndx(dir.file("NAME.NDX")).change_counter;
  std::vector<int64_t> sizes;
  for (int run = 0; run < 4; ++run) {
    // The table's header does not refer to NDX files as it does to a production index, so each one
    // to rebuild has to be named.
    RunResult r = kolt({"reindex", table, "--index", dir.file("NAME.NDX"), "--index", dir.file("AGE.NDX")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(check("NAME.NDX", "NAME"), "") << run;
    EXPECT_EQ(check("AGE.NDX", "AGE"), "") << run;
    sizes.push_back(fixture::file_size(dir.file("NAME.NDX")));
  }
  EXPECT_EQ(sizes[1], sizes[3]);
  koltcheck::NdxReport r = koltcheck::check_ndx(dir.file("NAME.NDX"));
  // One step for each of the four runs, counted from the value the fixture's file had before the
  // first.
  EXPECT_EQ(r.change_counter, counter + 4);
  // A file kolt makes for a 12-byte key takes 25 keys in a block; the rebuilt one must stay at the
  // 5 its header had.
  EXPECT_EQ(r.keys_per_block, 5) << "the header's sizes are kept";
}

// libxbase64 (through its driver, tests/interop/xbase64, built as a 32-bit program, or the
// one KOLTDB_XB_TOOL names) walks the NDX files kolt makes in the same order and finds them sound.
// Text and number keys only: that library keeps dates as text keys and does not read
// an index of day numbers.
TEST_F(KoltNdxWriteTest, Libxbase64WalksTheNdxFilesInOurOrder) {
  const char* tool = std::getenv("KOLTDB_XB_TOOL");
#ifdef KOLTDB_XB_TOOL_BUILT
  // The environment variable goes first; the driver from the build is only used when it is not
  // set.
  if (tool == nullptr) tool = KOLTDB_XB_TOOL_BUILT;
#endif
  // A missing driver fails the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  ASSERT_TRUE(tool != nullptr && fixture::file_exists(tool))
      << "no libxbase64 driver: install the 32-bit library (tools/packages.sh test) and build again";
  for (const char* key : {"NAME", "AGE", "DTOS(HIRED)"}) {
    // The first four characters give NAME.NDX, AGE.NDX and DTOS.NDX, which keeps the parentheses
    // of the date expression out of the file name. DTOS turns the date into text, the form this
    // library can walk.
    std::string ndx = dir.file(std::string(key).substr(0, 4) + ".NDX");
    ASSERT_EQ(kolt({"index", table, ndx, key}).status, 0);
    RunResult walk = tools_test::run_process({tool, "keys", table, ndx});
    ASSERT_EQ(walk.status, 0) << walk.out << walk.err;
    std::vector<uint32_t> records;
    size_t at = walk.out.find('\n') + 1;  // after the NDX line
    for (size_t end; (end = walk.out.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = walk.out.substr(at, end - at);
      // The END line closes the list and carries the driver's own verdict on the file. It must be
      // caught before the line below tries to read a record number from it.
      if (line.compare(0, 4, "END\t") == 0) {
        EXPECT_NE(line.find("integrity_rc=0"), std::string::npos) << line;
        break;
      }
      // The record number is the last column, so the search for the tab runs from the right.
      records.push_back(uint32_t(std::stoul(line.substr(line.rfind('\t') + 1))));
    }
    // Compared as sequences, so records with equal keys must also come in the same order in both
    // walks.
    EXPECT_EQ(records, koltcheck::check_ndx(ndx).records) << key;
  }
}

}  // namespace
