// The kolt program run as a user would run it, on copies of the example table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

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
// One delete-mark byte plus the field lengths that info lists, 20+15+3+9+8+1+10 = 66, makes 67.
// Record n starts at kHeader + (n - 1) * kRecord, so record 2 starts at byte 257 + 67 = 324.
const size_t kRecord = 67;

// gtest builds a new fixture object for each test, so a test may cut, overwrite or remove the
// table without disturbing the next one. The example files themselves are only read.
class KoltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"people.dbf", "people.dbt"}) {
      std::string bytes = read_file(tools_test::examples_dir() + "/data/" + name);
      // A missing example would read as an empty string; stopping here names the file instead of
      // letting later checks fail on an empty table. The memo file has to come along because NOTES
      // is a memo field.
      ASSERT_FALSE(bytes.empty()) << name;
      ASSERT_TRUE(write_file(dir.file(name), bytes));
    }
    table = dir.file("people.dbf");
  }

  RunResult kolt(std::vector<std::string> args) {
    // The program and its library go in front, so a test's list may begin with a general option
    // such as --wait as well as with a command. An empty list still gives a valid start of the
    // program, which the "no command given" case needs.
    args.insert(args.begin(), {tools_test::kolt_program(), "--lib", tools_test::library_path()});
    return tools_test::run_process(args);
  }
  // Returns the output with the newline kolt prints after the value, so a blank field comes back
  // as "\n" and not as an empty string. A failed run is reported but the caller goes on.
  std::string get(int recno, const std::string& field) {
    RunResult r = kolt({"get", table, std::to_string(recno), field});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Reads the file again on each call and so shows what the last kolt run left on disk. Record
  // numbers start at 1.
  std::string record_bytes(int recno) {
    return read_file(table).substr(kHeader + (recno - 1) * kRecord, kRecord);
  }

  TempDir dir;
  std::string table;
};

// Rows end in CR LF, while the line break inside Alice's memo stays a bare LF within its quotes.
// Text with a comma, quote or line break is quoted and inner quotes are doubled; blank numbers,
// dates and logicals are just empty between their commas.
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
  // Compares from the second line on, leaving the first line of the listing out. Without a newline
  // find gives npos, and npos + 1 is 0, so the whole output would be compared and the test would
  // fail cleanly.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "  #  Name        Type  Length  Decimals\n"
            "  1  NAME        C         20         0\n"
            "  2  CITY        C         15         0\n"
            "  3  AGE         N          3         0\n"
            "  4  SALARY      N          9         2\n"
            "  5  BIRTH       D          8         0\n"
            "  6  ACTIVE      L          1         0\n"
            "  7  NOTES       M         10         0\n"
            "Fields: 7\n"
            "Records: 6\n");
}

