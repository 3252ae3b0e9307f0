// kolt on tables in a code page: python3-dbf makes them, kolt shows their texts in
// UTF-8 and writes what it is given in the table's code page, which dbfread reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/peer_tools.h"

using fixture::read_file;
using fixture::shell_quote;
using fixture::TempDir;
using tools_test::RunResult;

namespace {

const char* kPython = "/usr/bin/python3";

bool have_python_module(const char* module) {
  return fixture::run_command(std::string(kPython) + " -c 'import " + module + "' 2>/dev/null") == 0;
}

// A table of python3-dbf in the code page: NAME C(12), CITY C(10), two records.
bool make_table(const std::string& path, const std::string& code_page) {
  std::string script =
      "import dbf, sys\n"
      "t = dbf.Table(sys.argv[1], 'NAME C(12); CITY C(10)', dbf_type='db3', codepage=sys.argv[2])\n"
      "t.open(mode=dbf.READ_WRITE)\n"
      "t.append(('Zo\\u00eb \\u00c5sa', 'Malm\\u00f6'))\n"
      "t.append(('J\\u00fcrgen', 'K\\u00f6ln'))\n"
      "t.close()\n";
  return fixture::run_command(std::string(kPython) + " -c " + shell_quote(script) + " " + shell_quote(path) + " " +
                              code_page) == 0;
}

// The NAME of each record as dbfread reads it (it decodes by the table's mark).
std::string dbfread_names(const std::string& path) {
  std::string out;
  std::string script = "import dbfread, sys\nfor r in dbfread.DBF(sys.argv[1]): print(r['NAME'])\n";
  fixture::run_command(std::string(kPython) + " -c " + shell_quote(script) + " " + shell_quote(path), &out);
  return out;
}

RunResult kolt(std::vector<std::string> args) {
  args.insert(args.begin(), tools_test::kolt_program());
  return tools_test::run_process(args);
}

struct CodePageCase {
  const char* name;
  const char* code_page;
  int mark;              // header byte 29 python3-dbf writes
  const char* zoe_bytes; // "Zoë" in that code page
};

class KoltCodePage : public ::testing::TestWithParam<CodePageCase> {
 protected:
  void SetUp() override {
    if (!have_python_module("dbf") || !have_python_module("dbfread")) GTEST_SKIP() << "python3-dbf/dbfread missing";
    table = dir.file("t.dbf");
    ASSERT_TRUE(make_table(table, GetParam().code_page));
    ASSERT_EQ(static_cast<unsigned char>(read_file(table)[29]), GetParam().mark);
  }
  TempDir dir;
  std::string table;
};

TEST_P(KoltCodePage, TextsAreShownInUtf8AndWrittenInTheTablesCodePage) {
  // Columns align by what is shown: "Zoë Åsa" takes 7 columns, not its 9 UTF-8 bytes.
  RunResult dump = kolt({"dump", table});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "  Recno Del NAME         CITY\n"
            "      1     Zo\u00eb \u00c5sa      Malm\u00f6\n"
            "      2     J\u00fcrgen       K\u00f6ln\n");
  RunResult csv = kolt({"dump", table, "--csv"});
  EXPECT_NE(csv.out.find("1,,Zo\u00eb \u00c5sa,Malm\u00f6\r\n"), std::string::npos) << csv.out;

  // Written in the code page: one byte per character, read back right by dbfread.
  RunResult set = kolt({"set", table, "2", "NAME=\u00c5sa L\u00f6w"});
  ASSERT_EQ(set.status, 0) << set.err;
  RunResult added = kolt({"append", table, "NAME=Zo\u00eb", "CITY=G\u00e4vle"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(dbfread_names(table), "Zo\u00eb \u00c5sa\n\u00c5sa L\u00f6w\nZo\u00eb\n");
  std::string bytes = read_file(table);
  EXPECT_NE(bytes.find(std::string(GetParam().zoe_bytes) + "         "), std::string::npos);  // 3 bytes + blanks

  // A field of 12 holds 12 characters of the code page, however long their UTF-8 is.
  EXPECT_EQ(kolt({"set", table, "3", "NAME=\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"}).status, 0);
  RunResult get = kolt({"get", table, "3", "NAME"});
  EXPECT_EQ(get.out, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\n") << get.err;

  // --encoding raw keeps the bytes as stored.
  RunResult raw = kolt({"--encoding", "raw", "get", table, "1", "NAME"});
  EXPECT_EQ(raw.out.substr(0, 3), GetParam().zoe_bytes);
}

TEST_P(KoltCodePage, ACharacterTheCodePageCannotHoldIsRefusedByName) {
  const std::string before = read_file(table);
  RunResult r = kolt({"set", table, "1", "NAME=\u0416uk"});  // Cyrillic Zhe
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'\u0416' (U+0416) cannot be written in code page"), std::string::npos) << r.err;
  RunResult bad = kolt({"append", table, "NAME=\xff"});  // not UTF-8
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("the byte \\xFF, which is not UTF-8"), std::string::npos) << bad.err;
  EXPECT_EQ(read_file(table), before);
}

INSTANTIATE_TEST_SUITE_P(PythonDbfTables, KoltCodePage,
                         ::testing::Values(CodePageCase{"Cp850", "cp850", 0x02, "Zo\x89"},
                                           CodePageCase{"Cp1252", "cp1252", 0x03, "Zo\xeb"}),
                         [](const ::testing::TestParamInfo<CodePageCase>& info) { return info.param.name; });

// The mark is what decides, --encoding overrides it, and an unmarked table keeps bytes.
TEST(KoltEncoding, TheOptionOverridesTheMarkAndUnmarkedTablesKeepTheirBytes) {
  TempDir dir;
  const std::string table = dir.file("u.dbf");
  fixture::DbfSpec spec = fixture::make_dbf(0x03, {{"NAME", 'C', 6, 0}}, {{"Zo\x89"}});
  ASSERT_TRUE(fixture::write_dbf(table, spec));
  EXPECT_EQ(kolt({"get", table, "1", "NAME"}).out, "Zo\x89\n");  // unmarked: as stored
  EXPECT_EQ(kolt({"--encoding", "cp850", "get", table, "1", "NAME"}).out, "Zo\u00eb\n");
  spec.byte29 = 0x02;  // cp850
  ASSERT_TRUE(fixture::write_dbf(table, spec));
  EXPECT_EQ(kolt({"get", table, "1", "NAME"}).out, "Zo\u00eb\n");
  EXPECT_EQ(kolt({"--encoding=cp437", "get", table, "1", "NAME"}).out, "Zo\u00eb\n");  // same letter there
  EXPECT_EQ(kolt({"--encoding", "cp1252", "get", table, "1", "NAME"}).out, "Zo\u2030\n");
  RunResult unknown = kolt({"--encoding", "klingon", "get", table, "1", "NAME"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("'klingon' is not a code page"), std::string::npos) << unknown.err;
}

}  // namespace
