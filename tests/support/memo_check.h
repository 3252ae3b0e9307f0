// The memo checker (tools/check/memo_check.h) under the names the tests use.
#pragma once
#include "check/memo_check.h"

namespace fixture {

using koltcheck::check_dbt;
using koltcheck::check_memo_table;
using koltcheck::dbf_memo_blocks;

}  // namespace fixture
