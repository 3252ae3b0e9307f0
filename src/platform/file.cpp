// Files: opening existing files by DOS-style names, positioned transfers, length, sync.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/system_calls.h"

namespace {

constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOCTTY;

bool ascii_equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Finds the one entry of `dir` that equals `component` ignoring ASCII case. Fails when
// there is none or more than one, so a name is never bound to a file the caller may not
// have meant.
bool match_component(const std::string& dir, const std::string& component, std::string* found) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  int matches = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    if (ascii_equal_nocase(e->d_name, component.c_str())) {
      if (++matches > 1) break;
      *found = e->d_name;
    }
  }
  closedir(d);
  return matches == 1;
}

// Rebuilds `path` component by component: the exact spelling when it exists, else the
// single case-insensitive match. Returns false when some component cannot be resolved.
bool resolve_nocase(const std::string& path, std::string* resolved) {
  std::string out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out = "/";
    while (i < path.size() && path[i] == '/') ++i;
  }
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(i, end - i);
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
    if (component.empty()) continue;
    std::string dir = out;
    std::string candidate = out.empty() ? component : (out.back() == '/' ? out + component : out + "/" + component);
    if (component != "." && component != ".." && !entry_exists(candidate)) {
      std::string actual;
      if (!match_component(dir.empty() ? "." : dir, component, &actual)) return false;
      candidate = out.empty() ? actual : (out.back() == '/' ? out + actual : out + "/" + actual);
    }
    out = candidate;
  }
  if (out.empty()) return false;
  *resolved = out;
  return true;
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reading and writing when the system allows it; a file that may only be read
// (permissions, a read-only file system) is opened for reading. Any other refusal ends
// the open.
int open_read_write_or_read(const char* path) {
  int fd = open_retrying(path, kOpenFlags);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return fd;
  return open_retrying(path, (kOpenFlags & ~O_RDWR) | O_RDONLY);
}

}  // namespace

int plat_find_existing(const char* name, char* found, size_t size) {
  if (name == nullptr || name[0] == 0 || size == 0) return -1;
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string resolved;
  if (entry_exists(path)) {
    resolved = path;
  } else if (!resolve_nocase(path, &resolved)) {
    return -1;
  }
  if (resolved.size() >= size) return -1;
  memcpy(found, resolved.c_str(), resolved.size() + 1);
  return 0;
}

namespace plat_os {

int open_existing(const char* name) {
  if (name == nullptr || name[0] == 0) return -1;
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  int fd = open_read_write_or_read(path.c_str());
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd < 0 ? -1 : fd;
  std::string resolved;
  if (!resolve_nocase(path, &resolved)) return -1;
  fd = open_read_write_or_read(resolved.c_str());
  return fd < 0 ? -1 : fd;
}


int close(int handle) {
  // Linux releases the descriptor even when close reports EINTR; retrying could close
  // a descriptor opened meanwhile, so EINTR counts as closed.
  if (::close(handle) == 0 || errno == EINTR) return 0;
  return -1;
}

int64_t read_at(int handle, uint32_t position, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = pread(handle, buffer, count, static_cast<off_t>(position));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t write_at(int handle, uint32_t position, const void* buffer, size_t count) {
  ssize_t n;
  do {
    n = pwrite(handle, buffer, count, static_cast<off_t>(position));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t file_length(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int set_length(int handle, uint32_t length) {
  int r;
  do {
    r = ftruncate(handle, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int sync(int handle) {
  int r;
  do {
    r = fsync(handle);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

}  // namespace plat_os

bool plat_is_read_only(int handle) {
  int flags = fcntl(handle, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}
