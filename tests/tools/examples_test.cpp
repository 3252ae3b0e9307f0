// The host examples run as real clients of the library, each on a copy of the example
// table: the Gambas program examples/basic/people.gbs, the C program examples/c/people.c
// and the yabasic program examples/yabasic/people.yab. Each lists the table, appends a
// record, changes another and lists the result.
#include <gtest/gtest.h>

#include <string>

#include "run_process.h"
#include "support/dbf_builder.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

// What every example prints; `host` names it in the appended record's note.
std::string listing(const std::string& host) {
  return std::string(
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
    "7   Gina Rossi | Turin | 33 | 45500.50 | 07.08.1991 | T | Added from ") + host + ".\n";
}

// The BASIC example on each library: the dBASE IV table through libkoltdb4, the same
// table in dBASE III form through libkoltdb3.
struct GambasRun {
  const char* script;  // in examples/basic
  const char* table;   // in examples/data, with its .dbt
  const char* library;
};

class GambasExample : public ::testing::TestWithParam<GambasRun> {};

TEST_P(GambasExample, ListsAppendsAndChangesThroughTheLibrary) {
  std::string gbs3 = tools_test::find_on_path("gbs3");
  ASSERT_FALSE(gbs3.empty())
      << "gbs3 (the Gambas 3 scripter) is not on PATH; this test runs the BASIC example "
         "with it. Install it: apt-get install --no-install-recommends gambas3-scripter";
  const GambasRun& run = GetParam();
  TempDir dir;
  for (const char* ext : {".dbf", ".dbt"})
    ASSERT_TRUE(write_file(dir.file(std::string(run.table) + ext),
                           read_file(tools_test::examples_dir() + "/data/" + run.table + ext)));
  std::string script = tools_test::examples_dir() + "/basic/" + run.script;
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
  RunResult r = tools_test::run_process({gbs3, script, std::string(run.table) + ".dbf"}, env, dir.path(), 120);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, listing("BASIC")) << r.err;
  EXPECT_EQ(r.err, "");  // no failure message, no allocation left unfreed

  // The changes are in the files, as another program sees them.
  RunResult check = tools_test::run_process({tools_test::kolt_program(), "--lib", run.library, "dump",
                                             dir.file(std::string(run.table) + ".dbf"), "--csv"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("\r\n2,,\"Bob \"\"Bo\"\" Hart\",\"Dallas, TX\",27,39000.00,"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\r\n7,,Gina Rossi,Turin,33,45500.50,07.08.1991,T,Added from BASIC.\r\n"),
            std::string::npos)
      << check.out;
}

INSTANTIATE_TEST_SUITE_P(Libraries, GambasExample,
                         ::testing::Values(GambasRun{"people.gbs", "people", KOLTDB4_LIBRARY},
                                           GambasRun{"people3.gbs", "people3", KOLTDB3_LIBRARY}),
                         [](const ::testing::TestParamInfo<GambasRun>& info) {
                           return std::string(info.param.table);
                         });

// Programs that run without the sanitizer runtime need it preloaded to load a sanitized
// library.
void add_sanitizer_runtime(std::vector<std::pair<std::string, std::string>>* env) {
#ifdef KOLTDB_ASAN_RUNTIME
  env->push_back({"LD_PRELOAD", KOLTDB_ASAN_RUNTIME});
  env->push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#else
  (void)env;
#endif
}

TEST(HostExamples, CAndYabasicListAppendAndChangeThroughTheLibrary) {
  std::string yabasic = tools_test::find_on_path("yabasic");
  ASSERT_FALSE(yabasic.empty()) << "yabasic is not on PATH; install it: apt-get install yabasic";
  struct Host {
    const char* note;
    std::vector<std::string> argv;  // the table's path follows
    bool instrumented;              // built with the sanitizers when the library is
  } hosts[] = {
      {"C", {KOLTDB_C_EXAMPLE}, true},
      {"yabasic", {yabasic, tools_test::examples_dir() + "/yabasic/people.yab"}, false},
  };
  for (const Host& host : hosts) {
    TempDir dir;
    for (const char* name : {"people.dbf", "people.dbt"})
      ASSERT_TRUE(write_file(dir.file(name), read_file(tools_test::examples_dir() + "/data/" + name)));
    std::vector<std::string> argv = host.argv;
    argv.push_back(dir.file("people.dbf"));
    std::vector<std::pair<std::string, std::string>> env = {{"KOLTDB4_LIBRARY", tools_test::library_path()}};
    if (!host.instrumented) add_sanitizer_runtime(&env);
    RunResult r = tools_test::run_process(argv, env, dir.path(), 120);
    EXPECT_EQ(r.status, 0) << host.note << ": " << r.out << r.err;
    EXPECT_EQ(r.out, listing(host.note)) << r.err;
    EXPECT_EQ(r.err, "") << host.note;
  }
}

// The indexed examples are what kolt's index commands make of the example tables now
// (tools/make_indexed_examples.sh), and sound.
TEST(IndexedExamples, AreWhatTheIndexCommandsMakeAndSound) {
  TempDir dir;
  RunResult made = tools_test::run_process(
      {"/bin/sh", std::string(KOLTDB_SOURCE_DIR) + "/tools/make_indexed_examples.sh", tools_test::kolt_program(),
       dir.file("indexed")});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  for (const char* name : {"people.dbf", "people.mdx", "people3.dbf", "names.ndx"})
    EXPECT_TRUE(read_file(dir.file(std::string("indexed/") + name)) ==
                read_file(tools_test::examples_dir() + "/data/indexed/" + name))
        << name << " differs: run tools/make_indexed_examples.sh";
  std::string data = tools_test::examples_dir() + "/data/indexed/";
  RunResult mdx = tools_test::run_process({tools_test::kolt_program(), "check", data + "people.dbf"});
  EXPECT_EQ(mdx.status, 0) << mdx.out;
  RunResult ndx = tools_test::run_process(
      {tools_test::kolt_program(), "--index", data + "names.ndx", "check", data + "people3.dbf"});
  EXPECT_EQ(ndx.status, 0) << ndx.out;
}

}  // namespace
