// Expressions from the input, compiled and evaluated (also in key form) in both
// dialects: by each engine over a table with every field type, and by the test dialects
// with the dBASE IV and the dBASE III rules over an in-memory record.
//
// Input: one byte choosing the dialect (modulo 4: the dBASE IV engine, the two test
// dialects, the dBASE III engine), then the expression text (up to its first zero).
#include <string>

#include "drive3.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/expr4.h"
#include "expr/expr_test_dialect.h"
#include "input.h"
#include "support/dbf_builder.h"

namespace {

// PEOPLE.DBF with a character, numeric, float, date and logical field; two records.
DataFile* open_table(EngineContext* c) {
  static const std::string path = [] {
    std::string p = fuzz::work_file("PEOPLE.DBF");
    fixture::DbfSpec spec = fixture::make_dbf(
        0x03, {{"NAME", 'C', 10, 0}, {"PRICE", 'N', 8, 2}, {"RATE", 'F', 10, 4}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}},
        {{"SMITH", "12.50", "0.1250", "19911224", "T"}, {"", "", "", "", "?"}});
    if (!fixture::write_dbf(p, spec)) abort();
    return p;
  }();
  return d4open_dbf(c, path.c_str());
}

void engine_dialect(const std::string& text, uint8_t record) {
  EngineContext c;
  u4engine_init(&c);
  DataFile* d = open_table(&c);
  if (d != nullptr && d4goto_record(d, 1 + record % 2) == 0) {
    Expression* e = e4compile(d, text.c_str());
    if (e != nullptr) {
      char* result = nullptr;
      e4vary(e, &result);
      c.error_code = 0;
      e4true(e);
      c.error_code = 0;
      e4to_key(e, &result);
      e4free(e);
    }
  }
  c.error_code = 0;
  if (d != nullptr) d4close_dbf(d);
  u4engine_shutdown(&c);
}

void test_dialect(const ExprDialect* dialect, const std::string& text, bool key_form) {
  exprtest::TestFile file, other;
  exprtest::standard_file(&file, &other);
  exprtest::run(dialect, &file, text, key_form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t choice = in.byte();
  std::string text = in.rest();
  text = text.substr(0, text.find('\0'));
  switch (choice % 4) {
    case 0:
      engine_dialect(text, choice >> 2);
      break;
    case 1:
      test_dialect(&exprtest::dialect4, text, choice & 4);
      break;
    case 2:
      test_dialect(&exprtest::dialect3, text, choice & 4);
      break;
    default:
      fuzz::expression3(text, choice >> 2);
      break;
  }
  return 0;
}
