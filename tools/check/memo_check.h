// Consistency check of a dBASE IV memo file against the memo block numbers of its data
// file: the free chain climbs and ends at the end of the file, the file is a whole number
// of blocks, every referenced memo is valid, and no memo overlaps another memo, a free
// run or the header. Reads the files by itself, for the tests and for `kolt check`.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace koltcheck {

// The block numbers in the memo fields of every record of a data file (blank and 0
// fields give 0), record by record, fields in order.
std::vector<uint32_t> dbf_memo_blocks(const std::string& dbf_path);
// "" when the memo file is sound for these references, else one line per problem.
std::string check_dbt(const std::string& dbt_bytes, const std::vector<uint32_t>& referenced);
std::string check_memo_table(const std::string& dbf_path, const std::string& dbt_path);

}  // namespace koltcheck
