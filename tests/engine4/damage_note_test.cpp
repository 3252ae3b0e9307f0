// Where a damaged file was detected: the check's source line, its text and the file's
// name stay in the context for tests and, with KOLTDB_DAMAGE_LOG set, reach stderr.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "engine_fixture.h"
#include "support/dbt_builder.h"
#include "support/mdx_builder.h"

namespace {

// The source line a damage note points at.
std::string source_line(const DamageNote& note) {
  std::ifstream in(note.source);
  std::string line;
  for (int n = 0; n < note.line && std::getline(in, line); ++n) {
  }
  return line;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class DamageNoteTest : public EngineTest {
 protected:
  // T.DBF whose stored record length disagrees with its fields.
  std::string bad_table() {
    fixture::DbfSpec spec = people(2);
    spec.record_length = 20;
    return write("T.DBF", spec);
  }
  // N.DBF with a memo whose stored length runs past the end of N.DBT.
  std::string bad_memo() {
    fixture::DbfSpec spec = fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"A", "1"}});
    fixture::DbtSpec memo;
    memo.block_size = 64;
    memo.memos = {{1, "text", 5000}};
    EXPECT_TRUE(fixture::write_dbt(dir.file("N.DBT"), memo));
    return write("N.DBF", spec);
  }

  // The error and the note the last failure left.
  void expect_note(int code, const char* text, const char* source, const char* file) {
    EXPECT_EQ(ctx.error_code, code);
    EXPECT_STREQ(ctx.damage.text, text);
    EXPECT_TRUE(ends_with(ctx.damage.source, source)) << ctx.damage.source;
    EXPECT_NE(source_line(ctx.damage).find("DAMAGED("), std::string::npos) << source_line(ctx.damage);
    EXPECT_TRUE(ends_with(ctx.damage.file_name, file)) << ctx.damage.file_name;
    ctx.error_code = 0;
  }
};

TEST_F(DamageNoteTest, KeepsTheCheckThatFoundTheDamage) {
  EXPECT_EQ(ctx.damage.line, 0);
  EXPECT_EQ(open(bad_table()), nullptr);
  expect_note(E4_DATA, "record length differs from the sum of the fields", "table/dbf_header.cpp", "T.DBF");

  DataFile* d = open(bad_memo());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4to_first(d), 0);
  EXPECT_EQ(f4get_any_text(d4field_at(d, 2)), nullptr);
  expect_note(E4_INFO, "memo length below its header or past the end of the file", "engine4/memo4.cpp", "N.DBT");

  // A dBASE III memo file: its texts are checked where both engines read them.
  fixture::DbfSpec spec = fixture::make_dbf(0x83, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"A", "1"}});
  ASSERT_TRUE(fixture::write_file(dir.file("P.DBT"), std::string(512, '\0') + "no end mark"));
  d = open(write("P.DBF", spec));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4to_first(d), 0);
  EXPECT_EQ(f4get_any_text(d4field_at(d, 2)), nullptr);
  expect_note(E4_INFO, "memo text without its end mark before the end of the file", "table/memo3.cpp", "P.DBT");
}

