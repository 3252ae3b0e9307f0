// Little-endian fields and whole-file reads shared by the MDX, NDX and memo checkers.
// The getters do not check bounds: the callers check the offsets they compute.
#pragma once
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace koltcheck {

inline uint32_t le16_at(const std::string& b, size_t at) {
  return uint32_t(static_cast<unsigned char>(b[at])) | uint32_t(static_cast<unsigned char>(b[at + 1])) << 8;
}

inline uint32_t le32_at(const std::string& b, size_t at) { return le16_at(b, at) | le16_at(b, at + 2) << 16; }

inline double le_double_at(const std::string& b, size_t at) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[at + i]);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The whole file into *bytes; false when it cannot be opened or is no regular file (a
// directory, a fifo): those are reported by the caller, never read.
inline bool read_whole_file(const std::string& path, std::string* bytes) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char chunk[65536];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes->append(chunk, size_t(n));
  }
  close(fd);
  if (!ok) bytes->clear();
  return ok;
}

// One problem a line.
inline std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace koltcheck
