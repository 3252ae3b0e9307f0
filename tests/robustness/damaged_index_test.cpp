// Damaged production indexes. A sound table with four tags (character, numeric
// descending, date unique, numeric filtered) in small blocks, so that the trees have
// three and four levels and every insert splits, is given a damaged MDX: counts, block
// numbers, entry and key lengths, tag headers and the tag table pointing outside the file,
// free lists and child pointers that loop, files cut short, and seeded random bytes. Each
// mutant is worked through _KOLTDBASE in a child process of its own: open, every tag
// selected and walked with top and skip, a seek in each, a record rewritten, a record
// appended, close.
//
// Every mutant must end without a crash, a hang or a sanitizer report, leave the library
// usable, change nothing by reading, and leave both files as they were when a write or an
// append fails. A targeted damage lies on the path that the first record of tag NAME is
// reached by, so it must also come back as an error: the open refused, or the walk of
// NAME stopping short of end of file; a walk that reaches end of file with entries missing
// is silent loss there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/mdx_builder.h"

namespace {

using fixture::get_u16;
using fixture::get_u32;
using fixture::put_u16;
using fixture::put_u32;
using fixture::read_file;

constexpr unsigned kSecondsPerMutant = 20;  // a mutant still running then is a hang
constexpr int kRecords = 60;
constexpr int kMaxSteps = 2 * kRecords;
constexpr int64_t kMostGrowth = 64 * 1024;

const char* const kTags[] = {"NAME", "AMOUNT", "BORN", "BIG"};
const char* const kSeekKeys[] = {"R00017", "7.5", "10.02.2017", "25"};

// The fixture builder's sample table: NAME C(6), AMOUNT N(8,2), BORN D.
fixture::DbfSpec table() { return fixture::sample_table(kRecords); }

fixture::MdxSpec tags() {
  fixture::MdxSpec spec = fixture::sample_tags(3);
  spec.tags[1].max_keys = 4;
  spec.free_blocks = 3;
  return spec;
}

struct Mutant {
  std::string what;
  std::string mdx;
  bool targeted = false;
  // The trees are sound (only the free list or the header's next free block is damaged):
  // writes that went through must leave every tag holding exactly its records.
  bool trees_sound = false;
};

// Exit codes of a mutant's child.
enum : int {
  kDone = 0,
  kOpenWithoutError = 3,
  kLibraryBroken = 4,
  kNoError = 5,
  kReadChangedFiles = 6,
  kFailedWriteChangedFiles = 7,
  kFailedAppendChangedFiles = 8,
  kSilentLoss = 9,
  kIndexGrew = 10,
};

const char* describe(int code) {
  switch (code) {
    case kOpenWithoutError: return "open failed without an error number";
    case kLibraryBroken: return "library unusable afterwards";
    case kNoError: return "no error for a damage on the path of the first NAME entry";
    case kReadChangedFiles: return "reading changed the files";
    case kFailedWriteChangedFiles: return "a failed rewrite left the files changed";
    case kFailedAppendChangedFiles: return "a failed append left the files changed";
    case kSilentLoss: return "a walk reached end of file with entries missing";
    default: return "a rewrite made the index grow by more than a few blocks";
  }
}

class Files {
 public:
  Files(const std::string& dbf, const std::string& mdx) : dbf_(dbf), mdx_(mdx) { take(); }
  void take() { dbf_bytes_ = read_file(dbf_), mdx_bytes_ = read_file(mdx_); }
  // The sizes first: a damaged header may have made the index grow far.
  size_t mdx_size() const { return mdx_bytes_.size(); }
  bool unchanged() const {
    return fixture::file_size(dbf_) == int64_t(dbf_bytes_.size()) &&
           fixture::file_size(mdx_) == int64_t(mdx_bytes_.size()) && read_file(dbf_) == dbf_bytes_ &&
           read_file(mdx_) == mdx_bytes_;
  }

