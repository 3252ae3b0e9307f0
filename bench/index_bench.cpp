// Times the production index through _KOLTDBASE on a table made by bench_make_indexed
// (tags NAME, AMOUNT, DAY), part by part for strace -c (index.sh).
//   index_bench PATH PART [TAG] [COUNT]
// PART: seek     COUNT seeks (5) in TAG of keys of random records, each followed by reading
//                ID (7); default 100000
//       tagpass  a full pass in TAG's order (3, 25, then 16 until 0), reading ID and NAME
//       append   COUNT appends in record order (skip past the last record, four field
//                writes, 9), each adding a key to every tag; default 10000; changes the
//                files
//       rewrite  COUNT rewrites of random records (go, NAME and AMOUNT written, the next
//                go saves), each replacing a key in two tags; default 10000; changes
//                the files
//       open     the fixed part of the others: the keys read, open, select TAG, close
//       PART-locked  the same with the whole file locked first (function 17 with 0) and
//                unlocked at the end, as a report or a batch load runs
// Every part first reads the seek keys from the data file itself (one read, not through
// the library), so that `strace -c` of a part less that of `open` is the part alone.
// Prints one line: part, tag, operations, seconds, operations per second, and for the
// parts that change the files the growth of the index file per operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

uint32_t next_random(uint32_t& seed) { return seed = seed * 1664525u + 1013904223u; }

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

/* The seek keys, straight from the data file: header 8-9 header length, 10-11 record
   length; 32-byte descriptors (0-10 name, 11 type, 16 length) from 32 up to a 0x0D.
   A date key is given as the host writes dates, DD.MM.YYYY. */
