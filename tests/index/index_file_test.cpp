// Opening production indexes: the header and tag checks, the key functions per type,
// and damaged values anywhere in the file, each of which must give an error without a
// crash, a hang or a change to the file.
#include <sys/stat.h>

#include <functional>

#include "index/index_fixture.h"

using fixture::MdxLayout;
using fixture::MdxSpec;

namespace {

// Low byte first, as the patched header fields are stored: 1000 becomes E8 03. u32 follows the
// same order over four bytes.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

class IndexOpen : public IndexTest {};

TEST_F(IndexOpen, EveryTagReadsInItsOrderBothWays) {
  MdxLayout layout;
  std::string path = write_table(people(300), three_tags(4), &layout);
  ASSERT_GE(layout.tags[0].depth, 3);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr) << ctx.error_code;
  ASSERT_EQ(d->index_files.count, 1);
  const char* names[] = {"NAME", "QTY", "BORN"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(pass(d, names[i]), layout.tags[i].records);
    EXPECT_EQ(pass(d, names[i], true), layout.tags[i].records);
  }
  // The tags walked both ways, in the tag table's order.
  std::string forward, backward;
  for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) forward += std::string(t->name) + " ";
  for (Tag* t = d4tag_prev(d, nullptr); t != nullptr; t = d4tag_prev(d, t))
    backward = std::string(t->name) + " " + backward;
  EXPECT_EQ(forward, "NAME QTY BORN ");
  EXPECT_EQ(backward, forward);
  // Blank name: record order again.
  d4use_tag(d, nullptr);
  EXPECT_EQ(d4to_first(d), 0);
  EXPECT_EQ(d4current_record(d), 1);
  EXPECT_EQ(d4close_dbf(d), 0);
}

// The index is the one beside the table as it was named: a directory whose name differs
// only in case holds another table's index.
TEST_F(IndexOpen, TheIndexBesideTheTableIsOpened) {
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  // Needs a file system that tells case apart; elsewhere this mkdir fails because "sub" already
  // exists.
  ASSERT_EQ(mkdir(dir.file("SUB").c_str(), 0755), 0);
  std::string path = dir.file("sub/PEOPLE.DBF");
  ASSERT_TRUE(fixture::write_table(path, people(5), three_tags(), nullptr));
  // 2048 zero bytes give 0 block units, a header the open refuses (see the first case of
  // HeaderChecksRefuseTheOpen). Picking up this file by mistake would therefore make the open
  // below return null.
  ASSERT_TRUE(fixture::write_file(dir.file("SUB/PEOPLE.MDX"), std::string(2048, '\0')));
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr) << ctx.error_code;
  EXPECT_EQ(d->index_files.count, 1);
  EXPECT_EQ(pass(d, "NAME").size(), 5u);
  EXPECT_EQ(d4close_dbf(d), 0);
}

