// Times the NDX indexes of libkoltdb3.so through _KOLTDBASE on the table and indexes
// made by bench_make_ndx.
//   ndx_bench DIR PART [COUNT]
// PART: seek     COUNT random seeks (5) of ID values in ID.NDX, default 100000; a fourth
//                argument NAME or DAY seeks the same records' names in NAME.NDX or
//                dates (DD.MM.YYYY) in DAY.NDX instead
//       pass     a full pass in NAME.NDX order (3, 25, then 16 until 0), reading ID
//       recpass  the same pass in record order (no index): the floor
//       append   COUNT appends (default 10000) with ID, NAME and DAY open, in record
//                order: skip past the end, three field writes, 9; changes the files
//       rewrite  COUNT rewrites (default 10000) of random records with the three indexes
//                open: go, NAME and DAY written, the next go saves; changes the files
//       open     open the table and the three indexes and close: the fixed cost
// Prints one line: part, operations, seconds, operations per second, and for the parts
// that change the files the growth of the three index files per operation.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench_common.h"
#include "koltdb.h"

namespace {

using bench::Str;
using bench::fail;
using bench::now;

long index_bytes(const std::string& dir) {
  long total = 0;
  for (const char* n : {"/ID.NDX", "/NAME.NDX", "/DAY.NDX"}) {
    struct stat st;
    if (stat((dir + n).c_str(), &st) == 0) total += long(st.st_size);
  }
  return total;
}

int open_index(int f, const std::string& path) {
  Str name(path, static_cast<uint16_t>(path.size()));
  return _KOLTDBASE(HF_SELECT_INDEX, f, name.ref());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR seek|pass|recpass|append|rewrite|open[-locked] [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string part = argv[2];
  // PART-locked: the same with the whole file locked first (function 17 with 0).
  const std::string locked_suffix = "-locked";
  const bool whole_file = part.size() > locked_suffix.size() &&
                          part.compare(part.size() - locked_suffix.size(), locked_suffix.size(), locked_suffix) == 0;
  if (whole_file) part.resize(part.size() - locked_suffix.size());
  const bool changes = part == "append" || part == "rewrite";
  long count = argc > 3 ? std::atol(argv[3]) : (changes ? 10000 : 100000);
  const long index_before = index_bytes(dir);
  if (_KOLTDBASE(HF_INIT) != -1) return fail("init");
  std::string table = dir + "/BENCH3.DBF";
  Str name(table, static_cast<uint16_t>(table.size()));
  int f = _KOLTDBASE(HF_OPEN, name.ref());
  if (f <= 0) return fail("open");
  const int32_t id = KOLTDB_PACKED_FIELD(f, 1), text = KOLTDB_PACKED_FIELD(f, 2), day = KOLTDB_PACKED_FIELD(f, 3);
  int32_t records = _KOLTDBASE(HF_RECORD_COUNT, f);
  if (whole_file && _KOLTDBASE(HF_LOCK, f, int32_t(0)) != -1) return fail("lock the file");
  Str value(std::string(), 20);
  long ops = 0;
  unsigned long checksum = 0;
  double start = now();
  if (part == "seek") {
    const std::string by = argc > 4 ? argv[4] : "ID";
    if (open_index(f, dir + "/" + by + ".NDX") != -1) return fail("index");
    std::mt19937 random(1);
    start = now();
    for (; ops < count; ++ops) {
      // The values bench_make_ndx gives the record whose ID is id.
      uint32_t id = 1 + random() % static_cast<uint32_t>(records);
      char key[32];
      if (by == "NAME")  // the whole key: koltdb3 seeks take no prefix
        std::snprintf(key, sizeof key, "N%-19u", id * 7919u % 1000003u);
      else if (by == "DAY")
        std::snprintf(key, sizeof key, "%02u.%02u.%04u", 1 + id % 28, 1 + id % 12, 1900 + id % 120);
      else
        std::snprintf(key, sizeof key, "%u", id);
      Str k(key, static_cast<uint16_t>(std::strlen(key)));
      if (_KOLTDBASE(HF_SEEK, f, HT_STRING, k.ref()) != -1) return fail("seek");
      checksum += static_cast<unsigned long>(_KOLTDBASE(HF_RECORD_NUMBER, f));
    }
  } else if (part == "pass" || part == "recpass") {
    if (part == "pass" && open_index(f, dir + "/NAME.NDX") != -1) return fail("index");
    start = now();
    for (int32_t more = _KOLTDBASE(HF_TOP, f); more == -1; more = _KOLTDBASE(HF_SKIP, f, int32_t(1))) {
      if (_KOLTDBASE(HF_GET_FIELD, id, HT_STRING, value.ref()) != -1) return fail("read");
      checksum += static_cast<unsigned char>(static_cast<char*>(value.block)[6 + 7]);
      ++ops;
    }
  } else if (part == "append") {
    for (const char* n : {"/ID.NDX", "/NAME.NDX", "/DAY.NDX"})
      if (open_index(f, dir + n) != -1) return fail("index");
    // Appending in record-number order: a failed function 3 drops the order and keeps the
    // indexes open (and current). From the record just appended one skip is end of file.
    open_index(f, dir + "/NO-SUCH.NDX");
    start = now();
    for (; ops < count; ++ops) {
      _KOLTDBASE(HF_SKIP, f, int32_t(1));
      std::string n = std::to_string(records + ops + 1);
      Str a(n, static_cast<uint16_t>(n.size())), b("A" + n, static_cast<uint16_t>(n.size() + 1)), c("15.06.1990", 10);
      if (_KOLTDBASE(HF_PUT_FIELD, id, HT_STRING, a.ref()) != -1 || _KOLTDBASE(HF_PUT_FIELD, text, HT_STRING, b.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, day, HT_STRING, c.ref()) != -1)
        return fail("write");
      if (_KOLTDBASE(HF_APPEND, f) != -1) return fail("append");
    }
  } else if (part == "rewrite") {
    for (const char* n : {"/ID.NDX", "/NAME.NDX", "/DAY.NDX"})
      if (open_index(f, dir + n) != -1) return fail("index");
    open_index(f, dir + "/NO-SUCH.NDX");  // record order, the indexes kept current
    std::mt19937 random(2);
    start = now();
    for (; ops < count; ++ops) {
      if (_KOLTDBASE(HF_GO, f, int32_t(1 + random() % static_cast<uint32_t>(records))) != -1) return fail("go");
      std::string n = "R" + std::to_string(random() % 100000000u);
      std::string d = std::to_string(10 + random() % 18) + ".0" + std::to_string(1 + random() % 9) + ".19" +
                      std::to_string(50 + random() % 40);
      Str b(n, static_cast<uint16_t>(n.size())), c(d, static_cast<uint16_t>(d.size()));
      if (_KOLTDBASE(HF_PUT_FIELD, text, HT_STRING, b.ref()) != -1 || _KOLTDBASE(HF_PUT_FIELD, day, HT_STRING, c.ref()) != -1)
        return fail("write");
    }
    if (_KOLTDBASE(HF_GO, f, int32_t(1)) != -1) return fail("go");  // saves the last one
  } else if (part == "open") {
    for (const char* n : {"/ID.NDX", "/NAME.NDX", "/DAY.NDX"})
      if (open_index(f, dir + n) != -1) return fail("index");
  } else {
    return 2;
  }
  if (whole_file && _KOLTDBASE(HF_UNLOCK, f, int32_t(0)) != -1) return fail("unlock the file");
  double seconds = now() - start;
  if (whole_file) part += locked_suffix;
  _KOLTDBASE(HF_CLOSE, f);
  _KOLTDBASE(HF_SHUTDOWN);
  std::printf("%s\t%ld\t%.3f\t%.0f\t(checksum %lu)", part.c_str(), ops, seconds,
              seconds > 0 ? ops / seconds : 0.0, checksum);
  if (changes && ops > 0) std::printf("\tindexes grew %.1f bytes per operation", double(index_bytes(dir) - index_before) / ops);
  std::printf("\n");
  return 0;
}
