// Data files of the dBASE III engine: engine start and stop, selection and lookup by
// name, the checks at open, the header written at close, and moving through records.
#include <climits>
#include <cstring>

#include "engine3/index3.h"
#include "engine3/pool3.h"
#include "engine3_fixture.h"
#include "support/ndx_builder.h"

namespace {

using Data3 = Engine3Test;

TEST_F(Data3, StartingTwiceFailsAndAFailedStartCanBeRetried) {
  EXPECT_EQ(d4engine_start(cx, 3, 3, 10, 1024, 0), -1);  // already started
  ASSERT_EQ(d4engine_stop(cx), 0);
  // A pool past the size limit fails the start; nothing is kept, and the next start works.
  EXPECT_EQ(d4engine_start(cx, 30000, 3, 10, 1024, 0), -1);
  EXPECT_FALSE(d4engine_started(cx));
  EXPECT_EQ(d4engine_start(cx, 3, 3, 10, 1024, 0), 0);
  DataFile3* data_file = open_table(2);
  ASSERT_NE(data_file, nullptr);
  EXPECT_EQ(data_file->entry.number, 0);  // the pools were made anew
}

TEST_F(Data3, OpeningSelectsAndClosingSelectsTheNewestThatStays) {
  DataFile3 *a = open_table(1, "A.DBF"), *b = open_table(1, "B.DBF"), *c = open_table(1, "C.DBF");
  EXPECT_EQ(cx->selected_data_file, c);
  DataFile3 stranger{};
  EXPECT_EQ(d4choose(cx, &stranger), c);  // not open: nothing changes
  EXPECT_EQ(d4choose(cx, nullptr), c);
  EXPECT_EQ(cx->selected_data_file, c);
  EXPECT_EQ(d4choose(cx, a), c);
  ASSERT_EQ(d4close_file(cx), 0);
  EXPECT_EQ(cx->selected_data_file, c);
  EXPECT_EQ(cx->newest_data_file, c);
  d4choose(cx, c);
  ASSERT_EQ(d4close_file(cx), 0);
  EXPECT_EQ(cx->selected_data_file, b);
  ASSERT_EQ(d4close_file(cx), 0);
  EXPECT_EQ(cx->selected_data_file, nullptr);
  EXPECT_EQ(cx->newest_data_file, nullptr);
  // A freed entry is taken again first.
  EXPECT_EQ(open_table(1, "D.DBF"), b);
}

TEST_F(Data3, NamesAreCompletedAndLookedUpWhole) {
  write(table(1), "cust.dbf");
  std::string base = dir.file("cust");
  DataFile3* cust = d4open_file(cx, base.c_str());
  ASSERT_NE(cust, nullptr);
  std::string upper = base + ".DBF";
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(d4selected(cx)->name), upper) << "stored in upper case";
  EXPECT_EQ(d4find_open(cx, (base + "  ").c_str()), cust);
  EXPECT_EQ(d4find_open(cx, (base + ".dbx").c_str()), nullptr);
  // A name that is a prefix of the open one is another file.
  EXPECT_EQ(d4find_open(cx, base.substr(0, base.size() - 1).c_str()), nullptr);

  char out[NAME3_SIZE];
  ASSERT_TRUE(u4default_ext(out, "a.b/c", "DBF"));
  EXPECT_STREQ(out, "A.B/C.DBF");
  ASSERT_TRUE(u4default_ext(out, "a/b.c", ".DBF"));
  EXPECT_STREQ(out, "A/B.C");
  // A name too long to keep whole is refused, never cut down to another file's name.
  std::string long_name(125, 'x');
  EXPECT_FALSE(u4default_ext(out, long_name.c_str(), ".DBF"));
  cx->engine_error = 0;
  EXPECT_EQ(d4open_file(cx, long_name.c_str()), nullptr);
  EXPECT_EQ(cx->engine_error, E3_OPEN);
}

TEST_F(Data3, AfterOpenTheFileIsAtRecordOneWithNoCurrentRecord) {
  ASSERT_NE(open_table(5), nullptr);
  EXPECT_EQ(d4current_record(cx), 1);
  EXPECT_EQ(d4selected(cx)->eof, 1);
  EXPECT_EQ(field("NAME"), std::string(10, ' '));
  EXPECT_EQ(d4move(cx, 1), 0);
  EXPECT_EQ(d4current_record(cx), 2);
  EXPECT_EQ(field("NAME"), "R2        ");
}

