// A table and its memo file from the input: opened, every record and memo read, every
// record rewritten (fields and memos), a record with a memo appended, closed. Damaged
// files must give errors, never a crash, a hang or a sanitizer report.
//
// Input: a 16-bit length and the .DBF bytes, a 16-bit length and the .DBT bytes, then
// bytes that choose the texts written.
#include <cstring>
#include <string>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/memo4.h"
#include "input.h"

namespace {

constexpr int32_t kMostRecords = 64;  // enough to reach every kind of record, bounded time

// A text for a field: from the input, cut or blank-filled to the field's length.
void fill(Field* field, fuzz::Input* in) {
  int length = f4field_length(field);
  std::string text = in->bytes(in->byte() % (length + 1));
  char* data = f4data_changing(field);
  std::memset(data, ' ', static_cast<size_t>(length));
  std::memcpy(data, text.data(), text.size());
}

void rewrite(DataFile* d, fuzz::Input* in) {
  for (int i = 1; i <= d4field_count(d); ++i) {
    Field* field = d4field_at(d, i);
    if (field->memo_entry != nullptr) {
      std::string text = in->bytes(in->u16() % 700);
      m4set_text(field, text.data(), static_cast<uint32_t>(text.size()));
    } else if (in->byte() & 1) {
      fill(field, in);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dbf = fuzz::work_file("T.DBF");
  static const std::string dbt = fuzz::work_file("T.DBT");
  fuzz::Input in(data, size);
  if (!fuzz::put_file(dbf, in.block()) || !fuzz::put_file(dbt, in.block())) return 0;

  EngineContext c;
  u4engine_init(&c);
  DataFile* d = d4open_dbf(&c, dbf.c_str());
  if (d != nullptr) {
    int32_t count = d4count_records(d);
    for (int32_t n = 1; n <= count && n <= kMostRecords; ++n) {
      c.error_code = 0;
      if (d4goto_record(d, n) != 0) continue;
      for (int i = 1; i <= d4field_count(d); ++i) f4get_any_text(d4field_at(d, i));
      c.error_code = 0;
      rewrite(d, &in);
      d4save_current(d);
    }
    c.error_code = 0;
    if (d4to_end(d) >= 0 && d4add_prepare(d, in.byte() & 1) == 0) {
      rewrite(d, &in);
      d4add_record(d);
    }
    c.error_code = 0;
    d4close_dbf(d);
  }
  u4engine_shutdown(&c);
  return 0;
}
