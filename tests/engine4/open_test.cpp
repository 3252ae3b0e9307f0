// Opening and closing data files: the header checks, names and aliases, the production
// index flag, field descriptors and lookup, and the close pattern.
#include <cstring>
#include <functional>

#include "engine4/memo4.h"
#include "support/dbt_builder.h"
#include "engine_fixture.h"

using fixture::DbfSpec;

namespace {

struct OpenCase {
  const char* what;
  std::function<void(DbfSpec&)> change;
  int error;        // 0 = opens
  int field_count;  // when it opens
};

}  // namespace

class OpenChecks : public EngineTest {};

TEST_F(OpenChecks, HeaderAndDescriptorTable) {
  const OpenCase cases[] = {
      {"plain", [](DbfSpec&) {}, 0, 2},
      {"header length 32", [](DbfSpec& s) { s.header_length = 32; }, E4_DATA, 0},
      {"header length 20", [](DbfSpec& s) { s.header_length = 20; }, E4_DATA, 0},
      {"lone terminator, record length 1",
       [](DbfSpec& s) { s.fields.clear(); s.records.clear(); }, 0, 0},
      {"one descriptor, no terminator, area of 32 bytes",
       [](DbfSpec& s) { s.fields.resize(1); s.records.clear(); s.terminator = false; }, 0, 1},
      {"two descriptors, no terminator",
       [](DbfSpec& s) { s.terminator = false; }, 0, 2},
      {"incomplete last slot without terminator",
       [](DbfSpec& s) { s.terminator = false; s.header_length = 32 + 64 + 10; }, E4_DATA, 0},
      {"bytes after the terminator",
       [](DbfSpec& s) { s.header_length = 32 + 64 + 1 + 263; }, 0, 2},
      {"stored record length differs", [](DbfSpec& s) { s.record_length = 13; }, E4_DATA, 0},
      {"stored record length 0", [](DbfSpec& s) { s.record_length = 0; s.records.clear(); }, E4_DATA, 0},
      {"field lengths past 65,535",
       [](DbfSpec& s) {
         s.fields = {{"A", 'C', 40000, 0}, {"B", 'C', 40000, 0}};
         s.records.clear();
         s.record_length = 14465;  // what 80,001 leaves in 16 bits
       },
       E4_DATA, 0},
      {"header longer than the file", [](DbfSpec& s) { s.patches.push_back({8, std::string("\x88\x13", 2)}); },
       E4_READ, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbfSpec spec = people(2);
    c.change(spec);
    std::string path = write(std::string("t") + std::to_string(&c - cases) + ".dbf", spec);
    ctx.error_code = 0;
    DataFile* d = open(path);
    if (c.error == 0) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(ctx.error_code, 0);
      EXPECT_EQ(d4field_count(d), c.field_count);
      EXPECT_EQ(d4close_dbf(d), 0);
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(ctx.error_code, c.error);
      EXPECT_EQ(ctx.data_files.count, 0);  // the partial data file was torn down
    }
  }
}

TEST_F(OpenChecks, TruncatedHeaderIsAReadError) {
  std::string path = dir.file("short.dbf");
  fixture::write_file(path, fixture::dbf_bytes(people(1)).substr(0, 20));
  EXPECT_EQ(open(path), nullptr);
  EXPECT_EQ(ctx.error_code, E4_READ);
}

TEST_F(OpenChecks, InvariantsAfterOpen) {
  DataFile* d = open(write("p.dbf", people(3)));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->record_length, 14);
  EXPECT_EQ(std::string(d->record, 14), std::string(14, ' '));
  EXPECT_EQ(d->record[14], '\0');
  EXPECT_EQ(std::string(d->old_record, 14), std::string(14, ' '));
  EXPECT_EQ(d4current_record(d), -1);
  EXPECT_EQ(d->old_record_number, -1);
  EXPECT_EQ(d->cached_count, -1);
  EXPECT_EQ(d->lock_count, 0);
  EXPECT_EQ(d->file_locked + d->append_locked + d->at_bof + d->at_eof + d->record_changed + d->header_dirty, 0);
  EXPECT_EQ(ctx.data_files.count, 1);
  EXPECT_EQ(d->fields[1].offset, 9);
  EXPECT_EQ(d->fields[1].data_file, d);
}