// A record within the count held under the whole-file lock that the file no longer holds
// whole: the go fails as for any missing record, and the note says where it was found.
TEST_F(Data3, ARecordCutOffUnderTheLockIsNoted) {
  DataFile3* data_file = open_table(3);
  ASSERT_NE(data_file, nullptr);
  ASSERT_EQ(d4lock(cx, -1, 0), 0);
  ASSERT_EQ(d4record_count(cx), 3);
  std::string path = dir.file("T.DBF");
  std::string bytes = fixture::read_file(path);
  ASSERT_TRUE(fixture::write_file(path, bytes.substr(0, bytes.size() - 10)));
  cx->damage = DamageNote{};
  EXPECT_NE(d4goto_record(cx, 3), 0);
  EXPECT_STREQ(cx->damage.text, "record within the count held under the lock is not whole");
  EXPECT_NE(std::string(cx->damage.source).find("engine3/data3_move.cpp"), std::string::npos) << cx->damage.source;
  EXPECT_NE(std::string(cx->damage.file_name).find("T.DBF"), std::string::npos) << cx->damage.file_name;
  // A record past the count is no damage.
  cx->damage = DamageNote{};
  EXPECT_NE(d4goto_record(cx, 4), 0);
  EXPECT_EQ(cx->damage.line, 0);
}

TEST_F(Data3, MovesStopAtBothEnds) {
  ASSERT_NE(open_table(5), nullptr);
  ASSERT_EQ(d4goto_record(cx, 3), 0);
  EXPECT_EQ(d4move(cx, -10), D3_BOF);
  EXPECT_EQ(d4current_record(cx), 1);
  EXPECT_EQ(d4selected(cx)->bof, 1);
  ASSERT_EQ(d4goto_record(cx, 3), 0);
  EXPECT_EQ(d4move(cx, 10), D3_EOF);
  EXPECT_EQ(d4current_record(cx), 6);
  EXPECT_EQ(field("NAME"), std::string(10, ' '));
  // A skip that would pass the 32-bit range is past the end, not a wrap to the start.
  ASSERT_EQ(d4goto_record(cx, 5), 0);
  EXPECT_EQ(d4move(cx, 2147483647), D3_EOF);
  EXPECT_EQ(d4first_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 1);
  EXPECT_EQ(d4last_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 5);
}

TEST_F(Data3, AnEmptyFileHasNoRecordInEitherDirection) {
  ASSERT_NE(open_table(0), nullptr);
  EXPECT_EQ(d4move(cx, -1), D3_BOF);
  EXPECT_EQ(d4move(cx, 1), D3_EOF);
  EXPECT_EQ(d4current_record(cx), 1);
  EXPECT_TRUE(d4selected(cx)->bof && d4selected(cx)->eof);
  EXPECT_EQ(d4first_record(cx), D3_EOF);
  EXPECT_EQ(d4current_record(cx), 1);
}

TEST_F(Data3, TheCountComesFromTheFileLength) {
  fixture::DbfSpec spec = table(3);
  spec.patches.push_back({fixture::record_offset(spec, 4), std::string(20, '#')});  // trailing garbage
  ASSERT_NE(d4open_file(cx, write(spec).c_str()), nullptr);
  EXPECT_EQ(d4record_count(cx), 3);
  // A file cut short inside its header counts no records, and is no fatal error.
  fixture::DbfSpec cut = table(0);
  std::string bytes = fixture::dbf_bytes(cut);
  ASSERT_TRUE(fixture::write_file(dir.file("CUT.DBF"), bytes));
  ASSERT_NE(d4open_file(cx, dir.file("CUT.DBF").c_str()), nullptr);
  ASSERT_EQ(truncate(dir.file("CUT.DBF").c_str(), 40), 0);
  EXPECT_EQ(d4record_count(cx), 0);
}

