// Key maintenance: appends and rewrites keep every tag in step, the unique and filter
// rules, roll-back of a refused write, emptied tags and the free list, failures part-way
// through a change, and heavy random rewriting on small blocks.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <random>

#include "index/index_fixture.h"
#include "sharing/child_process.h"

using fixture::MdxLayout;
using fixture::MdxSpec;

namespace {

// Three ordinary tags, a unique one and a filtered one (live records only).
MdxSpec five_tags(int max_keys) {
  MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"),
               fixture::date_tag("BORN", "BORN"), fixture::char_tag("UNAME", "NAME"),
               fixture::char_tag("LIVE", "NAME")};
  spec.tags[1].descending = true;
  spec.tags[3].unique = true;
  spec.tags[4].filter = ".NOT. DELETED()";
  spec.tags[4].admit = [](const fixture::RecordView& r) { return !r.deleted(); };
  for (auto& t : spec.tags) t.max_keys = max_keys;
  return spec;
}

// The checker on the files as they are: every admitted record present once with its
// key, order, separators, blocks reachable once. Unique tags may lack a record whose key
// holder has changed since (that record's entry is never brought back).
std::string check(const std::string& path, const MdxSpec& spec, bool unique_may_lack = true) {
  fixture::DbfSpec table = fixture::read_dbf(path);
  auto expected = fixture::expected_entries(table, spec);
  for (size_t i = 0; i < expected.size(); ++i) expected[i].allow_missing = unique_may_lack && spec.tags[i].unique;
  auto report = koltcheck::check_index(fixture::mdx_path(path), static_cast<uint32_t>(table.records.size()), &expected);
  return koltcheck::problems_text(report);
}

}  // namespace

class IndexMaint : public IndexTest {
 protected:
  int append(DataFile* d, const std::string& name, const std::string& qty, const std::string& born) {
    d4to_end(d);
    int r = d4add_prepare(d, 0);
    if (r != 0) return r;
    set(d, "NAME", name);
    set(d, "QTY", qty);
    set(d, "BORN", born);
    return d4add_record(d);
  }
  int rewrite(DataFile* d, int n, const std::string& name) {
    int r = d4goto_record(d, n);
    if (r != 0) return r;
    set(d, "NAME", name);
    return d4save_current(d);
  }
  // The closed files: sound for the checker, NAME at least min_depth levels deep, and a
  // fresh open reads NAME forwards and tag `back` (number back_tag) backwards in the
  // order the checker sees.
  void expect_sound_in_checked_order(const std::string& path, const MdxSpec& spec, int min_depth, const char* back,
                                     int back_tag) {
    EXPECT_EQ(check(path, spec), "");
    auto report = koltcheck::check_index(mdx(path));
    EXPECT_GE(report.tags[0].depth, min_depth);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr) << ctx.error_code;
    EXPECT_EQ(pass(d, "NAME"), report.tags[0].records);
    EXPECT_EQ(pass(d, back, true), report.tags[size_t(back_tag)].records);
    d4close_dbf(d);
  }
};

TEST_F(IndexMaint, AppendsAndRewritesGrowDeepTreesThatStaySound) {
  MdxSpec spec = five_tags(3);
  std::string path = write_table(people(6), spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(append(d, "N" + std::to_string((i * 37) % 101), std::to_string(i % 50), "19991231"), 0) << i;
  for (int n = 1; n <= 300; n += 7) ASSERT_EQ(rewrite(d, n, "R" + std::to_string(n % 11)), 0);
  ASSERT_EQ(d4close_dbf(d), 0);
  expect_sound_in_checked_order(path, spec, 4, "QTY", 1);
}

// Every block size the header allows (1 to 32 units) opens, reads in order, and grows
// with appends and rewrites into a sound file; the checker and a fresh open agree.
TEST_F(IndexMaint, EveryBlockSizeOpensAndGrowsSound) {
  for (int units : {1, 2, 3, 4, 5, 7, 8, 16, 31, 32}) {
    SCOPED_TRACE("block units " + std::to_string(units));
    MdxSpec spec = three_tags(0, units);
    std::string path = write_table(people(40), spec);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr) << ctx.error_code;
    EXPECT_EQ(pass(d, "NAME").size(), 40u);
    int per_leaf = (units * 512 - 12) / 16;  // NAME: ten-byte keys in 16-byte entries
    int more = std::min(3 * per_leaf, 1200);  // enough to split the NAME leaf
    for (int i = 0; i < more; ++i)
      ASSERT_EQ(append(d, "A" + std::to_string((i * 37) % 997), std::to_string(i % 50), "19991231"), 0) << i;
    for (int n = 1; n <= 40; n += 3) ASSERT_EQ(rewrite(d, n, "R" + std::to_string(n % 11)), 0);
    ASSERT_EQ(d4close_dbf(d), 0);
    expect_sound_in_checked_order(path, spec, 2, "BORN", 2);
    ctx.error_code = 0;
  }
}

