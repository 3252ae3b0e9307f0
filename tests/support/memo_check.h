// The memo file checker, for the tests: it lives beside the index checker (tools/check),
// where `kolt check` uses it too.
#pragma once
#include "check/memo_check.h"

namespace fixture {

using koltcheck::check_dbt;
using koltcheck::check_memo_table;
using koltcheck::dbf_memo_blocks;

}  // namespace fixture
