// kolt on tables with a production index: tags listed, dumps in tag order, seeks, and the
// check of every tag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

// The fixture builder's sample table (NAME C(6), AMOUNT N(8,2), BORN D) with tags NAME,
// AMOUNT (descending), BORN (unique) and BIG (AMOUNT of records with AMOUNT > 20). Small
// blocks, so that the trees have three levels.
fixture::DbfSpec shop_table() { return fixture::sample_table(40); }

// A leaf takes at most three keys, the limit that the damaged key count below is reported against;
// the two free blocks give the check a free list to count and one test a list to break.
fixture::MdxSpec shop_tags() {
  fixture::MdxSpec spec = fixture::sample_tags(3);
  spec.free_blocks = 2;
  return spec;
}

// Each test gets its own table and index in a temporary folder, so it may damage them freely. The
// layout filled in by SetUp gives the expected record orders and the block numbers that tests
// overwrite.
class KoltIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = dir.file("SHOP.DBF");
    ASSERT_TRUE(fixture::write_table(table, shop_table(), shop_tags(), &layout));
  }
  RunResult kolt(std::vector<std::string> args) {
    // An argument that is just @ stands for the table's path. The library option goes in front of
    // what the test passes, so a test can still put an option such as --wait before the command.
    for (std::string& a : args)
      if (a == "@") a = table;
    args.insert(args.begin(), {tools_test::kolt_program(), "--lib", tools_test::library_path()});
    return tools_test::run_process(args);
  }
  // The record numbers of a CSV dump, in the order printed.
  static std::vector<uint32_t> recnos(const std::string& csv) {
    std::vector<uint32_t> out;
    // Starts after the header line; stoul stops at the comma, so 1,,R00037,55.00 gives 1. The text
    // has to end in a newline: otherwise find returns npos, npos + 1 wraps to 0 and the scan
    // begins again at the header.
    for (size_t at = csv.find('\n') + 1; at < csv.size(); at = csv.find('\n', at) + 1)
      out.push_back(uint32_t(std::stoul(csv.substr(at))));
    return out;
  }
  // A second opinion beside kolt's own check command: the fixture code compares the files with the
  // tag definitions, and an empty string means it found no problem.
  std::string check() { return fixture::check_table(table, shop_tags()); }

  TempDir dir;
  std::string table;
  fixture::MdxLayout layout;
};

