// kolt on a dBASE III table: the library is chosen by the table's version byte, or by
// --lib 3 / --lib 4, and every command works through the dBASE III library.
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

}  // namespace