// Each check of the index's tree notes itself: a pass through the tag meets the damage.
TEST_F(DamageNoteTest, EachTreeCheckOfTheIndexNotesItself) {
  struct Case {
    const char* text;
    // (offset, value) of the 32-bit or 16-bit word damaged, from the layout.
    std::function<void(const fixture::MdxTagLayout&, std::string&)> damage;
  };
  const Case cases[] = {
      {"block holds more keys than the tag allows",
       [](const fixture::MdxTagLayout& t, std::string& b) { fixture::put_u16(b, size_t(t.levels.back()[1]) * 512, 200); }},
      {"leaf entry names record 0 or one beyond the 32-bit range",
       [](const fixture::MdxTagLayout& t, std::string& b) { fixture::put_u32(b, size_t(t.levels.back()[1]) * 512 + 8, 0); }},
      {"child block outside the file",
       [](const fixture::MdxTagLayout& t, std::string& b) { fixture::put_u32(b, size_t(t.root) * 512 + 8, 60000); }},
      {"child block already on the path (a loop)",
       [](const fixture::MdxTagLayout& t, std::string& b) { fixture::put_u32(b, size_t(t.root) * 512 + 8, t.root); }},
      {"tag root outside the file",
       [](const fixture::MdxTagLayout& t, std::string& b) { fixture::put_u32(b, size_t(t.header_block) * 512, 60000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fixture::MdxSpec spec;
    spec.tags = {fixture::char_tag("NAME", "NAME")};
    spec.tags[0].max_keys = 3;
    fixture::MdxLayout layout;
    std::string path = dir.file("T.DBF");
    ASSERT_TRUE(fixture::write_table(path, people(20), spec, &layout));
    ASSERT_GE(layout.tags[0].depth, 2);
    std::string bytes = fixture::read_file(fixture::mdx_path(path));
    c.damage(layout.tags[0], bytes);
    ASSERT_TRUE(fixture::write_file(fixture::mdx_path(path), bytes));
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    d4use_tag(d, d4tag_by_name(d, "NAME"));
    int r = d4to_first(d);
    for (int i = 0; r == 0 && i < 30; ++i) r = d4move_by(d, 1);
    EXPECT_LT(r, 0);
    expect_note(E4_INDEX, c.text, "engine4/index4_search.cpp", "T.MDX");
    d4close_dbf(d);
    ctx.error_code = 0;
  }
}

// Each check of the index file's header and tag headers notes itself: the open meets
// the damage and fails.
TEST_F(DamageNoteTest, EachFileCheckOfTheIndexNotesItself) {
  struct Case {
    const char* text;
    std::function<void(const fixture::MdxLayout&, std::string&)> damage;
  };
  const Case cases[] = {
      {"block size not 1 to 32 units of 512 bytes",
       [](const fixture::MdxLayout&, std::string& b) { fixture::put_u16(b, 20, 33); }},
      {"more than 47 tags", [](const fixture::MdxLayout&, std::string& b) { fixture::put_u32(b, 28, 48); }},
      {"next free block in the header or past 4 GB",
       [](const fixture::MdxLayout&, std::string& b) { fixture::put_u32(b, 32, 3); }},
      {"next free block off the grid of the tag headers",
       [](const fixture::MdxLayout& l, std::string& b) { fixture::put_u32(b, 32, l.next_free - 1); }},
      {"next free block past the end of the file",
       [](const fixture::MdxLayout& l, std::string& b) { fixture::put_u32(b, 32, l.next_free + 200); }},
      {"tag header outside the file's blocks",
       [](const fixture::MdxLayout&, std::string& b) { fixture::put_u32(b, 544, 60000); }},
      {"tag's key length, entry length or keys per block do not fit a block",
       [](const fixture::MdxLayout& l, std::string& b) { fixture::put_u16(b, l.tags[0].header_block * 512u + 12, 0); }},
      {"key expression's type or length differs from the tag header",
       [](const fixture::MdxLayout& l, std::string& b) { fixture::put_u16(b, l.tags[0].header_block * 512u + 12, 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fixture::MdxSpec spec;
    spec.tags = {fixture::char_tag("NAME", "NAME")};
    fixture::MdxLayout layout;
    std::string path = dir.file("T.DBF");
    ASSERT_TRUE(fixture::write_table(path, people(5), spec, &layout));
    std::string bytes = fixture::read_file(fixture::mdx_path(path));
    c.damage(layout, bytes);
    ASSERT_TRUE(fixture::write_file(fixture::mdx_path(path), bytes));
    EXPECT_EQ(open(path), nullptr);
    expect_note(E4_INDEX, c.text, "engine4/index4_file.cpp", "T.MDX");
  }
}

// A record the table was seen to hold that is cut off by the time it is read: the result
// stays that of a missing record (or the read error), and the note says where.
TEST_F(DamageNoteTest, ARecordCutOffAfterItWasSeenNotesItself) {
  for (int go_error = 0; go_error < 2; ++go_error) {
    SCOPED_TRACE(go_error ? "go_error on" : "go_error off");
    std::string path = write("T.DBF", people(3));
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d4to_last(d), 0);
    std::string bytes = fixture::read_file(path);
    ASSERT_TRUE(fixture::write_file(path, bytes.substr(0, bytes.size() - 10)));
    ctx.go_error = static_cast<int16_t>(go_error);
    int r = d4goto_record(d, 3);
    if (go_error) {
      EXPECT_EQ(r, int(E4_READ));
      expect_note(E4_READ, "record the file held is no longer whole", "engine4/data4_move.cpp", "T.DBF");
    } else {
      EXPECT_EQ(r, int(R4_ENTRY));
      EXPECT_EQ(ctx.error_code, 0);
      EXPECT_STREQ(ctx.damage.text, "record the file held is no longer whole");
      EXPECT_TRUE(ends_with(ctx.damage.source, "engine4/data4_move.cpp")) << ctx.damage.source;
      EXPECT_NE(source_line(ctx.damage).find("DAMAGED("), std::string::npos) << source_line(ctx.damage);
    }
    // A record beyond any the table held is no damage.
    ctx.damage = DamageNote{};
    ctx.error_code = 0;
    EXPECT_EQ(d4goto_record(d, 9), go_error ? int(E4_READ) : int(R4_ENTRY));
    EXPECT_EQ(ctx.damage.line, 0);
    ctx.error_code = 0;
    d4close_dbf(d);
    ctx.error_code = 0;
  }
}

// Runs the open in a child with the variable set or not and returns its stderr.
std::string stderr_of_open(const std::string& path, bool log) {
  int err[2];
  if (pipe(err) != 0) return "<pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    dup2(err[1], STDERR_FILENO);
    if (log) setenv("KOLTDB_DAMAGE_LOG", "1", 1); else unsetenv("KOLTDB_DAMAGE_LOG");
    EngineContext child;
    u4engine_init(&child);
    d4open_dbf(&child, path.c_str());
    _exit(0);
  }
  close(err[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(DamageNoteTest, WritesTheNoteToStandardErrorOnlyWhenAsked) {
  std::string path = bad_table();
  EXPECT_EQ(stderr_of_open(path, false), "");
  std::string text = stderr_of_open(path, true);
  EXPECT_EQ(text.rfind("koltdb: damaged file ", 0), 0u) << text;
  EXPECT_NE(text.find("T.DBF: record length differs from the sum of the fields (detected at "), std::string::npos)
      << text;
  EXPECT_NE(text.find("dbf_header.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("error -200)\n"), std::string::npos) << text;
}

}  // namespace
