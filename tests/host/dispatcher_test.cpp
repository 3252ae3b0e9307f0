// The dispatcher: initialised state, validation order, last error and its messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

// Every function number that takes a file number in second place.
const int kFileFunctions[] = {2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28};

TEST(HostLoad, EveryCallBeforeInitReturnsZeroAndDoesNothing) {
  HostBasic fresh(KOLTDB4_LIBRARY, true);
  ASSERT_TRUE(fresh.ok()) << fresh.load_error();
  fixture::TempDir dir;
  fixture::DbfSpec spec = fixture::make_dbf(0x03, {{"NAME", 'C', 5, 0}}, {{"A"}});
  ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), spec));

  HostString name(dir.file("T.DBF"));
  HostString text("unchanged!");
  EXPECT_EQ(fresh.call(HF_OPEN, name.ref()), 0);
  EXPECT_EQ(fresh.call(HF_ERROR_NUMBER), 0);
  EXPECT_EQ(fresh.call(HF_ERROR_TEXT, text.ref()), 0);
  EXPECT_EQ(text.text(), "unchanged!");
  EXPECT_EQ(fresh.call(29, 7), 0);
  EXPECT_EQ(fresh.call(HF_SHUTDOWN), 0);
  for (int f : kFileFunctions) EXPECT_EQ(fresh.call(f, 1, int32_t(1), name.ref()), 0) << f;

  // None of these left an error or opened a file behind.
  ASSERT_EQ(fresh.init(), -1);
  EXPECT_EQ(fresh.error(), 0);
  EXPECT_EQ(fresh.open(dir.file("T.DBF")), 1);

  // After shutdown the library is back in the uninitialised state.
  EXPECT_EQ(fresh.shutdown(), -1);
  EXPECT_EQ(fresh.call(HF_RECORD_COUNT, 1), 0);
  EXPECT_EQ(fresh.call(HF_ERROR_NUMBER), 0);
  EXPECT_EQ(fresh.open(dir.file("T.DBF")), 0);
  ASSERT_EQ(fresh.init(), -1);
  EXPECT_EQ(fresh.error(), 0);
  EXPECT_EQ(fresh.open(dir.file("T.DBF")), 1);  // the shutdown closed the first open
  fresh.shutdown();
}

// Callers pass a 16-bit function number; whatever the register holds above it is not
// part of the number.
TEST(HostLoad, TheFunctionNumberIsItsLow16Bits) {
  void* library = dlopen(KOLTDB4_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using WideEntry = int32_t (*)(int32_t, ...);
  auto entry = reinterpret_cast<WideEntry>(dlsym(library, "_KOLTDBASE"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(int32_t(0x7FFF0000) | HF_INIT), -1);
  EXPECT_EQ(entry(int32_t(0x00010000) | HF_RECORD_COUNT, 1), 0);  // no file open
  EXPECT_EQ(entry(int32_t(0x7ABC0000) | HF_ERROR_NUMBER), 3);
  EXPECT_EQ(entry(int32_t(0x00020000) | HF_SHUTDOWN), -1);
  dlclose(library);
}

using Dispatcher = HostTest;

TEST_F(Dispatcher, LastErrorIsReadBackUntilTheNextCall) {
  int f = db.open(people());
  ASSERT_EQ(f, 1);
  EXPECT_EQ(db.call(29, f), 0);
  EXPECT_EQ(db.error(), HE_FUNCTION);
  EXPECT_EQ(db.error(), HE_FUNCTION);
  HostString text = HostString::blanks(25);
  EXPECT_EQ(db.call(HF_ERROR_TEXT, text.ref()), -1);
  EXPECT_EQ(text.text(), "Bad function number      ");
  EXPECT_EQ(db.error(), HE_FUNCTION);

  // A second init neither clears nor sets the number.
  EXPECT_EQ(db.init(), -1);
  EXPECT_EQ(db.error(), HE_FUNCTION);

  // Any other call starts clean, failing or not.
  f = db.open(people());
  ASSERT_EQ(f, 1);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.call(29, f), 0);
  EXPECT_EQ(db.count(f), 3);
  EXPECT_EQ(db.error(), 0);
  EXPECT_EQ(db.call(29, f), 0);
  EXPECT_EQ(db.count(2), 0);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);
}

TEST_F(Dispatcher, ErrorTextClipsPadsAndBlanksWithoutError) {
  HostString text("xxxxxxxxxx");
  EXPECT_EQ(db.call(HF_ERROR_TEXT, text.ref()), 0);
  EXPECT_EQ(text.text(), std::string(10, ' '));

  ASSERT_EQ(db.call(0, 1), 0);  // bad file number: error 3
  HostString small = HostString::blanks(3);
  EXPECT_EQ(db.call(HF_ERROR_TEXT, small.ref()), -1);
  EXPECT_EQ(small.text(), "Bad");

  // A null reference or a null block receives nothing and does not crash.
  EXPECT_EQ(db.call(HF_ERROR_TEXT, nullptr), -1);
  HostString null_block;
  null_block.set_null_block();
  EXPECT_EQ(db.call(HF_ERROR_TEXT, null_block.ref()), -1);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);
}

TEST_F(Dispatcher, BadFileNumberIsReportedBeforeBadFunctionNumber) {
  int f = db.open(people());
  ASSERT_EQ(f, 1);
  for (int function : {0, 29, -1, 100}) {
    EXPECT_EQ(db.call(function, 1), 0);
    expect_error(HE_FUNCTION, "Bad function number");
    EXPECT_EQ(db.call(function, 7), 0);
    expect_error(HE_FILE_INDEX, "Bad file index");
  }
}

TEST_F(Dispatcher, FileNumbersOutsideTheOpenSlotsAreRefused) {
  int f = db.open(people());
  ASSERT_EQ(f, 1);
  ASSERT_EQ(db.open(people("OTHER.DBF")), 2);
  ASSERT_EQ(db.close(2), -1);
  HostString s = HostString::blanks(10);
  for (int file : {0, 2, 3, 4, -1}) {
    for (int function : kFileFunctions) {
      EXPECT_EQ(db.call(function, file, int32_t(1), s.ref()), 0) << function << " file " << file;
      EXPECT_EQ(db.error(), HE_FILE_INDEX) << function << " file " << file;
    }
    // 7 and 8 carry the file number inside the packed field number.
    for (int function : {HF_GET_FIELD, HF_PUT_FIELD}) {
      EXPECT_EQ(db.call(function, KOLTDB_PACKED_FIELD(file, 1), int(HT_STRING), s.ref()), 0);
      EXPECT_EQ(db.error(), HE_FILE_INDEX) << function << " file " << file;
    }
  }
  EXPECT_EQ(s.text(), std::string(10, ' '));
}

TEST_F(Dispatcher, SecondInitClosesEverythingAndWritesPendingChanges) {
  std::string path = people();
  int f = db.open(path);
  ASSERT_EQ(f, 1);
  ASSERT_EQ(db.go(f, 2), -1);
  ASSERT_EQ(db.put(f, "NAME", "ROBERT"), -1);
  ASSERT_EQ(db.open(path), 2);

  ASSERT_EQ(db.init(), -1);
  EXPECT_EQ(db.count(1), 0);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);
  EXPECT_EQ(db.count(2), 0);
  EXPECT_EQ(db.error(), HE_FILE_INDEX);

  f = db.open(path);
  ASSERT_EQ(f, 1);
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NAME"), "ROBERT              ");
}

}  // namespace
