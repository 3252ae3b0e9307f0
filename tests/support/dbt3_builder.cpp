/*
 * Builds a memo file as one string, placing texts at the blocks the spec names and growing the
 * string as needed, then fills in the header's next free block last, once the highest block used
 * is known.
 */
#include "support/dbt3_builder.h"

#include "support/dbf_builder.h"

namespace fixture {

std::string dbt3_bytes(const Dbt3Spec& spec) {
  std::string bytes(512, '\0');
  uint32_t end = 1;
  for (const Dbt3Memo& memo : spec.memos) {
    std::string stored;
    if (memo.headed) {
      stored = std::string("\xFF\xFF", 2);
      put_u16(stored, 2, memo.header_size);
      put_u32(stored, 4, static_cast<uint32_t>(memo.stored_total >= 0 ? memo.stored_total
                                                                      : int64_t(memo.text.size() + memo.header_size)));
      // Keeps the 8 bytes just written even when a test asks for a smaller header size, so the
      // text starts at 8 or later.
      stored.resize(memo.header_size < 8 ? 8 : memo.header_size, '\0');
      stored += memo.text;
    } else {
      stored = memo.text + (memo.terminator ? "\x1A" : "");
    }
    size_t at = size_t(memo.block) * 512;
    if (bytes.size() < at + stored.size()) bytes.resize(at + stored.size(), '\0');
    bytes.replace(at, stored.size(), stored);
    // First block past this memo, rounded up: 600 bytes at block 1 end at 1112, and 1623 / 512
    // gives 3.
    uint32_t last = static_cast<uint32_t>((at + stored.size() + 511) / 512);
    if (last > end) end = last;
  }
  if (spec.whole_blocks && bytes.size() % 512 != 0) bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  put_u32(bytes, 0, static_cast<uint32_t>(spec.next_free >= 0 ? spec.next_free : end));
  return bytes;
}

bool write_dbt3(const std::string& path, const Dbt3Spec& spec) { return write_file(path, dbt3_bytes(spec)); }

std::string dbt3_text(const std::string& bytes, uint32_t block) {
  size_t at = size_t(block) * 512;
  if (at >= bytes.size()) return "<past the end>";
  size_t end = bytes.find('\x1A', at);
  if (end == std::string::npos) return "<no terminator>";
  return bytes.substr(at, end - at);
}

}  // namespace fixture
