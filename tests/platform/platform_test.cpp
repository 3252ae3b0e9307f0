// The system layer on Linux: opening existing files by DOS-style names, positioned
// transfers, and byte-range locks seen from a second open and from another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "support/dbf_builder.h"

using fixture::TempDir;

namespace {

// The handle must be open, because a length of -1 would be cast to a huge string size. One
// transfer from offset 0 has to deliver the whole file, so a short read fails the calling test.
std::string read_all(int handle) {
  std::string out(static_cast<size_t>(plat_file_length(handle)), '\0');
  EXPECT_EQ(plat_read_at(handle, 0, &out[0], out.size()), static_cast<int64_t>(out.size()));
  return out;
}

// Opens `name`, returns its contents or "<none>" when the open fails.
std::string open_and_read(const std::string& name) {
  // A failed open is a value here, not a test failure, so tables of cases can list names that are
  // expected not to open.
  int h = plat_open_existing(name.c_str());
  if (h < 0) return "<none>";
  std::string s = read_all(h);
  plat_close(h);
  return s;
}

// Every slash is turned, including those of the temporary directory's own path, so the layer gets
// a wholly DOS-style absolute name.
std::string backslashed(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

// Each file holds its own text, so the text read back tells which of several similar names was
// really opened.
TEST(PlatformOpen, NamesMatchCaseInsensitivelyWhenTheExactNameIsMissing) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("Data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("Data/Sub").c_str(), 0755), 0);
  fixture::write_file(dir.file("customer.dbf"), "lower");
  fixture::write_file(dir.file("Data/shop.dbf"), "shop");
  fixture::write_file(dir.file("Data/Sub/x.dbt"), "deep");
  // Exact spelling wins over a case-insensitive sibling; two inexact siblings are ambiguous.
  fixture::write_file(dir.file("Twin.dbf"), "Twin");
  // This needs a case-sensitive file system; otherwise the second write would replace the first
  // file and the exact-name cases would fail.
  fixture::write_file(dir.file("twin.dbf"), "twin");
  fixture::write_file(dir.file("Pair.DBF"), "a");
  fixture::write_file(dir.file("pair.dbf"), "b");

  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {dir.file("customer.dbf"), "lower"},
      {dir.file("CUSTOMER.DBF"), "lower"},
      {backslashed(dir.file("CUSTOMER.DBF")), "lower"},
      {dir.file("data/shop.dbf"), "shop"},
      {backslashed(dir.file("DATA\\SHOP.DBF")), "shop"},
      {dir.file("DATA/SUB/X.DBT"), "deep"},
      {dir.file("DATA/./SUB/../SUB/X.DBT"), "deep"},
      {dir.file("DATA//SHOP.DBF"), "shop"},
      {dir.file("Twin.dbf"), "Twin"},
      {dir.file("twin.dbf"), "twin"},
      {dir.file("TWIN.DBF"), "<none>"},
      {dir.file("PAIR.DBF"), "<none>"},
      {dir.file("Pair.DBF"), "a"},
      {dir.file("missing.dbf"), "<none>"},
      {dir.file("NOSUCH/shop.dbf"), "<none>"},
      {dir.file("Data"), "<none>"},  // a directory cannot be opened for writing
      {"", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_and_read(c.name), c.expect) << c.name;
}

TEST(PlatformOpen, RelativeNamesResolveFromTheWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("Data").c_str(), 0755), 0);
  fixture::write_file(dir.file("Data/shop.dbf"), "shop");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The working directory belongs to the whole process. The results are collected first and
  // compared only after the old directory is back, so later tests do not start in this one.
  ASSERT_EQ(chdir(dir.file("Data").c_str()), 0);
  std::string a = open_and_read("SHOP.DBF");
  std::string b = open_and_read("..\\DATA\\SHOP.DBF");
  std::string c = open_and_read(".\\Shop.Dbf");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(a, "shop");
  EXPECT_EQ(b, "shop");
  EXPECT_EQ(c, "shop");
}

TEST(PlatformOpen, NeverCreatesAFile) {
  TempDir dir;
  EXPECT_LT(plat_open_existing(dir.file("NEW.DBF").c_str()), 0);
  EXPECT_LT(plat_open_existing(dir.file("new.dbf").c_str()), 0);
  // The handle alone is not enough: an open that left an empty file behind and still reported
  // failure would pass the two checks above.
  EXPECT_FALSE(fixture::file_exists(dir.file("NEW.DBF")));
  EXPECT_FALSE(fixture::file_exists(dir.file("new.dbf")));
}

