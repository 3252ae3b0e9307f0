// The one engine context of the dBASE IV engine: open data files, behaviour switches,
// lock wait, pools and the error state; and the error routines.
#pragma once
#include <cstdint>

#include "engine4/memory4.h"

struct DataFile;

// Engine error codes.
enum : int16_t {
  E4_CLOSE = -10,
  E4_LENGTH = -30,
  E4_LENGTH_SET = -40,
  E4_LOCK = -50,
  E4_OPEN = -60,
  E4_READ = -70,
  E4_UNLOCK = -110,
  E4_WRITE = -120,
  E4_DATA = -200,
  E4_FIELD_NAME = -210,
  E4_ENTRY = -300,
  E4_INDEX = -310,
  E4_TAG_NAME = -330,
  E4_UNIQUE = -340,
  E4_INFO = -910,
  E4_MEMORY = -920,
  E4_PARM = -940,
  E4_RESULT = -950,
};

// Plain results that are not errors.
enum : int16_t {
  R4_FOUND = 0,
  R4_AFTER = 2,
  R4_EOF = 3,
  R4_BOF = 4,
  R4_ENTRY = 5,
  R4_UNIQUE = 20,
  R4_UNIQUE_CONTINUE = 25,
  R4_LOCKED = 50,
  R4_NO_OPEN = 70,
  R4_NO_TAG = 80,
};

struct EngineContext {
  ListHeader data_files;
  int16_t duplicate_action;
  char date_picture[19];
  int16_t block_growth;
  int16_t data_file_growth;
  int16_t index_file_growth;
  int16_t tag_growth;
  int16_t data_file_first;
  int16_t block_first;
  int16_t index_file_first;
  int16_t tag_first;
  int16_t field_name_error;
  int16_t go_error;
  int16_t open_error;
  int16_t read_lock;
  int16_t skip_error;
  int16_t tag_name_error;
  int16_t lock_wait;
  int16_t auto_open;
  MemoryPool* index_file_pool;
  MemoryPool* data_file_pool;
  MemoryPool* tag_pool;
  int16_t error_code;
};

void u4engine_init(EngineContext* context);
int u4engine_shutdown(EngineContext* context);
int d4close_every(EngineContext* context);
DataFile* d4alias_lookup(EngineContext* context, const char* name);

// Records code in error_code and returns it. The descriptive texts that follow (ended by
// a null pointer) name what failed; they are accepted and not shown.
int u4report_error(EngineContext* context, int code, ...);
// Stores code in error_code and returns the value it replaced.
int u4swap_error(EngineContext* context, int code);
// Ends the host program with "Vantrel Fatal Error " and the code; never returns.
[[noreturn]] void u4fatal(int code, ...);