TEST_F(IndexMaint, UniqueTagFollowsTheDuplicateAction) {
  struct Case {
    int action;
    int append_result;
    int error;
  } cases[] = {{R4_UNIQUE_CONTINUE, 0, 0}, {R4_UNIQUE, R4_UNIQUE, 0}, {E4_UNIQUE, -1, E4_UNIQUE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    MdxSpec spec = five_tags(3);
    std::string path = write_table(people(20), spec);
    std::string dbf_before = fixture::read_file(path);
    ctx.error_code = 0;
    ctx.duplicate_action = static_cast<int16_t>(c.action);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    std::string taken = get((d4goto_record(d, 4), d), "NAME");
    int r = append(d, taken, "1", "20000101");
    EXPECT_EQ(r < 0 ? -1 : r, c.append_result);
    EXPECT_EQ(ctx.error_code, c.error);
    ctx.error_code = 0;
    if (c.append_result == 0) {
      // Added to every tag but the unique one.
      EXPECT_EQ(d4count_records(d), 21);
      Tag* unique = d4tag_by_name(d, "UNAME");
      unsigned char key[T4_MAX_KEY];
      ASSERT_EQ(t4text_key(unique, key, taken.c_str(), static_cast<int>(taken.size())), 10);
      EXPECT_NE(t4find_entry(unique, key, 21), 0);
      EXPECT_EQ(t4find_entry(d4tag_by_name(d, "NAME"), key, 21), 0);
    } else {
      EXPECT_EQ(d4count_records(d), 20);
      // A rewrite refused in the same way leaves record 5 as it is, on disk and in
      // every tag.
      if (c.action == R4_UNIQUE) {
        EXPECT_EQ(rewrite(d, 5, taken), R4_UNIQUE);
      }
    }
    d4close_dbf(d);
    ctx.error_code = 0;
    if (c.append_result != 0) {
      std::string now = fixture::read_file(path);
      EXPECT_EQ(now.substr(32), dbf_before.substr(32));  // the header date may change
    }
    EXPECT_EQ(check(path, spec, false), "");
  }
}

// A record left out of a unique tag gets its entry once its key is free, even though
// there was no old entry to remove.
TEST_F(IndexMaint, RecordLeftOutOfAUniqueTagReturnsWithANewKey) {
  MdxSpec spec = five_tags(4);
  std::string path = write_table(people(10), spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  d4goto_record(d, 2);
  std::string taken = get(d, "NAME");
  ASSERT_EQ(append(d, taken, "5", "20010101"), 0);
  ASSERT_EQ(rewrite(d, 11, "FRESHNAME"), 0);
  d4close_dbf(d);
  EXPECT_EQ(check(path, spec, false), "");
}

// A rewrite refused by a later unique tag puts the earlier tags back as they were, and
// an entry that was missing there before (left out by another program) stays missing.
TEST_F(IndexMaint, RollBackDoesNotAddAnEntryThatWasMissing) {
  MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("UQTY", "QTY")};
  spec.tags[0].admit = [](const fixture::RecordView& r) { return r.number != 2; };  // entry missing
  spec.tags[1].unique = true;
  std::string path = write_table(people({{"ONE", "1", ""}, {"TWO", "2", ""}, {"THREE", "3", ""}}), spec);
  ctx.duplicate_action = R4_UNIQUE;
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 2), 0);
  set(d, "NAME", "CHANGED");
  set(d, "QTY", "3");
  EXPECT_EQ(d4save_current(d), R4_UNIQUE);
  d4close_dbf(d);
  EXPECT_EQ(check(path, spec, false), "");
}

// Equal keys that another program left out of record order: the entry to replace is
// still found, so the record does not keep a stale entry.
TEST_F(IndexMaint, EqualKeysOutOfRecordOrderAreStillReplaced) {
  MdxSpec spec = three_tags();
  std::string path = write_table(people({{"TWIN", "1", ""}, {"TWIN", "2", ""}, {"OTHER", "3", ""}}), spec);
  std::string bytes = fixture::read_file(mdx(path));
  std::string first = std::string("\x01\0\0\0", 4) + "TWIN      ";
  std::string second = std::string("\x02\0\0\0", 4) + "TWIN      ";
  size_t a = bytes.find(first), b = bytes.find(second);
  ASSERT_NE(a, std::string::npos);
  ASSERT_EQ(b, a + 16);  // adjacent entries of one leaf
  bytes[a] = 2;
  bytes[b] = 1;
  fixture::write_file(mdx(path), bytes);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(rewrite(d, 1, "CHANGED"), 0);
  d4close_dbf(d);
  auto report = koltcheck::check_index(mdx(path));
  EXPECT_EQ(report.tags[0].records, (std::vector<uint32_t>{1, 3, 2}));  // CHANGED, OTHER, TWIN
}