TEST_F(IndexOpen, HeaderChecksRefuseTheOpen) {
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
  } cases[] = {
      {"0 block units", 20, u16(0) + u16(0)},
      {"33 block units", 20, u16(33) + u16(33 * 512)},
      {"bytes not units x 512", 22, u16(1000)},
      {"48 tags", 28, u32(48)},
      {"tag count -1", 28, u32(0xFFFFFFFF)},
      {"next free block 0", 32, u32(0)},
      {"next free block inside the tag table", 32, u32(2)},
      {"tag header at block 0", 544, u32(0)},
      {"tag header past the file", 544, u32(400000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MdxSpec spec = three_tags();
    spec.patches = {{c.offset, c.bytes}};
    std::string path = write_table(people(20), spec);
    std::string before = fixture::read_file(mdx(path));
    ctx.error_code = 0;
    EXPECT_EQ(open(path), nullptr);
    EXPECT_EQ(ctx.error_code, E4_INDEX);
    EXPECT_EQ(ctx.data_files.count, 0);
    EXPECT_EQ(fixture::read_file(mdx(path)), before);
  }
}

TEST_F(IndexOpen, TagHeadersAreCheckedAgainstTheirExpressions) {
  MdxLayout layout;
  write_table(people(5), three_tags(), &layout);
  // Offsets count from the tag's own header block. The layout comes from a first build with the
  // same rows and tags, so the positions still hold when each case builds the file again with its
  // patch. Blocks here are 1024 bytes and a NAME key is 10 long: an entry length of 12 is below 10
  // + 4, and 200 entries of at least 14 bytes need 2800.
  auto tag_at = [&](int tag, size_t offset) { return layout.tags[tag].header_block * 512u + offset; };
  struct Case {
    const char* what;
    std::function<void(MdxSpec&)> change;
  } cases[] = {
      {"numeric key length 10", [&](MdxSpec& s) { s.patches = {{tag_at(1, 12), u16(10)}}; }},
      {"key type X", [&](MdxSpec& s) { s.patches = {{tag_at(0, 9), "X"}}; }},
      {"filter not logical", [&](MdxSpec& s) { s.tags[0].filter = "QTY"; }},
      {"one key per block", [&](MdxSpec& s) { s.patches = {{tag_at(0, 14), u16(1)}}; }},
      {"entry length below key + 4", [&](MdxSpec& s) { s.patches = {{tag_at(0, 18), u16(12)}}; }},
      {"entries too large for the block", [&](MdxSpec& s) { s.patches = {{tag_at(0, 14), u16(200)}}; }},
      {"key longer than a block holds", [&](MdxSpec& s) { s.patches = {{tag_at(0, 12), u16(2000)}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MdxSpec spec = three_tags();
    c.change(spec);
    std::string path = write_table(people(5), spec);
    std::string before = fixture::read_file(mdx(path));
    ctx.error_code = 0;
    EXPECT_EQ(open(path), nullptr);
    EXPECT_EQ(ctx.error_code, E4_INDEX);
    EXPECT_EQ(fixture::read_file(mdx(path)), before);
  }
}

// The last tag's header runs past the end of the file: its filter cannot be read, and
// the tag is refused rather than kept without its filter.
TEST_F(IndexOpen, TagHeaderCutShortIsRefused) {
  MdxSpec spec = three_tags(0, 1);
  spec.tags[2].filter = "QTY > 5";
  // The builder takes the filter as text for the header and this function to choose the records,
  // so the two must state the same condition.
  spec.tags[2].admit = [](const fixture::RecordView& r) { return std::stoi(r.trimmed("QTY")) > 5; };
  MdxLayout layout;
  std::string path = write_table(people(5), spec, &layout);
  std::string bytes = fixture::read_file(mdx(path));
  // Points the third tag at the last block before the next free one. With one unit per block only
  // 512 bytes are left there, too few for the whole tag header.
  fixture::put_u32(bytes, fixture::kMdxTagTable + 2 * fixture::kMdxTagEntry, layout.next_free - 1);
  fixture::write_file(mdx(path), bytes);
  EXPECT_EQ(open(path), nullptr);
  EXPECT_LT(ctx.error_code, 0);
}

// The first tag's expression names a field that does not exist, so the open could not succeed if
// this index were read as a production one.
TEST_F(IndexOpen, AnIndexThatIsNotProductionIsLeftOut) {
  MdxSpec spec = three_tags();
  spec.production = 0;
  spec.tags[0].expression = "NO_SUCH_FIELD";
  DataFile* d = open(write_table(people(5), spec));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->index_files.count, 0);
  EXPECT_EQ(d4close_dbf(d), 0);
}

// Damaged values inside the trees: the open (or the first read that
// meets them) fails with -310 or the read failure's code, nothing is written, and the
// engine stays usable.
TEST_F(IndexOpen, DamagedValuesGiveErrorsAndChangeNothing) {
  MdxLayout probe;
  write_table(people(300), three_tags(4), &probe);
  const auto& t0 = probe.tags[0];
  ASSERT_GE(t0.depth, 3);
  uint32_t root = t0.root * 512u;
  uint32_t branch = t0.levels[1][0] * 512u;
  uint32_t leaf = t0.levels.back()[0] * 512u;
  uint32_t entry = 8;  // first entry of a block
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::string>> patches;
  } cases[] = {
      {"key count above the maximum", {{root, u16(5)}}},
      {"key count 65535", {{branch, u16(0xFFFF)}}},
      {"child block 0", {{root + entry, u32(0)}}},
      {"child block inside the tag table", {{root + entry, u32(2)}}},
      {"child block past the file", {{root + entry, u32(probe.next_free + 2)}}},
      {"child block not a multiple of the units", {{root + entry, u32(t0.levels[1][0] + 1)}}},
      {"child pointing back at the root", {{branch + entry, u32(t0.root)}}},
      {"child pointing at itself", {{branch + entry, u32(t0.levels[1][0])}}},
      {"leaf record number 0", {{leaf + entry, u32(0)}}},
      {"root 0 in the tag header", {{t0.header_block * 512u, u32(0)}}},
      {"huge block number (offset past 4 GB)", {{root + entry, u32(0x00800002)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MdxSpec spec = three_tags(4);
    spec.patches = c.patches;
    std::string path = write_table(people(300), spec);
    std::string before = fixture::read_file(mdx(path));
    std::string dbf_before = fixture::read_file(path);
    ctx.error_code = 0;
    DataFile* d = open(path);
    int worst = ctx.error_code;
    if (d != nullptr) {
      d4use_tag(d, d4tag_by_name(d, "NAME"));
      int r = d4to_first(d);
      for (int i = 0; r == 0 && i < 400; ++i) r = d4move_by(d, 1);
      worst = std::min(worst, static_cast<int>(ctx.error_code));
      ctx.error_code = 0;
      r = d4find_text(d, "SMYTHE");
      worst = std::min(worst, static_cast<int>(ctx.error_code));
      ctx.error_code = 0;
      // An append whose key goes down the damaged (leftmost) path is refused; the
      // table does not grow.
      d4to_end(d);
      set(d, "NAME", "A");
      r = d4add_record(d);
      if (ctx.error_code < 0) worst = std::min(worst, static_cast<int>(ctx.error_code));
      EXPECT_NE(r, 0);
      ctx.error_code = 0;
      d4close_dbf(d);
    }
    EXPECT_TRUE(worst == E4_INDEX || worst == E4_READ) << worst;
    EXPECT_EQ(fixture::read_file(path), dbf_before);
    EXPECT_EQ(fixture::read_file(mdx(path)), before);
  }
}
