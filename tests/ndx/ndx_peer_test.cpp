// NDX files kept by another library: every index holds the key of every record as
// the table's expected content gives it, and our seeks and skips follow the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "check/ndx_check.h"
#include "engine3/index3_internal.h"
#include "ndx/ndx_engine.h"
#include "support/dbf_builder.h"
#include "support/ndx_builder.h"

namespace {

// Checks index files made by another library against a text table of the records they were built
// from. The table is parsed into rows, and each index has a function that derives the key it
// should hold for a row, giving a map from record number to key. The first test compares files as
// they are with that map and then walks and seeks them through the engine. The second changes
// copies and has both the checker and Perl read the result.
const std::string kData = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/data/";

// expected.tsv: record number, deletion flag, then the fields; \xNN and \\ escapes.
std::vector<std::vector<std::string>> expected_rows() {
  std::ifstream in(kData + "expected.tsv");
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    // Starting with one empty cell means a row with n tabs yields n + 1 cells, so empty fields
    // keep their column.
    std::vector<std::string> cells(1);
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\t') {
        cells.emplace_back();
      } else if (c == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        if (e == 'x') {
          // For \x41 the index stands on the x: the two digits after it give byte 0x41, and adding
          // 2 leaves it on the last digit for the loop to step past.
          cells.back() += static_cast<char>(std::strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          cells.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        }
      } else {
        cells.back() += c;
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// Changes ASCII letters only, so bytes above 127 pass through whatever the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

struct PeerIndex {
  const char* file;
  // The key of a row (columns: 0 record, 1 flag, 2 NAME, 3 CITY, 4 AGE, 5 SALARY, 6 BIRTH).
  std::string (*key)(const std::vector<std::string>& row);
};

std::string text_key(const std::string& s, int n) { return fixture::ndx_text_key(s, n); }
// An empty field counts as 0, since std::stod throws on empty text.
std::string number_key(const std::string& s) { return fixture::ndx_number_key(s.empty() ? 0.0 : std::stod(s)); }

// The order matters: the second test picks its entries by position.
const PeerIndex kPeerIndexes[] = {
    {"NAME.NDX", [](const auto& r) { return text_key(r[2], 20); }},
    {"UNAME.NDX", [](const auto& r) { return text_key(upper(r[2]), 20); }},
    {"NAME8.NDX", [](const auto& r) { return text_key(r[2], 8); }},
    {"AGE.NDX", [](const auto& r) { return number_key(r[4]); }},
    {"SALARY.NDX", [](const auto& r) { return number_key(r[5]); }},
    {"BIRTHS.NDX", [](const auto& r) { return text_key(r[6], 8); }},
    {"BIRTH.NDX", [](const auto& r) { return text_key(r[6], 8); }},  // dates as CCYYMMDD text
};

TEST(NdxPeerFiles, EveryIndexHoldsEveryRecordInOrderAndSeeksFindThem) {
  auto rows = expected_rows();
  ASSERT_EQ(rows.size(), 300u);
  fresh_engine(10);
  for (const PeerIndex& peer : kPeerIndexes) {
    SCOPED_TRACE(peer.file);
    std::map<uint32_t, std::string> expected;
    for (const auto& row : rows) expected[static_cast<uint32_t>(std::stoul(row[0]))] = peer.key(row);
    std::string path = kData + "db3/" + peer.file;
    koltcheck::NdxReport report = koltcheck::check_ndx(path, 300, &expected);
    ASSERT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);

    NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
    ASSERT_NE(index, nullptr);
    std::vector<uint32_t> order;
    ASSERT_EQ(i4first_key(index), 0);
    do order.push_back(static_cast<uint32_t>(i3current_record(index)));
    while (i4skip(index, 1) == 1);
    EXPECT_EQ(order, report.records);
    for (size_t i = 0; i < report.keys.size(); ++i) {
      if (i > 0 && report.keys[i] == report.keys[i - 1]) continue;
      ASSERT_EQ(i4seek_key(index, reinterpret_cast<const unsigned char*>(report.keys[i].data())), 0);
      EXPECT_EQ(static_cast<uint32_t>(i3current_record(index)), report.records[i]);
    }
    EXPECT_EQ(i3close(index, nullptr), 0);
  }
}

// Changed by us, read back by Perl XBase: the same order as ours and the checker's.
TEST(NdxPeerFiles, FilesWeChangeReadBackInOurOrderByPerlXBase) {
  auto rows = expected_rows();
  fresh_engine(10);
  fixture::TempDir dir;
  for (int which : {0, 3, 6}) {  // NAME, AGE, BIRTH (character date keys)
    const PeerIndex& peer = kPeerIndexes[which];
    SCOPED_TRACE(peer.file);
    std::string path = dir.file(peer.file);
    ASSERT_TRUE(fixture::write_file(path, fixture::read_file(kData + "db3/" + peer.file)));
    std::map<uint32_t, std::string> expected;
    for (const auto& row : rows) expected[static_cast<uint32_t>(std::stoul(row[0]))] = peer.key(row);
    NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
    ASSERT_NE(index, nullptr);
    // New records take the keys of old ones (many equal keys); every third old one goes.
    for (uint32_t record = 301; record <= 450; ++record) {
      std::string key = expected[record - 300 + (record % 7)];
      ASSERT_EQ(i4add_key(index, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int32_t>(record)), 0);
      expected[record] = key;
    }
    for (uint32_t record = 1; record <= 300; record += 3) {
      ASSERT_EQ(I3REMOVE(index, reinterpret_cast<const unsigned char*>(expected[record].data()), static_cast<int32_t>(record)), 0);
      expected.erase(record);
    }
    ASSERT_EQ(i3close(index, nullptr), 0);
    koltcheck::NdxReport report = koltcheck::check_ndx(path, 450, &expected);
    ASSERT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
    std::vector<uint32_t> perl;
    std::string error;
    ASSERT_TRUE(fixture::perl_ndx_records(path, &perl, &error)) << error;
    EXPECT_EQ(perl, report.records);
  }
}

}  // namespace