// A key expression whose result length varies (IIF of two texts) gives keys of the
// tag's length, blank-padded, so that the same record always gives the same key.
TEST_F(IndexMaint, KeysOfShorterResultsArePaddedToTheKeyLength) {
  MdxSpec spec = three_tags(3);
  spec.tags[0].expression = "IIF(QTY > 5, \"AB\", \"ABC\")";
  spec.tags[0].key_length = 3;
  spec.tags[0].key = [](const fixture::RecordView& r) {
    return std::stoi("0" + r.trimmed("QTY")) > 5 ? std::string("AB ") : std::string("ABC");
  };
  std::string path = write_table(people(12), spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(append(d, "X", std::to_string(i % 10), "20000101"), 0);
  for (int n = 1; n <= 32; n += 3) {
    ASSERT_EQ(d4goto_record(d, n), 0);
    set(d, "QTY", std::to_string(n % 10));
    ASSERT_EQ(d4save_current(d), 0);
  }
  d4close_dbf(d);
  EXPECT_EQ(check(path, spec), "");
}

TEST_F(IndexMaint, FilterFollowsDeleteAndRecallAndWritesByte246) {
  MdxSpec spec = five_tags(3);
  spec.tags[4].byte247 = 0;  // note clear: the first key added writes byte 246
  MdxLayout layout;
  std::string path = write_table(people(30), spec, &layout);
  size_t byte246 = layout.tags[4].header_block * 512u + 246;
  std::string bytes = fixture::read_file(mdx(path));
  bytes[byte246] = 7;
  fixture::write_file(mdx(path), bytes);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  for (int n = 1; n <= 30; ++n) {
    ASSERT_EQ(d4goto_record(d, n), 0);
    d4mark_deleted(d);
  }
  ASSERT_EQ(d4to_end(d), R4_EOF);
  ASSERT_EQ(d4flush_release(d), 0);
  EXPECT_EQ(check(path, spec), "");
  // Empty: the root is a leaf of zeros and the freed blocks are on the free list.
  auto report = koltcheck::check_index(mdx(path));
  EXPECT_TRUE(report.tags[4].records.empty());
  uint32_t root = report.tags[4].root;
  EXPECT_EQ(fixture::read_file(mdx(path)).substr(root * 512u, 1024), std::string(1024, '\0'));
  EXPECT_GE(report.free_list.size(), 5u);
  const uint32_t next_free = report.next_free, tree_blocks = report.tree_blocks;
  EXPECT_EQ(pass(d, "LIVE"), std::vector<uint32_t>{});
  EXPECT_EQ(d4find_text(d, "SMITH"), R4_EOF);

  // Recalled records come back, in blocks taken from the free list.
  for (int n = 1; n <= 30; ++n) {
    ASSERT_EQ(d4goto_record(d, n), 0);
    d4unmark_deleted(d);
  }
  ASSERT_EQ(d4flush_release(d), 0);
  EXPECT_EQ(check(path, spec), "");
  report = koltcheck::check_index(mdx(path));
  EXPECT_EQ(report.tags[4].records.size(), 30u);
  // Some of the blocks the tree gained are the freed ones: fewer came from the end.
  EXPECT_LT((report.next_free - next_free) / report.block_units, report.tree_blocks - tree_blocks);
  EXPECT_EQ(report.lost_units, 0u);
  EXPECT_EQ(fixture::read_file(mdx(path))[byte246], '\0');
  d4close_dbf(d);
}

// No block number can be had (the file is at its 4 GB limit): the append is refused
// before anything changed, and the earlier tags are rolled back.
TEST_F(IndexMaint, NoBlockNumberRefusesTheAppendWithNothingChanged) {
  MdxSpec spec = five_tags(2);
  MdxLayout layout;
  write_table(people(8), spec, &layout);
  std::string limit(4, '\0');
  fixture::put_u32(limit, 0, 0x7FFFFE);
  spec.patches = {{32, limit}};
  std::string path = write_table(people(8), spec);
  std::string mdx_before = fixture::read_file(mdx(path));
  // The file really is that long (sparse): a next free block past the end is refused at open.
  ASSERT_EQ(truncate(mdx(path).c_str(), off_t(0x7FFFFE) * 512), 0);
  std::string dbf_before = fixture::read_file(path);
  auto mdx_head = [&] {
    std::ifstream in(mdx(path), std::ios::binary);
    std::string head(mdx_before.size(), '\0');
    in.read(&head[0], std::streamsize(head.size()));
    return head;
  };
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  int r = append(d, "ZZZ", "1", "20200202");
  EXPECT_LT(r, 0);
  EXPECT_EQ(ctx.error_code, E4_INDEX);
  ctx.error_code = 0;
  d4close_dbf(d);
  EXPECT_EQ(fixture::read_file(path).substr(32), dbf_before.substr(32));
  EXPECT_EQ(fixture::file_size(mdx(path)), int64_t(0x7FFFFE) * 512);
  EXPECT_EQ(mdx_head(), mdx_before);
}

// The index file cannot grow (every new block fails to be written): the program ends
// with its changes unwritten, and the tree on disk is still the old, readable one.
TEST_F(IndexMaint, BlocksThatCannotBeWrittenLeaveTheOldTreeReadable) {
  MdxSpec spec = five_tags(2);
  std::string path = write_table(people(40), spec);
  auto before = koltcheck::check_index(mdx(path));
  int64_t limit = fixture::file_size(mdx(path));
  ChildProcess child(
      [&](ChildLink&) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        EngineContext c;
        u4engine_init(&c);
        DataFile* d = d4open_dbf(&c, path.c_str());
        if (d == nullptr) return 3;
        int failures = 0;
        for (int i = 0; i < 30; ++i) {
          d4to_end(d);
          d4add_prepare(d, 0);
          std::memcpy(f4data_changing(d4field_at(d, 1)), "AAAAAAAAAA", 10);
          if (d4add_record(d) != 0) ++failures;
          c.error_code = 0;
          if (d4release_indexes(d) != 0) ++failures;  // the blocks cannot be written
          c.error_code = 0;
        }
        d4close_dbf(d);
        return failures > 0 ? 0 : 4;
      },
      60);
  ASSERT_EQ(child.join(), 0);
  auto after = koltcheck::check_index(mdx(path));
  EXPECT_EQ(koltcheck::problems_text(after), "");
  for (size_t i = 0; i < before.tags.size(); ++i) EXPECT_EQ(after.tags[i].records, before.tags[i].records);
}

