// kolt with --index on a dBASE III table: every index named is kept current by its
// writes, the first gives the order, seek and check work on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"

namespace {

const std::string kPeer = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/data/db3/";

class KoltNdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"PEOPLE.DBF", "PEOPLE.DBT", "NAME.NDX", "AGE.NDX"})
      ASSERT_TRUE(fixture::write_file(dir.file(f), fixture::read_file(kPeer + f)));
  }
  tools_test::RunResult kolt(std::vector<std::string> args) {
    std::vector<std::string> argv = {tools_test::kolt_program(), "--lib", KOLTDB3_LIBRARY, "--index",
                                     dir.file("AGE.NDX"), "--index", dir.file("NAME.NDX")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tools_test::run_process(argv);
  }
  fixture::TempDir dir;
};

TEST_F(KoltNdxTest, AppendKeepsEveryIndexCurrentAndSeekAndCheckUseThem) {
  tools_test::RunResult r = kolt({"append", dir.file("PEOPLE.DBF"), "NAME=NEWCOMER", "AGE=555"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "301\n");
  r = kolt({"seek", dir.file("PEOPLE.DBF"), dir.file("AGE.NDX"), "555", "--csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("\r\n") + 2, 13), "301,,NEWCOMER") << r.out;
  r = kolt({"seek", dir.file("PEOPLE.DBF"), dir.file("AGE.NDX"), "554"});
  EXPECT_EQ(r.status, 1);
  r = kolt({"check", dir.file("PEOPLE.DBF")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("AGE.NDX: 301 entries"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NAME.NDX: 301 entries"), std::string::npos) << r.out;
  // The first index gives the order of a dump: record 256 has the lowest age (-96).
  r = kolt({"dump", "--csv", dir.file("PEOPLE.DBF")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("\r\n") + 2, 4), "256,");
}

TEST_F(KoltNdxTest, CheckReportsADamagedIndex) {
  std::string bytes = fixture::read_file(dir.file("NAME.NDX"));
  bytes[512 * 2] = static_cast<char>(0xFF);  // a key count far above the node's capacity
  ASSERT_TRUE(fixture::write_file(dir.file("NAME.NDX"), bytes));
  tools_test::RunResult r = tools_test::run_process({tools_test::kolt_program(), "--lib", KOLTDB3_LIBRARY, "--index",
                                                     dir.file("NAME.NDX"), "check", dir.file("PEOPLE.DBF")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("above the node capacity"), std::string::npos) << r.out;
}

}  // namespace
