// The dBASE III engine as the fuzz targets drive it, kept apart from the dBASE IV
// engine's headers (the two engines share function names).
#pragma once
#include <string>

namespace fuzz {

// An expression compiled and evaluated (also in value form and as a logical) by the
// dBASE III engine over a small table with every field type, on record 1 or 2.
void expression3(const std::string& text, int record);

// T3.DBF (NAME C(10), N N(8,2), D D, two records) with the index whose bytes are given:
// selected, then seeks, tops, bottoms and skips, a rewrite and an append with the values
// given. Errors are expected; a crash, a hang or an exit of the process is a finding.
void index3(const std::string& ndx_bytes, const std::string& seek_key, const std::string& values);

}  // namespace fuzz
