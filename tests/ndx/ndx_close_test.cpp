// Closing a data file whose index cannot write its changes: the index is given up with
// its lock, the other index and the data file close all the same, and the failure is
// reported.
#include <gtest/gtest.h>

#include <map>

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

TEST(NdxClose, AnIndexThatCannotWriteDoesNotStopTheCloseOfTheRest) {
  fixture::TempDir dir;
  fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}},
                                             {{"ADAMS", "30"}, {"BAKER", "41"}, {"CLARK", "25"}});
  ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), table));
  fixture::NdxSpec name, age;
  name.expression = "NAME";
  age.expression = "AGE";
  age.numeric = true;
  const char* names[] = {"ADAMS", "BAKER", "CLARK"};
  const double ages[] = {30, 41, 25};
  for (uint32_t r = 1; r <= 3; ++r) {
    name.entries.push_back({names[r - 1], r});
    age.entries.push_back({fixture::ndx_number_key(ages[r - 1]), r});
  }
  ASSERT_TRUE(fixture::write_ndx(dir.file("NAME.NDX"), name));
  ASSERT_TRUE(fixture::write_ndx(dir.file("AGE.NDX"), age));
  std::string name_before = fixture::read_file(dir.file("NAME.NDX"));

  fresh_engine(10);
  ASSERT_NE(d4open_file(cx, dir.file("T.DBF").c_str()), nullptr);
  NdxIndex* age_index = i4open_file(cx, dir.file("AGE.NDX").c_str());
  NdxIndex* name_index = i4open_file(cx, dir.file("NAME.NDX").c_str());
  ASSERT_NE(age_index, nullptr);
  ASSERT_NE(name_index, nullptr);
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

}  // namespace
