// kolt on a table with a production index: the tags in info, a dump in tag order, a
// seek, and check on a sound and a damaged index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"

namespace {

class KoltIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::DbfSpec table = fixture::make_dbf(
        0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"BORN", 'D', 8, 0}},
        {{"SMITH", "5", "19600315"}, {"ADAMS", "12", "19451201"}, {"JONES", "-3", "19991231"}, {"SMYTHE", "7", ""}});
    spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"), fixture::date_tag("BORN", "BORN")};
    spec.tags[1].descending = true;
    spec.tags[2].unique = true;
    spec.tags[2].filter = "QTY > 0";
    spec.tags[2].admit = [](const fixture::RecordView& r) { return std::stoi(r.trimmed("QTY")) > 0; };
    ASSERT_TRUE(fixture::write_table(path, table, spec, &layout));
  }
  tools_test::RunResult kolt(std::vector<std::string> args) {
    args.insert(args.begin(), {tools_test::kolt_program(), "--lib", tools_test::library_path()});
    return tools_test::run_process(args);
  }

  fixture::TempDir dir;
  std::string path = dir.file("PEOPLE.DBF");
  fixture::MdxSpec spec;
  fixture::MdxLayout layout;
};

}  // namespace

TEST_F(KoltIndex, InfoListsTheTags) {
  tools_test::RunResult r = kolt({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Tags: 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NAME       C  10  ascending  key NAME"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QTY        N  12  descending  key QTY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BORN       D   8  unique ascending  key BORN  for QTY > 0"), std::string::npos) << r.out;
}

TEST_F(KoltIndex, DumpFollowsTheTagAndSeekFindsTheRecord) {
  tools_test::RunResult r = kolt({"dump", "--tag", "qty", path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<size_t> at;
  for (const char* name : {"ADAMS", "SMYTHE", "SMITH", "JONES"}) at.push_back(r.out.find(name));
  EXPECT_TRUE(at[0] < at[1] && at[1] < at[2] && at[2] < at[3]) << r.out;  // 12, 7, 5, -3
  EXPECT_EQ(kolt({"dump", "--tag", "NOSUCH", path}).status, 1);

  r = kolt({"seek", path, "NAME", "SMY"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Record: 4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NAME: SMYTHE"), std::string::npos) << r.out;
  r = kolt({"seek", path, "BORN", "15.03.1960"});
  EXPECT_NE(r.out.find("Record: 1"), std::string::npos) << r.out;
  r = kolt({"seek", path, "NAME", "BROWN"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not found"), std::string::npos) << r.out;
}

TEST_F(KoltIndex, CheckReportsWhatIsWrong) {
  tools_test::RunResult r = kolt({"check", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sound"), std::string::npos) << r.out;
  std::string bytes = fixture::read_file(fixture::mdx_path(path));
  fixture::put_u16(bytes, layout.tags[0].root * 512u, 0xFFFF);
  ASSERT_TRUE(fixture::write_file(fixture::mdx_path(path), bytes));
  r = kolt({"check", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("tag NAME"), std::string::npos) << r.out;
  // A table without an index has nothing to check.
  std::string plain = dir.file("PLAIN.DBF");
  ASSERT_TRUE(fixture::write_dbf(plain, fixture::make_dbf(0x03, {{"A", 'C', 1, 0}})));
  r = kolt({"check", plain});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("no production index"), std::string::npos) << r.out;
}
