// Little-endian fields of file formats and compiled code, read and written byte by
// byte, so that no struct is ever laid over file bytes and alignment never matters.
#pragma once
#include <cstdint>
#include <cstring>

inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Written out byte by byte so that the compiler makes it one load.
inline uint64_t le64(const unsigned char* p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
         uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

inline void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put_le64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// IEEE 754 doubles as 8 little-endian bytes.
inline double le_double(const unsigned char* p) {
  uint64_t bits = le64(p);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

inline void put_le_double(unsigned char* p, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  put_le64(p, bits);
}
