// Data files of the dBASE III engine: open and close, the record buffer, moving between
// records, writing, appending, deletion marks and the record locks. Every operation works
// on the context's selected data file (context3.h) unless a data file is given.
//
// Verbs: "go" reads a record (completing the pending change first); "store" writes the
// record buffer to a record that exists; "add" appends it; "changed" completes the
// pending change. A data file is at end of file (eof) when it has no current record:
// right after open, and after a move past the last record; then the record buffer holds
// a record being made, which only an append writes.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "engine3/context3.h"
#include "engine3/pool3.h"
#include "table/read_ahead.h"
#include "table/record_image.h"

constexpr int DATA3_MAX_LOCKS = 20;
constexpr int DATA3_MAX_RECORD = 32767;

struct Field3 {
  char name[11];       // as stored in the descriptor, NUL-padded (may lack a NUL)
  char type;           // C N F L D M
  uint16_t length;
  uint16_t decimals;
  uint16_t offset;     // the field's first byte in the record; the first field is at 1
  int16_t memo_fresh;  // M: the record being made at end of file got a new memo text
};

// One entry of the data-file pool.
struct DataFile3 {
  Pool3Entry entry;
  DataFile3* next;              // links of the data-file list (list3.h)
  DataFile3* prev;
  char name[NAME3_SIZE];        // completed name in upper case (lookups compare it)
  DiskFile file;                // the .DBF file, opened under the name as given
  int16_t lock_count;           // record locks held
  int32_t locked_records[DATA3_MAX_LOCKS];  // in the order they were locked
  int16_t file_lock;            // -1 none; 0 the append lock; 1 the whole file
  int32_t current_record;       // 1 after open
  int16_t bof;
  int16_t eof;                  // no current record
  DiskFile memo;                // the .DBT file; not open until a memo is read or written
  uint16_t memo_block_size;
  uint16_t record_length;       // bytes per record, deletion flag included
  char* old_record;             // record_length bytes: the disk image of current_record
  char* record;                 // the record buffer, followed by a zero byte
  int16_t old_valid;            // old_record holds current_record as last read or written
  // old_record was read with record old_held locked, and the lock has been held since:
  // it is the record as stored (no other program can have written it). 0: not known so.
  int32_t old_held;
  int16_t changed;              // the record buffer holds a change not yet written
  // The buffer was blanked in place (a go to record 0) while current_record stays: like
  // the buffer at end of file it is a record being made, which only an append writes.
  int16_t blanked;
  int16_t header_dirty;         // this program wrote a record: the close stamps the header
  int16_t field_count;
  Field3* fields;
  NdxIndex* newest_index;       // index list of this data file (index3.h); null none
  NdxIndex* selected_index;     // null: record-number order
  uint8_t version;              // header byte 0
  // A dBASE IV table whose header announces a production index (byte 28): its tags
  // would go stale under this engine's writes, so no record is written.
  int16_t foreign_index;
  // Memo texts go only into dBASE III memo files (version 0x83): written into a dBASE
  // IV memo file they would break its block chain for every other program.
  int16_t foreign_memo;
  uint8_t update_date[3];       // header bytes 1-3: year - 1900, month, day
  int32_t record_count;         // counted while the append or whole-file lock is held; else -1
  uint16_t header_length;       // header bytes 8-9
  ReadAhead ahead;              // used only under the whole-file lock
};

// Results of moves.
enum : int16_t {
  D3_OK = 0,
  D3_BOF = 1,     // stopped at the first record (or n <= 0 for go)
  D3_EOF = 3,     // past the last record
};

// Opens the data file and selects it; null on failure (reported).
DataFile3* d4open_file(Engine3Context* cx, const char* name);
// 0 when records of the selected data file may be written (memo texts too when memo is
// true); otherwise reports E3_READ_ONLY and returns -1.
int d4writable(Engine3Context* cx, bool memo = false);
// 0, or -1 when a step failed. A pending change that cannot be written (another program
// holds the record) leaves the file open with the change still pending; force closes it
// all the same (engine stop).
int d4close_file(Engine3Context* cx, bool force = false);
int d4close_all(Engine3Context* cx);

int d4goto_record(Engine3Context* cx, int32_t n);
int d4read_record(Engine3Context* cx, int32_t n);
// The same, but a record the file does not hold (yet) is no failure: -1 with *missing set
// and nothing reported.
int d4read_if_present(Engine3Context* cx, int32_t n, bool* missing);
// Reads record n as stored into target (record_length bytes), without locking. 0 or -1.
int d4read_stored(Engine3Context* cx, DataFile3* data_file, int32_t n, char* target);
int d4first_record(Engine3Context* cx);
int d4last_record(Engine3Context* cx);
int d4move(Engine3Context* cx, int32_t n);
int32_t d4record_count(Engine3Context* cx);
int32_t d4current_record(Engine3Context* cx);
void d4blank_record(Engine3Context* cx);
int d4add_record(Engine3Context* cx);
int d4store_record(Engine3Context* cx, int32_t n);
int d4changed(Engine3Context* cx);
int d4mark_deleted(Engine3Context* cx, int32_t n);
int d4mark_recalled(Engine3Context* cx, int32_t n);
int d4is_deleted(Engine3Context* cx);

// Locks (n: a record; 0 the append lock; -1 or below the whole file).
int d4lock(Engine3Context* cx, int32_t n, int wait);
int d4is_locked(Engine3Context* cx, int32_t n);
int d4unlock(Engine3Context* cx, int32_t n);
int d4set_lock_wait(Engine3Context* cx, int value);
