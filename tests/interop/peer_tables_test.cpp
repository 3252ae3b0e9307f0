// Tables made by independent xBase tools (python3-dbf, Perl XBase) are read through
// _KOLTDBASE field for field; records we change and append are read back by
// python3-dbfread. The peer tools are required: a missing one fails the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/peer_tables.h"
#include "support/peer_tools.h"

namespace {

using namespace peer;
using fixture::run_command;
using fixture::shell_quote;

// The sample: every field kind, negatives, values filling the width, blanks and
// deleted records.
Table sample() {
  Table t;
  t.fields = {{"NAME", 'C', 20, 0},  {"QTY", 'N', 5, 0}, {"PRICE", 'N', 9, 2},
              {"RATE", 'N', 6, 3},   {"BIRTH", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0}};
  t.rows = {
      {false, {"Ann Smith", "42", "-12.50", "0.125", "19900102", "T"}},
      {false, {"ABCDEFGHIJKLMNOPQRST", "-9999", "123456.78", "-1.500", "20241231", "F"}},
      {true, {"Deleted one", "7", "0.00", "1.000", "18991231", "T"}},
      {false, {"", "", "", "", "", ""}},
      {false, {"O'Neil & Co.", "0", "-0.01", "0.000", "20000229", "F"}},
      {true, {"Gone", "", "5.00", "", "", ""}},
      {false, {"Last", "99999", "999999.99", "99.999", "19000101", "T"}},
  };
  return t;
}

struct Peer {
  const char* name;
  const char* script;
  int version_byte;  // header byte 0 the peer writes
  int byte29;        // header byte 29 the peer writes
};

const Peer kPeers[] = {
    {"python3-dbf", "make_pydbf.py", 0x03, 0x01},  // the code-page byte, and no MDX
    {"Perl XBase", "make_xbase.pl", 0x04, 0x00},
};

class PeerTables : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    require_peers();
    ASSERT_TRUE(db_.ok()) << db_.load_error();
    ASSERT_EQ(db_.init(), -1);
  }
  void TearDown() override { db_.shutdown(); }

  // Has the peer make the sample table; returns its path.
  std::string make(const Table& t) {
    std::string desc = dir_.file("sample.tsv"), table = dir_.file("SAMPLE.DBF");
    EXPECT_TRUE(fixture::write_file(desc, describe(t)));
    std::string out;
    EXPECT_EQ(run_command(kScripts + GetParam().script + " " + shell_quote(desc) + " " +
                      shell_quote(table), &out), 0)
        << GetParam().name << " could not make the table: " << out;
    return table;
  }

  fixture::TempDir dir_;
  HostBasic db_;
};

TEST_P(PeerTables, ReadsFieldForFieldWhatThePeerWrote) {
  Table want = sample();
  std::string path = make(want);
  std::string bytes = fixture::read_file(path);
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), GetParam().version_byte);
  EXPECT_EQ(static_cast<unsigned char>(bytes[29]), GetParam().byte29);

  Table got;
  read_through_library(db_, path, &got);
  ASSERT_EQ(got.fields.size(), want.fields.size());
  for (size_t i = 0; i < want.fields.size(); ++i) {
    const Field &w = want.fields[i], &g = got.fields[i];
    EXPECT_EQ(g.name + g.type + std::to_string(g.length) + "," + std::to_string(g.decimals),
              w.name + w.type + std::to_string(w.length) + "," + std::to_string(w.decimals));
  }
  expect_same_rows(want.rows, got.rows, GetParam().name);
}

TEST_P(PeerTables, WhatWeChangeAndAppendIsReadBackByDbfread) {
  Table model = sample();
  std::string path = make(model);
  int f = db_.open(path);
  ASSERT_GT(f, 0) << "error " << db_.error();
  auto put = [&](int field, const std::string& value) {
    EXPECT_EQ(db_.call(HF_PUT_FIELD, KOLTDB_PACKED_FIELD(f, field), HT_STRING,
                       HostString(value).ref()), -1)
        << "field " << field << " <- '" << value << "': error " << db_.error();
  };

  // Rewrite record 2 in every field; moving away writes it.
  ASSERT_EQ(db_.go(f, 2), -1);
  put(1, "Changed");
  put(2, "-42");
  put(3, "-3.25");
  put(4, "0.5");
  put(5, "31.12.1999");
  put(6, "T");
  model.rows[1].values = {"Changed", "-42", "-3.25", "0.500", "19991231", "T"};
  // Recall a record the peer deleted, delete a live one, blank what can be blank.
  ASSERT_EQ(db_.go(f, 3), -1);
  ASSERT_EQ(db_.call(HF_DELETED, f), -1);
  EXPECT_EQ(db_.call(HF_RECALL, f), -1);
  model.rows[2].deleted = false;
  ASSERT_EQ(db_.go(f, 5), -1);
  EXPECT_EQ(db_.call(HF_DELETE, f), -1);
  put(1, "");
  put(2, "");
  put(5, "  .  .    ");
  put(6, " ");
  model.rows[4] = {true, {"", "", "-0.01", "0.000", "", ""}};
  // A change to the last record, then new records from end of file.
  ASSERT_EQ(db_.go(f, 7), -1);
  put(3, "1.5");
  model.rows[6].values[2] = "1.50";
  const std::vector<std::vector<std::string>> added = {
      {"New 1", "1", "10.10", "1.1", "01.02.2003", "T"},
      {"New 2", "-2", "-20.02", "-2.2", "28.02.2004", "F"},
      {"New 3", "", "0", "", "", ""},  // empty: left as end of file has it (blank)
  };
  model.rows.push_back({false, {"New 1", "1", "10.10", "1.100", "20030201", "T"}});
  model.rows.push_back({true, {"New 2", "-2", "-20.02", "-2.200", "20040228", "F"}});
  model.rows.push_back({false, {"New 3", "", "0.00", "", "", ""}});
  for (size_t i = 0; i < added.size(); ++i) {
    ASSERT_EQ(db_.skip(f, 1), 0);  // past the last record
    ASSERT_EQ(db_.error(), 0);
    for (size_t k = 0; k < added[i].size(); ++k) {
      if (!added[i][k].empty()) put(static_cast<int>(k) + 1, added[i][k]);
    }
    if (i == 1) {
      EXPECT_EQ(db_.call(HF_DELETE, f), -1);
    }
    ASSERT_EQ(db_.append(f), -1) << "error " << db_.error();
    EXPECT_EQ(db_.recno(f), static_cast<int32_t>(8 + i));
  }
  EXPECT_EQ(db_.count(f), 10);
  EXPECT_EQ(db_.close(f), -1);

  // The header count and the file length after close.
  std::string bytes = fixture::read_file(path);
  ASSERT_GE(bytes.size(), 32u);
  uint32_t header_length = fixture::get_u16(bytes, 8), record_length = fixture::get_u16(bytes, 10);
  EXPECT_EQ(fixture::get_u32(bytes, 4), 10u);
  EXPECT_EQ(bytes.size(), header_length + 10 * record_length + 1);
  EXPECT_EQ(bytes.back(), '\x1A');

  int64_t header_count = -1;
  std::vector<Row> live, deleted, want_live, want_deleted;
  read_with_peer("dump_dbfread.py", path, &header_count, &live, &deleted);
  EXPECT_EQ(header_count, 10);
  for (const Row& r : model.rows) (r.deleted ? want_deleted : want_live).push_back(r);
  expect_same_rows(want_live, live, "live records as dbfread reads them");
  expect_same_rows(want_deleted, deleted, "deleted records as dbfread reads them");

  // And our own reading after a fresh open agrees with the model as a whole.
  Table again;
  read_through_library(db_, path, &again);
  expect_same_rows(model.rows, again.rows, "reopened");
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerTables, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           return std::string(info.param.script).substr(5, 5);  // pydbf, xbase
                         });

