// Perl XBase as an independent reader of NDX files.
#include "support/ndx_builder.h"

#include <sstream>

#include "support/peer_tools.h"

namespace fixture {

// Merges the script's error output into its normal output, so a failure's messages reach `error`.
// A nonzero exit leaves `records` untouched; otherwise its old contents are replaced, and reading
// stops at the first token that isn't a number.
bool perl_ndx_records(const std::string& ndx_path, std::vector<uint32_t>* records, std::string* error) {
  std::string out;
  std::string script = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/scripts/ndx_order.pl";
  if (run_command("perl " + shell_quote(script) + " " + shell_quote(ndx_path) + " 2>&1", &out) != 0) {
    if (error) *error = out;
    return false;
  }
  records->clear();
  std::istringstream lines(out);
  uint32_t record;
  while (lines >> record) records->push_back(record);
  return true;
}

}  // namespace fixture
