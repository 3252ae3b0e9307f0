// Times the library through _KOLTDBASE on a table made by bench_make_table.
//   koltdb_bench PATH PART [COUNT]
// PART: pass    full pass in record order (25, then 16 until 0), reading ID and NAME
//       goto    COUNT random go-to-record calls (4), default 100000
//       append  COUNT appends from the last record (skip past it, three field writes,
//               9), default 10000; changes the file
//       fields  full pass in record order reading every field of every record, each into a
//               host string of the length function 23 gives (a date's 10 characters);
//               the floor for a dump through the library
//       memos   full pass in record order reading the last field (a memo: NOTES of a
//               table made with --memo) into a host string of 4,000 characters; against
//               memo_floor memos, which reads the same memos with one pread each
//       open    open and close only (the fixed cost to subtract under strace)
//       get     COUNT reads of one field (7) on record 1, default 100000
//       skip    a pass in record order without field reads (25, then 16 until 0)
//       PART-locked: the same with the whole file locked first (function 17 with 0), as
//               a report or a batch load runs; get-locked and skip-locked measure the
//               host path of one call without system calls (instructions per call under
//               callgrind)
//   On a table made by bench_make_indexed (production index with NAME, AMOUNT, DAY):
//       seek    COUNT seeks (5) of random existing NAME keys, reading ID, default 100000
//       tagpass full pass in NAME order (3, 25, then 16 until 0), reading ID and NAME
//       append  as above, each append adding keys to the three tags
// Prints one line: part, operations, seconds, operations per second, microseconds each.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "koltdb.h"

