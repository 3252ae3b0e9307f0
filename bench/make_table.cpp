// Writes the benchmark table: a dBASE IV data file without index, and with --memo a
// memo field NOTES and its memo file (PATH with the extension .dbt).
//   bench_make_table PATH [RECORDS] [--memo]      (default 100000 records)
//
// Fields: ID N(7,0), NAME C(20), AMOUNT N(10,2), DAY D, FLAG L; 47-byte records; with
// --memo also NOTES M (57 bytes): four records in five carry a memo of 20 to 319 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Field {
  const char* name;
  char type;
  int length;
  int decimals;
};

const Field kFields[] = {
    {"ID", 'N', 7, 0}, {"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}, {"DAY", 'D', 8, 0}, {"FLAG", 'L', 1, 0},
    {"NOTES", 'M', 10, 0}};
constexpr int kMemoBlock = 512;

void put16(unsigned char* p, unsigned v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

// Places text in a field: numbers right-aligned, the rest left-aligned, blank-filled.
void place(char* at, const Field& f, const std::string& text) {
  std::memset(at, ' ', f.length);
  size_t n = text.size() < size_t(f.length) ? text.size() : size_t(f.length);
  if (f.type == 'N') std::memcpy(at + f.length - n, text.data(), n);
  else std::memcpy(at, text.data(), n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH [RECORDS] [--memo]\n", argv[0]);
    return 2;
  }
  const long count = argc > 2 ? std::atol(argv[2]) : 100000;
  const bool memo = argc > 3 && std::strcmp(argv[3], "--memo") == 0;
  const int field_count = memo ? 6 : 5;
  int record_length = 1;
  for (int i = 0; i < field_count; ++i) record_length += kFields[i].length;
  const int header_length = 32 + 32 * field_count + 1;

  // Header (32 bytes): 0 version, 1-3 date (year - 1900, month, day), 4-7 record count,
  // 8-9 header length, 10-11 record length, the rest zero. Then one 32-byte descriptor
  // per field (0-10 name, 11 type, 16 length, 17 decimals) and the 0x0D terminator.
  std::vector<unsigned char> head(header_length, 0);
  head[0] = memo ? 0x8B : 0x04;
  head[1] = 124;
  head[2] = 1;
  head[3] = 2;
  put32(&head[4], static_cast<uint32_t>(count));
  put16(&head[8], header_length);
  put16(&head[10], record_length);
  for (int i = 0; i < field_count; ++i) {
    unsigned char* d = &head[32 + 32 * i];
    std::strncpy(reinterpret_cast<char*>(d), kFields[i].name, 10);
    d[11] = kFields[i].type;
    d[16] = kFields[i].length;
    d[17] = kFields[i].decimals;
  }
  head[header_length - 1] = 0x0D;

  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fwrite(head.data(), 1, head.size(), out);
  // Memo file: block 0 is the header (next free block at 0, block size at 20); each memo
  // is an 8-byte header (FF FF, offset 8, length + 8) and the text, in whole blocks.
  std::string dbt_path = std::string(argv[1]);
  dbt_path = dbt_path.substr(0, dbt_path.rfind('.')) + ".dbt";
  std::vector<unsigned char> dbt(kMemoBlock, 0);
  put16(&dbt[20], kMemoBlock);
  std::vector<char> rec(record_length);
  uint32_t seed = 12345;
  for (long n = 1; n <= count; ++n) {
    seed = seed * 1103515245u + 12345u;
    char text[32];
    rec[0] = (n % 97 == 0) ? '*' : ' ';
    char* at = rec.data() + 1;
    std::snprintf(text, sizeof text, "%ld", n);
    place(at, kFields[0], text);
    at += kFields[0].length;
    std::snprintf(text, sizeof text, "NAME%08u", seed % 100000000u);
    place(at, kFields[1], text);
    at += kFields[1].length;
    std::snprintf(text, sizeof text, "%.2f", (static_cast<int>(seed >> 8) % 10000000) / 100.0 - 50000.0);
    place(at, kFields[2], text);
    at += kFields[2].length;
    std::snprintf(text, sizeof text, "%04u%02u%02u", 1950 + seed % 70, 1 + (seed >> 4) % 12, 1 + (seed >> 9) % 28);
    place(at, kFields[3], text);
    at += kFields[3].length;
    place(at, kFields[4], (seed >> 3) % 2 ? "T" : "F");
    at += kFields[4].length;
    if (memo) {
      std::string block;
      if (n % 5 != 0) {
        std::string memo_text = "Notes on record " + std::to_string(n) + ":";
        while (memo_text.size() < 20 + (seed >> 5) % 300) memo_text += " lorem ipsum";
        memo_text.resize(20 + (seed >> 5) % 300);
        size_t first = dbt.size();
        block = std::to_string(first / kMemoBlock);
        dbt.resize(first + (memo_text.size() + 8 + kMemoBlock - 1) / kMemoBlock * kMemoBlock, 0);
        dbt[first] = dbt[first + 1] = 0xFF;
        put16(&dbt[first + 2], 8);
        put32(&dbt[first + 4], uint32_t(memo_text.size() + 8));
        std::memcpy(&dbt[first + 8], memo_text.data(), memo_text.size());
      }
      place(at, {"", 'N', 10, 0}, block);
    }
    std::fwrite(rec.data(), 1, rec.size(), out);
  }
  std::fputc(0x1A, out);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  if (memo) {
    put32(&dbt[0], uint32_t(dbt.size() / kMemoBlock));
    FILE* m = std::fopen(dbt_path.c_str(), "wb");
    if (!m || std::fwrite(dbt.data(), 1, dbt.size(), m) != dbt.size() || std::fclose(m) != 0) {
      std::perror(dbt_path.c_str());
      return 1;
    }
  }
  return 0;
}
