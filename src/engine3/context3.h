// The dBASE III engine's context (one per loaded library, held by the host binding), its
// start and stop, the engine error routine and codes, selection of the data file that
// operations work on, lookup of open files by name, file-name completion and the shared
// file open. Every operation of the engine is handed the context it works in.
//
// Engine operations return 0 or a small positive status, or a negative failure; the
// failure's engine error code (positive, below) is kept in engine_error. The base layer's
// own status (error_code) is only a carrier: the engine's file helpers turn each base
// failure into its code at once, so the base layer's error gate never stays closed.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "base/names.h"
#include "base/status.h"
#include "engine3/pool3.h"
#include "table/key_log.h"

struct DataFile3;
struct NdxIndex;

// Engine error codes.
enum : int16_t {
  E3_OPEN = 120,           // opening an existing file failed
  E3_READ = 140,           // a read failed or came up short
  E3_POSITION = 150,       // a position in a data file is out of range
  E3_WRITE = 160,          // a write failed or came up short
  E3_READ_ONLY = 170,      // a dBASE IV production index or memo file this engine cannot keep,
                           // or a file the system lets this program only read
  E3_HEADER = 200,         // a data file's header is short, damaged or unacceptable
  E3_NO_SELECTION = 240,   // no data file is selected
  E3_RECORD_LENGTH = 260,  // record length above 32,767
  E3_FIELD_NAME = 270,     // no field of that name
  E3_INDEX_REF = 310,      // not an open index of the data file
  E3_INDEX_HEADER = 320,   // an index header is not acceptable
  E3_KEY_PRESENT = 330,    // a key with the same record number is already in the index
  E3_INDEX_RECORD = 335,   // first or last key names a record below 1
  E3_INDEX_LOGICAL = 350,  // an index expression with a logical result
  E3_INDEX_TYPE = 360,     // an index expression that does not fit its header
  E3_NO_INDEX = 380,       // a seek on a data file without indexes
  E3_LOCK = 400,           // a lock failed for another reason than a conflict
  E3_UNLOCK = 450,         // releasing a lock failed
  E3_BAD_DATE = 515,       // a date did not convert to a day number
  E3_MEMO_LENGTH = 640,    // a memo's length is not acceptable
  E3_MEMORY = 900,         // out of memory
  E3_POOL = 920,           // a pool would pass its entry limit (pool3.h)
  E3_INTERNAL = 950,       // internal consistency failure: the program ends
};

// Lock results of the engine's lock operations.
enum : int16_t {
  L3_LOCKED = 0,
  L3_FAILED = -1,   // failed, or timed out waiting for another program
  L3_HELD = -2,     // held by another program and no wait was asked
};

// Room for a file name: every name the host passes with its extension and a zero byte.
constexpr int NAME3_SIZE = FILE_NAME_SIZE;

struct Engine3Context : BaseStatus {
  Pool3 data_file_pool;           // DataFile3 entries
  DataFile3* newest_data_file;    // null when none is open
  // The data file operations work on; null when none is selected. The host selects the
  // slot's file before every call on it.
  DataFile3* selected_data_file;
  Pool3 index_pool;               // NdxIndex entries (index3_internal.h)
  Pool3 block_pool;               // cached index blocks
  NdxIndex* eviction_cursor;      // index whose cached blocks are reclaimed next
  int16_t max_cached_blocks;      // copied into each index at open
  // BaseStatus::lock_wait is the engine's lock wait: 0 one attempt, else seconds (-1 no limit).
  int16_t read_lock_mode;         // 1 lock the record read; -1 the whole file; 0, 2 nothing
  int16_t started;                // 1 between start and stop
  char* work_area;                // the expression work area
  int16_t work_area_size;
  int16_t engine_error;           // the most recent engine error code
  void* buffer_memory;            // reserved record write-buffer memory (never used)
  // Type letter (C N D d L) and length of the last expression result.
  char last_type;
  int last_length;
  // The key changes of the record write in progress (index3.cpp).
  KeyLog key_log;
};

// The settings a context has before its first start: lock wait 1 second, failed opens
// reported, the record read locked, 20 cached blocks per index. A context that is zero
// (module data at load) gets them here.
void d4engine_init(Engine3Context* cx);
// Starts the engine with pools of the given initial sizes. 0, or -1 (also when started).
int d4engine_start(Engine3Context* cx, int data_file_count, int index_count, int block_count,
                   int work_area_size, uint32_t buffer_memory);
// Closes every data file (each one, whatever the others do), frees the pools. 0 or -1.
int d4engine_stop(Engine3Context* cx);
bool d4engine_started(const Engine3Context* cx);

// Records an engine error and returns 0; 950 ends the program. The texts are not shown.
int u4error(Engine3Context* cx, int code, const char* text1, const char* text2);

// Selects data_file when it is open; returns the data file selected before.
DataFile3* d4choose(Engine3Context* cx, DataFile3* data_file);
DataFile3* d4selected(const Engine3Context* cx);
// True when data_file is one of the open data files.
bool d4is_open(const Engine3Context* cx, const DataFile3* data_file);
// The open data file with that pool number, or null.
DataFile3* d4data_file(const Engine3Context* cx, int16_t number);
DataFile3* d4find_open(Engine3Context* cx, const char* name);

// Completes a file name: trailing blanks cut, upper case, ext added when the name has no
// extension after its last separator. False when the completed name would not fit in
// NAME3_SIZE (the name is then refused, never cut). keep_case leaves the letters as
// given (the name the file is opened by; the stored name is upper case).
bool u4default_ext(char* dest, const char* name, const char* ext, bool keep_case = false);
// Opens an existing file for reading and writing, shared. 0, or -1 with error 120.
int u4open_shared(Engine3Context* cx, DiskFile* file, const char* name);

// The engine's file transfers: a failure reports code (140, 160) with the file name and
// returns -1. Positions are 64-bit so that no offset wraps: beyond 32 bits is error 150.
int u4read_at(Engine3Context* cx, DiskFile* file, uint64_t position, void* buffer, uint32_t count);
// As many bytes as the file has there; *failed (when given) tells a failure (reported)
// from a file that ends early.
uint32_t u4read_upto(Engine3Context* cx, DiskFile* file, uint64_t position, void* buffer, uint32_t count, bool* failed = nullptr);
int u4write_at(Engine3Context* cx, DiskFile* file, uint64_t position, const void* buffer, uint32_t count);
// The file's length, or -1 with error 150.
int64_t u4length(Engine3Context* cx, DiskFile* file);
// Byte-range locks of every lock of the engine. wait 0: one attempt (-2 on a conflict);
// otherwise retried for the engine's lock_wait seconds (-1 when it runs out). 0 granted
// (also when the system does not lock); -1 with error 400 for other failures.
int u4lock_bytes(Engine3Context* cx, DiskFile* file, uint32_t offset, uint32_t length, int wait);
// 0, or -1 with error 450.
int u4unlock_bytes(Engine3Context* cx, DiskFile* file, uint32_t offset, uint32_t length);
