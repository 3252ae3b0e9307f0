// The file layer: opens and their error settings, the error gate, transfers and
// their failures, the lock retry against a real second process, and the sequential reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "base/file.h"
#include "engine4/context4.h"
#include "platform/platform.h"
#include "support/dbf_builder.h"

using fixture::TempDir;

namespace {

class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override { u4engine_init(&ctx); }
  std::string make(const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    fixture::write_file(path, bytes);
    return path;
  }
  TempDir dir;
  EngineContext ctx;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A second program holding a lock: forked before the parent opens the file, it opens
// the file itself, locks the range, says so through a pipe and keeps the lock until
// `hold_ms` have passed (or the parent closes the pipe when hold_ms is negative).
struct LockHolder {
  pid_t pid = -1;
  int ready = -1;
  int stop = -1;

  bool start(const std::string& path, uint32_t offset, uint32_t length, int hold_ms) {
    int r[2], s[2];
    if (pipe(r) != 0 || pipe(s) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      alarm(30);
      close(r[0]);
      close(s[1]);
      int h = plat_open_existing(path.c_str());
      char ok = h >= 0 && plat_lock(h, offset, length) == PLAT_LOCK_GRANTED ? 'y' : 'n';
      ssize_t w = write(r[1], &ok, 1);
      (void)w;
      if (hold_ms >= 0) {
        usleep(static_cast<useconds_t>(hold_ms) * 1000);
      } else {
        char c;
        ssize_t n = read(s[0], &c, 1);
        (void)n;
      }
      _exit(0);
    }
    close(r[1]);
    close(s[0]);
    ready = r[0];
    stop = s[1];
    char ok = 0;
    return read(ready, &ok, 1) == 1 && ok == 'y';
  }

