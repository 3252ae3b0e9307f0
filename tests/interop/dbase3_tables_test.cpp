// dBASE III tables with their memo files, made by independent tools (libxbase64,
// python3-dbf), through the dBASE III library: they read field for field and memo for
// memo as intended, and after our changes and appends Perl XBase, python3-dbf and
// python3-dbfread read back exactly what we wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/peer_tables.h"

namespace {

using namespace peer;

// The rows of a table as a peer reads them, in record order: the peer's dump lists live
// and deleted records apart, each in file order; model says which record is which.
std::vector<Row> peer_rows(const char* script, const std::string& path, const std::vector<Row>& model) {
  int64_t count = -1;
  std::vector<Row> live, deleted, rows;
  read_with_peer(script, path, &count, &live, &deleted);
  size_t l = 0, d = 0;
  for (const Row& r : model) {
    std::vector<Row>& from = r.deleted ? deleted : live;
    size_t& at = r.deleted ? d : l;
    rows.push_back(at < from.size() ? from[at++] : Row{});
  }
  return rows;
}

class Dbase3Tables : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
    copy_people(GetParam(), dir);
    path = dir.file("PEOPLE.DBF");
  }
  void TearDown() override { db.shutdown(); }

  HostBasic db{KOLTDB3_LIBRARY};
  fixture::TempDir dir;
  std::string path;
};

TEST_P(Dbase3Tables, ReadFieldForFieldAndMemoForMemo) {
  Table got;
  read_through_library(db, path, &got);
  ASSERT_EQ(got.fields.size(), 7u);
  EXPECT_EQ(got.fields[6].type, 'M');
  expect_same_rows(expected_people(), got.rows, GetParam());
}

// Fields of every kind and memos (longer ones moved to new blocks, shorter ones kept in
// place, one emptied) are changed, records deleted and recalled, and records appended
// from end of file with and without memos.
TEST_P(Dbase3Tables, WhatWeChangeAndAppendIsReadBackByEveryPeer) {
  require_peers();
  std::vector<Row> model = expected_people();
  std::vector<bool> touched(model.size() + 3, false);
  const std::string original = dir.file("ORIGINAL.DBF");
  ASSERT_TRUE(fixture::write_file(original, fixture::read_file(path)));
  ASSERT_TRUE(fixture::write_file(dir.file("ORIGINAL.DBT"), fixture::read_file(dir.file("PEOPLE.DBT"))));
  int f = db.open(path);
  ASSERT_EQ(f, 1) << "error " << db.error();
  auto put = [&](const char* field, const std::string& value) {
    EXPECT_EQ(db.put(f, field, value), -1) << field << " <- " << value << ": error " << db.error();
  };
  const std::string long_text = std::string(1500, 'L') + "\r\nend of a long text";
  ASSERT_EQ(db.go(f, 2), -1);
  put("NAME", "CHANGED");
  put("CITY", "ELSEWHERE");
  put("AGE", "-7");
  put("SALARY", "1234.5");
  put("BIRTH", "29.02.2000");
  put("ACTIVE", "F");
  put("NOTES", long_text);
  touched[1] = touched[2] = touched[3] = touched[4] = true;
  model[1].values = {"CHANGED", "ELSEWHERE", "-7", "1234.50", "20000229", "F", escape(long_text)};
  ASSERT_EQ(db.go(f, 3), -1);
  put("NOTES", "short");
  model[2].values[6] = "short";
  ASSERT_EQ(db.go(f, 4), -1);
  put("NOTES", "");
  model[3].values[6] = "";
  ASSERT_EQ(db.go(f, 5), -1);
  EXPECT_EQ(db.call(HF_DELETE, f), -1);
  model[4].deleted = true;
  for (size_t i = 0; i < model.size(); ++i) {
    if (!model[i].deleted || i == 4) continue;
    ASSERT_EQ(db.go(f, static_cast<int32_t>(i + 1)), -1);
    EXPECT_EQ(db.call(HF_RECALL, f), -1);
    model[i].deleted = false;
    touched[i] = true;
    break;
  }
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(db.skip(f, 1000), 0);  // past the last record
    put("NAME", "APPENDED " + std::to_string(i));
    put("AGE", std::to_string(i));
    std::string memo = i == 2 ? "" : "memo of appended record " + std::to_string(i);
    if (!memo.empty()) put("NOTES", memo);
    ASSERT_EQ(db.append(f), -1) << "error " << db.error();
    touched[model.size()] = true;
    model.push_back({false, {"APPENDED " + std::to_string(i), "", std::to_string(i), "", "", "", memo}});
  }
  EXPECT_EQ(db.count(f), 303);
  ASSERT_EQ(db.close(f), -1);
  EXPECT_EQ(db.error(), 0);

  std::string bytes = fixture::read_file(path);
  EXPECT_EQ(fixture::get_u32(bytes, 4), 303u);
  for (const char* script : {"dump_dbfread.py", "dump_pydbf.py", "dump_xbase.pl"}) {
    // Records we left alone are expected as this peer read them before: one of the
    // peers misreads a few memo texts of the original files.
    std::vector<Row> want = model;
    std::vector<Row> before = peer_rows(script, original, expected_people());
    for (size_t i = 0; i < before.size(); ++i)
      if (!touched[i]) want[i] = before[i];
    int64_t count = -1;
    std::vector<Row> live, deleted, want_live, want_deleted;
    read_with_peer(script, path, &count, &live, &deleted);
    for (const Row& r : want) (r.deleted ? want_deleted : want_live).push_back(r);
    EXPECT_EQ(count, 303) << script;
    expect_same_rows(want_live, live, std::string(GetParam()) + " live, read by " + script);
    expect_same_rows(want_deleted, deleted, std::string(GetParam()) + " deleted, read by " + script);
  }
  Table again;
  read_through_library(db, path, &again);
  expect_same_rows(model, again.rows, "reopened");
}

