// Byte-range locks, clock, yield, local time, the environment, standard error and the
// fatal exit.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/system_calls.h"

namespace {

// Open-file-description locks conflict between two opens of one file even inside one
// process, and with other programs' classic locks. Older kernels reject the command
// with EINVAL; then classic process locks are used.
PlatLockResult set_lock(int handle, short type, uint32_t offset, uint32_t length) {
  if (length == 0) return PLAT_LOCK_GRANTED;  // a zero length would mean "to the end of file"
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  int r;
  do {
    r = fcntl(handle, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EINVAL) {
    fl.l_pid = 0;
    do {
      r = fcntl(handle, F_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
  }
  // A handle open for reading only cannot hold an exclusive lock (EBADF); a shared one
  // excludes the other programs' exclusive locks all the same. Only such handles pay for
  // the second call.
  if (r != 0 && errno == EBADF && type == F_WRLCK) return set_lock(handle, F_RDLCK, offset, length);
  if (r == 0) return PLAT_LOCK_GRANTED;
  switch (errno) {
    case EAGAIN:
    case EACCES:
      return PLAT_LOCK_HELD;
    case EINVAL:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return PLAT_LOCK_UNSUPPORTED;
    default:
      return PLAT_LOCK_FAILED;
  }
}

}  // namespace

namespace plat_os {

PlatLockResult lock(int handle, uint32_t offset, uint32_t length) { return set_lock(handle, F_WRLCK, offset, length); }

PlatLockResult unlock(int handle, uint32_t offset, uint32_t length) {
  return set_lock(handle, F_UNLCK, offset, length);
}

}  // namespace plat_os

uint32_t plat_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

void plat_yield() {
  // A short sleep rather than sched_yield, so a long lock wait does not keep a core busy.
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

void plat_local_time(PlatLocalTime* now) {
  time_t t = time(nullptr);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }
  now->year = tm.tm_year + 1900;
  now->month = tm.tm_mon + 1;
  now->day = tm.tm_mday;
  now->hour = tm.tm_hour;
  now->minute = tm.tm_min;
  now->second = tm.tm_sec;
}

const char* plat_environment(const char* name) { return getenv(name); }

void plat_log_line(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
  ssize_t ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

void plat_fatal_exit(const char* message) {
  plat_log_line(message);
#ifdef KOLTDB_FATAL_ABORTS
  abort();  // fuzz builds: a finding, not a quiet end of the input
#endif
  _exit(1);
}