 private:
  std::string dbf_, mdx_, dbf_bytes_, mdx_bytes_;
};

// One mutant worked through the host interface; returns a child exit code.
int exercise(const HostBasic& db, const std::string& dbf, const std::string& mdx, bool targeted,
             const std::vector<size_t>& entries) {
  Files files(dbf, mdx);
  const int f = db.open(dbf);
  if (f == 0) {
    if (db.error() == 0) return kOpenWithoutError;
    return files.unchanged() ? kDone : kReadChangedFiles;
  }
  db.set_lock_wait(f, 0);
  const int32_t count = db.count(f);
  bool name_failed = false, silent_loss = false;
  for (size_t t = 0; t < 4; t++) {
    if (db.select_index(f, kTags[t]) != -1) {
      name_failed = name_failed || t == 0;
      continue;
    }
    size_t walked = 0;
    for (int32_t r = db.top(f); r == -1 && walked < size_t(kMaxSteps); r = db.skip(f, 1)) walked++;
    bool at_end = db.recno(f) == count + 1;
    if (!at_end && t == 0) name_failed = true;
    if (at_end && walked < entries[t]) silent_loss = true;
    db.seek(f, kSeekKeys[t]);
    db.skip(f, -1);
    db.call(HF_GO, f, int32_t(1));
    db.skip(f, 1);
  }
  if (!files.unchanged()) return kReadChangedFiles;
  // Random damage may leave a smaller tree that is sound in itself (a lower key count, a
  // child pointer to another block of the same level): nothing tells that from a sound one.
  if (targeted && silent_loss) return kSilentLoss;

  // A rewrite of record 3 (a new key in every tag), saved by moving to record 4.
  db.select_index(f, "NAME");
  if (db.go(f, 3) == -1) {
    db.put(f, "NAME", "AAA");
    db.put(f, "AMOUNT", "29");
    db.put(f, "BORN", "01.01.2001");
    if (db.go(f, 4) == 0 && db.recno(f) == 3 && !files.unchanged()) return kFailedWriteChangedFiles;
  }
  db.close(f);
  if (fixture::file_size(mdx) > int64_t(files.mdx_size()) + kMostGrowth) return kIndexGrew;
  const int g = db.open(dbf);
  if (g != 0) {
    files.take();
    db.skip(g, count + 2);  // to end of file without reading a record
    db.put(g, "NAME", "ZZZ");
    db.put(g, "AMOUNT", "21");
    db.put(g, "BORN", "02.02.2002");
    if (db.append(g) == 0 && !files.unchanged()) return kFailedAppendChangedFiles;
    db.close(g);
  }
  if (targeted && !name_failed) return kNoError;
  return kDone;
}

// After a mutant, the sound copy opens and walks in NAME order.
bool library_sound(const HostBasic& db, const std::string& good, uint32_t first_in_name) {
  if (db.init() != -1) return false;
  const int f = db.open(good);
  bool ok = f != 0 && db.select_index(f, "NAME") == -1 && db.top(f) == -1 &&
            db.recno(f) == int32_t(first_in_name);
  ok = ok && db.close(f) == -1;
  db.shutdown();
  return ok;
}

class DamagedIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.load_error();
    dbf = dir.file("T.DBF");
    good = dir.file("GOOD.DBF");
    ASSERT_TRUE(fixture::write_table(good, table(), tags(), &layout));
    dbf_bytes = read_file(good);
    mdx = read_file(fixture::mdx_path(good));
    for (const auto& t : layout.tags) entries.push_back(t.records.size());
  }

  // Byte offsets of the places the mutants damage.
  size_t block_at(uint32_t block) const { return size_t(block) * 512; }
  size_t tag_header(size_t t) const { return block_at(layout.tags[t].header_block); }
  // The first block of each level of NAME, root first: the path to its first entry.
  std::vector<uint32_t> name_path() const {
    std::vector<uint32_t> path;
    for (const auto& level : layout.tags[0].levels) path.push_back(level[0]);
    return path;
  }

  Mutant patched(const std::string& what, std::vector<std::pair<size_t, std::string>> patches,
                 bool targeted = true) const {
    Mutant m{what, mdx, targeted};
    for (const auto& p : patches) {
      if (m.mdx.size() < p.first + p.second.size()) m.mdx.resize(p.first + p.second.size(), '\0');
      m.mdx.replace(p.first, p.second.size(), p.second);
    }
    return m;
  }
  static std::string u16(uint16_t v) {
    std::string s;
    put_u16(s, 0, v);
    return s;
  }
  static std::string u32(uint32_t v) {
    std::string s;
    put_u32(s, 0, v);
    return s;
  }

  // Another program's damage after the open (lock wait 0): the free head now names
  // NAME's root.
  void open_then_damage_free_head(int* f, Mutant* damaged) {
    ASSERT_TRUE(fixture::write_file(dbf, dbf_bytes) && fixture::write_file(fixture::mdx_path(dbf), mdx));
    ASSERT_EQ(db.init(), -1);
    *f = db.open(dbf);
    ASSERT_NE(*f, 0);
    *damaged = patched("", {{36, u32(layout.tags[0].root)}});
    ASSERT_TRUE(fixture::write_file(fixture::mdx_path(dbf), damaged->mdx));
    db.set_lock_wait(*f, 0);
  }
  // New values in every field: a new key in every tag.
  void put_new_values(int f) const {
    db.put(f, "NAME", "AAA");
    db.put(f, "AMOUNT", "29");
    db.put(f, "BORN", "01.01.2001");
  }

  // Runs each mutant in a child of its own; returns one line per mutant that failed.
  std::string run(const std::vector<Mutant>& mutants) {
    std::string failures;
    size_t failed = 0;
    const std::string mdx_path = fixture::mdx_path(dbf);
    for (const Mutant& m : mutants) {
      if (!fixture::write_file(dbf, dbf_bytes) || !fixture::write_file(mdx_path, m.mdx)) return "cannot write";
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        alarm(kSecondsPerMutant);
        int code = db.init() == -1 ? exercise(db, dbf, mdx_path, m.targeted, entries) : int(kLibraryBroken);
        db.shutdown();
        if (code == kDone && !library_sound(db, good, layout.tags[0].records[0])) code = kLibraryBroken;
        _exit(code);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid) return "fork failed";
      std::string how;
      const int64_t grown = fixture::file_size(mdx_path);
      if (WIFSIGNALED(status))
        how = WTERMSIG(status) == SIGALRM ? "hang (no end within the bound)" : "signal " + std::to_string(WTERMSIG(status));
      else if (WEXITSTATUS(status) != kDone)
        how = WEXITSTATUS(status) >= kOpenWithoutError && WEXITSTATUS(status) <= kIndexGrew
                  ? describe(WEXITSTATUS(status))
                  : "exit " + std::to_string(WEXITSTATUS(status)) + " (sanitizer report or crash)";
      // A rewrite and an append need a few blocks per tag, never more.
      if (how.empty() && grown > int64_t(m.mdx.size()) + kMostGrowth)
        how = "the index grew from " + std::to_string(m.mdx.size()) + " to " + std::to_string(grown) + " bytes";
      if (how.empty() && m.trees_sound && read_file(mdx_path) != m.mdx) {
        std::string problems = fixture::check_table(dbf, tags(), true);
        if (!problems.empty()) how = "writes went through and left: " + problems.substr(0, problems.find('\n'));
      }
      if (how.empty()) continue;
      if (++failed <= 25) failures += "  " + m.what + ": " + how + "\n";
    }
    if (failed > 25) failures += "  ... " + std::to_string(failed - 25) + " more\n";
    return failed == 0 ? "" : std::to_string(failed) + " of " + std::to_string(mutants.size()) + " mutants failed:\n" + failures;
  }

  HostBasic db;
  fixture::TempDir dir;
  std::string dbf, good, dbf_bytes, mdx;
  fixture::MdxLayout layout;
  std::vector<size_t> entries;  // per tag, the entries a walk must see
};