TEST_F(Data3, AGoPastTheEndFailsAndLeavesTheRecordAsItWas) {
  ASSERT_NE(open_table(3), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  EXPECT_LT(d4goto_record(cx, 4), 0);
  EXPECT_LT(d4goto_record(cx, 4294969), 0);  // its offset would wrap 32 bits
  EXPECT_EQ(d4current_record(cx), 2);
  EXPECT_EQ(d4selected(cx)->eof, 0);
  EXPECT_EQ(field("NAME"), "R2        ");
  EXPECT_EQ(d4goto_record(cx, 0), D3_BOF);
  EXPECT_EQ(field("NAME"), std::string(10, ' '));
}

// The header is stamped only by a program that wrote a record (here the same bytes again,
// which a table without index always writes); a pass that changed nothing leaves every
// byte as it was, also on a dBASE IV table.
TEST_F(Data3, CloseWritesOnlyTheDateAndTheCountedRecords) {
  fixture::DbfSpec spec = table(3);
  spec.stored_count = 99;
  std::string path = write(spec);
  std::string before = fixture::read_file(path);
  for (uint8_t version : {0x03, 0x83, 0x04, 0x8B}) {
    SCOPED_TRACE(version);
    fixture::DbfSpec read_only = table(3, version);
    read_only.stored_count = 99;
    std::string untouched = write(read_only, "U.DBF");
    std::string original = fixture::read_file(untouched);
    ASSERT_NE(d4open_file(cx, untouched.c_str()), nullptr);
    while (d4move(cx, 1) == 0) {
    }
    ASSERT_EQ(d4close_file(cx), 0);
    EXPECT_EQ(fixture::read_file(untouched), original);
  }
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  ASSERT_EQ(d4store_record(cx, 2), 0);
  ASSERT_EQ(d4close_file(cx), 0);
  std::string after = fixture::read_file(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(fixture::get_u32(after, 4), 3u);
  EXPECT_EQ(after.substr(8), before.substr(8));
  EXPECT_GE(static_cast<unsigned char>(after[1]), 126);  // year - 1900
  EXPECT_GE(after[2], 1);
  EXPECT_LE(after[2], 12);
}

TEST_F(Data3, FieldsByNameAndNumber) {
  fixture::DbfSpec spec = fixture::make_dbf(
      0x03, {{"NAME", 'C', 300, 0}, {"PRICE", 'N', 8, 2}, {"ok", 'L', 1, 0}}, {{"x", "1.5", "Y"}});
  ASSERT_NE(d4open_file(cx, write(spec).c_str()), nullptr);
  int32_t name = f4ref(cx, "name");
  ASSERT_GE(name, 0);
  EXPECT_EQ(f4width(cx, name), 300);  // bytes 16-17 of a character field are one length
  EXPECT_EQ(f4decimals(cx, name), 0);
  EXPECT_EQ(f4ref(cx, "NAME and more"), name);
  EXPECT_EQ(f4decimals(cx, f4ref(cx, "PRICE")), 2);
  cx->engine_error = 0;
  EXPECT_EQ(f4ref(cx, ""), -1);
  EXPECT_EQ(cx->engine_error, E3_FIELD_NAME);
  EXPECT_EQ(f4ref(cx, "OK"), 2);  // stored in lower case: found all the same
  EXPECT_EQ(f4count(cx), 3);
  EXPECT_EQ(f4by_number(cx, 3), 2);
  EXPECT_EQ(f4by_number(cx, 4), -1);
  EXPECT_EQ(f4by_number(cx, 0), -1);
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  EXPECT_EQ(f4is_true(cx, f4by_number(cx, 3)), 1);
  // A reference into a closed data file reaches nothing.
  int32_t price = f4ref(cx, "PRICE");
  ASSERT_EQ(d4close_file(cx), 0);
  EXPECT_EQ(f4pointer(cx, price), nullptr);
  EXPECT_EQ(f4name(cx, price), nullptr);
  EXPECT_EQ(f4type(cx, price), 0);
}

struct BadHeader {
  const char* name;
  fixture::DbfSpec spec;
  int16_t error;
};

fixture::DbfSpec base_spec() {
  return fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}}, {{"a", "1"}});
}