bool read_keys(const char* path, const std::string& field, long count, std::vector<std::string>& keys) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  std::string bytes(size_t(st.st_size), '\0');
  bool read_all = pread(fd, &bytes[0], bytes.size(), 0) == ssize_t(bytes.size());
  close(fd);
  if (!read_all || bytes.size() < 32) return false;
  auto le16 = [&](size_t at) { return size_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  const size_t header = le16(8), record = le16(10);
  size_t offset = 1, length = 0;
  char type = 0;
  for (size_t d = 32; d + 32 <= header && bytes[d] != '\x0D'; d += 32) {
    size_t n = uint8_t(bytes[d + 16]);
    if (bytes.compare(d, field.size() + 1, field.c_str(), field.size() + 1) == 0) {
      length = n;
      type = bytes[d + 11];
      break;
    }
    offset += n;
  }
  if (length == 0 || record == 0 || bytes.size() < header + record) return false;
  const uint32_t records = uint32_t((bytes.size() - header) / record);
  uint32_t seed = 24681357u;
  for (long i = 0; i < count; ++i) {
    std::string v = bytes.substr(header + (next_random(seed) % records) * record + offset, length);
    keys.push_back(type == 'D' ? v.substr(6, 2) + "." + v.substr(4, 2) + "." + v.substr(0, 4) : trimmed(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH seek|tagpass|append|rewrite|open [TAG] [COUNT]\n", argv[0]);
    return 2;
  }
  std::string part = argv[2];
  const std::string locked_suffix = "-locked";
  const bool whole_file = part.size() > locked_suffix.size() &&
                          part.compare(part.size() - locked_suffix.size(), locked_suffix.size(), locked_suffix) == 0;
  if (whole_file) part.resize(part.size() - locked_suffix.size());
  const std::string tag_name = argc > 3 ? argv[3] : "NAME";
  const bool changes = part == "append" || part == "rewrite";
  const long count = argc > 4 ? std::atol(argv[4]) : (changes ? 10000 : 100000);
  std::vector<std::string> keys;
  if (!read_keys(argv[1], tag_name, part == "seek" || part == "open" ? count : 0, keys)) {
    std::fprintf(stderr, "%s: no field %s\n", argv[1], tag_name.c_str());
    return 1;
  }
  if (_KOLTDBASE(HF_INIT) != -1) return fail("init");
  Str name(argv[1], static_cast<uint16_t>(std::strlen(argv[1])));
  const int f = _KOLTDBASE(HF_OPEN, name.ref());
  if (f <= 0) return fail("open");
  // Appends run in record order, as a program appends: skip past the last record. The
  // keys go into every tag whichever is selected.
  Str tag(changes ? "" : tag_name.c_str(), changes ? 0 : static_cast<uint16_t>(tag_name.size()));
  std::string mdx = argv[1];
  if (mdx.size() > 3) mdx.replace(mdx.size() - 3, 3, "MDX");
  const long mdx_before = file_size(mdx);
  if (_KOLTDBASE(HF_SELECT_INDEX, f, tag.ref()) != -1) return fail("select");
  const int32_t id = KOLTDB_PACKED_FIELD(f, 1), text = KOLTDB_PACKED_FIELD(f, 2);
  const int32_t amount = KOLTDB_PACKED_FIELD(f, 3), day = KOLTDB_PACKED_FIELD(f, 4);
  if (whole_file && _KOLTDBASE(HF_LOCK, f, int32_t(0)) != -1) return fail("lock the file");
  Str a(nullptr, 7), b(nullptr, 20);
  long ops = 0, not_found = 0;
  unsigned long checksum = 0;
  double start = now();
  if (part == "seek") {
    for (; ops < count; ++ops) {
      Str exact(keys[size_t(ops)].c_str(), uint16_t(keys[size_t(ops)].size()));
      if (_KOLTDBASE(HF_SEEK, f, HT_STRING, exact.ref()) != -1) ++not_found;
      if (_KOLTDBASE(HF_GET_FIELD, id, HT_STRING, a.ref()) != -1) return fail("read field");
      checksum += static_cast<unsigned char>(koltdb_string_chars(a.block)[6]);
    }
  } else if (part == "tagpass") {
    for (int32_t more = _KOLTDBASE(HF_TOP, f); more == -1; more = _KOLTDBASE(HF_SKIP, f, int32_t(1))) {
      if (_KOLTDBASE(HF_GET_FIELD, id, HT_STRING, a.ref()) != -1 ||
          _KOLTDBASE(HF_GET_FIELD, text, HT_STRING, b.ref()) != -1)
        return fail("read field");
      checksum += static_cast<unsigned char>(koltdb_string_chars(a.block)[6]);
      ++ops;
    }
    if (_KOLTDBASE(HF_RECORD_NUMBER, f) != _KOLTDBASE(HF_RECORD_COUNT, f) + 1) return fail("tag pass");
  } else if (part == "append") {
    Str v1(nullptr, 7), v2(nullptr, 20), v3(nullptr, 10), v4(nullptr, 10);
    uint32_t seed = 97531u;
    // Start on the last record, so that each append's skip past it reaches end of file.
    const int32_t records = _KOLTDBASE(HF_RECORD_COUNT, f);
    if (records > 0 && _KOLTDBASE(HF_GO, f, records) != -1) return fail("go to the last record");
    start = now();
    for (; ops < count; ++ops) {
      while (_KOLTDBASE(HF_SKIP, f, int32_t(1)) == -1) {
      }
      char value[32];
      std::snprintf(value, sizeof value, "%7ld", (records + ops + 1) % 10000000);
      v1.set(value);
      std::snprintf(value, sizeof value, "NEW%08u", next_random(seed) % 100000000u);
      v2.set(value);
      std::snprintf(value, sizeof value, "%.2f", (next_random(seed) >> 8) % 10000000 / 100.0 - 50000.0);
      v3.set(value);
      uint32_t r = next_random(seed);
      std::snprintf(value, sizeof value, "%02u.%02u.%04u", 1 + (r >> 9) % 28, 1 + (r >> 4) % 12, 1950 + r % 70);
      v4.set(value);
      if (_KOLTDBASE(HF_PUT_FIELD, id, HT_STRING, v1.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, text, HT_STRING, v2.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, amount, HT_STRING, v3.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, day, HT_STRING, v4.ref()) != -1)
        return fail("put field");
      if (_KOLTDBASE(HF_APPEND, f) != -1) return fail("append");
    }
  } else if (part == "rewrite") {
    Str v2(nullptr, 20), v3(nullptr, 10);
    uint32_t seed = 13579u;
    const int32_t records = _KOLTDBASE(HF_RECORD_COUNT, f);
    start = now();
    for (; ops < count; ++ops) {
      if (_KOLTDBASE(HF_GO, f, int32_t(1 + next_random(seed) % uint32_t(records))) != -1) return fail("go");
      char value[32];
      std::snprintf(value, sizeof value, "RW%08u", next_random(seed) % 100000000u);
      v2.set(value);
      std::snprintf(value, sizeof value, "%.2f", (next_random(seed) >> 8) % 10000000 / 100.0 - 50000.0);
      v3.set(value);
      if (_KOLTDBASE(HF_PUT_FIELD, text, HT_STRING, v2.ref()) != -1 ||
          _KOLTDBASE(HF_PUT_FIELD, amount, HT_STRING, v3.ref()) != -1)
        return fail("put field");
    }
    if (_KOLTDBASE(HF_GO, f, int32_t(1)) != -1) return fail("go");  // saves the last one
  } else if (part != "open") {
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return 2;
  }
  if (whole_file && _KOLTDBASE(HF_UNLOCK, f, int32_t(0)) != -1) return fail("unlock the file");
  double seconds = now() - start;
  _KOLTDBASE(HF_CLOSE, f);
  _KOLTDBASE(HF_SHUTDOWN);
  if (whole_file) part += locked_suffix;
  std::printf("%-7s %-6s %8ld ops %9.3f s %12.0f ops/s (not found %ld, check %lu)", part.c_str(),
              tag_name.c_str(), ops, seconds, seconds > 0 ? ops / seconds : 0.0, not_found, checksum);
  if (changes && ops > 0) std::printf(", index grew %.1f bytes per operation", double(file_size(mdx) - mdx_before) / ops);
  std::printf("\n");
  return 0;
}
