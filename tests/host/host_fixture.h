// Shared set-up of the host-level tests: the library loaded through the host stand-in,
// initialised afresh for each test and shut down after it, and small data files.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/dbf_builder.h"
#include "support/host_basic.h"

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    ASSERT_EQ(db.init(), -1);
  }
  void TearDown() override { db.shutdown(); }

  // PEOPLE.DBF: NAME C(20), AGE N(3,0), BORN D, OK L; three records.
  std::string people(const std::string& name = "PEOPLE.DBF") {
    fixture::DbfSpec spec = fixture::make_dbf(
        0x03,
        {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}},
        {{"ALICE", "31", "19911224", "T"}, {"BOB", "45", "19800101", "F"}, {"CAROL", "7", "", "?"}});
    std::string path = dir.file(name);
    EXPECT_TRUE(fixture::write_dbf(path, spec));
    return path;
  }

  // Expects the last error number and its message.
  void expect_error(int number, const char* message) {
    EXPECT_EQ(db.error(), number);
    EXPECT_EQ(db.error_text(), message);
  }

  HostBasic db;
  fixture::TempDir dir;
};

// Cases run twice: with the record locks every movement takes, and with the whole file
// locked (function 17 with 0) right after each open of the table, when records are read
// ahead in stretches.
class HostBothWays : public HostTest, public ::testing::WithParamInterface<bool> {
 protected:
  int open_table(const std::string& path) {
    int f = db.open(path);
    if (f > 0 && GetParam()) {
      EXPECT_EQ(db.lock(f, 0), -1);
    }
    return f;
  }
};

inline std::string lock_way_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "FileLocked" : "RecordLocks";
}
