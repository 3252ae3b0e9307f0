// The error routines shared by both engines: recording an error in the status, swapping
// it out for a moment, and the fatal exit.
#pragma once

#include "base/status.h"

// Records code in error_code and returns it. The descriptive texts that follow (ended by
// a null pointer) name what failed; they are accepted and not shown.
int u4report_error(BaseStatus* status, int code, ...);
// Records a damaged file: code in error_code (as u4report_error), and the check that
// found it in the status's damage note. With the environment variable KOLTDB_DAMAGE_LOG
// set, the note is also written to standard error. Returns code. Call it through
// U4_DAMAGED, which supplies the source file and line.
int u4report_damage(BaseStatus* status, int code, const char* text, const char* file_name, const char* source,
                    int line);
#define U4_DAMAGED(status, code, text, file_name) u4report_damage((status), (code), (text), (file_name), __FILE__, __LINE__)
// Only the note, for damage met where the result is a plain one (result, for the log):
// the error code stays as it is.
void u4note_damage(BaseStatus* status, int result, const char* text, const char* file_name, const char* source,
                   int line);
#define U4_NOTE_DAMAGED(status, result, text, file_name) \
  u4note_damage((status), (result), (text), (file_name), __FILE__, __LINE__)
// Stores code in error_code and returns the value it replaced.
int u4swap_error(BaseStatus* status, int code);
// Ends the host program with "Vantrel Fatal Error " and the code; never returns.
[[noreturn]] void u4fatal(int code, ...);