// The PEOPLE table as made and changed by the peers, with dBASE IV memo files (copied
// into our test data; opened from a temporary copy so the originals stay as they are).
class ReadyMadeTables : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadyMadeTables, MatchExpectedContent) {
  fixture::TempDir dir;
  copy_people(GetParam(), dir);
  HostBasic db;
  ASSERT_TRUE(db.ok()) << db.load_error();
  ASSERT_EQ(db.init(), -1);
  Table got;
  read_through_library(db, dir.file("PEOPLE.DBF"), &got);
  db.shutdown();
  ASSERT_EQ(got.fields.size(), 7u);
  EXPECT_EQ(got.fields[6].type, 'M');
  std::vector<Row> want = expected_people();
  ASSERT_EQ(want.size(), 300u);
  expect_same_rows(want, got.rows, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Peers, ReadyMadeTables, ::testing::Values("db4", "db4_perl"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// python3-dbf's PEOPLE: version 0x83 announces a memo file in the dBASE III form, whose
// header holds no block size; header byte 29 is its code-page byte and there is no MDX.
// The table reads whole, memo texts included; this library writes only dBASE IV memo
// blocks, so every memo write is refused and the memo file stays byte for byte as it was.
TEST(ReadyMadeDbase3Table, ReadsWholeAndRefusesEveryMemoWrite) {
  fixture::TempDir dir;
  copy_people("db3_pydbf", dir);
  HostBasic db;
  ASSERT_TRUE(db.ok()) << db.load_error();
  ASSERT_EQ(db.init(), -1);
  const std::string path = dir.file("PEOPLE.DBF");
  ASSERT_EQ(static_cast<unsigned char>(fixture::read_file(path)[29]), 0x01);
  const std::string memo_before = fixture::read_file(dir.file("PEOPLE.DBT"));

  Table got;
  read_through_library(db, path, &got);
  expect_same_rows(expected_people(), got.rows, "db3_pydbf");

  int f = db.open(path);
  ASSERT_GT(f, 0);
  ASSERT_EQ(db.go(f, 2), -1);
  const std::string notes = db.get(f, "NOTES", 200);
  EXPECT_EQ(db.put(f, "NOTES", "a new text"), 0);
  EXPECT_EQ(db.error(), HE_ENGINE);
  EXPECT_EQ(db.get(f, "NOTES", 200), notes);
  EXPECT_EQ(db.put(f, "NAME", "Renamed"), -1);  // the other fields are still written
  EXPECT_EQ(db.skip(f, 1), -1);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NAME", 7), "Renamed");
  EXPECT_EQ(db.get(f, "NOTES", 200), notes);
  // An appended record gets a blank memo field, as the dBASE III form has it.
  while (db.skip(f, 1) == -1) {
  }
  EXPECT_EQ(db.put(f, "NAME", "Appended"), -1);
  EXPECT_EQ(db.append(f), -1);
  EXPECT_EQ(db.get(f, "NOTES", 5), "     ");
  EXPECT_EQ(db.close(f), -1);
  db.shutdown();
  EXPECT_TRUE(fixture::read_file(dir.file("PEOPLE.DBT")) == memo_before) << "the memo file changed";
  std::string bytes = fixture::read_file(path);
  const size_t header = fixture::get_u16(bytes, 8), length = fixture::get_u16(bytes, 10);
  ASSERT_EQ(bytes.size(), header + 301 * length + 1);
  EXPECT_EQ(bytes.substr(header + 300 * length + 1, 8), "Appended");
  EXPECT_EQ(bytes.substr(header + 301 * length - 10, 10), std::string(10, ' '));
}

}  // namespace
