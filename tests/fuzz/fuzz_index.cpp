// Index files from the input, worked through by both engines: a production index (MDX)
// with the dBASE IV engine, or an NDX file with the dBASE III engine. The index is
// selected, sought, walked both ways, and kept through a rewrite and an append. Damaged
// headers, tag tables, blocks and key expressions must give errors, never a crash, a
// hang, a sanitizer report or an exit of the process (fatal exits abort in this build).
//
// Input: a byte of choices (bit 0: dBASE III, bit 1: the index bytes as given, else
// built), then
//   given: a 16-bit length and the index bytes;
//   built: bytes for the block size, the alignment, keys per block, a byte of tag
//          choices and the key length, the key expression and the filter (each a 16-bit
//          length and its text), then patches of the built file (16-bit offset and a
//          byte) up to a zero offset;
// then the seek key and the field values written (each a 16-bit length and its bytes).
#include <cstring>
#include <string>

#include "drive3.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "input.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"
#include "support/ndx_builder.h"

namespace {

constexpr int kRecords = 24;

fixture::DbfSpec table4() {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= kRecords; ++i)
    rows.push_back({"R" + std::to_string(i * 7 % kRecords), std::to_string(i % 5) + ".25",
                    "19" + std::to_string(50 + i) + "0101", i % 2 ? "T" : "F"});
  return fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"N", 'N', 8, 2}, {"D", 'D', 8, 0}, {"OK", 'L', 1, 0}}, rows);
}

void apply_patches(std::string* file, fuzz::Input* in) {
  for (int i = 0; i < 64 && !in->empty(); ++i) {
    uint16_t offset = in->u16();
    if (offset == 0) break;
    uint8_t value = in->byte();
    if (offset < file->size()) (*file)[offset] = static_cast<char>(value);
  }
}

std::string built_mdx(fuzz::Input* in) {
  fixture::MdxSpec spec;
  spec.block_units = 1 + in->byte() % 4;
  spec.aligned = (in->byte() & 1) != 0;
  int max_keys = 2 + in->byte() % 12;
  uint8_t type = in->byte();
  int key_length = in->byte() % 16;
  std::string expression = in->block(), filter = in->block();
  fixture::MdxTag name = fixture::char_tag("NAME", "NAME"), n = fixture::numeric_tag("N", "N"),
                  d = fixture::date_tag("D", "D");
  if (!expression.empty()) name.expression = expression;
  if (type & 0x80) name.type = static_cast<char>(type & 0x7F);
  if (key_length != 0) name.key_length = key_length;
  if (!filter.empty()) {
    d.filter = filter;
    d.byte247 = type & 1;
  }
  n.descending = (type & 2) != 0;
  name.unique = (type & 4) != 0;
  spec.tags = {name, n, d};
  for (auto& t : spec.tags) t.max_keys = max_keys;
  spec.free_blocks = type >> 5 & 3;
  std::string file = fixture::mdx_bytes(table4(), spec);
  apply_patches(&file, in);
  return file;
}

std::string built_ndx(fuzz::Input* in) {
  fixture::NdxSpec spec;
  in->byte();  // block size and alignment: MDX only
  in->byte();
  spec.keys_per_block = 4 + in->byte() % 8;
  uint8_t type = in->byte();
  int key_length = in->byte();
  spec.numeric = (type & 1) != 0;
  spec.unique = (type & 4) != 0;
  spec.key_length = spec.numeric ? 8 : 1 + key_length % 16;
  if (type & 8) spec.entry_size = spec.key_length + 8;  // packed, not rounded to 4
  spec.expression = in->block();
  if (spec.expression.empty()) spec.expression = spec.numeric ? "N" : "NAME";
  in->block();
  for (uint32_t r = 1; r <= 2u + type % 30u; ++r)
    spec.entries.push_back({spec.numeric ? fixture::ndx_number_key(r * 1.5) : "K" + std::to_string(r * 37 % 101), r});
  std::string file = fixture::ndx_bytes(spec);
  apply_patches(&file, in);
  return file;
}

void put(DataFile* d, const char* name, const std::string& text) {
  int i = d4field_index(d, name);
  if (i <= 0) return;
  Field* f = d4field_at(d, i);
  char* data = f4data_changing(f);
  std::string v = text.substr(0, f->length);
  v.resize(f->length, ' ');
  std::memcpy(data, v.data(), f->length);
}

void index4(const std::string& mdx_bytes, const std::string& key, const std::string& values) {
  static const std::string dbf = fuzz::work_file("T.DBF");
  static const std::string mdx = fuzz::work_file("T.MDX");
  static const std::string dbf_bytes = [] {
    fixture::MdxSpec none;
    fixture::write_table(dbf, table4(), none);
    return fixture::read_file(dbf);
  }();
  if (!fuzz::put_file(dbf, dbf_bytes) || !fuzz::put_file(mdx, mdx_bytes)) return;
  EngineContext c;
  u4engine_init(&c);
  DataFile* d = d4open_dbf(&c, dbf.c_str());
  if (d != nullptr) {
    for (const char* tag : {"NAME", "N", "D"}) {
      c.error_code = 0;
      Tag* t = d4tag_by_name(d, tag);
      c.error_code = 0;
      if (t == nullptr) continue;
      d4use_tag(d, t);
      for (int r = d4to_first(d), i = 0; r == 0 && i < 2 * kRecords; ++i) r = d4move_by(d, 1);
      c.error_code = 0;
      for (int r = d4to_last(d), i = 0; r == 0 && i < 2 * kRecords; ++i) r = d4move_by(d, -1);
      c.error_code = 0;
      d4find_text(d, key.c_str());
      c.error_code = 0;
    }
    if (d4goto_record(d, 1 + static_cast<uint8_t>(values[39]) % kRecords) == 0) {
      put(d, "NAME", values.substr(0, 10));
      put(d, "N", values.substr(10, 8));
      d4save_current(d);
    }
    c.error_code = 0;
    if (d4to_end(d) >= 0 && d4add_prepare(d, 0) == 0) {
      put(d, "NAME", values.substr(18, 10));
      put(d, "D", values.substr(28, 8));
      d4add_record(d);
    }
    c.error_code = 0;
    d4close_dbf(d);
  }
  u4engine_shutdown(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t choice = in.byte();
  bool dbase3 = (choice & 1) != 0;
  std::string file = (choice & 2) ? in.block() : dbase3 ? built_ndx(&in) : built_mdx(&in);
  std::string key = in.block();
  key = key.substr(0, key.find('\0'));
  std::string values = in.block();
  values.resize(40, ' ');  // every field value cut from it has its bytes
  if (dbase3) {
    fuzz::index3(file, key, values);
  } else {
    index4(file, key, values);
  }
  return 0;
}