TEST_F(OpenChecks, DescriptorsAreDecoded) {
  DbfSpec spec = fixture::make_dbf(0x03, {{"LONGNAMEXY", 'c', 0, 0}, {"amount", 'N', 9, 2}, {"W", 'X', 3, 0}});
  // A C field of 256: byte 16 is 0, byte 17 is 1.
  spec.fields[0].length = 256;
  // An 11-character name in the descriptor keeps its first 10.
  spec.patches.push_back({32, "ABCDEFGHIJK"});
  DataFile* d = open(write("f.dbf", spec));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->fields[0].name, "ABCDEFGHIJ");
  EXPECT_EQ(d->fields[0].type, 'C');
  EXPECT_EQ(d->fields[0].length, 256);
  EXPECT_EQ(d->fields[0].decimals, 0);
  EXPECT_EQ(d->fields[1].length, 9);
  EXPECT_EQ(d->fields[1].decimals, 2);
  EXPECT_EQ(d->fields[2].type, 'X');  // unknown types are accepted
  EXPECT_EQ(d->record_length, 1 + 256 + 9 + 3);
}

TEST_F(OpenChecks, NamesAndAliases) {
  write("CUSTOMER.DBF", people(1));
  write("DATA.OLD", people(1));
  write("ABCDEFGHIJKLMNOP.DBF", people(1));
  struct {
    std::string name, file_suffix, alias;
  } cases[] = {
      {dir.path() + "/customer", "/CUSTOMER.DBF", "CUSTOMER"},
      {dir.path() + "/data.old", "/DATA.OLD", "DATA"},
      {dir.path() + "/abcdefghijklmnop", "/ABCDEFGHIJKLMNOP.DBF", "ABCDEFGHIJ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFile* d = open(c.name);
    ASSERT_NE(d, nullptr);
    std::string full = d->file.name;
    EXPECT_EQ(full.substr(full.size() - c.file_suffix.size()), c.file_suffix);
    EXPECT_STREQ(d->alias, c.alias.c_str());
    EXPECT_EQ(d4close_dbf(d), 0);
  }
}

// A name is tried as spelled first, then case-insensitively (one match only), and the
// memo file is looked for the same way beside the file actually opened.
TEST_F(OpenChecks, NamesAreTriedAsSpelledThenWithoutCase) {
  auto memo_table = [&](const std::string& dbf, const std::string& dbt, const std::string& memo) {
    write(dbf, fixture::make_dbf(0x8B, {{"NOTES", 'M', 10, 0}}, {{"1"}}));
    fixture::DbtSpec spec;
    spec.memos = {{1, memo}};
    ASSERT_TRUE(fixture::write_dbt(dir.file(dbt), spec));
  };
  memo_table("t.dbf", "t.dbt", "lower");
  memo_table("T.DBF", "T.DBT", "upper");
  memo_table("Mixed.DBF", "MIXED.dbt", "mixed");
  memo_table("pair.dbf", "PAIR.DBT", "pair upper");
  ASSERT_TRUE(fixture::write_file(dir.file("Pair.dbt"), fixture::read_file(dir.file("PAIR.DBT"))));
  write("X.DBF", people(1));
  write("x.DBF", people(1));
  struct {
    const char* name;
    const char* opened;  // null: the open fails
    const char* memo;
  } cases[] = {
      {"t.dbf", "t.dbf", "lower"},        {"T.DBF", "T.DBF", "upper"},  {"t", "t.dbf", "lower"},
      {"T", "T.DBF", "upper"},            {"mixed.dbf", "Mixed.DBF", "mixed"},
      {"x.dbf", nullptr, nullptr},  // X.DBF and x.DBF: two matches
      {"pair", nullptr, nullptr},   // pair.dbf, but PAIR.DBT and Pair.dbt for pair.dbt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFile* d = open(dir.file(c.name));
    if (c.opened == nullptr) {
      EXPECT_EQ(d, nullptr);
      ctx.error_code = 0;
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->file.name), dir.file(c.opened));
    ASSERT_EQ(d4goto_record(d, 1), 0);
    const char* memo = f4get_any_text(d4field_at(d, 1));
    EXPECT_STREQ(memo != nullptr ? memo : "<error>", c.memo);
    EXPECT_EQ(d4close_dbf(d), 0);
  }
}

