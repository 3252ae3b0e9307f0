// The floor of a dump with memos: the table made by bench_make_table --memo read with
// raw system calls, no library in between. Records come in 64 KB stretches (as under
// the whole-file lock), each field is copied out, and each memo costs exactly one pread
// of 1 KB at its block (header and text; the longest memo of that table fits). Values
// go into buffers of the lengths a host program gets them in (function 23: a date's 10
// characters, a memo's 4,000), the rest blank-filled as the library fills a host string.
// What koltdb_bench fields-locked takes beyond this is the library's own work.
//   memo_floor PATH.DBF [memos]      (memos: the memo field alone, as koltdb_bench memos)
// Prints one line as koltdb_bench does: records, seconds, records per second, microseconds each.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

struct Column {
  char type;
  uint32_t offset, length;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH.DBF [memos]\n", argv[0]);
    return 2;
  }
  const bool memos_only = argc > 2 && std::strcmp(argv[2], "memos") == 0;
  std::string dbt_path = argv[1];
  dbt_path = dbt_path.substr(0, dbt_path.rfind('.')) + ".dbt";
  int dbf = open(argv[1], O_RDONLY), dbt = open(dbt_path.c_str(), O_RDONLY);
  if (dbf < 0 || dbt < 0) {
    std::perror("open");
    return 1;
  }
  double start = bench::now();
  // DBF header: 4 record count, 8 header length, 10 record length; 32-byte field
  // descriptors from 32 (11 type, 16 length) up to the 0x0D.
  unsigned char head[32 * 130];
  ssize_t got = pread(dbf, head, sizeof head, 0);
  if (got < 32) return 1;
  const uint32_t count = le32(head + 4), header_length = le16(head + 8), record_length = le16(head + 10);
  std::vector<Column> columns;
  for (uint32_t at = 32, offset = 1; at + 32 <= uint32_t(got) && head[at] != 0x0D; at += 32) {
    columns.push_back({char(head[at + 11]), offset, head[at + 16]});
    offset += head[at + 16];
  }
  unsigned char dbt_head[24];
  if (pread(dbt, dbt_head, sizeof dbt_head, 0) != ssize_t(sizeof dbt_head)) return 1;
  const uint32_t block_size = le16(dbt_head + 20);
  std::vector<unsigned char> stretch(65536);
  std::vector<std::string> values;
  for (const Column& c : columns) values.emplace_back(c.type == 'M' ? 4000 : c.type == 'D' ? 10 : c.length, ' ');
  char memo[1024];
  unsigned long checksum = 0;
  uint32_t in_stretch = 0, used = 0;
  uint64_t position = header_length;
  for (uint32_t n = 0; n < count; ++n) {
    if (used + record_length > in_stretch) {
      got = pread(dbf, stretch.data(), stretch.size() / record_length * record_length, off_t(position));
      if (got < ssize_t(record_length)) return 1;
      in_stretch = uint32_t(got);
      used = 0;
      position += uint64_t(got);
    }
    const unsigned char* record = stretch.data() + used;
    used += record_length;
    if (!memos_only) checksum += record[0] == '*';
    for (size_t i = 0; i < columns.size(); ++i) {
      const char* field = reinterpret_cast<const char*>(record + columns[i].offset);
      if (memos_only && columns[i].type != 'M') continue;
      char* value = &values[i][0];
      if (columns[i].type == 'D') {  // CCYYMMDD as DD.MM.YYYY
        std::memcpy(value, field + 6, 2);
        value[2] = value[5] = '.';
        std::memcpy(value + 3, field + 4, 2);
        std::memcpy(value + 6, field, 4);
        continue;
      }
      if (columns[i].type != 'M') {
        std::memcpy(value, field, columns[i].length);
        continue;
      }
      uint32_t block = 0;
      for (uint32_t k = 0; k < columns[i].length; ++k)
        if (field[k] >= '0' && field[k] <= '9') block = block * 10 + uint32_t(field[k] - '0');
      if (block == 0) {
        std::memset(value, ' ', 4000);
      } else {
        ssize_t m = pread(dbt, memo, sizeof memo, off_t(uint64_t(block) * block_size));
        if (m < 8) return 1;
        uint32_t length = le32(reinterpret_cast<unsigned char*>(memo) + 4) - 8;
        if (length > uint32_t(m) - 8) return 1;
        std::memcpy(value, memo + 8, length);
        std::memset(value + length, ' ', 4000 - length);
      }
      if (memos_only) checksum += static_cast<unsigned char>(value[20]);
    }
  }
  double seconds = bench::now() - start;
  close(dbf);
  close(dbt);
  std::printf("%-14s %8u ops %9.3f s %12.0f ops/s %8.3f us/op (check %lu)\n", memos_only ? "memo-floor-memos" : "memo-floor", count, seconds,
              seconds > 0 ? count / seconds : 0.0, count > 0 ? seconds * 1e6 / count : 0.0, checksum);
  return 0;
}