namespace {

using bench::Str;
using bench::fail;
using bench::now;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH pass|goto|append|get|skip|open[-locked]|seek|tagpass [COUNT]\n", argv[0]);
    return 2;
  }
  std::string part = argv[2];
  const std::string locked_suffix = "-locked";
  const bool whole_file = part.size() > locked_suffix.size() &&
                          part.compare(part.size() - locked_suffix.size(), locked_suffix.size(), locked_suffix) == 0;
  if (whole_file) part.erase(part.size() - locked_suffix.size());
  long count = argc > 3 ? std::atol(argv[3]) : (part == "append" ? 10000 : 100000);
  if (_KOLTDBASE(HF_INIT) != -1) return fail("init");
  Str name(argv[1], static_cast<uint16_t>(std::strlen(argv[1])));
  int f = _KOLTDBASE(HF_OPEN, name.ref());
  if (f <= 0) return fail("open");
  if (whole_file && _KOLTDBASE(HF_LOCK, f, int32_t(0)) != -1) return fail("lock the whole file");
  const int32_t id = KOLTDB_PACKED_FIELD(f, 1), text = KOLTDB_PACKED_FIELD(f, 2);
  const int32_t amount = KOLTDB_PACKED_FIELD(f, 3);
  Str a(nullptr, 7), b(nullptr, 20);
  long ops = 0;
  unsigned long checksum = 0;
  double start = now();
  if (part == "pass" || part == "tagpass") {
    Str tag("NAME", 4);
    if (part == "tagpass" && _KOLTDBASE(HF_SELECT_INDEX, f, tag.ref()) != -1) return fail("select");
    for (int32_t more = _KOLTDBASE(HF_TOP, f); more == -1; more = _KOLTDBASE(HF_SKIP, f, int32_t(1))) {
      if (_KOLTDBASE(HF_GET_FIELD, id, HT_STRING, a.ref()) != -1 ||
          _KOLTDBASE(HF_GET_FIELD, text, HT_STRING, b.ref()) != -1)
        return fail("read field");
      checksum += static_cast<unsigned char>(koltdb_string_chars(a.block)[6]);
      ++ops;
    }
    if (_KOLTDBASE(HF_ERROR_NUMBER) != 0) return fail("pass");
  } else if (part == "fields") {
    const int fields = _KOLTDBASE(HF_FIELD_COUNT, f);
    std::vector<Str*> values;
    for (int i = 1; i <= fields; ++i) {
      Str type(nullptr, 1);
      _KOLTDBASE(HF_FIELD_TYPE, f, i, type.ref());
      int length = koltdb_string_chars(type.block)[0] == 'D' ? 10 : _KOLTDBASE(HF_FIELD_LENGTH, f, i);
      values.push_back(new Str(nullptr, static_cast<uint16_t>(length)));
    }
    for (int32_t more = _KOLTDBASE(HF_TOP, f); more == -1; more = _KOLTDBASE(HF_SKIP, f, int32_t(1))) {
      checksum += static_cast<unsigned long>(_KOLTDBASE(HF_DELETED, f) & 1);
      for (int i = 1; i <= fields; ++i)
        if (_KOLTDBASE(HF_GET_FIELD, KOLTDB_PACKED_FIELD(f, i), HT_STRING, values[i - 1]->ref()) != -1)
          return fail("read field");
      ++ops;
    }
    for (Str* v : values) delete v;
    if (_KOLTDBASE(HF_ERROR_NUMBER) != 0) return fail("pass");
  } else if (part == "memos") {
    const int32_t notes = KOLTDB_PACKED_FIELD(f, _KOLTDBASE(HF_FIELD_COUNT, f));
    Str memo(nullptr, 4000);
    for (int32_t more = _KOLTDBASE(HF_TOP, f); more == -1; more = _KOLTDBASE(HF_SKIP, f, int32_t(1))) {
      if (_KOLTDBASE(HF_GET_FIELD, notes, HT_STRING, memo.ref()) != -1) return fail("read memo");
      checksum += static_cast<unsigned char>(koltdb_string_chars(memo.block)[20]);
      ++ops;
    }
    if (_KOLTDBASE(HF_ERROR_NUMBER) != 0) return fail("pass");
  } else if (part == "get") {
    if (_KOLTDBASE(HF_TOP, f) != -1) return fail("top");
    for (; ops < count; ++ops)
      if (_KOLTDBASE(HF_GET_FIELD, text, HT_STRING, b.ref()) != -1) return fail("read field");
  } else if (part == "skip") {
    for (int32_t more = _KOLTDBASE(HF_TOP, f); more == -1; more = _KOLTDBASE(HF_SKIP, f, int32_t(1))) ++ops;
    if (_KOLTDBASE(HF_ERROR_NUMBER) != 0) return fail("skip");
  } else if (part == "goto") {
    const int32_t records = _KOLTDBASE(HF_RECORD_COUNT, f);
    if (records <= 0) return fail("count");
    uint32_t seed = 987654321u;
    for (; ops < count; ++ops) {
      seed = seed * 1664525u + 1013904223u;
      int32_t n = static_cast<int32_t>(seed % static_cast<uint32_t>(records)) + 1;
      if (_KOLTDBASE(HF_GO, f, n) != -1) return fail("go");
    }
  } else if (part == "append") {
    Str v1(nullptr, 7), v2("APPENDED", 8), v3("-12.34", 6);
    // Start on the last record, so that each append's skip past it reaches end of file.
    const int32_t records = _KOLTDBASE(HF_RECORD_COUNT, f);
    if (records > 0 && _KOLTDBASE(HF_GO, f, records) != -1) return fail("go to the last record");
    start = now();
    for (; ops < count; ++ops) {
      while (_KOLTDBASE(HF_SKIP, f, int32_t(1)) == -1) {
      }
      char digits[24];
      std::snprintf(digits, sizeof digits, "%7ld", (ops + 1) % 10000000);
      std::memcpy(koltdb_string_chars(v1.block), digits, 7);
      if (_KOLTDBASE(HF_PUT_FIELD, id, HT_STRING, v1.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, text, HT_STRING, v2.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, amount, HT_STRING, v3.ref()) != -1)
        return fail("put field");
      if (_KOLTDBASE(HF_APPEND, f) != -1) return fail("append");
    }
  } else if (part == "seek") {
    Str tag("NAME", 4);
    if (_KOLTDBASE(HF_SELECT_INDEX, f, tag.ref()) != -1) return fail("select");
    const int32_t records = _KOLTDBASE(HF_RECORD_COUNT, f);
    if (records <= 0) return fail("count");
    Str key(nullptr, 8);
    uint32_t seed = 123456789u;
    start = now();
    for (; ops < count; ++ops) {
      seed = seed * 1664525u + 1013904223u;
      char text[16];
      std::snprintf(text, sizeof text, "N%07u", seed % static_cast<uint32_t>(records));
      std::memcpy(koltdb_string_chars(key.block), text, 8);
      if (_KOLTDBASE(HF_SEEK, f, HT_STRING, key.ref()) != -1) return fail("seek");
      if (_KOLTDBASE(HF_GET_FIELD, id, HT_STRING, a.ref()) != -1) return fail("read field");
      checksum += static_cast<unsigned char>(koltdb_string_chars(a.block)[6]);
    }
  } else if (part != "open") {
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return 2;
  }
  double seconds = now() - start;
  _KOLTDBASE(HF_CLOSE, f);
  _KOLTDBASE(HF_SHUTDOWN);
  std::printf("%-14s %8ld ops %9.3f s %12.0f ops/s %8.3f us/op (check %lu)\n", argv[2], ops, seconds,
              seconds > 0 ? ops / seconds : 0.0, ops > 0 ? seconds * 1e6 / ops : 0.0, checksum);
  return 0;
}