TEST(PlatformFile, PositionedTransfersAndLength) {
  TempDir dir;
  fixture::write_file(dir.file("f.bin"), "0123456789");
  int h = plat_open_existing(dir.file("f.bin").c_str());
  ASSERT_GE(h, 0);
  // The handle is a plain file descriptor, and the flag keeps it from leaking into programs
  // started by exec.
  EXPECT_EQ(fcntl(h, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char buf[16] = {};
  EXPECT_EQ(plat_read_at(h, 6, buf, 10), 4);  // short at the end of the file
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(plat_read_at(h, 20, buf, 4), 0);
  EXPECT_EQ(plat_write_at(h, 12, "AB", 2), 2);  // writing past the end extends the file
  // 12 + 2 = 14; the gap at offsets 10 and 11 was never written.
  EXPECT_EQ(plat_file_length(h), 14);
  EXPECT_EQ(plat_set_length(h, 3), 0);
  EXPECT_EQ(plat_file_length(h), 3);
  // Growing from 3 to 5 must give two zero bytes, not the old "34". The explicit length 5 below
  // keeps the NULs in the expected string.
  EXPECT_EQ(plat_set_length(h, 5), 0);
  EXPECT_EQ(read_all(h), std::string("012\0\0", 5));
  EXPECT_EQ(plat_close(h), 0);
  // A closed handle gives -1, distinct from the 0 that a read past the end gives.
  EXPECT_EQ(plat_read_at(h, 0, buf, 1), -1);
  EXPECT_EQ(plat_file_length(h), -1);
}

TEST(PlatformLock, TwoOpensInOneProcessConflict) {
  TempDir dir;
  fixture::write_file(dir.file("l.dbf"), "x");
  int a = plat_open_existing(dir.file("l.dbf").c_str());
  // Classic process locks never conflict within one process, so these checks hold only if a lock
  // belongs to the open that took it.
  int b = plat_open_existing(dir.file("L.DBF").c_str());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The locked bytes lie far beyond the one-byte file; a lock range need not exist in the file.
  const uint32_t base = 1000000000u;
  EXPECT_EQ(plat_lock(a, base + 5, 1), PLAT_LOCK_GRANTED);
  EXPECT_EQ(plat_lock(a, base + 5, 1), PLAT_LOCK_GRANTED);  // again by the same open
  EXPECT_EQ(plat_lock(b, base + 5, 1), PLAT_LOCK_HELD);
  EXPECT_EQ(plat_lock(b, base, 1000000000u), PLAT_LOCK_HELD);  // overlapping range
  EXPECT_EQ(plat_lock(b, base + 6, 1), PLAT_LOCK_GRANTED);   // neighbour is free
  // One unlock is enough after two grants to the same open: locks are not counted.
  EXPECT_EQ(plat_unlock(a, base + 5, 1), PLAT_LOCK_GRANTED);
  EXPECT_EQ(plat_lock(b, base + 5, 1), PLAT_LOCK_GRANTED);
  // Closing an open drops its locks.
  EXPECT_EQ(plat_close(b), 0);
  // The range covers base + 5 and base + 6, both held by b until its close, so the grant shows
  // that both were dropped.
  EXPECT_EQ(plat_lock(a, base + 5, 2), PLAT_LOCK_GRANTED);
  EXPECT_EQ(plat_lock(-1, base, 1), PLAT_LOCK_FAILED);
  plat_close(a);
}

// The child takes a lock (with the layer's lock, or with a classic process lock as other
// programs do), reports through a pipe, and holds it until told to stop.
TEST(PlatformLock, LocksOfAnotherProcessConflictBothWays) {
  TempDir dir;
  fixture::write_file(dir.file("s.dbf"), "x");
  const std::string path = dir.file("s.dbf");
  for (bool classic : {false, true}) {
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    // The fork comes before the parent opens the file, so each process has an open of its own
    // rather than a shared, inherited one.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child keeps its own copy of stop[1], so its read would see no end of file if the
      // parent gave up early; the alarm ends it instead.
      alarm(20);
      int h = plat_open_existing(path.c_str());
      char ok = 'n';
      if (classic) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1000000010;
        fl.l_len = 1;
        if (h >= 0 && fcntl(h, F_SETLK, &fl) == 0) ok = 'y';
      } else if (h >= 0 && plat_lock(h, 1000000010u, 1) == PLAT_LOCK_GRANTED) {
        ok = 'y';
      }
      // The answer is sent on failure too, so the parent gets an 'n' instead of waiting.
      ssize_t w = write(ready[1], &ok, 1);
      char c;
      ssize_t r = read(stop[0], &c, 1);
      (void)w;
      (void)r;
      // Leaving by _exit keeps the child from returning into the test runner and running the
      // remaining tests a second time.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before reporting makes the read below
    // return 0 instead of blocking.
    close(ready[1]);
    close(stop[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    int h = plat_open_existing(path.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat_lock(h, 1000000010u, 1), PLAT_LOCK_HELD) << "classic=" << classic;
    EXPECT_EQ(plat_lock(h, 1000000011u, 1), PLAT_LOCK_GRANTED);
    ASSERT_EQ(write(stop[1], "q", 1), 1);
    int status = 0;
    // The wait must come before the next lock attempt, since the child may still hold the byte
    // until it has ended.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(plat_lock(h, 1000000010u, 1), PLAT_LOCK_GRANTED);  // released by the child's exit
    plat_close(h);
    close(ready[0]);
    close(stop[1]);
  }
}

TEST(PlatformClock, SecondsAdvanceAndLocalTimeIsACalendarDate) {
  uint32_t a = plat_seconds();
  PlatLocalTime now;
  plat_local_time(&now);
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  // The C library counts years from 1900 and months from 0, while the layer gives the full year
  // and months from 1.
  EXPECT_EQ(now.year, tm.tm_year + 1900);
  EXPECT_EQ(now.month, tm.tm_mon + 1);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  plat_yield();
  // Equality is allowed because both calls usually fall within the same second.
  EXPECT_GE(plat_seconds(), a);
}

TEST(PlatformFatal, WritesTheMessageAndExitsNonZero) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    dup2(err[1], STDERR_FILENO);
    plat_fatal_exit("boom");
  }
  // The read loop ends only when no write end is left open, so the parent must drop its copy
  // first.
  close(err[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by the alarm or another signal fails here; only a regular exit counts.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "boom\n");
}