TEST_F(KoltIndexTest, InfoListsTheTags) {
  RunResult r = kolt({"info", "@"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares from here to the end of the output, so nothing may follow the tag list. AMOUNT is 8
  // wide in the table but 12 in its keys.
  std::string tags = r.out.substr(r.out.find("Index: "));
  EXPECT_EQ(tags, "Index: " + dir.file("SHOP.MDX") + ", 4 tags, blocks of 1024 bytes\n" +
                      "  #  Tag         Type  Length  Unique  Descending  Key; filter\n"
                      "  1  NAME        C          6  no      no          NAME\n"
                      "  2  AMOUNT      N         12  no      yes         AMOUNT\n"
                      "  3  BORN        D          8  yes     no          BORN\n"
                      "  4  BIG         N         12  no      no          AMOUNT; FOR AMOUNT>20\n");
}

TEST_F(KoltIndexTest, DumpFollowsEachTagsOrder) {
  const char* names[] = {"NAME", "amount", "BORN", "Big"};  // tag names in any case
  // names[i] is compared with layout.tags[i], so the names have to stay in the order in which the
  // tags are defined.
  for (size_t i = 0; i < 4; i++)
    for (const char* lock : {"", "--lock"}) {  // the same with the whole table locked
      std::vector<std::string> args = {"dump", "@", "--tag", names[i], "--csv"};
      if (*lock) args.push_back(lock);
      RunResult r = kolt(args);
      ASSERT_EQ(r.status, 0) << names[i] << lock << ": " << r.err;
      EXPECT_EQ(recnos(r.out), layout.tags[i].records) << names[i] << lock;
    }
  RunResult plain = kolt({"dump", "@", "--tag=BIG"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "  Recno Del NAME   AMOUNT   BORN");

  RunResult unknown = kolt({"dump", "@", "--tag", "PRICE"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no tag named PRICE (tags: NAME, AMOUNT, BORN, BIG)"), std::string::npos) << unknown.err;
  EXPECT_EQ(kolt({"get", "@", "1", "NAME", "--tag", "NAME"}).status, 2);  // dump's option only
}

// The tag's type decides how a value is read: text may be a prefix, numbers match by value, so
// 055.0 finds 55.00, and dates are typed DD.MM.YYYY. A text miss tells where the next greater key
// is: record 30 for R0002Z, none for ZZZ.
TEST_F(KoltIndexTest, SeekPrintsTheRecordOrSaysNotFound) {
  // Record 1: R00037, 55.00, born 2017-02-10.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // the record's CSV line, or what stderr says
  } cases[] = {
      {{"NAME", "R00037"}, 0, "1,,R00037,55.00,10.02.2017"},
      {{"NAME", "R0003"}, 0, ",R00030,"},  // a prefix counts as found: the first key R0003...
      {{"AMOUNT", "55"}, 0, ",55.00,"},
      {{"AMOUNT", "055.0"}, 0, ",55.00,"},
      {{"BORN", "10.02.2017"}, 0, "1,,R00037,55.00,10.02.2017"},
      {{"NAME", "R00037A"}, 1, "'R00037A' is 7 bytes; the keys of tag NAME are 6"},  // not cut short
      {{"NAME", "R0002Z"}, 1, "'R0002Z' not found in tag NAME (the next key is on record 30)"},
      {{"NAME", "ZZZ"}, 1, "'ZZZ' not found in tag NAME (no greater key)"},
      {{"AMOUNT", "31"}, 1, "not found in tag AMOUNT"},
      {{"BIG", "7.5"}, 1, "not found in tag BIG"},  // the filter left it out
      {{"BORN", "2017-02-10"}, 1, "'2017-02-10' is not a date DD.MM.YYYY (tag BORN holds dates)"},
      {{"AMOUNT", "seven"}, 1, "'seven' is not a number (tag AMOUNT holds numbers)"},
      {{"PRICE", "1"}, 1, "no tag named PRICE"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"seek", "@", c.args[0], c.args[1], "--csv"};
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
    // A hit is looked for on standard output and a miss on standard error; a miss must also leave
    // standard output empty, so that a script reading it gets no false record.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.out), std::string::npos)
        << c.args[0] << " " << c.args[1] << ": " << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(kolt({"seek", "@", "NAME"}).status, 2);
}

TEST_F(KoltIndexTest, CheckFindsASoundIndexSound) {
  RunResult r = kolt({"check", "@"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SHOP.DBF: 40 records\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 tags, blocks of 1024 bytes, 2 on the free list"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tag NAME       40 entries, 3 levels, compared with the records"), std::string::npos) << r.out;
  size_t big = r.out.find("tag BIG ");  // a filtered tag is walked, not compared
  ASSERT_NE(big, std::string::npos) << r.out;
  // Cuts out BIG's own line first, because the line of NAME does contain the word.
  EXPECT_EQ(r.out.substr(big, r.out.find('\n', big) - big).find("compared"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "sound\n");

  // Writes through kolt keep every tag sound.
  ASSERT_EQ(kolt({"set", "@", "3", "NAME=A0", "AMOUNT=29"}).status, 0);
  // The table starts with 40 records, so this one becomes 41; its AMOUNT of 99 passes the filter
  // of BIG, which the seek at the end relies on.
  ASSERT_EQ(kolt({"append", "@", "NAME=M5", "AMOUNT=99", "BORN=01.01.2001"}).status, 0);
  ASSERT_EQ(kolt({"delete", "@", "4"}).status, 0);
  EXPECT_EQ(kolt({"check", "@"}).status, 0);
  EXPECT_EQ(check(), "");
  RunResult seek = kolt({"seek", "@", "BIG", "99", "--csv"});
  EXPECT_NE(seek.out.find("\n41,,M5,99.00,01.01.2001"), std::string::npos) << seek.out << seek.err;
}

TEST_F(KoltIndexTest, CheckReportsDamageEvenWhereTheLibraryRefusesTheTable) {
  std::string mdx = read_file(dir.file("SHOP.MDX"));
  std::string dbf = read_file(table);
  struct Case {
    const char* what;
    std::string mdx, dbf;
    const char* problem;
  };
  // Each case holds whole copies of both files with the damage in one of them, so faults do not
  // add up from case to case.
  std::vector<Case> cases;
  {
    std::string m = mdx;  // a leaf of NAME that says it holds 200 keys
    // Block numbers count units of 512 bytes although a block here takes 1024, hence the factor;
    // the key count is in the first two bytes of the block.
    fixture::put_u16(m, size_t(layout.tags[0].levels.back()[0]) * 512, 200);
    cases.push_back({"key count", m, dbf, "holds 200 keys, more than the tag's maximum 3"});
  }
  {
    std::string d = dbf;  // record 1's name changed behind the index's back
    // The + 1 skips the deletion mark in front of the fields, so this is the first letter of NAME:
    // the record now says X00037 while the index keeps R00037.
    d[size_t(fixture::record_offset(shop_table(), 1)) + 1] = 'X';
    cases.push_back({"stale key", mdx, d, "tag NAME: record 1 has key 'R00037', expected 'X00037'"});
  }
  {
    std::string m = mdx;  // the free list runs into itself
    fixture::put_u32(m, 36, layout.free_list[0]);
    // The list's head at byte 36 names this block and the block's link at byte 4 names it again,
    // so a walk that did not watch for repeats would not end.
    fixture::put_u32(m, size_t(layout.free_list[0]) * 512 + 4, layout.free_list[0]);
    cases.push_back({"free-list loop", m, dbf, "the free list: block"});
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(dir.file("SHOP.MDX"), c.mdx));
    ASSERT_TRUE(write_file(table, c.dbf));
    RunResult r = kolt({"check", "@"});
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.what << ": " << r.out;
  }
  ASSERT_TRUE(write_file(table, dbf));
  ASSERT_TRUE(fixture::write_file(dir.file("SHOP.MDX"), mdx.substr(0, 1000)));
  RunResult cut = kolt({"check", "@"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("shorter than its header and tag table"), std::string::npos) << cut.out;
  ASSERT_EQ(unlink(dir.file("SHOP.MDX").c_str()), 0);
  RunResult missing = kolt({"check", "@"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find(".mdx: the production index the table announces is missing"), std::string::npos)
      << missing.out;
}

// A damaged block ends a dump in tag order with what could not be read: no lock is
// blamed and nothing is waited for.
TEST_F(KoltIndexTest, ADamagedTagEndsADumpInItsOrderWithTheReason) {
  std::string mdx = read_file(dir.file("SHOP.MDX"));
  // The first leaf stays whole, so the dump has to report a failure met on the way instead of
  // ending as if the tag were complete.
  fixture::put_u16(mdx, size_t(layout.tags[0].levels.back()[1]) * 512, 200);  // NAME's second leaf
  ASSERT_TRUE(write_file(dir.file("SHOP.MDX"), mdx));
  for (const char* command : {"dump", "seek"}) {
    std::vector<std::string> args = {"--wait", "5", command, "@"};
    if (std::string(command) == "dump") {
      args.insert(args.end(), {"--tag", "NAME", "--csv"});
    } else {
      // A leaf holds at most 3 keys, so index 4 lies beyond the first leaf and the seek has to
      // read the damaged one.
      args.insert(args.end(), {"NAME", layout.tags[0].keys[4]});  // a key of that leaf
    }
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 1) << command;
    // With --wait given, damage mistaken for another program's lock would show up in this message.
    EXPECT_EQ(r.err.find("locked"), std::string::npos) << command << ": " << r.err;
    EXPECT_NE(r.err.find(std::string(command) == "dump" ? "tag NAME cannot be followed past record "
                                                         : "the seek in tag NAME failed: the index or the record"),
              std::string::npos)
        << command << ": " << r.err;
  }
}

// A set or append that fails for a reason other than a lock (here a damaged leaf on the
// path of its key) is reported at once: kolt does not take it for a lock held elsewhere
// and wait out --wait (which would first say that it is waiting for a lock), nor take a
// second attempt that finds nothing left to write for a success.
TEST_F(KoltIndexTest, AWriteRefusedByDamageIsReportedWithoutWaiting) {
  std::string mdx = read_file(dir.file("SHOP.MDX"));
  fixture::put_u16(mdx, size_t(layout.tags[0].levels.back()[1]) * 512, 200);  // NAME's second leaf
  ASSERT_TRUE(write_file(dir.file("SHOP.MDX"), mdx));
  std::string name = layout.tags[0].keys[4];  // a key of that leaf
  name.erase(name.find_last_not_of(' ') + 1);
  const std::string recno = std::to_string(layout.tags[0].records[4]);
  const std::string dbf = read_file(table);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--wait", "5", "set", "@", recno, "NAME=ZZZ"}, "was not written"},
      {{"--wait", "5", "append", "@", "NAME=" + name}, "was not appended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    RunResult r = kolt(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("locked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(table), dbf);
  EXPECT_EQ(read_file(dir.file("SHOP.MDX")), mdx);
}

// The steps build on each other in one folder: the table alone, then with its memo file, then with
// that file shortened, and last the table overwritten with text. The check runs without --lib; the
// dump names a library.
TEST(KoltCheck, ATableWithoutAnIndexHasItsMemoFileChecked) {
  TempDir dir;
  std::string table = dir.file("people.dbf");
  ASSERT_TRUE(write_file(table, read_file(tools_test::examples_dir() + "/data/people.dbf")));
  RunResult no_memo = tools_test::run_process({tools_test::kolt_program(), "check", table});
  EXPECT_EQ(no_memo.status, 1);
  EXPECT_NE(no_memo.out.find("people.dbt: the memo file the table announces is missing"), std::string::npos)
      << no_memo.out;
  const std::string memo = read_file(tools_test::examples_dir() + "/data/people.dbt");
  ASSERT_TRUE(write_file(dir.file("people.dbt"), memo));
  RunResult r = tools_test::run_process({tools_test::kolt_program(), "check", table});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table + ": 6 records\n" + dir.file("people.dbt") + ": 4 memos, sound\nno production index\n");
  // The count stays at 4 although the file is cut, and the check goes on past the first lost memo
  // to add up the problems.
  ASSERT_TRUE(write_file(dir.file("people.dbt"), memo.substr(0, 1024)));  // the last memos cut off
  RunResult cut = tools_test::run_process({tools_test::kolt_program(), "check", table});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("people.dbt: 4 memos, 3 problems:\n  memo at 2 lies past the end"), std::string::npos)
      << cut.out;
  RunResult tag = tools_test::run_process(
      {tools_test::kolt_program(), "--lib", tools_test::library_path(), "dump", table, "--tag", "NAME"});
  EXPECT_EQ(tag.status, 1);
  EXPECT_NE(tag.err.find("no tag named NAME (the table has no production index)"), std::string::npos) << tag.err;
  ASSERT_TRUE(write_file(table, "not a table at all, but long enough to have a header"));
  RunResult bad = tools_test::run_process({tools_test::kolt_program(), "check", table});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, table + ": not a dBASE table (bad header)\n");
}

}  // namespace

// A tag of a key type without an order (L over a logical field): kolt reports the
// index refused, and its check names the tag; neither ends with a fatal error.
TEST(KoltIndexInput, AKeyTypeWithoutAnOrderIsReportedNotFatal) {
  TempDir dir;
  std::string table = dir.file("FLAGS.DBF");
  fixture::DbfSpec spec =
      fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"FLAG", 'L', 1, 0}}, {{"A", "T"}, {"B", "F"}});
  fixture::MdxSpec tags;
  tags.tags = {fixture::char_tag("NAME", "NAME"), fixture::logical_tag("FLAG", "FLAG")};
  ASSERT_TRUE(fixture::write_table(table, spec, tags));
  for (const char* command : {"dump", "check"}) {
    RunResult r = tools_test::run_process(
        {tools_test::kolt_program(), "--lib", tools_test::library_path(), command, table});
    EXPECT_EQ(r.err.find("Fatal"), std::string::npos) << command << ": " << r.err;
    EXPECT_NE(r.status, 0) << command;
    EXPECT_NE((r.out + r.err).find(std::string(command) == "dump" ? "production index" : "tag FLAG: key type"), std::string::npos)
        << command << ": " << r.out << r.err;
  }
}