// The exercise itself: on the sound index it rewrites and appends, leaving every tag
// sound, and it tells a damage that gives no error from one that does.
TEST_F(DamagedIndex, TheSoundIndexIsWorkedThroughAndStaysSound) {
  EXPECT_EQ(run({Mutant{"sound", mdx, false}}), "");
  EXPECT_EQ(koltcheck::dbf_record_count(dbf), uint32_t(kRecords + 1));
  EXPECT_EQ(fixture::check_table(dbf, tags()), "");
  EXPECT_NE(fixture::read_dbf(dbf).records[2].raw.find("AAA"), std::string::npos);
  EXPECT_NE(run({Mutant{"sound", mdx, true}}).find("sound: no error for a damage"), std::string::npos);
}

TEST_F(DamagedIndex, BlocksOnThePathOfTheFirstEntry) {
  const std::vector<uint32_t> path = name_path();
  ASSERT_GE(path.size(), 3u);
  const uint32_t units = 2, end_units = uint32_t(mdx.size() / 512);
  const size_t entry = get_u16(mdx, tag_header(0) + 18);
  std::vector<Mutant> set;
  for (size_t level = 0; level < path.size(); level++) {
    const size_t at = block_at(path[level]);
    const std::string where = "NAME level " + std::to_string(level) + " block " + std::to_string(path[level]) + " ";
    const uint16_t most = get_u16(mdx, tag_header(0) + 14);  // the tag's maximum keys
    for (uint16_t k : {uint16_t(most + 1), uint16_t(100), uint16_t(0xFFFF)})
      set.push_back(patched(where + "key count " + std::to_string(k), {{at, u16(k)}}));
    if (level + 1 == path.size()) continue;
    // The first child pointer, and the last one (slot k) of the first block.
    for (uint32_t child : {0u, 1u, 3u, path[level + 1] + 1, end_units, end_units + units, 0x7FFFFFFFu, 0xFFFFFFFFu,
                           path[level], path[0]})
      set.push_back(patched(where + "first child " + std::to_string(child), {{at + 8, u32(child)}}));
  }
  // A branch whose children all loop back to the root.
  std::vector<std::pair<size_t, std::string>> loop;
  for (size_t i = 0; i <= get_u16(mdx, block_at(path[1])); i++) loop.push_back({block_at(path[1]) + 8 + i * entry, u32(path[0])});
  set.push_back(patched("NAME level 1 every child is the root", loop));
  EXPECT_EQ(run(set), "");
}

