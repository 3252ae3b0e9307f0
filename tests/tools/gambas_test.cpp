// The BASIC example examples/basic/people.gbs run by the Gambas scripter as a real
// client of the library, on a copy of the example table.
#include <gtest/gtest.h>

#include <string>

#include "run_process.h"
#include "support/dbf_builder.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

const char* kListing =
    "Before (6 records)\n"
    "1   Alice Martin | Berlin | 34 | 52000.50 | 14.03.1990 | T | Team lead since 2019. / "
    "Prefers mail to calls.\n"
    "2   Bob \"Bo\" Hart | Paris, TX | 27 | 38250.00 | 21.06.1997 | F | \n"
    "3   Chen Wei | Hamburg | 41 | -120.75 |  | T | Owes the club a refund.\n"
    "4 * Dora Diaz | Lisbon | 58 | 47000.00 | 02.01.1966 | F | Left in 2023.\n"
    "5   Emil Novak | Prague |  |  | 30.11.1988 |  | \n"
    "6   Fatima Khan | Oslo | 29 | 61000.00 | 02.11.1995 | T | Speaks four languages.\n"
    "Appended record 7\n"
    "Changed record 2\n"
    "After (7 records)\n"
    "1   Alice Martin | Berlin | 34 | 52000.50 | 14.03.1990 | T | Team lead since 2019. / "
    "Prefers mail to calls.\n"
    "2   Bob \"Bo\" Hart | Dallas, TX | 27 | 39000.00 | 21.06.1997 | F | \n"
    "3   Chen Wei | Hamburg | 41 | -120.75 |  | T | Owes the club a refund.\n"
    "4 * Dora Diaz | Lisbon | 58 | 47000.00 | 02.01.1966 | F | Left in 2023.\n"
    "5   Emil Novak | Prague |  |  | 30.11.1988 |  | \n"
    "6   Fatima Khan | Oslo | 29 | 61000.00 | 02.11.1995 | T | Speaks four languages.\n"
    "7   Gina Rossi | Turin | 33 | 45500.50 | 07.08.1991 | T | Added from BASIC.\n";

TEST(GambasExample, ListsAppendsAndChangesThroughTheLibrary) {
  std::string gbs3 = tools_test::find_on_path("gbs3");
  ASSERT_FALSE(gbs3.empty())
      << "gbs3 (the Gambas 3 scripter) is not on PATH; this test runs the BASIC example "
         "with it. Install it: apt-get install --no-install-recommends gambas3-scripter";
  TempDir dir;
  for (const char* name : {"people.dbf", "people.dbt"})
    ASSERT_TRUE(write_file(dir.file(name), read_file(tools_test::examples_dir() + "/data/" + name)));
  std::string script = tools_test::examples_dir() + "/basic/people.gbs";
  std::vector<std::pair<std::string, std::string>> env = {
      {"LD_LIBRARY_PATH", tools_test::library_dir()},
      {"HOME", dir.path()},  // gbs3 keeps its compiled scripts under the home folder
      {"PWD", dir.path()}};
#ifdef KOLTDB_ASAN_RUNTIME
  // A sanitized library needs its runtime loaded first in a program built without it.
  env.push_back({"LD_PRELOAD", KOLTDB_ASAN_RUNTIME});
  env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#endif
  // A relative table name: the program goes back to the folder it was started from.
  RunResult r = tools_test::run_process({gbs3, script, "people.dbf"}, env, dir.path(), 120);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kListing) << r.err;
  EXPECT_EQ(r.err, "");  // no failure message, no allocation left unfreed

  // The changes are in the files, as another program sees them.
  RunResult check = tools_test::run_process({tools_test::kolt_program(), "--lib",
                                             tools_test::library_path(), "dump", dir.file("people.dbf"),
                                             "--csv"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("\r\n2,,\"Bob \"\"Bo\"\" Hart\",\"Dallas, TX\",27,39000.00,"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\r\n7,,Gina Rossi,Turin,33,45500.50,07.08.1991,T,Added from BASIC.\r\n"),
            std::string::npos)
      << check.out;
}

}  // namespace
