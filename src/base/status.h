// The error state every engine context begins with. The base layer (files, memory, the
// error routines) reads and writes only these fields, so it serves both engines.
#pragma once
#include <cstdint>

// Error codes the base layer reports; the dBASE IV engine uses the same numbers.
enum : int16_t {
  BASE_E_CLOSE = -10,
  BASE_E_LENGTH = -30,
  BASE_E_LENGTH_SET = -40,
  BASE_E_LOCK = -50,
  BASE_E_OPEN = -60,
  BASE_E_READ = -70,
  BASE_E_UNLOCK = -110,
  BASE_E_WRITE = -120,
  BASE_E_READ_ONLY = -130,  // a write to a file opened for reading only
  BASE_E_DAMAGED = -910,  // a file's contents fail a consistency check
  BASE_E_MEMORY = -920,
  BASE_E_RESULT = -950,   // an internal limit or consistency failure
};

// Plain results of the base layer that are not errors.
enum : int16_t {
  BASE_R_LOCKED = 50,    // a lock is held elsewhere and the wait ran out
  BASE_R_NO_OPEN = 70,   // the file could not be opened and open_error is off
};

// Where the last damaged file was detected: the check's source file and line, its text
// and the damaged file's name (cut to fit). line 0: none since the context was set up.
struct DamageNote {
  const char* source;   // source file of the check (a string literal)
  int line;
  const char* text;     // what the check found (a string literal)
  char file_name[128];
};

struct BaseStatus {
  // Negative: an error is pending and every operation fails at once (the error gate);
  // positive: the last plain result; 0: none.
  int16_t error_code;
  // Nonzero: a failed open is reported as an error, else returned as BASE_R_NO_OPEN.
  int16_t open_error;
  // Seconds a lock is retried: 0 one attempt, -1 without limit.
  int16_t lock_wait;
  DamageNote damage;
};
