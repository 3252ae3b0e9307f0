// The kolt program run as a user would run it, on copies of the example table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

// Layout of the example table: header 257 bytes, records of 67 bytes.
const size_t kHeader = 257;
const size_t kRecord = 67;

class KoltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"people.dbf", "people.dbt"}) {
      std::string bytes = read_file(tools_test::examples_dir() + "/data/" + name);
      ASSERT_FALSE(bytes.empty()) << name;
      ASSERT_TRUE(write_file(dir.file(name), bytes));
    }
    table = dir.file("people.dbf");
  }

  RunResult kolt(std::vector<std::string> args) {
    args.insert(args.begin(), {tools_test::kolt_program(), "--lib", tools_test::library_path()});
    return tools_test::run_process(args);
  }
  std::string get(int recno, const std::string& field) {
    RunResult r = kolt({"get", table, std::to_string(recno), field});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string record_bytes(int recno) {
    return read_file(table).substr(kHeader + (recno - 1) * kRecord, kRecord);
  }

  TempDir dir;
  std::string table;
};

const char* kCsv =
    "_RECNO,_DELETED,NAME,CITY,AGE,SALARY,BIRTH,ACTIVE,NOTES\r\n"
    "1,,Alice Martin,Berlin,34,52000.50,14.03.1990,T,\"Team lead since 2019.\n"
    "Prefers mail to calls.\"\r\n"
    "2,,\"Bob \"\"Bo\"\" Hart\",\"Paris, TX\",27,38250.00,21.06.1997,F,\r\n"
    "3,,Chen Wei,Hamburg,41,-120.75,,T,Owes the club a refund.\r\n"
    "4,*,Dora Diaz,Lisbon,58,47000.00,02.01.1966,F,Left in 2023.\r\n"
    "5,,Emil Novak,Prague,,,30.11.1988,,\r\n"
    "6,,Fatima Khan,Oslo,29,61000.00,02.11.1995,T,Speaks four languages.\r\n";

TEST_F(KoltTest, InfoListsFieldsAndCount) {
  RunResult r = kolt({"info", table});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "  #  Name        Type  Length  Decimals\n"
            "  1  NAME        C         20         0\n"
            "  2  CITY        C         15         0\n"
            "  3  AGE         N          3         0\n"
            "  4  SALARY      N          9         2\n"
            "  5  BIRTH       D          8         0\n"
            "  6  ACTIVE      L          1         0\n"
            "  7  NOTES       M       4000         0\n"
            "Fields: 7\n"
            "Records: 6\n");
}

TEST_F(KoltTest, CsvQuotesCommasQuotesAndNewlines) {
  RunResult r = kolt({"dump", table, "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCsv);
}

TEST_F(KoltTest, PlainDumpKeepsOneRecordPerLine) {
  RunResult r = kolt({"dump", table});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0].rfind("  Recno Del NAME", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("Team lead since 2019.\\nPrefers mail to calls."), std::string::npos);
  EXPECT_EQ(lines[4].rfind("      4 *   Dora Diaz", 0), 0u) << lines[4];
  EXPECT_EQ(lines[2].rfind("      2     Bob \"Bo\" Hart", 0), 0u) << lines[2];
  EXPECT_NE(lines[3].find("  -120.75"), std::string::npos) << lines[3];
}

TEST_F(KoltTest, GetShowsValuesInHostForms) {
  struct Case {
    int recno;
    const char* field;
    const char* shown;
  } cases[] = {
      {1, "NAME", "Alice Martin\n"},
      {1, "birth", "14.03.1990\n"},  // names in any case, dates as DD.MM.YYYY
      {3, "BIRTH", "\n"},            // a blank date is empty
      {3, "SALARY", "-120.75\n"},
      {5, "AGE", "\n"},
      {1, "NOTES", "Team lead since 2019.\nPrefers mail to calls.\n"},
      {2, "NOTES", "\n"},
      {4, "CITY", "Lisbon\n"},  // deleted records are still read
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.recno, c.field), c.shown) << c.recno << c.field;
}

TEST_F(KoltTest, SetChangesOnlyTheNamedFieldsOfOneRecord) {
  std::string before = read_file(table);
  RunResult r = kolt({"set", table, "2", "CITY=Dallas, TX", "SALARY=39000", "BIRTH=29.02.1996",
                      "NOTES=First line\nsecond line", "AGE="});
  ASSERT_EQ(r.status, 0) << r.err;
  // Numbers are placed right-aligned with the field's decimals, dates as CCYYMMDD.
  EXPECT_EQ(record_bytes(2).substr(0, 57),
            " Bob \"Bo\" Hart       Dallas, TX         39000.0019960229F");
  EXPECT_EQ(get(2, "NOTES"), "First line\nsecond line\n");
  std::string after = read_file(table);
  for (int recno : {1, 3, 4, 5, 6})
    EXPECT_EQ(after.substr(kHeader + (recno - 1) * kRecord, kRecord),
              before.substr(kHeader + (recno - 1) * kRecord, kRecord))
        << recno;
  // The other memos are still there and readable.
  EXPECT_EQ(get(3, "NOTES"), "Owes the club a refund.\n");
}

