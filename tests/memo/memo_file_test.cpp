// The memo file on its own: reading stored memos, replacing them with block reuse, the
// free chain, and refusal of damaged files. No data file is involved (no append lock).
#include <gtest/gtest.h>

#include <cerrno>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/memo4.h"
#include "platform/platform.h"
#include "support/call_counter.h"
#include "support/dbf_builder.h"
#include "support/dbt3_builder.h"
#include "support/dbt_builder.h"
#include "support/memo_check.h"

using fixture::DbtMemo;
using fixture::DbtRun;
using fixture::DbtSpec;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

namespace {

// Text of a memo taking exactly `blocks` blocks of size bs (longest such text).
std::string text_of_blocks(uint32_t blocks, uint16_t bs, char fill = 'a') {
  return std::string(blocks * bs - 8, fill);
}

struct UpdateCase {
  const char* what;
  DbtSpec spec;             // block size 32
  int32_t old_block;
  std::string text;
  int32_t expected_block;
  Runs expected_runs;
  uint32_t expected_blocks;  // file length in blocks afterwards
  std::vector<uint32_t> others;  // other memos that must keep their text
  bool in_place = false;         // only blocks 1-3 may change
};

class MemoFileTest : public ::testing::Test {
 protected:
  void TearDown() override { close(); }

  int open(const DbtSpec& spec) {
    close();
    EXPECT_TRUE(fixture::write_dbt(path, spec));
    u4engine_init(&context);
    owner = DataFile{};
    owner.context = &context;
    memo = closed_memo();
    int rc = m4open(&memo, &owner, path.c_str());
    memo.data_file = nullptr;  // no data file: no append lock
    return rc;
  }
  void close() {
    u4file_close(&memo.file);
    if (buffer_capacity > 0) m4free_text(buffer);
    buffer = nullptr;
    buffer_capacity = 0;
  }
  std::string bytes() const { return fixture::read_file(path); }
  // Runs one replacement on the open file and checks its outcome.
  void check_update(const UpdateCase& c);

  // Reads the memo at block; the text, or "<error N>".
  std::string read(int32_t block) {
    uint16_t length = 0;
    int rc = m4file_read(&memo, block, &buffer, &buffer_capacity, &length);
    if (rc != 0) return "<error " + std::to_string(rc) + ">";
    return std::string(buffer == nullptr ? "" : buffer, length);
  }

