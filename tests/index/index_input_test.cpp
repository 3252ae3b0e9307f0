// What an index file says is input: a key type the engine has no order for, block
// sizes whose blocks do not fall on multiples of the size, and the note byte of an
// emptied filtered tag. None of them may end the program, and the sound
// ones must be usable.
#include <sys/wait.h>
#include <unistd.h>

#include "index/index_fixture.h"

using fixture::MdxLayout;
using fixture::MdxSpec;

class IndexInput : public IndexTest {};

// A tag of key type L (a logical field, key length 2): refused with -310 and a note;
// the program goes on (checked in a child, since the fault was an exit of the process).
TEST_F(IndexInput, AKeyTypeWithoutAnOrderRefusesTheIndex) {
  fixture::DbfSpec table =
      fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"FLAG", 'L', 1, 0}}, {{"A", "T"}, {"B", "F"}});
  MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME")};
  fixture::MdxTag flag;
  flag.name = "FLAG";
  flag.expression = "FLAG";
  flag.type = 'L';
  flag.key_length = 2;
  flag.key = [](const fixture::RecordView& r) { return r.field("FLAG") + " "; };
  spec.tags.push_back(flag);
  std::string path = write_table(table, spec);
  std::string before = fixture::read_file(mdx(path));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    bool ok = d == nullptr && c.error_code == E4_INDEX && c.damage.line != 0 &&
              std::string(c.damage.text) == "key type is not C, D or N";
    u4engine_shutdown(&c);
    _exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fixture::read_file(mdx(path)), before);
}

// Blocks laid out from unit 4 in steps of the block size: every size from 1 to 32 units
// opens, reads in order, takes appends and stays sound for the checker.
TEST_F(IndexInput, BlocksFollowTheTagTableWhateverTheBlockSize) {
  for (int units : {1, 3, 5, 7, 16, 32}) {
    SCOPED_TRACE(units);
    MdxSpec spec = three_tags(units < 3 ? 4 : 0, units);
    spec.aligned = false;
    MdxLayout layout;
    std::string path = write_table(people(120), spec, &layout);
    ASSERT_EQ(layout.tags[0].header_block, 4u);
    ctx.error_code = 0;
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr) << ctx.error_code;
    EXPECT_EQ(pass(d, "NAME"), layout.tags[0].records);
    EXPECT_EQ(pass(d, "QTY", true), layout.tags[1].records);
    for (int i = 0; i < 60; ++i) {
      d4to_end(d);
      set(d, "NAME", "N" + std::to_string(i * 7919 % 100));
      set(d, "QTY", std::to_string(i));
      set(d, "BORN", "19991231");
      ASSERT_EQ(d4add_record(d), 0) << ctx.error_code;
    }
    EXPECT_EQ(d4close_dbf(d), 0);
    EXPECT_EQ(fixture::check_table(path, spec), "");
  }
}

// Byte 246 of a filtered tag's header is written 0 whenever the tag empties, also when
// its note (byte 247) was clear at open.
TEST_F(IndexInput, AnEmptiedFilteredTagHasItsNoteByteWritten) {
  MdxSpec spec = three_tags();
  spec.tags[1].filter = "QTY > 5";
  spec.tags[1].admit = [](const fixture::RecordView& r) { return std::stoi(r.trimmed("QTY")) > 5; };
  spec.tags[1].byte247 = 0;
  MdxLayout layout;
  std::string path = write_table(people({{"A", "9", "19800101"}, {"B", "1", "19800102"}}), spec, &layout);
  const size_t byte246 = layout.tags[1].header_block * 512u + 246;
  std::string bytes = fixture::read_file(mdx(path));
  bytes[byte246] = 0x55;
  ASSERT_TRUE(fixture::write_file(mdx(path), bytes));
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr) << ctx.error_code;
  ASSERT_EQ(d4goto_record(d, 1), 0);
  set(d, "QTY", "2");  // no longer admitted: QTY's only key goes
  ASSERT_EQ(d4goto_record(d, 2), 0) << ctx.error_code;
  EXPECT_EQ(d4close_dbf(d), 0);
  EXPECT_EQ(fixture::read_file(mdx(path))[byte246], 0);
  EXPECT_EQ(fixture::check_table(path, spec), "");
}
