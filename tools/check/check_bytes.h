// Little-endian fields and whole-file reads shared by the MDX, NDX and memo checkers.
// The getters do not check bounds: the callers check the offsets they compute.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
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

// The whole file into *bytes; false when it cannot be opened.
inline bool read_whole_file(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// One problem a line.
inline std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace koltcheck