  fixture::TempDir dir;
  std::string path = dir.file("MEMO.DBT");
  EngineContext context{};
  DataFile owner{};
  static MemoFile closed_memo() {
    MemoFile m{};
    m.file.handle = -1;
    return m;
  }
  MemoFile memo = closed_memo();
  char* buffer = nullptr;
  uint16_t buffer_capacity = 0;
};

TEST_F(MemoFileTest, ReadsStoredTextsAndNothingForBlocksBelowOne) {
  DbtSpec spec;
  spec.block_size = 32;
  spec.memos = {{1, "short"}, {2, text_of_blocks(3, 32, 'x')}, {5, ""}};
  ASSERT_EQ(open(spec), 0);
  EXPECT_EQ(memo.block_size, 32);
  EXPECT_EQ(read(1), "short");
  EXPECT_EQ(read(2), text_of_blocks(3, 32, 'x'));
  EXPECT_EQ(read(5), "");
  EXPECT_EQ(read(1), "short");  // a buffer larger than the text is reused
  EXPECT_EQ(read(0), "");
  EXPECT_EQ(read(-4), "");
  EXPECT_EQ(context.error_code, 0);
}

// One buffer carried from read to read: the first read makes it, later ones read into it
// (a text stored further into its block moved down), or into a larger one for a longer
// text, whose first part comes from the read into the old buffer.
TEST_F(MemoFileTest, EachTextComesOutWhateverTheBufferHeldBefore) {
  const std::string long_text(3000, 'l');
  DbtSpec spec;
  spec.block_size = 32;
  spec.memos = {{1, "1234abcdefgh", 16, 12}, {2, "short"}, {3, long_text}};
  ASSERT_EQ(open(spec), 0);
  const std::pair<int32_t, std::string> reads[] = {
      {1, "abcdefgh"}, {1, "abcdefgh"}, {2, "short"}, {3, long_text}, {2, "short"}, {1, "abcdefgh"}, {3, long_text},
  };
  for (const auto& r : reads) EXPECT_EQ(read(r.first), r.second) << "block " << r.first;
  EXPECT_EQ(context.error_code, 0);
}

TEST_F(MemoFileTest, InvalidStoredMemosAreErrorsNotReads) {
  struct Case {
    const char* what;
    DbtMemo memo;
    int32_t block;
    int64_t blocks = 3;
  };
  const Case cases[] = {
      {"stored length below 8", {1, "abc", 4}, 1},
      {"negative stored length", {1, "abc", 0xFFFFFFF0}, 1},
      {"length past the end of the file", {1, "abc", 200}, 1},
      {"length of 65535", {1, "abc", 65535}, 1, 3000},
      {"text offset below 8", {1, "abcdefgh", -1, 4}, 1},
      {"text offset beyond the memo", {1, "abc", -1, 20}, 1},
      {"text reaching past the end", {2, "abc", 30, 20}, 2},
      {"block past the end", {1, "abc"}, 7},
      {"block position beyond 32 bits", {1, "abc"}, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DbtSpec spec;
    spec.block_size = 32;
    spec.memos = {c.memo};
    spec.total_blocks = c.blocks;
    ASSERT_EQ(open(spec), 0);
    std::string result = read(c.block);
    EXPECT_EQ(result.substr(0, 7), "<error ") << result;
    EXPECT_LT(context.error_code, 0);
    EXPECT_EQ(buffer, nullptr) << "no buffer for an invalid memo";
  }
}

// Fails the k-th read (1-based) with EIO while it lives; other calls go through.
struct FailingRead {
  explicit FailingRead(int k) {
    remaining = k;
    forward = plat_install_file_calls(&calls);
  }
  ~FailingRead() { plat_install_file_calls(forward); }
  static int64_t read_at(int h, uint32_t p, void* b, size_t n) {
    if (--remaining == 0) {
      errno = EIO;
      return -1;
    }
    return forward->read_at(h, p, b, n);
  }
  static int open_existing(const char* n) { return forward->open_existing(n); }
  static int close(int h) { return forward->close(h); }
  static int64_t write_at(int h, uint32_t p, const void* b, size_t n) { return forward->write_at(h, p, b, n); }
  static int64_t file_length(int h) { return forward->file_length(h); }
  static int set_length(int h, uint32_t l) { return forward->set_length(h, l); }
  static PlatLockResult lock(int h, uint32_t o, uint32_t l) { return forward->lock(h, o, l); }
  static PlatLockResult unlock(int h, uint32_t o, uint32_t l) { return forward->unlock(h, o, l); }
  static int sync(int h) { return forward->sync(h); }
  static inline int remaining = 0;
  static inline const PlatFileCalls* forward = nullptr;
  static constexpr PlatFileCalls calls = {open_existing, close, read_at, write_at, file_length,
                                          set_length,    lock,  unlock,  sync};
};

TEST_F(MemoFileTest, AReadIsOneCallUnlessTheTextIsLongerAndEachCallMayFail) {
  const std::string long_text(3000, 'l');
  DbtSpec four;
  four.block_size = 32;
  four.memos = {{1, "short"}, {2, long_text}};
  fixture::Dbt3Spec three;
  three.memos = {{1, "short"}, {2, long_text, true}};
  struct Case {
    const char* what;
    bool dbase3;
    int32_t block;
    std::string text;
    int reads;
  };
  const Case cases[] = {
      {"dBASE IV, short", false, 1, "short", 1},
      {"dBASE IV, longer than the first read", false, 2, long_text, 2},
      {"dBASE III, plain", true, 1, "short", 1},
      {"dBASE III, headed, longer than the first read", true, 2, long_text, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dbase3) {
      close();
      ASSERT_TRUE(fixture::write_dbt3(path, three));
      memo = closed_memo();
      ASSERT_EQ(m4open(&memo, &owner, path.c_str(), true), 0);
      memo.data_file = nullptr;
    } else {
      ASSERT_EQ(open(four), 0);
    }
    {
      fixture::CallCounter calls;
      EXPECT_EQ(read(c.block), c.text);
      EXPECT_EQ(calls.reads, c.reads);
      EXPECT_EQ(calls.lengths, 0) << "the reads show where the file ends";
    }
    // A failing read (the first, or the second of a long text) fails the read whole.
    for (int k = 1; k <= c.reads; ++k) {
      SCOPED_TRACE(k);
      {
        FailingRead failing(k);
        EXPECT_EQ(read(c.block).substr(0, 7), "<error ");
      }
      EXPECT_EQ(context.error_code, E4_READ);
      context.error_code = 0;
      EXPECT_EQ(read(c.block), c.text);
    }
  }
}

TEST_F(MemoFileTest, BlockSizesBelowEightAreRefusedAtOpen) {
  // Below 8 bytes a freed run's entry would run over the start of the next block.
  for (uint16_t size : {0, 1, 4, 7}) {
    SCOPED_TRACE(size);
    DbtSpec spec;
    spec.block_size = size;
    EXPECT_LT(open(spec), 0);
    EXPECT_FALSE(u4file_is_open(&memo.file));
  }
  DbtSpec eight;
  eight.block_size = 8;
  EXPECT_EQ(open(eight), 0);

  // A file too short for the header.
  close();
  ASSERT_TRUE(fixture::write_file(path, std::string(10, '\0')));
  u4engine_init(&context);
  EXPECT_LT(m4open(&memo, &owner, path.c_str()), 0);
  u4file_close(&memo.file);
}


DbtSpec with(std::vector<DbtMemo> memos, std::vector<DbtRun> runs = {}, int64_t blocks = -1) {
  DbtSpec spec;
  spec.block_size = 32;
  spec.memos = std::move(memos);
  spec.runs = std::move(runs);
  spec.total_blocks = blocks;
  return spec;
}

TEST_F(MemoFileTest, ReplacingReusesFreesAndAllocatesBlocks) {
  const std::string one = "one block";
  const std::string two = text_of_blocks(2, 32, 'b');
  const std::string three = text_of_blocks(3, 32, 'c');
  const UpdateCase cases[] = {
      {"3 blocks replaced by 1: the new memo is placed first, then all three are freed",
       with({{1, three}}), 1, one, 4, {{1, 3}}, 5, {}},
      {"same block count is rewritten in place", with({{1, three}, {4, one}}, {{5, 1}}), 1,
       three.substr(10), 1, {{5, 1}}, 6, {4}, true},
      {"emptying frees every block", with({{1, three}, {4, one}}), 1, "", 0, {{1, 3}}, 5, {4}},
      {"larger than every run goes to the end", with({{2, one}, {4, one}}, {{1, 1}, {3, 1}}), 0, three, 5,
       {{1, 1}, {3, 1}}, 8, {2, 4}},
      {"no free run: the header points past the new memo", with({{1, one}}), 0, two, 2, {}, 4, {1}},
      {"first run that fits gives its last blocks", with({{2, one}, {6, one}}, {{1, 1}, {3, 3}}), 0, two, 4,
       {{1, 1}, {3, 1}}, 7, {2, 6}},
      {"adjacent runs are joined when the walk passes them", with({{3, one}}, {{1, 1}, {2, 1}}), 0, two, 1, {},
       4, {3}},
      {"a freed memo joins the run before it", with({{2, one}, {3, one}}, {{1, 1}}), 2, "", 0, {{1, 2}}, 4,
       {3}},
      {"a freed memo goes into the chain in block order",
       with({{2, one}, {3, one}, {4, one}, {6, one}}, {{1, 1}, {5, 1}}), 3, "", 0, {{1, 1}, {3, 1}, {5, 1}}, 7,
       {2, 4, 6}},
      {"growing frees the old blocks and allocates at the end", with({{1, one}, {2, one}}), 1, two, 3,
       {{1, 1}}, 5, {2}},
      {"growing cannot take its own old blocks; they join the next run", with({{1, one}, {3, one}}, {{2, 1}}), 1,
       two, 4, {{1, 2}}, 6, {3}},
      {"growing into an earlier run, the old blocks are freed after it",
       with({{3, one}, {4, one}}, {{1, 2}}), 3, two, 1, {{3, 1}}, 5, {4}},
      {"growing into part of an earlier run, the old blocks are freed after it",
       with({{4, one}, {5, one}}, {{1, 3}}), 4, two, 2, {{1, 1}, {4, 1}}, 6, {5}},
      {"a run at the end of the file is joined with the end", with({{1, one}}, {{2, 1}}), 0, two, 2, {}, 4, {1}},
      {"a new text into an empty field takes a run", with({{2, one}}, {{1, 1}}), 0, one, 1, {}, 3, {2}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open(c.spec), 0);
    check_update(c);
  }
}

// In place only when the system writes the memo whole: inside one 4096-byte span.
TEST_F(MemoFileTest, AnInPlaceRewriteAcrossAPageMoves) {
  DbtSpec spec;
  spec.block_size = 512;
  const std::string long_text(600, 'a'), other(600, 'b');
  spec.memos = {{1, long_text}, {7, long_text}};  // block 7: bytes 3584-4191
  ASSERT_EQ(open(spec), 0);
  int32_t inside = 1, across = 7;
  ASSERT_EQ(m4file_update(&memo, &inside, other.data(), uint32_t(other.size())), 0);
  EXPECT_EQ(inside, 1);
  ASSERT_EQ(m4file_update(&memo, &across, other.data(), uint32_t(other.size())), 0);
  EXPECT_EQ(across, 9);
  EXPECT_EQ(fixture::dbt_free_runs(bytes()), (std::vector<std::pair<uint32_t, uint32_t>>{{7, 2}}));
  EXPECT_EQ(read(1), other);
  EXPECT_EQ(read(9), other);
}

TEST_F(MemoFileTest, TheHeadEntryIsNeverARun) {
  // Bytes 4-7 of the header are kept as they are and never handed out as free blocks.
  DbtSpec spec = with({{2, "two"}}, {{1, 1}});
  spec.head_count = 5;
  const UpdateCase c{"head count 5", spec, 0, text_of_blocks(2, 32), 3, {{1, 1}}, 5, {2}};
  ASSERT_EQ(open(c.spec), 0);
  check_update(c);
  EXPECT_EQ(fixture::get_u32(bytes(), 4), 5u);
}

void MemoFileTest::check_update(const UpdateCase& c) {
  {
    std::string before = bytes();
    int32_t block = c.old_block;
    ASSERT_EQ(m4file_update(&memo, &block, c.text.data(), uint32_t(c.text.size())), 0);
    EXPECT_EQ(block, c.expected_block);
    std::string after = bytes();
    EXPECT_EQ(fixture::dbt_free_runs(after), c.expected_runs);
    EXPECT_EQ(after.size(), size_t(c.expected_blocks) * 32);
    EXPECT_EQ(read(block), c.text);
    std::vector<uint32_t> refs = c.others;
    refs.push_back(uint32_t(block));
    EXPECT_EQ(fixture::check_dbt(after, refs), "");
    for (uint32_t other : c.others)
      EXPECT_EQ(fixture::dbt_memo_text(after, other), fixture::dbt_memo_text(before, other));
    if (c.in_place) {
      // An in-place rewrite touches only the memo's own blocks.
      EXPECT_EQ(after.substr(0, 32), before.substr(0, 32));
      EXPECT_EQ(after.substr(4 * 32), before.substr(4 * 32));
    }
  }
}

TEST_F(MemoFileTest, EndOfFileGrowsToAWholeBlock) {
  // A file whose last block is short: the new memo starts at the next whole block and
  // the file is padded to the block size afterwards.
  DbtSpec spec = with({{1, "x"}});
  spec.first_free = 2;
  ASSERT_TRUE(fixture::write_dbt(path, spec));
  std::string bytes_now = bytes();
  bytes_now.resize(32 + 20);
  ASSERT_TRUE(fixture::write_file(path, bytes_now));
  u4engine_init(&context);
  owner.context = &context;
  ASSERT_EQ(m4open(&memo, &owner, path.c_str()), 0);
  memo.data_file = nullptr;
  int32_t block = 0;
  ASSERT_EQ(m4file_update(&memo, &block, "new text", 8), 0);
  EXPECT_EQ(block, 2);
  EXPECT_EQ(bytes().size(), 3u * 32);
  EXPECT_EQ(fixture::dbt_first_free(bytes()), 3u);
  EXPECT_EQ(read(2), "new text");
  EXPECT_EQ(read(1), "x");
}

// A damaged chain: every change that must give blocks back to it is refused with nothing
// written, while a new memo (an append) goes past everything the chain names, leaving
// the chain as it is.
TEST_F(MemoFileTest, DamagedChainRefusesFreeingAndLetsAppendsGoToTheEnd) {
  const std::string one = "one block";
  const std::string two = text_of_blocks(2, 32, 'b');
  struct Case {
    const char* what;
    DbtSpec spec;
    int32_t old_block;        // a memo to replace (with `two`), or 0: only the append is tried
    int32_t appended_at;      // where an appended 2-block memo goes
  };
  DbtSpec header_zero = with({{1, one}});
  header_zero.first_free = 0;
  DbtSpec header_far = with({{1, one}});
  header_far.first_free = 100000;  // past the end by more than any memo's blocks
  // Block sizes below 24 make the header span several blocks; none of them is a memo or a run.
  DbtSpec run_in_header;
  run_in_header.block_size = 8;  // blocks 0-2 are the header
  run_in_header.first_free = 1;
  run_in_header.patches = {{8, std::string("\x05\0\0\0\x01\0\0\0", 8)}};  // "run" at 1: next 5, count 1
  run_in_header.total_blocks = 5;
  const Case cases[] = {
      {"next leads back", with({{1, one}, {2, one}}, {{3, 1, 1}}), 1, 4},
      {"next is the run itself (a loop)", with({{1, one}}, {{2, 1, 2}}), 1, 3},
      {"run reaching into the next run", with({{1, one}, {5, one}}, {{2, 3, 3}, {3, 1}}), 1, 6},
      {"run passing the end of the file", with({{1, one}}, {{2, 5}}, 3), 1, 7},
      {"header points at block 0", header_zero, 1, 2},
      {"header points far past the end", header_far, 1, 2},
      {"free run inside the header", run_in_header, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open(c.spec), 0);
    const std::string before = bytes();
    if (c.old_block > 0) {
      int32_t block = c.old_block;
      EXPECT_LT(m4file_update(&memo, &block, two.data(), uint32_t(two.size())), 0);
      EXPECT_EQ(block, c.old_block);
      EXPECT_LT(context.error_code, 0);
      EXPECT_EQ(bytes(), before) << "a damaged file must be left as it was";
      context.error_code = 0;
    }
    int32_t block = 0;
    ASSERT_EQ(m4file_update(&memo, &block, two.data(), uint32_t(two.size())), 0);
    EXPECT_EQ(block, c.appended_at);
    EXPECT_EQ(read(block), two);
    std::string after = bytes();
    EXPECT_EQ(after.substr(0, before.size()), before) << "only the new memo is written";
    EXPECT_EQ(after.size() % c.spec.block_size, 0u);
  }
}

// Old memos that cannot be given back: refused, nothing written.
TEST_F(MemoFileTest, AMemoThatCannotBeFreedIsNotReplaced) {
  const std::string one = "one block";
  const std::string two = text_of_blocks(2, 32, 'b');
  struct Case {
    const char* what;
    DbtSpec spec;
    int32_t old_block;
    std::string text;
  };
  DbtSpec memo_in_header;
  memo_in_header.block_size = 8;  // blocks 0-2 are the header; block 2 reads like an empty memo
  memo_in_header.total_blocks = 4;
  const Case cases[] = {
      {"freed memo overlapping a free run", with({{1, text_of_blocks(3, 32)}}, {{2, 1}}), 1, ""},
      {"shrunk memo overlapping a free run", with({{1, text_of_blocks(3, 32)}}, {{2, 1}}), 1, one},
      {"old memo with an invalid header", with({{1, one, 3}}), 1, two},
      {"memo inside the header", memo_in_header, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open(c.spec), 0);
    std::string before = bytes();
    int32_t block = c.old_block;
    EXPECT_LT(m4file_update(&memo, &block, c.text.data(), uint32_t(c.text.size())), 0);
    EXPECT_EQ(block, c.old_block);
    EXPECT_LT(context.error_code, 0);
    EXPECT_EQ(bytes(), before) << "a damaged file must be left as it was";
  }
}

// What a program stopped inside an append leaves: the chain's end taken past the end of
// the file, the memo not written. The blocks are lost; the next memo goes after them.
TEST_F(MemoFileTest, AnEndPastTheFileFromAStoppedAppendIsFollowed) {
  DbtSpec spec = with({{1, "one"}});
  spec.first_free = 4;  // blocks 2-3 were taken, never written
  ASSERT_EQ(open(spec), 0);
  int32_t block = 0;
  ASSERT_EQ(m4file_update(&memo, &block, "next", 4), 0);
  EXPECT_EQ(block, 4);
  EXPECT_EQ(fixture::dbt_first_free(bytes()), 5u);
  EXPECT_EQ(bytes().size(), 5u * 32);
  EXPECT_EQ(read(1), "one");
  EXPECT_EQ(read(4), "next");
}

TEST_F(MemoFileTest, TextsThatCouldNotBeReadBackAreNotWritten) {
  ASSERT_EQ(open(with({{1, "x"}})), 0);
  std::string longest(65526, 'L');  // stored length 65,534
  int32_t block = 0;
  ASSERT_EQ(m4file_update(&memo, &block, longest.data(), uint32_t(longest.size())), 0);
  EXPECT_EQ(read(block), longest);

  std::string before = bytes();
  std::string too_long(65527, 'T');  // stored length 65,535
  int32_t other = 1;
  EXPECT_LT(m4file_update(&memo, &other, too_long.data(), uint32_t(too_long.size())), 0);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(bytes(), before);
}

// Many replacements of random lengths over a few memos: after each, the chain is sound,
// no memo overlaps another or a free run, and every text reads back.
TEST_F(MemoFileTest, RandomReplacementsKeepEveryTextAndASoundChain) {
  for (uint16_t bs : {uint16_t(8), uint16_t(32), uint16_t(512)}) {
    SCOPED_TRACE("block size " + std::to_string(bs));
    DbtSpec spec;
    spec.block_size = bs;
    ASSERT_EQ(open(spec), 0);
    std::mt19937 random(bs);
    std::vector<int32_t> blocks(10, 0);
    std::vector<std::string> texts(10);
    for (int step = 0; step < 300; ++step) {
      size_t slot = random() % blocks.size();
      size_t length = random() % 4 == 0 ? 0 : random() % 1500;
      std::string text(length, char('A' + step % 26));
      for (size_t i = 0; i < length; i += 7) text[i] = char('0' + (step + i) % 10);
      ASSERT_EQ(m4file_update(&memo, &blocks[slot], text.data(), uint32_t(length)), 0) << "step " << step;
      texts[slot] = text;
      std::vector<uint32_t> refs(blocks.begin(), blocks.end());
      std::string problems = fixture::check_dbt(bytes(), refs);
      ASSERT_EQ(problems, "") << "step " << step;
      for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(read(blocks[i]), texts[i]) << "step " << step;
    }
  }
}

}  // namespace
