// Test fixtures: dBASE IV memo files (.DBT) written byte by byte from a short description:
// any block size, memos at chosen blocks, free runs placed in the chain and the header's
// first-free word, plus readers for what a test wants to look at afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct DbtMemo {
  uint32_t block;
  std::string text;
  int64_t stored_length = -1;  // header bytes 4-7; -1 = text length + 8
  uint16_t text_offset = 8;    // header bytes 2-3
};

struct DbtRun {
  uint32_t block;
  uint32_t count;
  int64_t next = -1;  // -1 = the next run of the list, or the end of the file for the last
};

struct DbtSpec {
  uint16_t block_size = 512;
  std::vector<DbtMemo> memos;
  std::vector<DbtRun> runs;     // in chain order
  int64_t first_free = -1;      // header bytes 0-3; -1 = the first run, or the end of the file
  uint32_t head_count = 0;      // header bytes 4-7
  int64_t total_blocks = -1;    // file length in blocks; -1 = just past the last memo or run
  std::vector<std::pair<size_t, std::string>> patches;  // raw changes applied last
};

// Blocks a memo of this text takes.
uint32_t memo_blocks(uint16_t block_size, size_t text_length);
std::string dbt_bytes(const DbtSpec& spec);
bool write_dbt(const std::string& path, const DbtSpec& spec);

// The free runs found by following the chain from the header: (block, count) pairs.
// Stops at the end of the file or at the first entry that does not lead forward.
std::vector<std::pair<uint32_t, uint32_t>> dbt_free_runs(const std::string& bytes);
// Header bytes 0-3.
uint32_t dbt_first_free(const std::string& bytes);
// The text of the memo stored at block (as its header describes it), or "<invalid>".
std::string dbt_memo_text(const std::string& bytes, uint32_t block);

}  // namespace fixture