// A name too long for the engine's buffers is refused, never cut to a shorter one.
TEST_F(OpenChecks, NamesTooLongAreRefusedNotCut) {
  std::string path = dir.path() + "/";
  path += std::string(250 - path.size(), 'a');
  std::string dbf = path + ".DBF";
  ASSERT_TRUE(fixture::write_dbf(dbf, people(1)));
  EXPECT_EQ(d4open_dbf(&ctx, (path + std::string(20, 'b')).c_str()), nullptr);
  EXPECT_NE(ctx.error_code, 0);
}

TEST_F(OpenChecks, MissingFileFollowsOpenError) {
  std::string path = dir.file("none.dbf");
  ctx.open_error = 0;
  EXPECT_EQ(open(path), nullptr);
  EXPECT_EQ(ctx.error_code, R4_NO_OPEN);
  ctx.error_code = 0;
  ctx.open_error = 1;
  EXPECT_EQ(open(path), nullptr);
  EXPECT_EQ(ctx.error_code, E4_OPEN);
  ctx.error_code = E4_DATA;  // the gate: nothing is tried
  EXPECT_EQ(open(write("p.dbf", people(1))), nullptr);
  EXPECT_EQ(ctx.data_files.count, 0);
}

// Bytes 28-29: a set byte 28 or an existing index file means the index is required (a
// missing one, or one of zeros as here, refuses the open); byte 29 alone with no index
// file is a language driver byte.
TEST_F(OpenChecks, ProductionIndexFlag) {
  struct {
    const char* what;
    uint8_t b28, b29;
    bool mdx_exists;
    int auto_open;
    bool opens;
  } cases[] = {
      {"no flag", 0, 0, false, 1, true},
      {"byte 28, no index file", 1, 0, false, 1, false},
      {"byte 28, index file", 1, 0, true, 1, false},
      {"byte 29 only, no index file", 0, 0x57, false, 1, true},
      {"byte 29 only, index file", 0, 1, true, 1, false},
      {"byte 28 with auto_open off", 1, 0, true, 0, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = "ix" + std::to_string(i++);
    DbfSpec spec = people(1, 0x04);
    spec.byte28 = c.b28;
    spec.byte29 = c.b29;
    write(base + ".dbf", spec);
    if (c.mdx_exists) fixture::write_file(dir.file(base + ".mdx"), std::string(2048, '\0'));
    ctx.error_code = 0;
    ctx.auto_open = static_cast<int16_t>(c.auto_open);
    DataFile* d = open(dir.file(base));
    if (c.opens) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(ctx.error_code, 0);
      EXPECT_EQ(d->index_files.count, 0);
      d4close_dbf(d);
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_LT(ctx.error_code, 0);
      EXPECT_EQ(ctx.data_files.count, 0);
    }
  }
}

TEST_F(OpenChecks, MemoVersionNeedsItsMemoFile) {
  DbfSpec spec = fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}});
  EXPECT_EQ(open(write("m.dbf", spec)), nullptr);
  EXPECT_LT(ctx.error_code, 0);
  EXPECT_EQ(ctx.data_files.count, 0);
}

// With open errors off, a missing memo file is reported as a file not opened, like a
// missing table, and not as a failed read of it.
TEST_F(OpenChecks, MissingMemoFileWithOpenErrorsOff) {
  DbfSpec spec = fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}});
  ctx.open_error = 0;
  EXPECT_EQ(open(write("m.dbf", spec)), nullptr);
  EXPECT_EQ(ctx.error_code, R4_NO_OPEN);
  EXPECT_EQ(ctx.data_files.count, 0);
}

