// Memo files shared with an independent xBase tool (Perl XBase): its texts read back
// exactly through _KOLTDBASE, and it reads back exactly the texts we wrote. The tables
// come from tests/interop/data (made by Perl XBase and by libxbase64, whose file has a
// free-block chain).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/memo_check.h"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Every record's NOTES text as Perl XBase reads it; false when the tool is missing.
bool perl_memos(const std::string& dbf, std::vector<std::string>* texts) {
  std::string command =
      "perl -MXBase -e 'my $t = XBase->new(shift) or die XBase->errstr; "
      "for my $i (0..$t->last_record) { my ($d, $m) = $t->get_record($i, \"NOTES\"); "
      "$m = \"\" unless defined $m; print \"=\", unpack(\"H*\", $m), \"\\n\" }' '" +
      dbf + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << output;
    return false;
  }
  texts->clear();
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (output[at] != '=') {
      ADD_FAILURE() << "unexpected output: " << output.substr(at, end - at);
      return false;
    }
    texts->push_back(unhex(output.substr(at + 1, end - at - 1)));
    at = end + 1;
  }
  return true;
}

class MemoInteropTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
    std::string from = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/data/" + GetParam() + "/";
    for (const char* name : {"PEOPLE.DBF", "PEOPLE.DBT"}) {
      ASSERT_TRUE(fixture::write_file(dir.file(name), fixture::read_file(from + name))) << from + name;
    }
  }
  void TearDown() override { db.shutdown(); }

  std::string memo(int f, size_t length) { return db.get(f, "NOTES", int(length) + 1); }

  HostBasic db;
  fixture::TempDir dir;
  std::string dbf = dir.file("PEOPLE.DBF");
};

TEST_P(MemoInteropTest, TheirTextsReadBackExactly) {
  std::vector<std::string> theirs;
  ASSERT_TRUE(perl_memos(dbf, &theirs));
  ASSERT_EQ(theirs.size(), 300u);
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  size_t with_text = 0;
  for (size_t i = 0; i < theirs.size(); ++i) {
    ASSERT_EQ(db.go(f, int32_t(i + 1)), -1);
    EXPECT_EQ(memo(f, theirs[i].size()), theirs[i] + " ") << "record " << i + 1;
    with_text += !theirs[i].empty();
  }
  EXPECT_GT(with_text, 100u);
}

TEST_P(MemoInteropTest, TheyReadBackExactlyWhatWeWrote) {
  std::vector<std::string> expected;
  ASSERT_TRUE(perl_memos(dbf, &expected));
  int f = db.open(dbf);
  ASSERT_GT(f, 0);
  // Longer, shorter, emptied, first texts and bytes above 127, spread over the table.
  for (int32_t n = 1; n <= 300; n += 7) {
    std::string text;
    switch (n % 5) {
      case 0: text = ""; break;
      case 1: text = "short " + std::to_string(n); break;
      case 2: text = std::string(size_t(300 + n * 3), char('A' + n % 26)) + " end"; break;
      case 3: text = "caf\xe9 \x84\x94\x81 " + std::to_string(n) + "\r\nsecond line"; break;
      default: text = std::string(size_t(1200 + n), 'z'); break;
    }
    ASSERT_EQ(db.go(f, n), -1);
    ASSERT_EQ(db.put(f, "NOTES", text), -1) << n;
    expected[size_t(n - 1)] = text;
  }
  // A new record with a text assigned at the end of the file.
  ASSERT_EQ(db.go(f, 300), -1);
  ASSERT_EQ(db.skip(f, 1), 0);
  ASSERT_EQ(db.put(f, "NOTES", "appended memo"), -1);
  ASSERT_EQ(db.append(f), -1);
  expected.push_back("appended memo");
  ASSERT_EQ(db.close(f), -1);

  EXPECT_EQ(fixture::check_memo_table(dbf, dir.file("PEOPLE.DBT")), "");
  std::vector<std::string> theirs;
  ASSERT_TRUE(perl_memos(dbf, &theirs));
  ASSERT_EQ(theirs.size(), expected.size());
  for (size_t i = 0; i < theirs.size(); ++i) EXPECT_EQ(theirs[i], expected[i]) << "record " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(PeerTables, MemoInteropTest, ::testing::Values("db4_perl", "db4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
