// Shared set-up of the dBASE III engine tests: the engine started afresh for each test
// (as the host starts it) and stopped after it, a temporary folder, and small tables.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/field3.h"
#include "support/dbf_builder.h"
#include "support/ndx_builder.h"

// One NDX file over the table() fields: its name, key expression, kind and key length.
struct IndexFile3 {
  const char* file;
  const char* expression;
  bool numeric;
  int key_length;
};
// Its key for a record with NAME name and QTY qty.
inline std::string ndx_key_of(const IndexFile3& x, const std::string& name, int qty) {
  return x.numeric ? fixture::ndx_number_key(qty) : fixture::ndx_text_key(name, x.key_length);
}

// Its file's description with no entries yet, keys_per_block keys per node.
inline fixture::NdxSpec ndx_spec_of(const IndexFile3& x, int keys_per_block) {
  fixture::NdxSpec spec;
  spec.expression = x.expression;
  spec.numeric = x.numeric;
  spec.key_length = x.key_length;
  spec.keys_per_block = keys_per_block;
  return spec;
}

class Engine3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    d4engine_init(cx);
    ASSERT_EQ(d4engine_start(cx, 3, 3, 10, 1024, 0), 0);
  }
  void TearDown() override { d4engine_stop(cx); }

  // NAME C(10), QTY N(5), NOTE M(10); records "R1".."Rn" with QTY i and no memo.
  fixture::DbfSpec table(int records, uint8_t version = 0x83) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 1; i <= records; ++i) rows.push_back({"R" + std::to_string(i), std::to_string(i), "0"});
    return fixture::make_dbf(version, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"NOTE", 'M', 10, 0}}, rows);
  }

  std::string write(const fixture::DbfSpec& spec, const std::string& name = "T.DBF") {
    std::string path = dir.file(name);
    EXPECT_TRUE(fixture::write_dbf(path, spec));
    return path;
  }

  DataFile3* open_table(int records, const std::string& name = "T.DBF") {
    DataFile3* data_file = d4open_file(cx, write(table(records), name).c_str());
    EXPECT_NE(data_file, nullptr) << "error " << cx->engine_error;
    return data_file;
  }

  // NAME.NDX over NAME with the keys R1..Rn of table(n); its path.
  std::string name_index(int records) {
    fixture::NdxSpec ndx;
    ndx.expression = "NAME";
    for (int i = 1; i <= records; ++i) ndx.entries.push_back({"R" + std::to_string(i), static_cast<uint32_t>(i)});
    std::string path = dir.file("NAME.NDX");
    EXPECT_TRUE(fixture::write_ndx(path, ndx));
    return path;
  }

  // The field's bytes in the record buffer of the selected data file.
  std::string field(const char* name) {
    int32_t ref = f4ref(cx, name);
    if (ref < 0) return "<no field>";
    return std::string(f4pointer(cx, ref), static_cast<size_t>(f4width(cx, ref)));
  }

  void set_field(const char* name, const std::string& text) {
    int32_t ref = f4ref(cx, name);
    ASSERT_GE(ref, 0);
    std::string bytes = text;
    bytes.resize(static_cast<size_t>(f4width(cx, ref)), ' ');
    memcpy(f4pointer(cx, ref), bytes.data(), bytes.size());
    d4selected(cx)->changed = 1;
  }

  // Record n as stored in the file.
  std::string stored(const std::string& path, const fixture::DbfSpec& spec, int n) {
    return fixture::read_file(path).substr(fixture::record_offset(spec, n),
                                           static_cast<size_t>(fixture::record_length(spec)));
  }

  Engine3Context context{};
  Engine3Context* cx = &context;
  fixture::TempDir dir;
};
