// Writes the example table PEOPLE into a folder: people.dbf with its memo file
// people.dbt in the dBASE IV form, and the same table in the dBASE III form as
// people3.dbf with people3.dbt. The libraries never create files, so the example data
// is made here; the output is fixed byte for byte (the header date too), so the
// committed copies in examples/data/ can be regenerated and compared.
//
//   make_people DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct FieldDef {
  const char* name;
  char type;
  int length;
  int decimals;
};

// NAME C(20), CITY C(15), AGE N(3,0), SALARY N(9,2), BIRTH D, ACTIVE L, NOTES M.
const FieldDef kFields[] = {
    {"NAME", 'C', 20, 0},  {"CITY", 'C', 15, 0},  {"AGE", 'N', 3, 0},   {"SALARY", 'N', 9, 2},
    {"BIRTH", 'D', 8, 0},  {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0},
};
const int kFieldCount = sizeof kFields / sizeof kFields[0];

struct Person {
  bool deleted;
  const char* values[kFieldCount];  // record text; for NOTES the memo text ("" = none)
};

// A few values that need care on the way out: a comma, quotes, a negative number,
// blanks, a deleted record and a memo of two lines.
const Person kPeople[] = {
    {false, {"Alice Martin", "Berlin", "34", "52000.50", "19900314", "T",
             "Team lead since 2019.\nPrefers mail to calls."}},
    {false, {"Bob \"Bo\" Hart", "Paris, TX", "27", "38250.00", "19970621", "F", ""}},
    {false, {"Chen Wei", "Hamburg", "41", "-120.75", "", "T", "Owes the club a refund."}},
    {true, {"Dora Diaz", "Lisbon", "58", "47000.00", "19660102", "F", "Left in 2023."}},
    {false, {"Emil Novak", "Prague", "", "", "19881130", "", ""}},
    {false, {"Fatima Khan", "Oslo", "29", "61000.00", "19951102", "T", "Speaks four languages."}},
};
const int kPeopleCount = sizeof kPeople / sizeof kPeople[0];

const int kBlockSize = 512;

void put16(std::vector<unsigned char>& b, size_t at, unsigned v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Text of a field: C and L left-aligned, N right-aligned, all blank-filled.
void place(unsigned char* at, const FieldDef& f, const std::string& text) {
  memset(at, ' ', f.length);
  size_t n = text.size() < size_t(f.length) ? text.size() : size_t(f.length);
  if (f.type == 'N' || f.type == 'M')
    memcpy(at + f.length - n, text.data(), n);
  else
    memcpy(at, text.data(), n);
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return fclose(out) == 0 && ok;
}

// dBASE IV memo file: block 0 is the header (next free block at 0, block size at 20,
// the table name at 8); each memo is an 8-byte header (FF FF, offset 8, length + 8) and
// the text, in whole blocks. dBASE III memo file: the next free block at 0, each text
// ended by two 0x1A, in whole blocks.
std::vector<unsigned char> memo_file(bool dbase3, std::vector<uint32_t>* memo_block) {
  std::vector<unsigned char> dbt(kBlockSize, 0);
  if (!dbase3) {
    const char* base = "PEOPLE";
    memcpy(&dbt[8], base, strlen(base));
    put16(dbt, 20, kBlockSize);
  }
  memo_block->assign(kPeopleCount, 0);
  for (int r = 0; r < kPeopleCount; r++) {
    std::string text = kPeople[r].values[kFieldCount - 1];
    if (text.empty()) continue;
    size_t at = dbt.size();
    (*memo_block)[r] = uint32_t(at / kBlockSize);
    std::string stored = dbase3 ? text + "\x1A\x1A" : std::string("\xFF\xFF\x08\0\0\0\0\0", 8) + text;
    if (!dbase3) {
      std::vector<unsigned char> length(4, 0);
      put32(length, 0, uint32_t(stored.size()));
      memcpy(&stored[4], length.data(), 4);
    }
    dbt.resize(at + (stored.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
    memcpy(&dbt[at], stored.data(), stored.size());
  }
  put32(dbt, 0, uint32_t(dbt.size() / kBlockSize));
  return dbt;
}

// Data file: 32-byte header, 32-byte descriptors, 0x0D, records, 0x1A.
std::vector<unsigned char> data_file(bool dbase3, const std::vector<uint32_t>& memo_block) {
  int record_length = 1;
  for (const FieldDef& f : kFields) record_length += f.length;
  int header_length = 32 + 32 * kFieldCount + 1;
  std::vector<unsigned char> dbf(header_length + size_t(record_length) * kPeopleCount + 1, 0);
  dbf[0] = dbase3 ? 0x83 : 0x8B;  // dBASE III / dBASE IV with a memo file
  dbf[1] = 124;                   // last update 2024-01-15
  dbf[2] = 1;
  dbf[3] = 15;
  put32(dbf, 4, kPeopleCount);
  put16(dbf, 8, header_length);
  put16(dbf, 10, record_length);
  for (int i = 0; i < kFieldCount; i++) {
    size_t d = 32 + 32 * size_t(i);
    memcpy(&dbf[d], kFields[i].name, strlen(kFields[i].name));
    dbf[d + 11] = kFields[i].type;
    dbf[d + 16] = kFields[i].length & 0xFF;
    dbf[d + 17] = (kFields[i].type == 'N') ? kFields[i].decimals : (kFields[i].length >> 8);
  }
  dbf[header_length - 1] = 0x0D;
  for (int r = 0; r < kPeopleCount; r++) {
    unsigned char* rec = &dbf[header_length + size_t(r) * record_length];
    rec[0] = kPeople[r].deleted ? '*' : ' ';
    unsigned char* at = rec + 1;
    for (int i = 0; i < kFieldCount; i++) {
      std::string text = kPeople[r].values[i];
      if (kFields[i].type == 'M') text = memo_block[r] ? std::to_string(memo_block[r]) : "";
      place(at, kFields[i], text);
      at += kFields[i].length;
    }
  }
  dbf.back() = 0x1A;
  return dbf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_people DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  for (bool dbase3 : {false, true}) {
    std::vector<uint32_t> memo_block;
    std::vector<unsigned char> dbt = memo_file(dbase3, &memo_block);
    std::vector<unsigned char> dbf = data_file(dbase3, memo_block);
    std::string base = dir + (dbase3 ? "/people3" : "/people");
    if (!write_file(base + ".dbf", dbf) || !write_file(base + ".dbt", dbt)) {
      fprintf(stderr, "make_people: cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
