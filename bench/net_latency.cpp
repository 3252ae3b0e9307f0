// A network share, simulated: linked into the _net bench programs only (with the
// library's layers linked in statically, so that the program reaches the platform's
// call table), it puts a table of file calls in place before main that waits a fixed
// time in every call, as a round trip to an SMB or NFS server would, and counts them.
//   KOLTDB_BENCH_LATENCY_US=200   microseconds added to each file call (default 200;
//                                 0 counts without waiting)
// At exit it prints to standard error: the latency and the calls by kind, one line.
// The libraries themselves read no environment setting: only this program does.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

const PlatFileCalls* system_calls = nullptr;
int64_t latency_ns = 200000;

struct Counts {
  long open, close, read, write, length, set_length, lock, unlock, sync;
} counts{};

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits by spinning on the clock: a sleep overshoots by tens of microseconds.
void round_trip(long* counter) {
  ++*counter;
  if (latency_ns <= 0) return;
  const int64_t until = now_ns() + latency_ns;
  while (now_ns() < until) {
  }
}

int open_existing(const char* name) {
  round_trip(&counts.open);
  return system_calls->open_existing(name);
}
int close_file(int h) {
  round_trip(&counts.close);
  return system_calls->close(h);
}
int64_t read_at(int h, uint32_t p, void* b, size_t n) {
  round_trip(&counts.read);
  return system_calls->read_at(h, p, b, n);
}
int64_t write_at(int h, uint32_t p, const void* b, size_t n) {
  round_trip(&counts.write);
  return system_calls->write_at(h, p, b, n);
}
int64_t file_length(int h) {
  round_trip(&counts.length);
  return system_calls->file_length(h);
}
int set_length(int h, uint32_t l) {
  round_trip(&counts.set_length);
  return system_calls->set_length(h, l);
}
PlatLockResult lock(int h, uint32_t o, uint32_t l) {
  round_trip(&counts.lock);
  return system_calls->lock(h, o, l);
}
PlatLockResult unlock(int h, uint32_t o, uint32_t l) {
  round_trip(&counts.unlock);
  return system_calls->unlock(h, o, l);
}
int sync_file(int h) {
  round_trip(&counts.sync);
  return system_calls->sync(h);
}

const PlatFileCalls latency_calls = {open_existing, close_file, read_at, write_at, file_length,
                                     set_length,    lock,       unlock,  sync_file};

void report() {
  const Counts& c = counts;
  long total = c.open + c.close + c.read + c.write + c.length + c.set_length + c.lock + c.unlock + c.sync;
  std::fprintf(stderr,
               "net latency %lld us: %ld round trips (read %ld, write %ld, length %ld, lock %ld, unlock %ld, "
               "open %ld, close %ld, set_length %ld, sync %ld)\n",
               static_cast<long long>(latency_ns / 1000), total, c.read, c.write, c.length, c.lock, c.unlock, c.open,
               c.close, c.set_length, c.sync);
}

struct Installer {
  Installer() {
    if (const char* us = std::getenv("KOLTDB_BENCH_LATENCY_US")) latency_ns = std::atoll(us) * 1000;
    system_calls = plat_install_file_calls(&latency_calls);
    std::atexit(report);
  }
} installer;

}  // namespace
