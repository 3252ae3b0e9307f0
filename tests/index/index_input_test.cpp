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
  spec.tags.push_back(fixture::logical_tag("FLAG", "FLAG"));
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

// A free list that loops, leaves the file or names a tag's root or header: the table
// opens and reads, the damage is noted, new blocks come from the end of the file, the
// listed blocks are left alone and the list is dropped with the first change. The
// checker reports the list before, and finds the file sound after.
TEST_F(IndexInput, ADamagedFreeListIsLeftAloneAndTheFileGrows) {
  MdxSpec probe_spec = three_tags(4);
  probe_spec.free_blocks = 3;
  MdxLayout probe;
  fixture::mdx_bytes(people(200), probe_spec, &probe);
  ASSERT_EQ(probe.free_list.size(), 3u);
  const uint32_t first = probe.free_list[0], second = probe.free_list[1];
  auto u32 = [](uint32_t v) {
    std::string s;
    fixture::put_u32(s, 0, v);
    return s;
  };
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    const char* reported;  // by the checker
  } cases[] = {
      {"loop", second * 512u + 4, u32(first), "the free list"},
      {"link past the file", second * 512u + 4, u32(probe.next_free + 40), "free list block"},
      {"head in the header", 36, u32(2), "free list block 2"},
      {"head past the next free block", 36, u32(100000), "free list block 100000"},
      {"head is a root", 36, u32(probe.tags[0].root), "the free list"},
      {"head is a tag header", 36, u32(probe.tags[2].header_block), "the free list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MdxSpec spec = probe_spec;
    spec.patches = {{c.offset, c.bytes}};
    MdxLayout layout;
    std::string path = write_table(people(200), spec, &layout);
    std::string before = fixture::read_file(mdx(path));
    koltcheck::IndexReport report = koltcheck::check_index(mdx(path), 200);
    std::string problems;
    for (const auto& p : report.problems) problems += p + "\n";
    EXPECT_NE(problems.find(c.reported), std::string::npos) << problems;

    ctx.error_code = 0;
    ctx.damage.line = 0;
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr) << ctx.error_code;
    EXPECT_EQ(ctx.error_code, 0);
    EXPECT_NE(ctx.damage.line, 0);
    EXPECT_EQ(pass(d, "NAME"), layout.tags[0].records);
    for (int i = 0; i < 40; ++i) {  // splits enough to need new blocks
      d4to_end(d);
      set(d, "NAME", "A" + std::to_string(i));
      set(d, "QTY", std::to_string(i));
      ASSERT_EQ(d4add_record(d), 0) << ctx.error_code;
    }
    EXPECT_EQ(d4close_dbf(d), 0);
    std::string after = fixture::read_file(mdx(path));
    ASSERT_GT(after.size(), before.size());
    for (uint32_t b : layout.free_list)
      EXPECT_EQ(after.substr(b * 512u, 1024), before.substr(b * 512u, 1024)) << "free block " << b;
    // The damaged list was dropped: what is on the free list now was freed since.
    for (uint32_t b : koltcheck::check_index(mdx(path)).free_list)
      EXPECT_EQ(std::count(layout.free_list.begin(), layout.free_list.end(), b), 0) << "free block " << b;
    EXPECT_EQ(fixture::check_table(path, spec), "");
  }
}

// Six tags in 512-byte blocks through appends of scattered keys, rewrites that move every
// key into one run (leaves empty and are freed, roots change) and appends again (taking
// freed blocks): every block below the next free block stays in a tree or on the free
// list, and the trees stay sound.
TEST_F(IndexInput, ChangesLoseNoBlocks) {
  MdxSpec spec;
  spec.block_units = 1;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"), fixture::date_tag("BORN", "BORN")};
  for (const char* n : {"NAME2", "QTY2", "BORN2"}) {
    fixture::MdxTag t = spec.tags[spec.tags.size() - 3];
    t.name = n;
    spec.tags.push_back(t);
  }
  spec.tags[4].descending = true;
  std::string path = write_table(people(50), spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr) << ctx.error_code;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 100000; };
  auto append = [&](int n) {
    for (int i = 0; i < n; ++i) {
      d4to_end(d);
      set(d, "NAME", "N" + std::to_string(next()));
      set(d, "QTY", std::to_string(next() % 1000));
      set(d, "BORN", "19" + std::to_string(10 + next() % 89) + "0615");
      ASSERT_EQ(d4add_record(d), 0) << ctx.error_code;
    }
  };
  append(800);
  for (int32_t r = 1; r <= 850; ++r) {
    ASSERT_EQ(d4goto_record(d, r), 0) << ctx.error_code;
    set(d, "NAME", "SAME");
    set(d, "QTY", "7");
    set(d, "BORN", "20000101");
    ASSERT_EQ(d4save_current(d), 0) << r << " " << ctx.error_code;
  }
  koltcheck::IndexReport middle = koltcheck::check_index(mdx(path), 850);
  append(300);
  EXPECT_EQ(d4close_dbf(d), 0);
  koltcheck::IndexReport report = koltcheck::check_index(mdx(path), 1150);
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.problems[0]);
  EXPECT_EQ(middle.lost_units, 0u);
  EXPECT_GT(middle.free_list.size(), 0u);
  EXPECT_EQ(report.lost_units, 0u);
}
