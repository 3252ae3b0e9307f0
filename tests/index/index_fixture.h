// Engine-level set-up for production index tests: a table PEOPLE with NAME C(10),
// QTY N(5,0) and BORN D, its MDX built by the fixture builder, and helpers that walk a
// tag through the record layer and check the files with the independent checker.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/index_check.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"

class IndexTest : public ::testing::Test {
 public:
  void SetUp() override { u4engine_init(&ctx); }
  void TearDown() override { u4engine_shutdown(&ctx); }

  // NAME C(10), QTY N(5,0), BORN D; one row of values per record.
  static fixture::DbfSpec people(const std::vector<std::vector<std::string>>& rows) {
    return fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"BORN", 'D', 8, 0}}, rows);
  }
  // n records: names cycling through a few prefixes, quantities n..1, dates by record.
  static fixture::DbfSpec people(int n) {
    std::vector<std::vector<std::string>> rows;
    static const char* stems[] = {"SMITH", "SMYTHE", "JONES", "BROWN", "SM", "ADAMS", "ZED"};
    for (int i = 1; i <= n; ++i) {
      std::string name = std::string(stems[i % 7]) + std::to_string(i % 13);
      char born[16];
      std::snprintf(born, sizeof born, "19%02d%02d%02d", 50 + i % 40, 1 + i % 12, 1 + i % 28);
      rows.push_back({name, std::to_string((n - i) % 97), born});
    }
    return people(rows);
  }
  // Three tags: NAME (character), QTY (numeric, descending), BORN (date).
  static fixture::MdxSpec three_tags(int max_keys = 0, int block_units = 2) {
    fixture::MdxSpec spec;
    spec.block_units = block_units;
    spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"),
                 fixture::date_tag("BORN", "BORN")};
    spec.tags[1].descending = true;
    for (auto& t : spec.tags) t.max_keys = max_keys;
    return spec;
  }

 protected:
  std::string write_table(const fixture::DbfSpec& table, const fixture::MdxSpec& spec,
                          fixture::MdxLayout* layout = nullptr) {
    std::string path = dir.file("PEOPLE.DBF");
    EXPECT_TRUE(fixture::write_table(path, table, spec, layout));
    return path;
  }
  std::string mdx(const std::string& dbf) { return fixture::mdx_path(dbf); }
  DataFile* open(const std::string& path) { return d4open_dbf(&ctx, path.c_str()); }

  // The record numbers of a whole pass through the tag with first/skip (or last/skip -1).
  std::vector<uint32_t> pass(DataFile* d, const char* tag, bool backwards = false) {
    std::vector<uint32_t> out;
    d4use_tag(d, d4tag_by_name(d, tag));
    int r = backwards ? d4to_last(d) : d4to_first(d);
    while (r == 0) {
      out.push_back(static_cast<uint32_t>(d4current_record(d)));
      r = d4move_by(d, backwards ? -1 : 1);
    }
    EXPECT_EQ(r, backwards ? R4_BOF : R4_EOF) << tag;
    if (backwards) std::reverse(out.begin(), out.end());
    return out;
  }

  static void set(DataFile* d, const char* field, const std::string& value) {
    Field* f = d4field_at(d, d4field_index(d, field));
    std::string v = value;
    if (f->type == 'N') v.insert(0, f->length > v.size() ? f->length - v.size() : 0, ' ');
    v.resize(f->length, ' ');
    std::memcpy(f4data_changing(f), v.data(), f->length);
  }
  static std::string get(DataFile* d, const char* field) {
    std::string s = f4get_text(d4field_at(d, d4field_index(d, field)));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  EngineContext ctx;
  fixture::TempDir dir;
};