TEST_F(DamagedIndex, TagHeadersAndTheTagTable) {
  const uint32_t end_units = uint32_t(mdx.size() / 512);
  const size_t h = tag_header(0);
  std::vector<Mutant> set;
  for (uint32_t root : {0u, 1u, 3u, layout.tags[0].root + 1, end_units, end_units + 2, 0xFFFFFFFFu})
    set.push_back(patched("NAME root " + std::to_string(root), {{h, u32(root)}}));
  for (uint16_t key : {uint16_t(0), uint16_t(1000), uint16_t(0xFFFF)})
    set.push_back(patched("NAME key length " + std::to_string(key), {{h + 12, u16(key)}}));
  for (uint16_t keys : {uint16_t(0), uint16_t(1), uint16_t(200), uint16_t(0xFFFF)})
    set.push_back(patched("NAME maximum keys " + std::to_string(keys), {{h + 14, u16(keys)}}));
  for (uint16_t length : {uint16_t(0), uint16_t(4), uint16_t(11), uint16_t(1020), uint16_t(2000), uint16_t(0xFFFF)})
    set.push_back(patched("NAME entry length " + std::to_string(length), {{h + 18, u16(length)}}));
  set.push_back(patched("NAME key type X", {{h + 9, "X"}}));
  for (uint32_t block : {0u, 1u, 3u, end_units, end_units + 100, 0xFFFFFFFFu})
    set.push_back(patched("NAME header block " + std::to_string(block), {{fixture::kMdxTagTable, u32(block)}}));
  // The file header: block size, tag count, next free block.
  for (uint16_t units : {uint16_t(0), uint16_t(3), uint16_t(33), uint16_t(0xFFFF)})
    set.push_back(patched("block units " + std::to_string(units), {{20, u16(units)}, {22, u16(uint16_t(units * 512))}}));
  set.push_back(patched("block bytes 512 for 2 units", {{22, u16(512)}}));
  for (uint32_t n : {48u, 1000u, 0xFFFFFFFFu}) set.push_back(patched("tag count " + std::to_string(n), {{28, u32(n)}}));
  for (uint32_t next : {0u, 2u, end_units - 2, end_units + 2, 0xFFFFFFFEu})
    set.push_back(patched("next free block " + std::to_string(next), {{32, u32(next)}}, false));
  // Cut short: inside the header, the tag table, the tag headers and the blocks.
  for (size_t n : {size_t(0), size_t(100), size_t(543), size_t(2048), h + 10, h + 600, block_at(name_path()[0]) + 5})
    set.push_back(Mutant{"cut to " + std::to_string(n), mdx.substr(0, n), true});
  EXPECT_EQ(run(set), "");
}