TEST_F(KoltTest, CsvQuotesCommasQuotesAndNewlines) {
  RunResult r = kolt({"dump", table, "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCsv);
}

// With the whole file locked for the run, both dumps read the same.
TEST_F(KoltTest, DumpWithTheWholeFileLockedReadsTheSame) {
  // The first element spells out its type because a braced list of braced lists gives the loop no
  // type to deduce. Each args is a copy, so adding --lock does not reach the next round.
  for (std::vector<std::string> args : {std::vector<std::string>{"dump", table}, {"dump", table, "--csv"}}) {
    RunResult plain = kolt(args);
    args.push_back("--lock");
    RunResult locked = kolt(args);
    ASSERT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, plain.out);
  }
}

TEST_F(KoltTest, PlainDumpKeepsOneRecordPerLine) {
  RunResult r = kolt({"dump", table});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // Cuts the output at line feeds; text after the last one would not be collected.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  // The header and six records. Record 1 has a memo of two lines, so a dump that printed its line
  // break as it is would give 8 lines here.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // rfind with position 0 tests only the start of the line. The header is lines[0], so lines[n] is
  // the row of record n.
  EXPECT_EQ(lines[0].rfind("  Recno Del NAME", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("Team lead since 2019.\\nPrefers mail to calls."), std::string::npos);
  EXPECT_EQ(lines[4].rfind("      4 *   Dora Diaz", 0), 0u) << lines[4];
  EXPECT_EQ(lines[2].rfind("      2     Bob \"Bo\" Hart", 0), 0u) << lines[2];
  EXPECT_NE(lines[3].find("  -120.75"), std::string::npos) << lines[3];
}

TEST_F(KoltTest, GetShowsValuesInHostForms) {
  // The value is shown as it is, unlike in the dumps: a line break in a memo is neither quoted nor
  // written as \n, and quotes would not be doubled.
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
  // The assignments cover one field of each kind but the logical one, and "AGE=" blanks its field.
  // The 57 bytes compared below are 1 mark + 20 + 15 + 3 + 9 + 8 + 1; the last 10 bytes refer to
  // the memo, so NOTES is checked by reading it back. 39000 becomes " 39000.00" in its 9 bytes.
  RunResult r = kolt({"set", table, "2", "CITY=Dallas, TX", "SALARY=39000", "BIRTH=29.02.1996",
                      "NOTES=First line\nsecond line", "AGE="});
  ASSERT_EQ(r.status, 0) << r.err;
  // Numbers are placed right-aligned with the field's decimals, dates as CCYYMMDD.
  EXPECT_EQ(record_bytes(2).substr(0, 57),
            " Bob \"Bo\" Hart       Dallas, TX         39000.0019960229F");
  EXPECT_EQ(get(2, "NOTES"), "First line\nsecond line\n");
  std::string after = read_file(table);
  // The neighbours are compared byte for byte with the copy read before the change, so a write
  // that starts too early or runs too long shows up with the number of the record it hit.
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
  // The six old records must be the same bytes, 6 * 67 = 402 from the header on. The header itself
  // is left out of this comparison, since its record count has to change.
  EXPECT_EQ(after.substr(kHeader, 6 * kRecord), before.substr(kHeader, 6 * kRecord));
  EXPECT_EQ(fixture::get_u32(after, 4), 7u);  // the header count is kept up to date
  RunResult csv = kolt({"dump", table, "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, std::string(kCsv) +
                         "7,,Gina Rossi,,33,-5.50,07.08.1991,T,\"Added, with \"\"quotes\"\".\"\r\n");
}

TEST_F(KoltTest, AppendToAnEmptyTable) {
  // Cutting the file at byte 257 takes the records away but leaves the header bytes, its record
  // count among them, as they were. The dump must still find nothing and the append must still
  // number its record 1.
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
  // The line break in front of the number ties the match to the start of a row, so a 2 or 4 within
  // some other value cannot satisfy it. The mark is the second column: "*" for deleted, empty
  // otherwise.
  RunResult r = kolt({"dump", table, "--csv"});
  EXPECT_NE(r.out.find("\r\n2,*,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n4,,"), std::string::npos) << r.out;
}

// Each case: the arguments ("@" is the table) and what the message must say.
struct MessageCase {
  std::vector<std::string> args;
  // Looked for anywhere in the error output, so a case can leave out the temporary directory that
  // stands before the file name.
  const char* message;
};

TEST_F(KoltTest, RefusalsNameTheCauseExitOneAndChangeNothing) {
  // These commands are well formed but cannot be carried out, which is status 1; malformed ones
  // end with 2. Several values lie just past a limit: 1234 has one digit too many for AGE, 65527
  // bytes is one over the memo limit, 1.255 needs a third decimal, and -999 needs four places with
  // its sign. The CITY text has only 15 letters and signs, but two of them take 2 bytes each,
  // which makes 17.
  std::vector<MessageCase> cases = {
      {{"get", "@", "1", "PHONE"}, "people.dbf: no field named PHONE"},
      {{"get", "@", "1", std::string(70000, 'N')}, "no field named NNNN"},  // longer than a host string
      {{"get", "@", "99", "NAME"}, "people.dbf: record 99 does not exist (the table has 6 records)"},
      {{"set", "@", "1", "NAME=X", "PHONE=1"}, "no field named PHONE"},
      {{"delete", "@", "7"}, "record 7 does not exist"},
      // Values that the field would cut or garble are refused before anything is written,
      // even after a good assignment; lengths are the table's bytes.
      {{"set", "@", "1", "CITY=Rome", "BIRTH=1990-03-14"}, "BIRTH: '1990-03-14' is not a date DD.MM.YYYY"},
      {{"set", "@", "1", "BIRTH=30.02.1990"}, "is not a date"},
      {{"set", "@", "1", "AGE=1234"}, "AGE: '1234' does not fit 3 digits with 0 decimals"},
      {{"set", "@", "1", "AGE=3x"}, "AGE: '3x' is not a number"},
      {{"set", "@", "1", "SALARY=1.255"}, "does not fit 9 digits with 2 decimals"},
      {{"set", "@", "1", "NAME=A name far longer than twenty"}, "is 29 bytes; the field holds 20"},
      {{"set", "@", "1", "CITY=Gr\xC3\xB6\xC3\x9F" "enwahnsinn!"}, "is 17 bytes; the field holds 15"},
      {{"set", "@", "1", "ACTIVE=maybe"}, "ACTIVE: logical values are T, F, Y, N or ?"},
      {{"set", "@", "1", "NOTES=" + std::string(65527, 'x')}, "memo texts are at most 65526"},
      {{"append", "@", "AGE=-999"}, "AGE: '-999' does not fit"},
  };
  std::string before = read_file(table);
  for (MessageCase& c : cases) {
    // By reference, so that the path really replaces "@" in the list handed to kolt. Only an
    // argument that is exactly "@" is replaced.
    for (std::string& a : c.args)
      if (a == "@") a = table;
    RunResult r = kolt(c.args);
    EXPECT_EQ(r.status, 1) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // One comparison at the end is enough to cover the whole list, because nothing puts the table
  // back between the cases.
  EXPECT_EQ(read_file(table), before);
}

TEST_F(KoltTest, OpenFailuresSayWhichFileAndWhy) {
  std::string dbf = read_file(table), dbt = read_file(dir.file("people.dbt"));
  std::string index_flag = dbf;
  // Byte 28 of a table header says that a production index belongs to it. With the byte set and no
  // people.mdx in the directory, opening has to fail on the index.
  index_flag[28] = 1;
  std::string no_block_size = dbt;
  // The memo header keeps its block size in these two bytes; zero leaves no size to find a memo
  // with.
  no_block_size[20] = no_block_size[21] = 0;
  struct Case {
    const char* name;
    // A function, so that the damage is done when its turn comes and not while the list is built.
    // It captures by reference, which holds because the strings and the list live in the same
    // test.
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"not found", [&] { std::remove(table.c_str()); }, "people.dbf: not found"},
      {"a directory", [&] { std::remove(table.c_str()); mkdir(table.c_str(), 0755); }, "people.dbf: is a directory, not a file"},
      {"a fifo", [&] { std::remove(table.c_str()); mkfifo(table.c_str(), 0644); }, "people.dbf: is not a regular file"},
      {"bad header", [&] { write_file(table, dbf.substr(0, 40)); }, "not a dBASE table (bad header)"},
      {"garbage", [&] { write_file(table, std::string(600, 'x')); }, "not a dBASE table (bad header)"},
      {"memo missing", [&] { std::remove(dir.file("people.dbt").c_str()); }, "its memo file"},
      {"memo a directory", [&] { std::remove(dir.file("people.dbt").c_str()); mkdir(dir.file("people.dbt").c_str(), 0755); },
       "people.dbt: is a directory"},
      {"memo bad header", [&] { write_file(dir.file("people.dbt"), no_block_size); }, "is damaged (bad header)"},
      {"index missing", [&] { write_file(table, index_flag); }, "its production index"},
      {"index unreadable", [&] { write_file(table, index_flag); write_file(dir.file("people.mdx"), std::string(1024, '\0')); },
       "people.mdx could not be read"},
  };
  for (const Case& c : cases) {
    c.arrange();
    RunResult r = kolt({"info", table});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Back to the example table for the next case.
    rmdir(table.c_str());
    // A case may have left a file, a fifo or a directory under either name, so both ways of
    // removing are tried and the one that does not fit simply fails. The fifo must be gone before
    // the table is written again: opening it for writing would wait for a reader.
    rmdir(dir.file("people.dbt").c_str());
    std::remove(table.c_str());
    std::remove(dir.file("people.mdx").c_str());
    ASSERT_TRUE(write_file(table, dbf) && write_file(dir.file("people.dbt"), dbt));
  }
  EXPECT_NE(kolt({"info", dir.file("people")}).out.find("Records: 6"), std::string::npos)
      << "the extension is added as the library adds it";
  if (geteuid() != 0) {  // root may read and write any file
    chmod(table.c_str(), 0444);  // read-only: read all the same
    EXPECT_EQ(kolt({"dump", table}).status, 0);
    // Last, because from here on the table cannot be read by this process either. The file can
    // still be removed, since that depends on the directory's permissions.
    chmod(table.c_str(), 0);
    RunResult r = kolt({"dump", table});
    EXPECT_NE(r.err.find("no permission to read it"), std::string::npos) << r.err;
  }
}

TEST_F(KoltTest, UsageErrorsNameWhatWasWrongAndExitTwo) {
  // Status 2 is for a command line that makes no sense by itself, whatever the table holds. So
  // record 0 or -1 is refused here as no record number, while 99 is a proper number and fails with
  // status 1 once the table is known to have 6 records.
  std::vector<MessageCase> cases = {
      {{}, "no command given"},
      {{"info"}, "info: missing FILE"},
      {{"frobnicate", "@"}, "unknown command 'frobnicate'"},
      {{"dump", "@", "--xml"}, "unknown option '--xml'"},
      {{"info", "--csv", "@"}, "--csv is an option of dump and seek only"},
      {{"get", "@", "1", "NAME", "--lock"}, "--lock is an option of dump only"},
      {{"info", "@", "extra"}, "info: unexpected argument 'extra'"},
      {{"--wait", "soon", "info", "@"}, "--wait takes seconds"},
      {{"get", "@", "1", "NAME", "--wait"}, "--wait needs a value"},
      {{"get", "@", "x", "NAME"}, "'x' is not a record number"},
      {{"get", "@", "0", "NAME"}, "'0' is not a record number"},
      {{"get", "@", "-1", "NAME"}, "'-1' is not a record number"},
      {{"get", "@", "1"}, "get: missing FIELD"},
      {{"set", "@", "1"}, "set: missing FIELD=VALUE"},
      {{"set", "@", "1", "NAME"}, "'NAME' is not FIELD=VALUE"},
  };
  std::string before = read_file(table);
  for (MessageCase& c : cases) {
    for (std::string& a : c.args)
      if (a == "@") a = table;
    RunResult r = kolt(c.args);
    EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line, not the whole usage: " << r.err;
  }
  EXPECT_EQ(read_file(table), before);
}

TEST_F(KoltTest, HelpVersionAndOptionsAfterTheCommand) {
  // In "dump -h" the request for help must win over the missing FILE, which would otherwise be a
  // usage error with status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"dump", "-h"}}) {
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out.rfind("usage: kolt", 0), 0u) << r.out;
  }
  RunResult version = kolt({"--version"});
  EXPECT_EQ(version.status, 0);
  // The literals are joined by the compiler, so KOLTDB_VERSION has to be defined as a quoted
  // string.
  EXPECT_EQ(version.out, "kolt " KOLTDB_VERSION "\n");
  RunResult late = kolt({"dump", table, "--csv", "--wait", "0"});
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(late.out, kCsv);
}

// Number of terminal columns before byte `at` of a UTF-8 line without wide characters.
size_t columns_before(const std::string& line, size_t at) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and add nothing; each other byte starts one
  // and adds 1. For "Zo\xC3\xAB" the bytes Z, o and C3 count and AB does not: 4 bytes, 3 columns.
  // `at` must lie within the line.
  for (size_t i = 0; i < at; i++) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return n;
}

TEST_F(KoltTest, PlainDumpAlignsColumnsByDisplayWidth) {
  // "K\xC3\xB8" and "benhavn" are separate literals because a hex escape takes in as many hex
  // digits as follow, and b and e are hex digits.
  ASSERT_EQ(kolt({"set", table, "2", "NAME=Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "CITY=K\xC3\xB8" "benhavn"}).status, 0);
  RunResult r = kolt({"dump", table});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 7u);
  size_t city = columns_before(lines[0], lines[0].find("CITY"));
  size_t age = columns_before(lines[0], lines[0].find("AGE"));
  EXPECT_EQ(columns_before(lines[1], lines[1].find("Berlin")), city);
  EXPECT_EQ(columns_before(lines[2], lines[2].find("K\xC3\xB8" "benhavn")), city) << lines[2];
  // AGE is right-aligned in its 3 places, so 27 has a blank before it, and that blank stands under
  // the A of the heading.
  EXPECT_EQ(columns_before(lines[2], lines[2].find(" 27")), age) << lines[2];
}

TEST_F(KoltTest, FindsTheLibraryFromTheEnvironmentOrSaysWhatIsMissing) {
  // Runs the program directly instead of through the fixture's kolt(), which would add --lib and
  // hide whether the environment variable is used.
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
