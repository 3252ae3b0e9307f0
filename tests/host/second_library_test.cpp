// The dBASE III library beside the dBASE IV one: both load into one process, each with
// its own dispatcher state and engine: a file open in one is no file of the other.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include "host_fixture.h"

namespace {

const int kFileFunctions[] = {2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28};

class SecondLibrary : public HostTest {};

TEST_F(SecondLibrary, Koltdb3LoadsBesideKoltdb4AndAnswersEveryCallSafely) {
  HostBasic three(KOLTDB3_LIBRARY);
  ASSERT_TRUE(three.ok()) << three.load_error();
  void* four_handle = dlopen(KOLTDB4_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  void* three_handle = dlopen(KOLTDB3_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(four_handle, nullptr);
  ASSERT_NE(three_handle, nullptr);
  EXPECT_NE(dlsym(four_handle, "_KOLTDBASE"), dlsym(three_handle, "_KOLTDBASE"));
  dlclose(four_handle);
  dlclose(three_handle);

  std::string path = people();
  ASSERT_EQ(three.init(), -1);
  EXPECT_EQ(three.open(path), 1);
  EXPECT_EQ(three.count(1), 3);
  HostString text("x");
  for (int f : kFileFunctions) {
    EXPECT_EQ(three.call(f, 2, int32_t(1), text.ref()), 0) << f;
    EXPECT_EQ(three.error(), HE_FILE_INDEX) << f;
  }
  EXPECT_EQ(three.call(HF_GET_FIELD, KOLTDB_PACKED_FIELD(2, 1), HT_STRING, text.ref()), 0);
  EXPECT_EQ(three.error(), HE_FILE_INDEX);
  EXPECT_EQ(db.count(1), 0);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);

  // The dBASE IV library's state is its own: its open succeeds meanwhile.
  int file = db.open(path);
  EXPECT_EQ(file, 1);
  EXPECT_EQ(db.count(file), 3);
  EXPECT_EQ(three.shutdown(), -1);
  EXPECT_EQ(db.count(file), 3);
}

}  // namespace