// Texts whose ending crosses into the next block, written at the end of the memo file,
// and short texts written after them, in new records and over an old text in place: each
// ends as the file's texts do, and every peer reads back exactly each text.
TEST_P(Dbase3Tables, TextsEndingAtABlockEdgeReadBackByEveryPeer) {
  require_peers();
  std::vector<Row> model = expected_people();
  int f = db.open(path);
  ASSERT_EQ(f, 1) << "error " << db.error();
  const std::vector<std::string> texts = {std::string(511, 'a'), "five!", std::string(510, 'b'),
                                          std::string(1023, 'c'), "x", std::string(1535, 'd')};
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(db.skip(f, 1000), 0);
    const std::string name = "EDGE " + std::to_string(i);
    EXPECT_EQ(db.put(f, "NAME", name), -1);
    EXPECT_EQ(db.put(f, "NOTES", texts[i]), -1) << i << ": error " << db.error();
    ASSERT_EQ(db.append(f), -1) << "error " << db.error();
    model.push_back({false, {name, "", "", "", "", "", texts[i]}});
  }
  // A short text over the first one, in its own block.
  ASSERT_EQ(db.go(f, 301), -1);
  EXPECT_EQ(db.put(f, "NOTES", "in place"), -1);
  model[300].values[6] = "in place";
  ASSERT_EQ(db.close(f), -1);
  const std::vector<Row> added(model.end() - long(texts.size()), model.end());
  for (const char* script : {"dump_dbfread.py", "dump_pydbf.py", "dump_xbase.pl"}) {
    int64_t count = -1;
    std::vector<Row> live, deleted;
    read_with_peer(script, path, &count, &live, &deleted);
    ASSERT_GE(live.size(), added.size()) << script;
    expect_same_rows(added, std::vector<Row>(live.end() - long(added.size()), live.end()),
                     std::string(GetParam()) + " read by " + script);
  }
  Table again;
  read_through_library(db, path, &again);
  expect_same_rows(model, again.rows, "reopened");
}

INSTANTIATE_TEST_SUITE_P(Peers, Dbase3Tables, ::testing::Values("db3", "db3_pydbf"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