// Thousands of random renames, deletes, recalls and appends on blocks of two to five
// keys; after every hundred operations every record is found by its key in every tag
// that admits it, and the checker finds the files sound.
class HeavyRewriting : public IndexMaint, public ::testing::WithParamInterface<int> {};

TEST_P(HeavyRewriting, EveryRecordStaysFoundAndTheIndexSound) {
  int max_keys = GetParam();
  MdxSpec spec = five_tags(max_keys);
  std::string path = write_table(people(40), spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  std::mt19937 rng(1000 + max_keys);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto name = [&]() {
    std::string s;
    for (int i = 0, n = 1 + pick(3); i < n; ++i) s += static_cast<char>('A' + pick(6));
    return s;
  };
  const int operations = 3000;
  for (int op = 1; op <= operations; ++op) {
    int count = d4count_records(d);
    int kind = pick(10);
    int r = 0;
    if (kind < 2) {
      r = append(d, name(), std::to_string(pick(30) - 10), "19" + std::to_string(50 + pick(40)) + "0615");
    } else {
      int n = 1 + pick(count);
      ASSERT_EQ(d4goto_record(d, n), 0);
      if (kind < 7) {
        set(d, "NAME", name());
        if (pick(2)) set(d, "QTY", std::to_string(pick(30) - 10));
      } else if (kind < 9) {
        d4mark_deleted(d);
      } else {
        d4unmark_deleted(d);
      }
      r = d4save_current(d);
    }
    ASSERT_EQ(r, 0) << "operation " << op << " error " << ctx.error_code;
    if (op % 100 != 0) continue;
    ASSERT_EQ(d4flush_release(d), 0);
    ASSERT_EQ(check(path, spec), "") << "after operation " << op;
    // Every record by its key, through the engine's own search.
    fixture::DbfSpec table = fixture::read_dbf(path);
    auto expected = fixture::expected_entries(table, spec);
    for (size_t t = 0; t < expected.size(); ++t) {
      if (spec.tags[t].unique) continue;
      Tag* tag = d4tag_by_name(d, expected[t].name.c_str());
      for (const auto& [record, key] : expected[t].keys)
        ASSERT_EQ(t4find_entry(tag, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int32_t>(record)), 0)
            << expected[t].name << " record " << record << " after operation " << op;
    }
  }
  EXPECT_EQ(d4close_dbf(d), 0);
  EXPECT_EQ(check(path, spec), "");
}

INSTANTIATE_TEST_SUITE_P(SmallBlocks, HeavyRewriting, ::testing::Values(2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int>& i) { return "MaxKeys" + std::to_string(i.param); });