// Free lists are taken from only when a block is needed: every insert here splits, so the
// rewrite and the append reach them. A list that leaves the file or loops is damage the
// open notes without refusing the table: the list is not taken from, and the writes
// leave every tree sound.
TEST_F(DamagedIndex, FreeListsThatLoopOrLeaveTheFile) {
  const uint32_t end_units = uint32_t(mdx.size() / 512);
  const std::vector<uint32_t>& free = layout.free_list;
  ASSERT_EQ(free.size(), 3u);
  std::vector<Mutant> set;
  for (uint32_t head : {1u, 3u, free[0] + 1, end_units, end_units + 2, 0xFFFFFFFFu})
    set.push_back(patched("free head " + std::to_string(head), {{36, u32(head)}}, false));
  set.push_back(patched("free block loops to itself", {{block_at(free[0]) + 4, u32(free[0])}}, false));
  set.push_back(patched("free list loops to its head", {{block_at(free[1]) + 4, u32(free[0])}}, false));
  set.push_back(patched("free list leaves the file", {{block_at(free[2]) + 4, u32(end_units + 4)}}, false));
  set.push_back(patched("free list ends early", {{block_at(free[0]) + 4, u32(0)}}, false));
  for (uint32_t next : {0u, 2u, free[2], end_units - 2, end_units + 2, 0xFFFFFFFEu})
    set.push_back(patched("next free block " + std::to_string(next), {{32, u32(next)}}, false));
  for (Mutant& m : set) m.trees_sound = true;
  EXPECT_EQ(run(set), "");
}

// A free list that names a tag's header or root, or a next free block that is one,
// would hand out a block in use: a split writes over it and the tag loses entries. A
// next free block past the end of the file would grow it there (one damaged byte: 3.7
// GB), and one between block boundaries makes new blocks overlap old ones. A free list
// naming some other block of a tree is not caught: a block another program freed keeps
// its old entries, so nothing short of walking every tree tells the two apart.
TEST_F(DamagedIndex, FreeBlocksThatAreInUseOrPastTheEnd) {
  std::vector<Mutant> set = {
      patched("free head is the root of NAME", {{36, u32(layout.tags[0].root)}}, false),
      patched("free list runs into tag NAME", {{block_at(layout.free_list[0]) + 4, u32(layout.tags[0].root)}}, false),
      patched("free head is the header of BORN", {{36, u32(layout.tags[2].header_block)}}, false),
      patched("next free block is the root of NAME, no free list",
              {{32, u32(layout.tags[0].root)}, {36, u32(0)}}, false),
      patched("next free block far past the end", {{32, u32(7274682)}}, false),
      patched("next free block inside the last block", {{32, u32(uint32_t(mdx.size() / 512) - 1)}}, false),
      patched("next free block not a multiple of the block size", {{32, u32(uint32_t(mdx.size() / 512) + 1)}}, false),
  };
  for (Mutant& m : set) m.trees_sound = true;
  EXPECT_EQ(run(set), "");
}

