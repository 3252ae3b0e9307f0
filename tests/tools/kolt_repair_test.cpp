// kolt repair: a dry run names every fault and leaves every byte as it was (exit status
// 1); --apply mends each one, the checker then finds the files sound, every memo text is
// still there, and a second dry run finds nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/mdx_builder.h"
#include "support/peer_tables.h"
#include "check/memo_check.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

RunResult kolt(std::vector<std::string> args) { return tools_test::run_kolt(std::move(args)); }

void patch(const std::string& path, size_t at, const std::string& bytes) {
  std::string b = read_file(path);
  b.replace(at, bytes.size(), bytes);
  ASSERT_TRUE(write_file(path, b));
}

std::string u32(uint32_t v) {
  std::string b;
  fixture::put_u32(b, 0, v);
  return b;
}

struct Case {
  const char* name;
  const char* set;                       // the PEOPLE set copied
  std::function<void(TempDir&)> damage;  // what goes wrong before the repair
  std::vector<std::string> finds;        // said by the dry run (and by --apply)
  std::vector<std::string> indexes;      // --index files
};

std::string people(TempDir& dir) { return dir.file("PEOPLE.DBF"); }

const Case kCases[] = {
    // Perl XBase leaves replaced memos unreferenced: their blocks go back on the chain.
    {"OrphanMemos", "db4_perl", [](TempDir&) {}, {"PEOPLE.DBT: free chain of 0 runs against"}, {}},
    // A free chain that leads into a memo: rebuilt around every referenced text.
    {"ChainIntoAMemo", "db4",
     [](TempDir& d) { patch(d.file("PEOPLE.DBT"), 0, u32(koltcheck::dbf_memo_blocks(people(d))[1])); },
     {"PEOPLE.DBT: free chain of 1 runs against"}, {}},
    {"RecordCount", "db4", [](TempDir& d) { patch(people(d), 4, u32(250)); },
     {"record count in the header is 250, the file holds 300"}, {}},
    {"Dbase3MemoNextFree", "db3", [](TempDir& d) { patch(d.file("PEOPLE.DBT"), 0, u32(3)); },
     {"next free block 3 lies inside a text"}, {}},
    // A tag left stale (a record's bytes changed behind it) and blocks no tree uses.
    {"StaleTagAndLeakedBlocks", "db4",
     [](TempDir& d) {
       ASSERT_EQ(kolt({"index", people(d), "CITY", "CITY"}).status, 0);
       ASSERT_EQ(kolt({"index", people(d), "AGE", "AGE", "--descending"}).status, 0);
       // The rebuild puts the old trees on the free list; the list is then lost.
       ASSERT_EQ(kolt({"reindex", people(d)}).status, 0);
       patch(d.file("PEOPLE.MDX"), 36, u32(0));
       patch(people(d), read_file(people(d)).size() - 68 + 21, "AAAA");  // record 300's CITY
     },
     {"tag CITY: stale", "free list: "}, {}},
    {"StaleNdx", "db3",
     [](TempDir& d) { patch(people(d), read_file(people(d)).size() - 68 + 1, "AAAA"); },
     {"NAME.NDX: damaged (record 300 has a wrong key)"}, {"NAME.NDX"}},
};

class KoltRepairTest : public ::testing::TestWithParam<Case> {};

TEST_P(KoltRepairTest, ADryRunChangesNothingAndApplyMendsIt) {
  const Case& c = GetParam();
  TempDir dir;
  peer::copy_people(c.set, dir);
  for (const std::string& n : c.indexes)
    ASSERT_TRUE(write_file(dir.file(n), read_file(peer::kData + c.set + "/" + n)));
  c.damage(dir);
  if (HasFatalFailure()) return;
  // What the library reads before: every memo text must survive.
  HostBasic lib(c.set[2] == '3' ? KOLTDB3_LIBRARY : KOLTDB4_LIBRARY);
  ASSERT_EQ(lib.init(), -1);
  peer::Table want;
  peer::read_through_library(lib, people(dir), &want);
  lib.shutdown();

  std::vector<std::string> files = {"PEOPLE.DBF", "PEOPLE.DBT", "PEOPLE.MDX"};
  for (const std::string& n : c.indexes) files.push_back(n);
  std::vector<std::string> before;
  for (const std::string& f : files) before.push_back(fixture::file_exists(dir.file(f)) ? read_file(dir.file(f)) : "");
  std::vector<std::string> extra;
  for (const std::string& n : c.indexes) extra.insert(extra.end(), {"--index", dir.file(n)});
  std::vector<std::string> args = {"repair", people(dir)};
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult dry = kolt(args);
  EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
  for (const std::string& f : c.finds) EXPECT_NE(dry.out.find(f), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would be"), std::string::npos) << dry.out;
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE((fixture::file_exists(dir.file(files[i])) ? read_file(dir.file(files[i])) : "") == before[i]) << files[i];

  args.push_back("--apply");
  RunResult applied = kolt(args);
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  for (const std::string& f : c.finds) EXPECT_NE(applied.out.find(f), std::string::npos) << applied.out;
  std::vector<std::string> check = {"check", people(dir)};
  check.insert(check.end(), extra.begin(), extra.end());
  RunResult checked = kolt(check);
  EXPECT_EQ(checked.status, 0) << checked.out;
  args.pop_back();
  RunResult again = kolt(args);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;

  HostBasic lib2(c.set[2] == '3' ? KOLTDB3_LIBRARY : KOLTDB4_LIBRARY);
  ASSERT_EQ(lib2.init(), -1);
  peer::Table got;
  peer::read_through_library(lib2, people(dir), &got);
  lib2.shutdown();
  peer::expect_same_rows(want.rows, got.rows, c.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, KoltRepairTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
