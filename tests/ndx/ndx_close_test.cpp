// Closing a data file whose index cannot write its changes: the index is given up with
// its lock, the other index and the data file close all the same, and the failure is
// reported.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check/ndx_check.h"
#include "engine3/data3.h"
#include "engine3/index3.h"
#include "engine3/index3_internal.h"
#include "ndx/ndx_engine.h"
#include "platform/platform.h"
#include "support/dbf_builder.h"
#include "support/fault_inject.h"
#include "support/ndx_builder.h"

namespace {

bool lock_byte_free(const std::string& path) {
  int handle = plat_open_existing(path.c_str());
  bool free_now = plat_lock(handle, NDX_LOCK_OFFSET, 1) == PLAT_LOCK_GRANTED;
  plat_close(handle);
  return free_now;
}

// T.DBF with NAME C(10) and AGE N(3,0) from rows, and NAME.NDX and AGE.NDX over them.
void write_table_and_indexes(const fixture::TempDir& dir, const std::vector<std::pair<std::string, int>>& rows) {
  std::vector<std::vector<std::string>> records;
  fixture::NdxSpec name, age;
  name.expression = "NAME";
  age.expression = "AGE";
  age.numeric = true;
  for (uint32_t r = 1; r <= rows.size(); ++r) {
    records.push_back({rows[r - 1].first, std::to_string(rows[r - 1].second)});
    name.entries.push_back({rows[r - 1].first, r});
    age.entries.push_back({fixture::ndx_number_key(rows[r - 1].second), r});
  }
  ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"),
                                 fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}}, records)));
  ASSERT_TRUE(fixture::write_ndx(dir.file("NAME.NDX"), name));
  ASSERT_TRUE(fixture::write_ndx(dir.file("AGE.NDX"), age));
}

// The engine started afresh with T.DBF and its indexes open, AGE first.
void open_both(const fixture::TempDir& dir, NdxIndex** age_index, NdxIndex** name_index) {
  fresh_engine(10);
  ASSERT_NE(d4open_file(cx, dir.file("T.DBF").c_str()), nullptr);
  *age_index = i4open_file(cx, dir.file("AGE.NDX").c_str());
  *name_index = i4open_file(cx, dir.file("NAME.NDX").c_str());
  ASSERT_NE(*age_index, nullptr);
  ASSERT_NE(*name_index, nullptr);
}

TEST(NdxClose, AnIndexThatCannotWriteDoesNotStopTheCloseOfTheRest) {
  fixture::TempDir dir;
  write_table_and_indexes(dir, {{"ADAMS", 30}, {"BAKER", 41}, {"CLARK", 25}});
  std::string name_before = fixture::read_file(dir.file("NAME.NDX"));
  NdxIndex *age_index = nullptr, *name_index = nullptr;
  open_both(dir, &age_index, &name_index);
  // A change of the name index still in memory when the close comes.
  std::string key = fixture::ndx_text_key("DAVIS", 10);
  ASSERT_EQ(i4add_key(name_index, reinterpret_cast<const unsigned char*>(key.data()), 2), 0);
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);  // the first write fails
    EXPECT_EQ(d4close_file(cx), -1);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(d4selected(cx), nullptr);
  EXPECT_TRUE(fixture::read_file(dir.file("NAME.NDX")) == name_before);
  EXPECT_TRUE(lock_byte_free(dir.file("NAME.NDX")));
  EXPECT_TRUE(lock_byte_free(dir.file("AGE.NDX")));
  EXPECT_TRUE(koltcheck::check_ndx(dir.file("AGE.NDX"), 3).ok());
  // Both entries went back to the pool, and the files open again.
  ASSERT_NE(d4open_file(cx, dir.file("T.DBF").c_str()), nullptr);
  EXPECT_NE(i4open_file(cx, dir.file("NAME.NDX").c_str()), nullptr);
  EXPECT_EQ(d4close_file(cx), 0);
  d4engine_stop(cx);
}

// Choosing another index releases the one chosen before; when its changes cannot be
// written the choice says so (the lock and the changes stay for the next release).
TEST(NdxClose, AChoiceWhoseReleaseFailsReportsIt) {
  fixture::TempDir dir;
  write_table_and_indexes(dir, {{"ADAMS", 30}, {"BAKER", 41}});
  NdxIndex *age_index = nullptr, *name_index = nullptr;
  open_both(dir, &age_index, &name_index);
  ASSERT_EQ(i4choose(cx, name_index), 0);
  ASSERT_EQ(i4lock_header(name_index, 0), 0);
  std::string key = fixture::ndx_text_key("DAVIS", 10);
  ASSERT_EQ(i4add_key(name_index, reinterpret_cast<const unsigned char*>(key.data()), 2), 0);
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);
    EXPECT_EQ(i4choose(cx, age_index), -1);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(i4selected(cx), age_index);
  EXPECT_FALSE(lock_byte_free(dir.file("NAME.NDX")));  // kept with the change
  EXPECT_EQ(i4release(cx, nullptr), 0);  // the next release of the indexes writes it
  EXPECT_TRUE(lock_byte_free(dir.file("NAME.NDX")));
  EXPECT_TRUE(koltcheck::check_ndx(dir.file("NAME.NDX"), 2).ok());
  EXPECT_EQ(d4close_file(cx), 0);
  d4engine_stop(cx);
}

}  // namespace
