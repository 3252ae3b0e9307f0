/*
 * Turns a memo file description into bytes and reads such bytes back. The writer first settles the
 * file's length in blocks, then lays down the header words, memos, free runs and patches in that
 * order, so later steps may overwrite earlier ones. The readers take the block size from the
 * header word at 20 and work on the byte string alone, so they serve equally for files changed
 * after they were built.
 */
#include "support/dbt_builder.h"

#include <algorithm>

#include "support/dbf_builder.h"

namespace fixture {

// Counts the 8-byte memo header with the text and rounds up: at 512 bytes a block, 504 characters
// take 1 block and 505 take 2.
uint32_t memo_blocks(uint16_t block_size, size_t text_length) {
  return static_cast<uint32_t>((text_length + 8 + block_size - 1) / block_size);
}

std::string dbt_bytes(const DbtSpec& spec) {
  const size_t bs = spec.block_size ? spec.block_size : 512;
  uint64_t end = (24 + bs - 1) / bs;  // the header takes at least 24 bytes
  for (const DbtMemo& m : spec.memos)
    end = std::max<uint64_t>(end, m.block + memo_blocks(static_cast<uint16_t>(bs), m.text.size()));
  // A run of count 0 still claims one block, since its link and count words are stored there.
  for (const DbtRun& r : spec.runs) end = std::max<uint64_t>(end, uint64_t(r.block) + std::max(r.count, 1u));
  if (spec.total_blocks >= 0) end = static_cast<uint64_t>(spec.total_blocks);

  std::string bytes(end * bs, '\0');
  put_u32(bytes, 0,
          static_cast<uint32_t>(spec.first_free >= 0 ? spec.first_free
                                : spec.runs.empty() ? end
                                                    : spec.runs.front().block));
  put_u32(bytes, 4, spec.head_count);
  put_u16(bytes, 20, spec.block_size);
  for (const DbtMemo& m : spec.memos) {
    size_t at = m.block * bs;
    put_u16(bytes, at, 0xFFFF);
    put_u16(bytes, at + 2, m.text_offset);
    put_u32(bytes, at + 4, static_cast<uint32_t>(m.stored_length >= 0 ? m.stored_length : m.text.size() + 8));
    if (bytes.size() < at + 8 + m.text.size()) bytes.resize(at + 8 + m.text.size(), '\0');
    bytes.replace(at + 8, m.text.size(), m.text);
  }
  // Cuts off memo text that went past the settled length, as happens when total_blocks is set low.
  bytes.resize(end * bs, '\0');
  for (size_t i = 0; i < spec.runs.size(); ++i) {
    const DbtRun& r = spec.runs[i];
    uint32_t next = static_cast<uint32_t>(r.next >= 0 ? r.next
                                          : i + 1 < spec.runs.size() ? spec.runs[i + 1].block
                                                                     : end);
    put_u32(bytes, r.block * bs, next);
    put_u32(bytes, r.block * bs + 4, r.count);
  }
  for (const auto& p : spec.patches) {
    if (bytes.size() < p.first + p.second.size()) bytes.resize(p.first + p.second.size(), '\0');
    bytes.replace(p.first, p.second.size(), p.second);
  }
  return bytes;
}

bool write_dbt(const std::string& path, const DbtSpec& spec) { return write_file(path, dbt_bytes(spec)); }

uint32_t dbt_first_free(const std::string& bytes) { return get_u32(bytes, 0); }

std::vector<std::pair<uint32_t, uint32_t>> dbt_free_runs(const std::string& bytes) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint64_t bs = get_u16(bytes, 20);
  if (bs == 0) return runs;
  uint64_t block = get_u32(bytes, 0);
  uint64_t current = 0;
  // Block numbers must rise strictly, so a chain that loops back ends here; block 0 ends it too,
  // as current starts at 0.
  while (block > current && block * bs + 8 <= bytes.size()) {
    runs.emplace_back(static_cast<uint32_t>(block), get_u32(bytes, block * bs + 4));
    current = block;
    block = get_u32(bytes, block * bs);
  }
  return runs;
}

std::string dbt_memo_text(const std::string& bytes, uint32_t block) {
  uint64_t bs = get_u16(bytes, 20);
  uint64_t at = block * bs;
  if (bs == 0 || block == 0 || at + 8 > bytes.size()) return "<invalid>";
  uint32_t stored = get_u32(bytes, at + 4);
  uint16_t offset = get_u16(bytes, at + 2);
  // Rules out a length under 8 first, which would make the subtraction below wrap.
  if (stored < 8 || offset < 8 || offset > stored || at + stored > bytes.size()) return "<invalid>";
  return bytes.substr(at + offset, stored - 8);
}

}  // namespace fixture