  void finish() {
    if (stop >= 0) close(stop);
    if (ready >= 0) close(ready);
    stop = ready = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~LockHolder() { finish(); }
};

constexpr uint32_t kRecord7 = 1000000007u;

}  // namespace

TEST_F(FileLayer, OpenResultsFollowTheErrorSettings) {
  DiskFile f;
  // Missing file, open_error clear: a plain result 70.
  ctx.open_error = 0;
  EXPECT_EQ(u4file_open(&f, &ctx, dir.file("MISSING.DBF").c_str()), 70);
  EXPECT_EQ(ctx.error_code, 70);
  EXPECT_FALSE(u4file_is_open(&f));
  EXPECT_EQ(f.name, nullptr);
  // A positive leftover does not stop the next open, which clears it.
  std::string path = make("shop.dbf", "abc");
  ASSERT_EQ(u4file_open(&f, &ctx, dir.file("SHOP.DBF").c_str()), 0);
  EXPECT_EQ(ctx.error_code, 0);
  EXPECT_TRUE(u4file_is_open(&f));
  EXPECT_STREQ(f.name, path.c_str());  // the name of the file found
  EXPECT_EQ(u4file_close(&f), 0);
  EXPECT_EQ(u4file_close(&f), 0);  // closing twice is harmless
  EXPECT_EQ(f.handle, -1);
  EXPECT_EQ(f.name, nullptr);

  // Missing file, open_error set: error -60, and nothing is created.
  ctx.open_error = 1;
  EXPECT_EQ(u4file_open(&f, &ctx, dir.file("MISSING.DBF").c_str()), -60);
  EXPECT_EQ(ctx.error_code, -60);
  EXPECT_FALSE(fixture::file_exists(dir.file("MISSING.DBF")));
  // While an error is pending, even an existing file is not opened.
  EXPECT_EQ(u4file_open(&f, &ctx, path.c_str()), -1);
  EXPECT_EQ(f.handle, -1);
  EXPECT_EQ(ctx.error_code, -60);

  // Closing a file that was never opened does nothing.
  DiskFile never = {nullptr, &ctx, -1, false};
  ctx.error_code = 0;
  EXPECT_EQ(u4file_close(&never), 0);
  ctx.error_code = -5;
  EXPECT_EQ(u4file_close(&never), -1);
}

TEST_F(FileLayer, CloseRunsWhileAnErrorIsPending) {
  DiskFile f;
  ASSERT_EQ(u4file_open(&f, &ctx, make("a.dbf", "x").c_str()), 0);
  int handle = f.handle;
  ctx.error_code = -70;
  EXPECT_EQ(u4file_close(&f), -1);
  EXPECT_EQ(f.handle, -1);
  EXPECT_EQ(fcntl(handle, F_GETFD), -1);  // the system handle is really closed
  EXPECT_EQ(ctx.error_code, -70);
}

TEST_F(FileLayer, TransfersLengthAndShortReads) {
  DiskFile f;
  ASSERT_EQ(u4file_open(&f, &ctx, make("d.dbf", pattern(140)).c_str()), 0);
  EXPECT_EQ(u4file_length(&f), 140);
  char buf[100];
  // 100 bytes starting 40 before the end: an error for the exact read, 40 for read_upto.
  EXPECT_EQ(u4file_read(&f, 100, buf, 100), -70);
  EXPECT_EQ(ctx.error_code, -70);
  ctx.error_code = 0;
  EXPECT_EQ(u4file_read_upto(&f, 100, buf, 100), 40u);
  EXPECT_EQ(std::string(buf, 40), pattern(140).substr(100));
  EXPECT_EQ(u4file_read_upto(&f, 500, buf, 100), 0u);
  EXPECT_EQ(ctx.error_code, 0);
  ASSERT_EQ(u4file_read(&f, 10, buf, 20), 0);
  EXPECT_EQ(std::string(buf, 20), pattern(140).substr(10, 20));

  EXPECT_EQ(u4file_write(&f, 200, "END", 3), 0);  // writing past the end extends the file
  EXPECT_EQ(u4file_length(&f), 203);
  EXPECT_EQ(u4file_set_length(&f, 50), 0);
  EXPECT_EQ(u4file_length(&f), 50);
  EXPECT_EQ(ctx.error_code, 0);
  u4file_close(&f);
  EXPECT_EQ(fixture::read_file(dir.file("d.dbf")), pattern(50));
}

TEST_F(FileLayer, EveryOperationStopsAtThePendingError) {
  DiskFile f;
  std::string path = make("g.dbf", "0123456789");
  ASSERT_EQ(u4file_open(&f, &ctx, path.c_str()), 0);
  ctx.error_code = -200;
  char buf[4];
  unsigned char seq_buffer[1024];
  SequentialReader reader;
  u4seq_init(&reader, &f, 0, seq_buffer, sizeof seq_buffer);
  EXPECT_EQ(u4file_length(&f), -1);
  EXPECT_EQ(u4file_set_length(&f, 2), -1);
  EXPECT_EQ(u4file_read(&f, 0, buf, 4), -1);
  EXPECT_EQ(u4file_read_upto(&f, 0, buf, 4), 0u);
  EXPECT_EQ(u4file_write(&f, 0, "XXXX", 4), -1);
  EXPECT_EQ(u4file_lock(&f, kRecord7, 1, e4lock_wait(&ctx)), -1);
  EXPECT_EQ(u4file_unlock(&f, kRecord7, 1), -1);
  EXPECT_EQ(u4seq_read(&reader, buf, 4), 0u);
  EXPECT_EQ(u4seq_read_exact(&reader, buf, 4), -1);
  EXPECT_EQ(ctx.error_code, -200);
  ctx.error_code = 0;
  u4file_close(&f);
  EXPECT_EQ(fixture::read_file(path), "0123456789");
}

TEST_F(FileLayer, SystemFailuresBecomeEngineErrors) {
  // A handle the system no longer knows makes every request fail.
  DiskFile f;
  ASSERT_EQ(u4file_open(&f, &ctx, make("h.dbf", "0123").c_str()), 0);
  int real = f.handle;
  int dead = dup(real);
  ASSERT_GE(dead, 0);
  close(dead);
  f.handle = dead;
  char buf[4];
  struct Case {
    const char* what;
    std::function<int64_t()> run;
    int64_t result;
    int code;
  } cases[] = {
      {"length", [&] { return u4file_length(&f); }, -1, E4_LENGTH},
      {"set_length", [&] { return int64_t{u4file_set_length(&f, 1)}; }, E4_LENGTH_SET, E4_LENGTH_SET},
      {"read", [&] { return int64_t{u4file_read(&f, 0, buf, 4)}; }, E4_READ, E4_READ},
      {"read_upto", [&] { return int64_t{u4file_read_upto(&f, 0, buf, 4)}; }, 0, E4_READ},
      {"write", [&] { return int64_t{u4file_write(&f, 0, "x", 1)}; }, E4_WRITE, E4_WRITE},
      {"lock", [&] { return int64_t{u4file_lock(&f, kRecord7, 1, e4lock_wait(&ctx))}; }, E4_LOCK, E4_LOCK},
      {"unlock", [&] { return int64_t{u4file_unlock(&f, kRecord7, 1)}; }, E4_UNLOCK, E4_UNLOCK},
  };
  for (const Case& c : cases) {
    ctx.error_code = 0;
    EXPECT_EQ(c.run(), c.result) << c.what;
    EXPECT_EQ(ctx.error_code, c.code) << c.what;
  }
  ctx.error_code = 0;
  EXPECT_EQ(u4file_close(&f), -1);
  EXPECT_EQ(ctx.error_code, E4_CLOSE);
  EXPECT_EQ(f.handle, -1);
  EXPECT_EQ(f.name, nullptr);
  close(real);
}

TEST_F(FileLayer, LockHeldByAnotherProgramHonoursTheWait) {
  std::string path = make("lock.dbf", "x");
  LockHolder holder;  // forked before this process opens the file
  ASSERT_TRUE(holder.start(path, kRecord7, 1, -1));
  DiskFile f;
  ASSERT_EQ(u4file_open(&f, &ctx, path.c_str()), 0);

  ctx.lock_wait = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(u4file_lock(&f, kRecord7, 1, e4lock_wait(&ctx)), 50);
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(ctx.error_code, 0);  // a refusal records nothing

  // A wait of n seconds ends once the whole-second clock has passed start + n:
  // between n and n + 1 seconds.
  ctx.lock_wait = 2;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(u4file_lock(&f, kRecord7, 1, e4lock_wait(&ctx)), 50);
  double waited = seconds_since(t0);
  EXPECT_GE(waited, 2.0);
  EXPECT_LE(waited, 3.5);
  EXPECT_EQ(ctx.error_code, 0);

  EXPECT_EQ(u4file_lock(&f, kRecord7 + 1, 1, e4lock_wait(&ctx)), 0);  // other ranges are free
  holder.finish();
  ctx.lock_wait = 0;
  EXPECT_EQ(u4file_lock(&f, kRecord7, 1, e4lock_wait(&ctx)), 0);
  u4file_close(&f);
}

TEST_F(FileLayer, WaitingLockIsGrantedWhenTheOtherProgramLetsGo) {
  std::string path = make("wait.dbf", "x");
  for (int wait : {5, -1}) {
    LockHolder holder;
    ASSERT_TRUE(holder.start(path, 1000000000u, 1000000000u, 1000));  // whole-file lock for 1 s
    DiskFile f;
    ASSERT_EQ(u4file_open(&f, &ctx, path.c_str()), 0);
    ctx.lock_wait = wait;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(u4file_lock(&f, kRecord7, 1, e4lock_wait(&ctx)), 0) << wait;
    EXPECT_LT(seconds_since(t0), 5.0) << wait;
    u4file_close(&f);
  }
}

TEST_F(FileLayer, TwoOpensInOneProcessConflictUntilUnlocked) {
  std::string path = make("two.dbf", "x");
  DiskFile a, b;
  ASSERT_EQ(u4file_open(&a, &ctx, path.c_str()), 0);
  ASSERT_EQ(u4file_open(&b, &ctx, dir.file("TWO.DBF").c_str()), 0);
  ctx.lock_wait = 0;
  EXPECT_EQ(u4file_lock(&a, kRecord7, 1, e4lock_wait(&ctx)), 0);
  EXPECT_EQ(u4file_lock(&b, kRecord7, 1, e4lock_wait(&ctx)), 50);
  EXPECT_EQ(u4file_unlock(&a, kRecord7, 1), 0);
  EXPECT_EQ(u4file_lock(&b, kRecord7, 1, e4lock_wait(&ctx)), 0);
  EXPECT_EQ(u4file_unlock(&a, kRecord7, 1), 0);  // unlocking what is not held is fine
  EXPECT_EQ(ctx.error_code, 0);
  u4file_close(&a);
  u4file_close(&b);
}

TEST_F(FileLayer, SequentialReaderRefillsAlignedStretches) {
  const std::string bytes = pattern(5000);
  DiskFile f;
  ASSERT_EQ(u4file_open(&f, &ctx, make("seq.mdx", bytes).c_str()), 0);
  unsigned char buffer[1500];  // rounded down to 1024
  SequentialReader r;
  u4seq_init(&r, &f, 512, buffer, sizeof buffer);
  EXPECT_EQ(r.buffer_size, 1024);
  EXPECT_EQ(r.next_read, 512);
  char out[5000];
  ASSERT_EQ(u4seq_read(&r, out, 10), 10u);
  EXPECT_EQ(r.filled, 512);  // first refill up to the 1024 boundary
  EXPECT_EQ(r.position, 1024u);
  ASSERT_EQ(u4seq_read(&r, out + 10, 402), 402u);
  EXPECT_EQ(r.available, 100);
  // 220 asked with 100 buffered: the 100, a refill, and the remaining 120 in one call.
  ASSERT_EQ(u4seq_read(&r, out + 412, 220), 220u);
  EXPECT_EQ(r.position, 2048u);
  EXPECT_EQ(r.available, 1024 - 120);
  // The rest in odd pieces; the last refill is short at the end of the file.
  uint32_t got = 632;
  while (uint32_t n = u4seq_read(&r, out + got, 37)) got += n;
  EXPECT_EQ(got, 5000u - 512u);
  EXPECT_EQ(std::string(out, got), bytes.substr(512));
  EXPECT_EQ(ctx.error_code, 0);
  EXPECT_EQ(u4seq_read_exact(&r, out, 1), -70);
  EXPECT_EQ(ctx.error_code, -70);

  // Exact reads across the end of the file, and an unbuffered reader.
  ctx.error_code = 0;
  u4seq_init(&r, &f, 4000, buffer, 1024);
  EXPECT_EQ(u4seq_read_exact(&r, out, 96), 0);
  EXPECT_EQ(std::string(out, 96), bytes.substr(4000, 96));
  EXPECT_EQ(u4seq_read_exact(&r, out, 1000), -70);
  ctx.error_code = 0;
  u4seq_init(&r, &f, 4990, nullptr, 0);
  EXPECT_EQ(u4seq_read(&r, out, 4), 4u);
  EXPECT_EQ(u4seq_read(&r, out + 4, 100), 6u);
  EXPECT_EQ(std::string(out, 10), bytes.substr(4990));
  EXPECT_EQ(u4seq_read(&r, out, 100), 0u);
  EXPECT_EQ(ctx.error_code, 0);
  u4file_close(&f);
}

namespace {

// Opens as the system does when it refuses writing: for reading only.
int open_for_reading(const char* name) { return open(name, O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST_F(FileLayer, AFileOpenedForReadingOnlyRefusesWritesAndLocksShared) {
  const std::string bytes = pattern(600);
  std::string path = make("ro.dbf", bytes);
  PlatFileCalls reading = *plat_file_calls();
  reading.open_existing = open_for_reading;
  const PlatFileCalls* saved = plat_install_file_calls(&reading);
  DiskFile ro;
  int opened = u4file_open(&ro, &ctx, path.c_str());
  plat_install_file_calls(saved);
  ASSERT_EQ(opened, 0);
  EXPECT_TRUE(ro.read_only);
  char got[10];
  EXPECT_EQ(u4file_read(&ro, 0, got, sizeof got), 0);
  EXPECT_EQ(u4file_write(&ro, 0, "zzzz", 4), BASE_E_READ_ONLY);
  ctx.error_code = 0;
  EXPECT_EQ(u4file_set_length(&ro, 10), BASE_E_READ_ONLY);
  ctx.error_code = 0;
  EXPECT_EQ(fixture::read_file(path), bytes);

  // Its lock is shared: it keeps a writer's exclusive lock out, and is kept out by one.
  DiskFile rw;
  ASSERT_EQ(u4file_open(&rw, &ctx, path.c_str()), 0);
  EXPECT_FALSE(rw.read_only);
  ctx.lock_wait = 0;
  EXPECT_EQ(u4file_lock(&ro, kRecord7, 1, e4lock_wait(&ctx)), 0);
  EXPECT_EQ(u4file_lock(&rw, kRecord7, 1, e4lock_wait(&ctx)), BASE_R_LOCKED);
  EXPECT_EQ(u4file_unlock(&ro, kRecord7, 1), 0);
  EXPECT_EQ(u4file_lock(&rw, kRecord7, 1, e4lock_wait(&ctx)), 0);
  EXPECT_EQ(u4file_lock(&ro, kRecord7, 1, e4lock_wait(&ctx)), BASE_R_LOCKED);
  u4file_close(&rw);
  u4file_close(&ro);
}
