// What the benchmark programs share: a host string owned for one scope, the clock and
// the failure line.
#pragma once
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "koltdb.h"

namespace bench {

struct Str {
  Str(const char* text, uint16_t length) : block(koltdb_string_make(text, length)) {}
  Str(const std::string& text, uint16_t length) : Str(text.c_str(), length) {}
  ~Str() { free(block); }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  void* ref() { return &block; }
  // Puts text into the string, blank-padded or cut to its length.
  void set(const std::string& text) {
    char* c = koltdb_string_chars(block);
    size_t n = koltdb_string_length(block);
    std::memset(c, ' ', n);
    std::memcpy(c, text.data(), text.size() < n ? text.size() : n);
  }
  void* block;
};

inline double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

inline int fail(const char* what) {
  std::fprintf(stderr, "%s failed: error %d\n", what, _KOLTDBASE(HF_ERROR_NUMBER));
  return 1;
}

}  // namespace bench