TEST_F(KoltTest, AppendAddsARecordAndLeavesTheOthers) {
  std::string before = read_file(table);
  RunResult r = kolt({"append", table, "NAME=Gina Rossi", "AGE=33", "SALARY=-5.5",
                      "BIRTH=07.08.1991", "ACTIVE=T", "NOTES=Added, with \"quotes\"."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  std::string after = read_file(table);
  EXPECT_EQ(after.substr(kHeader, 6 * kRecord), before.substr(kHeader, 6 * kRecord));
  EXPECT_EQ(fixture::get_u32(after, 4), 7u);  // the header count is kept up to date
  RunResult csv = kolt({"dump", table, "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, std::string(kCsv) +
                         "7,,Gina Rossi,,33,-5.50,07.08.1991,T,\"Added, with \"\"quotes\"\".\"\r\n");
}

TEST_F(KoltTest, AppendToAnEmptyTable) {
  ASSERT_TRUE(write_file(table, read_file(table).substr(0, kHeader)));
  RunResult empty = kolt({"dump", table, "--csv"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "_RECNO,_DELETED,NAME,CITY,AGE,SALARY,BIRTH,ACTIVE,NOTES\r\n");
  RunResult r = kolt({"append", table, "NAME=Only One"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(get(1, "NAME"), "Only One\n");
}

TEST_F(KoltTest, DeleteAndRecallSetTheMark) {
  ASSERT_EQ(kolt({"delete", table, "2"}).status, 0);
  ASSERT_EQ(kolt({"recall", table, "4"}).status, 0);
  EXPECT_EQ(record_bytes(2)[0], '*');
  EXPECT_EQ(record_bytes(4)[0], ' ');
  EXPECT_EQ(record_bytes(2).substr(1), read_file(tools_test::examples_dir() + "/data/people.dbf")
                                           .substr(kHeader + kRecord + 1, kRecord - 1));
  RunResult r = kolt({"dump", table, "--csv"});
  EXPECT_NE(r.out.find("\r\n2,*,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n4,,"), std::string::npos) << r.out;
}

TEST_F(KoltTest, LibraryRefusalsPrintItsMessageAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"info", "NOSUCH.DBF"}, "Could not open file"},
      {{"get", "@", "1", "PHONE"}, "Field name not found"},
      {{"get", "@", "99", "NAME"}, "No current record"},
      {{"set", "@", "1", "NAME=X", "PHONE=1"}, "Field name not found"},
      {{"delete", "@", "7"}, "No current record"},
  };
  std::string before = read_file(table);
  for (Case& c : cases) {
    for (std::string& a : c.args) {
      if (a == "@") a = table;
      if (a == "NOSUCH.DBF") a = dir.file(a);
    }
    RunResult r = kolt(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(read_file(table), before);
}

TEST_F(KoltTest, UsageErrorsExitTwoAndChangeNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"info"},
      {"frobnicate", "@"},
      {"dump", "@", "--xml"},
      {"--wait", "soon", "info", "@"},
      {"get", "@", "x", "NAME"},
      {"get", "@", "0", "NAME"},
      {"set", "@", "1"},
      {"set", "@", "1", "NAME"},
      // Values that the field would cut or garble are refused before anything is written,
      // even after a good assignment.
      {"set", "@", "1", "CITY=Rome", "BIRTH=1990-03-14"},
      {"set", "@", "1", "BIRTH=30.02.1990"},
      {"set", "@", "1", "AGE=1234"},
      {"set", "@", "1", "AGE=3x"},
      {"set", "@", "1", "SALARY=1.255"},
      {"set", "@", "1", "NAME=A name far longer than twenty"},
      {"set", "@", "1", "ACTIVE=maybe"},
      {"append", "@", "AGE=-999"},
  };
  std::string before = read_file(table);
  for (std::vector<std::string> args : cases) {
    for (std::string& a : args)
      if (a == "@") a = table;
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.back()) << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(read_file(table), before);
}

TEST_F(KoltTest, FindsTheLibraryFromTheEnvironmentOrSaysWhatIsMissing) {
  RunResult from_env = tools_test::run_process({tools_test::kolt_program(), "get", table, "1", "CITY"},
                                               {{"KOLTDB4_LIBRARY", tools_test::library_path()}});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.out, "Berlin\n");
  RunResult missing = tools_test::run_process(
      {tools_test::kolt_program(), "--lib", dir.file("none.so"), "info", table});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot load libkoltdb4.so"), std::string::npos) << missing.err;
}

}  // namespace
