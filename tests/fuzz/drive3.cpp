// The dBASE III engine driven by the fuzz targets (see drive3.h).
#include "drive3.h"

#include <cstring>

#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/expr3.h"
#include "engine3/field3.h"
#include "engine3/index3.h"
#include "input.h"
#include "support/dbf_builder.h"

namespace fuzz {

namespace {

// The engine's context, as the library keeps one.
Engine3Context context3;
Engine3Context* const cx = &context3;

// The initializer runs once per process, so the table is built at the first call and later calls
// only return its path, whatever index3 has since written to the file.
const std::string& table3() {
  static const std::string path = [] {
    std::string p = work_file("T3.DBF");
    fixture::DbfSpec spec = fixture::make_dbf(0x03,
                                              {{"NAME", 'C', 10, 0}, {"N", 'N', 8, 2}, {"D", 'D', 8, 0}, {"OK", 'L', 1, 0}},
                                              {{"SMITH", "12.50", "19911224", "T"}, {"", "", "", "?"}});
    if (!fixture::write_dbf(p, spec)) abort();
    return p;
  }();
  return path;
}

// A fresh copy of the table for a run that writes.
bool fresh_table() {
  // Read at the first call, before index3 has written to the table, so every run starts again from
  // the same two records.
  static const std::string bytes = fixture::read_file(table3());
  return put_file(table3(), bytes);
}

// The field's bytes set from text, cut or blank-filled.
void put_field(const char* name, const std::string& text) {
  int32_t ref = f4ref(cx, name);
  if (ref < 0) return;
  char* data = f4pointer(cx, ref);
  int width = f4width(cx, ref);
  // Blanks go in first so that a short text leaves none of the old value behind; a 10-character
  // text for N keeps its first 8.
  std::memset(data, ' ', static_cast<size_t>(width));
  std::memcpy(data, text.data(), text.size() < size_t(width) ? text.size() : size_t(width));
  // The bytes went in directly through the pointer, so the record is marked as changed by hand.
  d4selected(cx)->changed = 1;
}

}  // namespace

void expression3(const std::string& text, int record) {
  d4engine_init(cx);
  d4engine_start(cx, 3, 3, 10, 1024, 0);
  // An even number picks record 1 and an odd one record 2: 5 gives 1 + 1 = 2.
  if (d4open_file(cx, table3().c_str()) != nullptr && d4goto_record(cx, 1 + record % 2) == 0) {
    Expression3* e = e4compile(cx, text.c_str());
    if (e != nullptr) {
      char* result = nullptr;
      e4vary(e, &result);
      e4value(e, &result);
      e4true(e);
      e4free(e);
    }
  }
  // The context is shared by all runs, so the stop is reached even when the open or the compile
  // failed.
  d4engine_stop(cx);
}

// The values are cut at fixed offsets up to 26, and substr throws when the offset lies past the
// end, so the caller must pass at least 26 characters; fuzz_index.cpp pads to 40.
void index3(const std::string& ndx_bytes, const std::string& seek_key, const std::string& values) {
  static const std::string ndx = work_file("X.NDX");
  if (!fresh_table() || !put_file(ndx, ndx_bytes)) return;
  d4engine_init(cx);
  d4engine_start(cx, 3, 3, 10, 1024, 0);
  if (d4open_file(cx, table3().c_str()) != nullptr && i4open_file(cx, ndx.c_str()) != nullptr) {
    d4seek_text(cx, seek_key.c_str());
    // Built numeric indexes hold record number times 1.5, so a first character of code 10 seeks
    // 15.0, the key of record 10.
    d4seek_number(cx, seek_key.empty() ? 0 : seek_key[0] * 1.5);
    // The limit of 40 steps ends the walk even if a damaged index leads round in a circle.
    for (int r = d4first_record(cx), i = 0; r == 0 && i < 40; ++i) r = d4move(cx, 1);
    for (int r = d4last_record(cx), i = 0; r == 0 && i < 40; ++i) r = d4move(cx, -1);
    if (d4goto_record(cx, 1) == 0) {
      put_field("N", values.substr(0, 8));
      put_field("D", values.substr(8, 8));
      d4move(cx, 1);
    }
    d4move(cx, 5);
    put_field("NAME", values.substr(16, 10));
    put_field("D", values.substr(26, 8));
    d4add_record(cx);
    d4seek_text(cx, values.c_str());
  }
  d4engine_stop(cx);
}

}  // namespace fuzz
