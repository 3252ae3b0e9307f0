// kolt on a dBASE III table: the library is chosen by the table's version byte, or by
// --lib 3 / --lib 4, and every command works through the dBASE III library.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

class KoltDbase3 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ext : {".dbf", ".dbt"})
      ASSERT_TRUE(write_file(dir.file(std::string("people3") + ext),
                             read_file(tools_test::examples_dir() + "/data/people3" + ext)));
    table = dir.file("people3.dbf");
  }

  // kolt as a user runs it, with no library named in the environment either.
  RunResult kolt(std::vector<std::string> args) {
    args.insert(args.begin(), tools_test::kolt_program());
    return tools_test::run_process(args, {{"KOLTDB3_LIBRARY", ""}, {"KOLTDB4_LIBRARY", ""}});
  }

  TempDir dir;
  std::string table;
};

TEST_F(KoltDbase3, EveryCommandThroughTheLibraryTheVersionByteChooses) {
  RunResult info = kolt({"info", table});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("NOTES"), std::string::npos) << info.out;
  // Memo texts are written: only the dBASE III library writes dBASE III memo files.
  RunResult set = kolt({"set", table, "2", "CITY=Dallas, TX", "NOTES=Moved in 2024."});
  ASSERT_EQ(set.status, 0) << set.err;
  RunResult added = kolt({"append", table, "NAME=Gina Rossi", "BIRTH=07.08.1991", "NOTES=Added by kolt."});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "7\n");
  EXPECT_EQ(kolt({"delete", table, "3"}).status, 0);
  EXPECT_EQ(kolt({"recall", table, "4"}).status, 0);
  RunResult get = kolt({"get", dir.file("people3"), "2", "NOTES"});  // .dbf added
  EXPECT_EQ(get.out, "Moved in 2024.\n") << get.err;
  RunResult dump = kolt({"dump", table, "--csv"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("\r\n2,,\"Bob \"\"Bo\"\" Hart\",\"Dallas, TX\",27,38250.00,21.06.1997,F,Moved in 2024.\r\n"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("\r\n3,*,Chen Wei,"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("\r\n4,,Dora Diaz,"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("\r\n7,,Gina Rossi,,,,07.08.1991,,Added by kolt.\r\n"), std::string::npos) << dump.out;
  RunResult locked = kolt({"--lib", "3", "dump", table, "--lock"});
  EXPECT_EQ(locked.status, 0) << locked.err;

  // --lib 4 takes the dBASE IV library, which only reads dBASE III memo files.
  RunResult four = kolt({"--lib", "4", "set", table, "2", "NOTES=Not written."});
  EXPECT_EQ(four.status, 1) << four.out;
  EXPECT_EQ(kolt({"--lib", "4", "get", table, "2", "NOTES"}).out, "Moved in 2024.\n");
}

TEST_F(KoltDbase3, CheckChecksADbaseIIIMemoFile) {
  RunResult sound = kolt({"check", table});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_NE(sound.out.find("(dBASE III memo file), sound"), std::string::npos) << sound.out;
  // Cut after the first text's block: later texts lie past the end.
  std::string memo = read_file(dir.file("people3.dbt"));
  ASSERT_GT(memo.size(), 1024u);
  ASSERT_TRUE(write_file(dir.file("people3.dbt"), memo.substr(0, 1024)));
  RunResult cut = kolt({"check", table});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("lies past the end of the file"), std::string::npos) << cut.out;
}

TEST_F(KoltDbase3, VantrelErrorComesWithTheReasonKoltCanSee) {
  RunResult wrong_lib = kolt({"--lib", "4", "set", table, "1", "NOTES=hello"});
  EXPECT_EQ(wrong_lib.status, 1);
  EXPECT_NE(wrong_lib.err.find("libkoltdb4 does not write dBASE III memos; use --lib 3"), std::string::npos)
      << wrong_lib.err;
  RunResult five = kolt({"--lib", "5", "info", table});
  EXPECT_EQ(five.status, 2);
  EXPECT_NE(five.err.find("--lib takes 3, 4 or the path of a library, not '5'"), std::string::npos) << five.err;
}

// A table its user may not write: read as `nobody` (setpriv), every change refused as
// read-only, and the file unchanged.
TEST_F(KoltDbase3, ATableTheUserMayNotWriteIsReadAndEveryChangeRefusedAsReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kolt as another user";
  std::string setpriv = tools_test::find_on_path("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv missing";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string before = read_file(table);
  auto as_nobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                     tools_test::kolt_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return tools_test::run_process(argv, {{"KOLTDB3_LIBRARY", ""}, {"KOLTDB4_LIBRARY", ""}});
  };
  for (const char* lib : {"3", "4"}) {
    RunResult get = as_nobody({"--lib", lib, "get", table, "2", "NAME"});
    EXPECT_EQ(get.status, 0) << lib << ": " << get.err;
    EXPECT_NE(get.out.find("Bob"), std::string::npos) << get.out;
    RunResult memo = as_nobody({"--lib", lib, "get", table, "1", "NOTES"});  // the memo file read-only too
    EXPECT_EQ(memo.status, 0) << lib << ": " << memo.err;
    EXPECT_NE(memo.out.find("Team lead"), std::string::npos) << memo.out;
    for (std::vector<std::string> change : {std::vector<std::string>{"set", table, "2", "CITY=Rome"},
                                            {"append", table, "NAME=Eve"},
                                            {"delete", table, "1"}}) {
      change.insert(change.begin(), {"--lib", lib});
      RunResult r = as_nobody(change);
      EXPECT_EQ(r.status, 1) << lib << " " << change[2];
      EXPECT_NE(r.err.find("read-only"), std::string::npos) << lib << " " << change[2] << ": " << r.err;
    }
  }
  EXPECT_EQ(read_file(table), before);

  // A table with a production index: the index file is opened read-only as well.
  const std::string indexed = dir.file("indexed.dbf");
  fixture::MdxSpec tags;
  tags.tags.push_back(fixture::char_tag("NAME", "NAME"));
  ASSERT_TRUE(fixture::write_table(
      indexed, fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}}, {{"SMITH"}, {"ADAMS"}, {"JONES"}}), tags));
  ASSERT_EQ(chmod(indexed.c_str(), 0644), 0);
  ASSERT_EQ(chmod(fixture::mdx_path(indexed).c_str(), 0644), 0);
  const std::string index_before = read_file(fixture::mdx_path(indexed));
  RunResult seek = as_nobody({"seek", indexed, "NAME", "JONES", "--csv"});
  EXPECT_EQ(seek.out, "_RECNO,_DELETED,NAME\r\n3,,JONES\r\n") << seek.err;
  RunResult set = as_nobody({"set", indexed, "3", "NAME=ZORRO"});
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.err.find("read-only"), std::string::npos) << set.err;
  EXPECT_EQ(read_file(fixture::mdx_path(indexed)), index_before);
}

}  // namespace
