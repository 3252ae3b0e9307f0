// The error routines shared by both engines: recording an error in the status, swapping
// it out for a moment, and the fatal exit.
#pragma once

#include "base/status.h"

// Records code in error_code and returns it. The descriptive texts that follow (ended by
// a null pointer) name what failed; they are accepted and not shown.
int u4report_error(BaseStatus* status, int code, ...);
// Stores code in error_code and returns the value it replaced.
int u4swap_error(BaseStatus* status, int code);
// Ends the host program with "Vantrel Fatal Error " and the code; never returns.
[[noreturn]] void u4fatal(int code, ...);
