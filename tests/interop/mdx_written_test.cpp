// Index files changed by our engine, read by Perl XBase (an independent reader): after
// appends, rewrites and deletions, each tag walks in the same record order for it as for
// our own first/skip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "check/index_check.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"
#include "support/peer_tools.h"

namespace {

void set(DataFile* d, int field, const std::string& value) {
  Field* f = d4field_at(d, field);
  std::string v = value;
  // Numbers are right-aligned: "-5" in the six-wide QTY becomes four blanks and "-5". The length
  // test keeps the unsigned subtraction from wrapping when the value is already as wide as the
  // field or wider.
  if (f->type == 'N') v.insert(0, f->length > v.size() ? f->length - v.size() : 0, ' ');
  // Pads other types with blanks on the right and cuts a value that is too long, so the copy below
  // has exactly the field's length to read.
  v.resize(f->length, ' ');
  std::memcpy(f4data_changing(f), v.data(), f->length);
}

// Leaves the tag selected. The walk stops at the first nonzero result, an error as well as end of
// file, so a failed step shows up as a short list.
std::vector<uint32_t> our_order(DataFile* d, const char* tag) {
  std::vector<uint32_t> out;
  d4use_tag(d, d4tag_by_name(d, tag));
  for (int r = d4to_first(d); r == 0; r = d4move_by(d, 1)) out.push_back(static_cast<uint32_t>(d4current_record(d)));
  return out;
}

TEST(MdxWritten, PerlXBaseWalksOurChangedTagsInOurOrder) {
  std::string out;
  ASSERT_EQ(fixture::run_command("perl -MXBase::Index -e 1", &out), 0)
      << "peer tool missing: install the Debian package libdbd-xbase-perl (" << out << ")";
  std::vector<std::vector<std::string>> rows;
  // Names repeat after 31 rows (rows 1 and 32 are both N7), quantities run from -4 to 4 and there
  // are two dates, so each tag holds many equal keys whose order must agree too.
  for (int i = 1; i <= 60; ++i)
    rows.push_back({"N" + std::to_string(i * 7 % 31), std::to_string(i % 9 - 4), "1970" + std::string(i % 2 ? "0101" : "1231")});
  fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 12, 0}, {"QTY", 'N', 6, 0}, {"BORN", 'D', 8, 0}}, rows);
  fixture::MdxSpec spec;
  spec.block_units = 2;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"), fixture::date_tag("BORN", "BORN"),
               fixture::char_tag("LIVE", "NAME")};
  spec.tags[1].descending = true;
  spec.tags[3].filter = ".NOT. DELETED()";
  spec.tags[3].admit = [](const fixture::RecordView& r) { return !r.deleted(); };
  for (auto& t : spec.tags) t.max_keys = 4;
  fixture::TempDir dir;
  std::string path = dir.file("PEER.DBF");
  ASSERT_TRUE(fixture::write_table(path, table, spec));

  EngineContext ctx;
  u4engine_init(&ctx);
  DataFile* d = d4open_dbf(&ctx, path.c_str());
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 150; ++i) {
    d4to_end(d);
    ASSERT_EQ(d4add_prepare(d, 0), 0);
    set(d, 1, "A" + std::to_string(i * 13 % 47));
    set(d, 2, std::to_string(i % 11 - 5));
    set(d, 3, "19" + std::to_string(40 + i % 50) + "0704");
    ASSERT_EQ(d4add_record(d), 0) << i;
  }
  // Touches 53 of the 210 records, both built and appended ones. Those whose number divides by 3
  // (9, 21, up to 201) are also deleted, which takes 17 records out of LIVE.
  for (int n = 1; n <= 210; n += 4) {
    ASSERT_EQ(d4goto_record(d, n), 0);
    set(d, 1, "R" + std::to_string(n % 17));
    if (n % 3 == 0) d4mark_deleted(d);
    ASSERT_EQ(d4save_current(d), 0);
  }
  ASSERT_EQ(d4close_dbf(d), 0);
  // Checked after the close, when the engine has finished with the files; the reopening below then
  // makes our walk start from what is on disk.
  EXPECT_EQ(fixture::check_table(path, spec), "");

  d = d4open_dbf(&ctx, path.c_str());
  ASSERT_NE(d, nullptr);
  for (const char* tag : {"NAME", "QTY", "BORN", "LIVE"}) {
    SCOPED_TRACE(tag);
    std::vector<uint32_t> ours = our_order(d, tag), theirs;
    std::string error;
    ASSERT_TRUE(fixture::perl_tag_records(dir.file("PEER.MDX"), tag, &theirs, &error)) << error;
    EXPECT_EQ(theirs, ours);
    // Guards against both walks agreeing on a list that broke off early.
    EXPECT_GT(ours.size(), 100u);
  }
  d4close_dbf(d);
  u4engine_shutdown(&ctx);
}

}  // namespace