TEST_F(OpenChecks, FieldLookup) {
  // Other tools store names in lower case, or padded with blanks.
  DbfSpec spec = fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}, {"QTY", 'N', 5, 0}, {"lower", 'C', 2, 0},
                                          {"pad  ", 'C', 1, 0}});
  DataFile* d = open(write("f.dbf", spec));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4field_index(d, "qty  "), 2);
  EXPECT_EQ(d4field_index(d, "NAME"), 1);
  EXPECT_EQ(d4field_index(d, "lower"), 3);
  EXPECT_EQ(d4field_index(d, "LOWER"), 3);
  EXPECT_EQ(d4field_index(d, "Pad"), 4);
  ctx.field_name_error = 0;
  EXPECT_EQ(d4field_index(d, "NAM"), -1);
  EXPECT_EQ(d4field_index(d, "PA"), -1);
  EXPECT_EQ(ctx.error_code, 0);
  ctx.field_name_error = 1;
  EXPECT_EQ(d4field_index(d, "MISSING"), -1);
  EXPECT_EQ(ctx.error_code, E4_FIELD_NAME);
  EXPECT_EQ(d4field_count(d), -1);  // the error gate
  ctx.error_code = 0;
  EXPECT_EQ(d4field_at(d, 3), &d->fields[2]);
  EXPECT_EQ(d4field_at(d, 0), nullptr);
  EXPECT_EQ(d4field_at(d, 5), nullptr);
}

TEST_F(OpenChecks, CloseReturnsPendingOrStepError) {
  EXPECT_EQ(d4close_dbf(nullptr), -1);
  DataFile* d = open(write("p.dbf", people(2)));
  ASSERT_NE(d, nullptr);
  ctx.error_code = E4_READ;  // an earlier failure does not stop the close
  EXPECT_EQ(d4close_dbf(d), E4_READ);
  EXPECT_EQ(ctx.error_code, E4_READ);
  EXPECT_EQ(ctx.data_files.count, 0);
  EXPECT_EQ(ctx.lock_wait, 1);
}

TEST_F(OpenChecks, CloseEveryClosesAllAndReopens) {
  std::string a = write("a.dbf", people(1)), b = write("b.dbf", people(2));
  for (int round = 0; round < 3; ++round) {
    ASSERT_NE(open(a), nullptr);
    ASSERT_NE(open(b), nullptr);
    EXPECT_EQ(ctx.data_files.count, 2);
    EXPECT_EQ(d4close_every(&ctx), 0);
    EXPECT_EQ(ctx.data_files.count, 0);
  }
}

// A memo field in a data file whose version byte announces no memo file: its texts can
// be neither read nor written, which is an error and not a crash, and the file is left
// as it was.
TEST_F(OpenChecks, MemoFieldWithoutMemoFileFailsCleanly) {
  DbfSpec spec = fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"A", "5"}, {"B", ""}});
  std::string path = write("m.dbf", spec);
  const std::string before = fixture::read_file(path);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  Field* notes = d4field_at(d, 2);
  ASSERT_EQ(d4goto_record(d, 1), 0);
  EXPECT_EQ(f4get_any_text(notes), nullptr);
  EXPECT_LT(ctx.error_code, 0);
  ctx.error_code = 0;
  ASSERT_EQ(d4goto_record(d, 2), 0);
  EXPECT_STREQ(f4get_any_text(notes), "");  // no memo: nothing to read
  ASSERT_EQ(m4set_text(notes, "text", 4), 0);
  EXPECT_EQ(d4to_first(d), -1);  // the rewrite is refused
  EXPECT_LT(ctx.error_code, 0);
  ctx.error_code = 0;
  ASSERT_EQ(d4to_end(d), R4_EOF);
  ASSERT_EQ(d4add_prepare(d, 0), 0);
  ASSERT_EQ(m4set_text(notes, "text", 4), 0);
  EXPECT_LT(d4add_record(d), 0);
  EXPECT_LT(ctx.error_code, 0);
  ctx.error_code = 0;
  EXPECT_EQ(d4close_dbf(d), 0);
  // The refused rewrite wrote nothing; only the header's date of the last update may
  // have changed.
  std::string after = fixture::read_file(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 1), before.substr(0, 1));
  EXPECT_EQ(after.substr(4), before.substr(4));
}
