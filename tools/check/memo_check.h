// Independent consistency check of a dBASE IV memo file against the memo block numbers
// of its data file (no engine code): the free chain climbs and ends at the end of the
// file (or up to one memo past it: blocks an append stopped midway took off the chain),
// the file is a whole number of blocks, every referenced memo is valid, and no memo
// overlaps another memo, a free run or the header. Blocks that are none of these are
// leaked: counted, not a problem.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace koltcheck {

struct MemoReport {
  std::string problems;        // one line per problem; empty when sound
  uint64_t leaked_blocks = 0;  // blocks inside the file that nothing uses
};

// The block numbers in the memo fields of every record of a data file (blank and 0
// fields give 0), record by record, fields in order.
std::vector<uint32_t> dbf_memo_blocks(const std::string& dbf_path);
MemoReport memo_report(const std::string& dbt_bytes, const std::vector<uint32_t>& referenced);
// "" when the memo file is sound for these references, else one line per problem.
std::string check_dbt(const std::string& dbt_bytes, const std::vector<uint32_t>& referenced);
MemoReport check_memo_files(const std::string& dbf_path, const std::string& dbt_path);
std::string check_memo_table(const std::string& dbf_path, const std::string& dbt_path);

// A dBASE III memo file: 512-byte blocks; bytes 0-3 of block 0 hold the next free block,
// where the next text is appended. A text starts at the start of its block and ends at
// the first 0x1A. Every referenced block must lie before the next free block and inside
// the file, and its text must end inside the file; the file must not reach past the
// next free block (an append would write over what is there). "" when sound, else one
// line per problem.
std::string check_dbt3(const std::string& dbt_bytes, const std::vector<uint32_t>& referenced);
// True when the memo file's header has the dBASE IV form (a block size at bytes 20-21);
// a dBASE III memo file leaves those bytes zero.
bool dbt_has_dbase4_header(const std::string& dbt_bytes);

}  // namespace koltcheck
