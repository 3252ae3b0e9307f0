// kolt where it used to go wrong: header bytes 28/29, check on what is no table, the
// library a table needs, NDX checks and prefix seeks (the dBASE III memo checks, the
// reasons behind "Vantrel error" and read-only tables are in kolt_dbase3_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"
#include "support/ndx_builder.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

// kolt as a user runs it: the library chosen by kolt, none named in the environment.
RunResult kolt(std::vector<std::string> args) {
  // The program path goes in front because the argument list is a whole command line, program
  // first. The vector is taken by value, so the caller's copy stays as it was.
  args.insert(args.begin(), tools_test::kolt_program());
  return tools_test::run_process(args, {{"KOLTDB3_LIBRARY", ""}, {"KOLTDB4_LIBRARY", ""}});
}

// The rows are out of alphabetical order on purpose: record order is 1, 2, 3, 4 but key order is
// 2, 4, 3, 1, so output in one order cannot pass for the other. The index entries and record
// numbers expected below depend on these four rows.
fixture::DbfSpec names_table() {
  return fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}}, {{"SMITH"}, {"ADAMS"}, {"JONES"}, {"BAKER"}});
}

TEST(KoltFaults, ACodePageMarkIsNoProductionIndexAndATableWithAnIndexNeedsNoLibOption) {
  TempDir dir;
  const std::string marked = dir.file("marked.dbf");
  fixture::DbfSpec spec = names_table();
  // In a dBASE header byte 28 flags a production index and byte 29 holds the code page, so a
  // nonzero byte 29 alone must not make kolt look for an index.
  spec.byte29 = 0x02;  // cp850, no index
  ASSERT_TRUE(fixture::write_dbf(marked, spec));
  RunResult info = kolt({"info", marked});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.find("Index:"), std::string::npos) << info.out;
  RunResult check = kolt({"check", marked});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("no production index"), std::string::npos) << check.out;

  // Version 0x03 (no memo) with a production index: the dBASE IV library keeps it.
  const std::string indexed = dir.file("indexed.dbf");
  fixture::MdxSpec tags;
  tags.tags.push_back(fixture::char_tag("NAME", "NAME"));
  ASSERT_TRUE(fixture::write_table(indexed, names_table(), tags));
  RunResult dump = kolt({"dump", indexed, "--tag", "NAME", "--csv"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // ADAMS, BAKER, JONES, SMITH: the records come in key order, which shows that the tag was
  // followed.
  EXPECT_EQ(dump.out, "_RECNO,_DELETED,NAME\r\n2,,ADAMS\r\n4,,BAKER\r\n3,,JONES\r\n1,,SMITH\r\n");
  // JON is only the start of JONES, and status 0 shows that a prefix counts as found.
  RunResult seek = kolt({"seek", indexed, "NAME", "JON"});
  EXPECT_EQ(seek.status, 0) << seek.err;
}

TEST(KoltFaults, CheckSaysWhatIsWrongWithANameThatIsNoTable) {
  TempDir dir;
  // A directory exists under its name but has no header to read, so it needs an answer different
  // from a missing file.
  ASSERT_EQ(mkdir(dir.file("folder.dbf").c_str(), 0755), 0);
  struct Case {
    std::string name, says;
  } cases[] = {
      {dir.file("folder.dbf"), "is a directory"},
      {dir.file("missing.dbf"), "not found"},
      {dir.file("missing"), "not found"},
  };
  for (const Case& c : cases) {
    RunResult r = kolt({"check", c.name});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out << r.err;
    // A bad header would mean that a file was read and its contents rejected, which is untrue of
    // all three names.
    EXPECT_EQ(r.out.find("bad header"), std::string::npos) << r.out;
  }
}

TEST(KoltFaults, CheckChecksTheMemoFileOfEveryVersionThatAnnouncesOne) {
  TempDir dir;
  const std::string table = dir.file("people.dbf");
  std::string dbf = read_file(tools_test::examples_dir() + "/data/people.dbf");
  ASSERT_TRUE(write_file(dir.file("people.dbt"), read_file(tools_test::examples_dir() + "/data/people.dbt")));
  dbf[0] = static_cast<char>(0x84);  // not 0x8B, but bit 7 announces a memo file all the same
  ASSERT_TRUE(write_file(table, dbf));
  RunResult r = kolt({"check", table});
  EXPECT_EQ(r.status, 0) << r.out;
  // Status 0 alone would also fit a check that skipped the memo file; the count of 4 shows that it
  // was examined.
  EXPECT_NE(r.out.find("people.dbt: 4 memos, sound"), std::string::npos) << r.out;
}

class KoltNdxFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    table = dir.file("T.DBF");
    ndx = dir.file("NAME.NDX");
    ASSERT_TRUE(fixture::write_dbf(table, names_table()));
  }
  // Each call puts a new index at the same path, so one test can go through several. It returns
  // void because ASSERT_TRUE can only be used in a void function.
  void write_index(std::vector<std::pair<std::string, uint32_t>> entries) {
    fixture::NdxSpec spec;
    spec.expression = "NAME";
    // The width of the NAME field, C(8).
    spec.key_length = 8;
    spec.entries = std::move(entries);
    ASSERT_TRUE(fixture::write_ndx(ndx, spec));
  }
  TempDir dir;
  std::string table, ndx;
};

