// Engine-level test set-up: an initialised engine context, a temporary directory and a
// few data files built with the fixture builder.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "support/dbf_builder.h"

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { u4engine_init(&ctx); }
  void TearDown() override { u4engine_shutdown(&ctx); }

  std::string write(const std::string& name, const fixture::DbfSpec& spec) {
    std::string path = dir.file(name);
    EXPECT_TRUE(fixture::write_dbf(path, spec));
    return path;
  }
  DataFile* open(const std::string& path) { return d4open_dbf(&ctx, path.c_str()); }

  // NAME C(8), QTY N(5,0); records "R1".."Rn" with quantities 1..n.
  static fixture::DbfSpec people(int n, uint8_t version = 0x03) {
    fixture::DbfSpec spec = fixture::make_dbf(version, {{"NAME", 'C', 8, 0}, {"QTY", 'N', 5, 0}});
    for (int i = 1; i <= n; ++i) {
      fixture::RecordSpec r;
      r.values = {"R" + std::to_string(i), std::to_string(i)};
      spec.records.push_back(r);
    }
    return spec;
  }

  std::string text(DataFile* d, int field) {
    std::string s = f4get_text(d4field_at(d, field));
    return s;
  }

  EngineContext ctx;
  fixture::TempDir dir;
};