std::vector<BadHeader> bad_headers() {
  std::vector<BadHeader> cases;
  fixture::DbfSpec s = base_spec();
  s.header_length = 32;
  cases.push_back({"header without descriptors", s, E3_HEADER});
  s = base_spec();
  s.header_length = 80;  // the second descriptor lies partly outside
  s.terminator = false;
  cases.push_back({"descriptor cut by the header length", s, E3_HEADER});
  s = base_spec();
  s.record_length = 20;
  cases.push_back({"record length differs from the fields", s, E3_HEADER});
  s = fixture::make_dbf(0x03, {{"NAME", 'C', 65535, 0}});
  cases.push_back({"16-bit sum wrapping to 0", s, E3_RECORD_LENGTH});
  s = fixture::make_dbf(0x03, {{"A", 'C', 30000, 0}, {"B", 'C', 3000, 0}});
  cases.push_back({"record longer than 32,767", s, E3_RECORD_LENGTH});
  s = fixture::make_dbf(0x03, {{"QTY", 'N', 3, 3}});
  cases.push_back({"decimals fill the width", s, E3_HEADER});
  s = fixture::make_dbf(0x03, {{"BORN", 'D', 4, 0}});
  cases.push_back({"date field shorter than 8", s, E3_HEADER});
  return cases;
}

TEST_F(Data3, DamagedHeadersAreRefusedAndLeaveNothingOpen) {
  for (BadHeader& c : bad_headers()) {
    std::string path = write(c.spec, "BAD.DBF");
    cx->engine_error = 0;
    cx->damage = DamageNote{};
    EXPECT_EQ(d4open_file(cx, path.c_str()), nullptr) << c.name;
    EXPECT_EQ(cx->engine_error, c.error) << c.name;
    EXPECT_EQ(cx->newest_data_file, nullptr) << c.name;
    // Where the damage was found, and in which file; the base status stays clear.
    EXPECT_NE(cx->damage.line, 0) << c.name;
    EXPECT_NE(std::string(cx->damage.source != nullptr ? cx->damage.source : "").find("table/dbf_header.cpp"), std::string::npos) << c.name;
    EXPECT_NE(std::string(cx->damage.file_name).find("BAD.DBF"), std::string::npos) << c.name;
    EXPECT_EQ(cx->error_code, 0) << c.name;
  }
  // A file shorter than a header.
  ASSERT_TRUE(fixture::write_file(dir.file("SHORT.DBF"), std::string("\x03\x7c\x01\x02", 4)));
  EXPECT_EQ(d4open_file(cx, dir.file("SHORT.DBF").c_str()), nullptr);
  EXPECT_EQ(cx->engine_error, E3_HEADER);
  EXPECT_EQ(d4open_file(cx, dir.file("MISSING.DBF").c_str()), nullptr);
  EXPECT_EQ(cx->engine_error, E3_OPEN);
  // Every entry went back: the first of the pool is the next one taken.
  ASSERT_NE(cx->data_file_pool.first_free, nullptr);
  EXPECT_EQ(cx->data_file_pool.first_free->number, 0);
}

}  // namespace

namespace {

// Moves in index order from the two edges a program meets: end of file (right after the
// open, as an append begins) and the extreme skip counts.
TEST_F(Data3, MovesInIndexOrderFromEndOfFileAndByTheExtremeCounts) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  std::string index = name_index(3);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_NE(i4open_file(cx, index.c_str()), nullptr) << cx->engine_error;
  // Right after the open: a skip by count + 2 reaches end of file at count + 1.
  EXPECT_EQ(d4move(cx, d4record_count(cx) + 2), D3_EOF);
  EXPECT_EQ(d4current_record(cx), 4);
  EXPECT_EQ(d4move(cx, INT32_MAX), D3_EOF);
  EXPECT_EQ(d4current_record(cx), 4);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  EXPECT_EQ(d4move(cx, INT32_MIN), D3_BOF);
  EXPECT_EQ(d4current_record(cx), 1);
  EXPECT_EQ(d4selected(cx)->bof, 1);
  EXPECT_EQ(d4move(cx, INT32_MAX), D3_EOF);
  EXPECT_EQ(d4move(cx, INT32_MIN), D3_BOF);  // from end of file
  EXPECT_EQ(d4current_record(cx), 1);
}

}  // namespace