TEST_F(KoltNdxFaults, CheckComparesEveryEntryWithTheRecords) {
  write_index({{"SMITH", 1}, {"ADAMS", 2}, {"JONES", 3}, {"BAKER", 4}});
  RunResult sound = kolt({"--index", ndx, "check", table});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_NE(sound.out.find("4 entries, 1 level, compared with the records, sound"), std::string::npos) << sound.out;

  // Both indexes differ from the table only at record 3: one has no entry for it, the other holds
  // JONAS where the record says JONES. Only a comparison with the records can show this.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> entries;
    const char* says;
  } cases[] = {
      {"an entry lacking", {{"SMITH", 1}, {"ADAMS", 2}, {"BAKER", 4}}, "record 3 missing"},
      {"a wrong key", {{"SMITH", 1}, {"ADAMS", 2}, {"JONAS", 3}, {"BAKER", 4}}, "record 3 has a wrong key"},
  };
  for (const Case& c : cases) {
    write_index(c.entries);
    RunResult r = kolt({"--index", ndx, "check", table});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
  }

  // An append made without --index leaves the index behind the table.
  write_index({{"SMITH", 1}, {"ADAMS", 2}, {"JONES", 3}, {"BAKER", 4}});
  // The loop left a wrong key in the index, so it was rewritten first; CLARK becomes record 5, the
  // only one without an entry.
  ASSERT_EQ(kolt({"append", table, "NAME=CLARK"}).status, 0);
  RunResult stale = kolt({"--index", ndx, "check", table});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.out.find("record 5 missing"), std::string::npos) << stale.out;
}

TEST_F(KoltNdxFaults, SeekFindsAKeyThatBeginsWithTheText) {
  write_index({{"SMITH", 1}, {"ADAMS", 2}, {"JONES", 3}, {"BAKER", 4}});
  // The index is named twice: --index opens it, and the argument after the table tells seek which
  // index to search.
  RunResult prefix = kolt({"--index", ndx, "seek", table, ndx, "SMI", "--csv"});
  EXPECT_EQ(prefix.status, 0) << prefix.err;
  EXPECT_EQ(prefix.out, "_RECNO,_DELETED,NAME\r\n1,,SMITH\r\n");
  RunResult miss = kolt({"--index", ndx, "seek", table, ndx, "CA"});
  EXPECT_EQ(miss.status, 1);
  EXPECT_NE(miss.err.find("'CA' not found"), std::string::npos) << miss.err;
  // CA sorts after BAKER and before JONES, so the next key is JONES, on record 3.
  EXPECT_NE(miss.err.find("the next key is on record 3"), std::string::npos) << miss.err;
}

}  // namespace
