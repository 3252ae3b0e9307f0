// Calls of _KOLTDBASE chosen by the input on a table with every field type and a memo:
// field values written and read back through host strings of every length, in every
// field type, with dates in the host's form, seeks, field names and movements; and the
// number, key and date conversions under them, on the input's texts directly.
//
// Input: a sequence of operations; each is one byte choosing the function, then its
// arguments (a field index byte, a length byte, then the string's characters).
#include <cstdlib>
#include <cstring>
#include <string>

#include "expr/bcd.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "input.h"
#include "koltdb.h"
#include "support/dbf_builder.h"
#include "support/dbt_builder.h"

namespace {

constexpr int kMostCalls = 64;

void write_table(const std::string& dbf, const std::string& dbt) {
  static const std::string dbf_bytes = [] {
    fixture::DbfSpec spec = fixture::make_dbf(0x8B,
                                              {{"NAME", 'C', 12, 0},
                                               {"PRICE", 'N', 9, 2},
                                               {"RATE", 'F', 12, 5},
                                               {"BORN", 'D', 8, 0},
                                               {"OK", 'L', 1, 0},
                                               {"NOTES", 'M', 10, 0}},
                                              {{"ALICE", "12.50", "0.12500", "19911224", "T", "1"},
                                               {"BOB", "-3", "", "", "F", ""}});
    return fixture::dbf_bytes(spec);
  }();
  static const std::string dbt_bytes = [] {
    fixture::DbtSpec spec;
    spec.block_size = 64;
    spec.memos = {{1, "a first memo"}};
    return fixture::dbt_bytes(spec);
  }();
  if (!fuzz::put_file(dbf, dbf_bytes) || !fuzz::put_file(dbt, dbt_bytes)) abort();
}

// A host string variable: the address of a block (see koltdb.h).
struct HostString {
  void* block;
  explicit HostString(const std::string& text) : block(koltdb_string_make(nullptr, static_cast<uint16_t>(text.size()))) {
    if (block == nullptr) abort();
    std::memcpy(koltdb_string_chars(block), text.data(), text.size());
  }
  ~HostString() { free(block); }
  void* ref() { return &block; }
  std::string text() const { return std::string(koltdb_string_chars(block), koltdb_string_length(block)); }
};

// The conversions under the field functions, on the text directly: numbers both ways,
// packed keys, dates by pictures.
void convert(const std::string& text, uint8_t op) {
  static const char* const pictures[] = {"MM/DD/YY", "DD.MM.CCYY", "CCYYMMDD", "MMM DD, CCYY", "YY"};
  const char* picture = pictures[op % 5];
  double value = text_to_double(text.c_str(), static_cast<int>(text.size()));
  int32_t whole = text_to_long(text.c_str(), static_cast<int>(text.size()));
  char digits[40];
  double_to_text(value, digits, 1 + op % 39, op % 20);
  long_to_text(whole, digits, (op & 1) ? 12 : -12);
  unsigned char key[12];
  bcd_from_text(key, text.c_str(), static_cast<int>(text.size()));
  bcd_from_double(key, value);
  char date[9] = "        ";
  std::memcpy(date, text.data(), text.size() < 8 ? text.size() : 8);
  double day = 0;
  date_to_day_double(date, &day);
  day_to_date_double(day, date);
  day_to_date(date_to_day(date), date);
  char parsed[9] = {0};
  date_parse(parsed, text.c_str(), picture);
  char formatted[32];
  date_format(parsed, formatted, picture);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dbf = fuzz::work_file("HOST.DBF");
  static const std::string dbt = fuzz::work_file("HOST.DBT");
  write_table(dbf, dbt);
  fuzz::Input in(data, size);
  _KOLTDBASE(HF_INIT);
  HostString name(dbf);
  int file = _KOLTDBASE(HF_OPEN, name.ref());
  if (file == 0) abort();  // the table is sound: it must open
  _KOLTDBASE(HF_SET_LOCK_WAIT, file, 0);
  for (int call = 0; call < kMostCalls && !in.empty(); ++call) {
    uint8_t op = in.byte();
    int index = in.byte() % 8;  // 0 and 7 are outside the six fields
    HostString text(in.bytes(in.byte()));
    int32_t packed = KOLTDB_PACKED_FIELD(file, index);
    switch (op % 11) {
      case 0: _KOLTDBASE(HF_PUT_FIELD, packed, HT_STRING, text.ref()); break;
      case 1: _KOLTDBASE(HF_GET_FIELD, packed, HT_STRING, text.ref()); break;
      case 2: _KOLTDBASE(HF_FIELD_NUMBER, file, text.ref()); break;
      case 3: _KOLTDBASE(HF_SEEK, file, HT_STRING, text.ref()); break;
      case 4: _KOLTDBASE(HF_GO, file, static_cast<int32_t>(op >> 4) - 2); break;
      case 5: _KOLTDBASE(HF_SKIP, file, static_cast<int32_t>(op >> 4) - 8); break;
      case 6: _KOLTDBASE(HF_APPEND, file); break;
      case 7: _KOLTDBASE(HF_FIELD_NAME, file, index, text.ref()); break;
      case 8: _KOLTDBASE(HF_ERROR_TEXT, text.ref()); break;
      case 9: _KOLTDBASE(op & 16 ? HF_DELETE : HF_RECALL, file); break;
      default: convert(text.text(), op); break;
    }
  }
  _KOLTDBASE(HF_CLOSE, file);
  _KOLTDBASE(HF_SHUTDOWN);
  return 0;
}