// Another program's damage after the open: the free head now names NAME's root. The
// rewrite needs a block, is refused, and the root is not written over.
TEST_F(DamagedIndex, AFreeListDamagedAfterTheOpenIsNotTakenFrom) {
  const std::string mdx_path = fixture::mdx_path(dbf);
  int f = 0;
  Mutant damaged;
  ASSERT_NO_FATAL_FAILURE(open_then_damage_free_head(&f, &damaged));
  ASSERT_EQ(db.go(f, 3), -1);
  put_new_values(f);
  EXPECT_EQ(db.go(f, 4), 0);
  EXPECT_EQ(db.error(), HE_NO_RECORD);  // how a go reports an engine failure
  db.close(f);
  db.shutdown();
  const size_t root = block_at(layout.tags[0].root);
  EXPECT_EQ(read_file(mdx_path).substr(root, 1024), damaged.mdx.substr(root, 1024));
}

// A rewrite or an append that the damage refuses gives the index lock back before its
// call returns: another program takes it at once, while this one sits idle.
TEST_F(DamagedIndex, AWriteTheDamageRefusesLeavesTheIndexLockFree) {
  const std::string mdx_path = fixture::mdx_path(dbf);
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "rewrite");
    ChildProcess other([&](ChildLink& link) {
      if (!link.wait()) return 2;
      int handle = open(mdx_path.c_str(), O_RDWR);
      struct flock whole = {};
      whole.l_type = F_WRLCK;
      whole.l_start = 1000000000;
      whole.l_len = 1000000000;
      return fcntl(handle, F_OFD_SETLK, &whole) == 0 ? 0 : 1;
    });
    int f = 0;
    Mutant damaged;
    ASSERT_NO_FATAL_FAILURE(open_then_damage_free_head(&f, &damaged));
    ASSERT_EQ(db.go(f, append ? kRecords : 3), -1);
    if (append) {
      ASSERT_EQ(db.skip(f, 1), 0);  // at end of file
    }
    put_new_values(f);
    if (append) EXPECT_EQ(db.append(f), 0);
    else EXPECT_EQ(db.go(f, 4), 0);
    EXPECT_NE(db.error(), 0);
    other.signal();
    EXPECT_EQ(other.join(), 0);
    db.close(f);
    db.shutdown();
  }
}

TEST_F(DamagedIndex, RandomBytes) {
  std::mt19937 rng(20261224);
  std::vector<Mutant> set;
  const size_t blocks_from = block_at(layout.tags[0].header_block);
  for (int i = 0; i < 600; i++) {
    Mutant m{"random " + std::to_string(i), mdx, false};
    const int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes; c++) {
      // Half in the header and tag table, half in the tag headers and blocks.
      size_t pos = i % 2 ? rng() % blocks_from : blocks_from + rng() % (mdx.size() - blocks_from);
      m.mdx[pos] = char(rng() & 0xFF);
    }
    set.push_back(std::move(m));
  }
  EXPECT_EQ(run(set), "");
}

// Seeded: pointers and key counts of any block of any tag set to values that matter
// (0, small, the block itself, its neighbours, past the end, huge), one to three at once.
TEST_F(DamagedIndex, RandomPointersAndCounts) {
  std::mt19937 rng(4711);
  const uint32_t end_units = uint32_t(mdx.size() / 512);
  std::vector<Mutant> set;
  for (int i = 0; i < 400; i++) {
    Mutant m{"pointers " + std::to_string(i), mdx, false};
    for (int c = 1 + int(rng() % 3); c > 0; c--) {
      const size_t t = rng() % layout.tags.size();
      const auto& levels = layout.tags[t].levels;
      const auto& level = levels[rng() % levels.size()];
      const uint32_t block = level[rng() % level.size()];
      const size_t entry = get_u16(mdx, tag_header(t) + 18);
      const uint32_t keys = get_u16(mdx, block_at(block));
      const uint32_t values[] = {0, 1, 2, 4, block, block + 2, block - 2, end_units, end_units + 2, keys + 1, 0x8000,
                                 0xFFFFFFFF, layout.tags[t].root, layout.free_list[rng() % 3]};
      const uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
      if (rng() % 4 == 0) {
        put_u16(m.mdx, block_at(block), uint16_t(v));  // the key count
      } else {
        put_u32(m.mdx, block_at(block) + 8 + (rng() % (keys + 1)) * entry, v);  // a pointer or record number
      }
    }
    set.push_back(std::move(m));
  }
  EXPECT_EQ(run(set), "");
}

}  // namespace
