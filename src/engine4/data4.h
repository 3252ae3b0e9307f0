// The dBASE IV data file (.DBF): open and close, navigation, writing and locking.
//
// Verbs in the names below:
//   write  puts bytes into the file and nothing else (d4write_bytes, d4write_end);
//   store  makes a record durable with everything it implies: keys, memos, then the
//          bytes (d4store_record, m4store);
//   save   stores only what changed, when leaving a record or closing (d4save_current,
//          d4save_header);
//   load   reads the stored image into memory (d4load_old, m4load);
//   claim  takes a lock, waiting as the lock wait allows; release gives it back;
//   holds  asks whether a lock is already held, without taking it.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "base/memory.h"
#include "engine4/context4.h"
#include "engine4/memo4.h"
#include "table/read_ahead.h"

struct IndexFile;
struct Tag;

struct Field {
  char name[11];        // as stored, NUL-terminated, not case-converted
  uint16_t length;
  int16_t decimals;     // N and F only, else 0
  int16_t type;         // upper-case type letter
  uint16_t offset;      // first byte in the record
  DataFile* data_file;
  MemoEntry* memo_entry;  // M fields only
};

// The version byte of a table whose memo file has the dBASE III form.
constexpr unsigned char DBF_DBASE3_MEMO = 0x83;

constexpr int LOCK_CAPACITY = 20;

struct DataFile {
  ListNode link;                // in the context's data_files list
  char* old_record;             // record_length + 1 bytes
  char* record;                 // record_length + 1 bytes; record[record_length] is NUL
  char* scratch;                // record_length + 1 bytes: a read lands here and becomes
                                // the record (the two are exchanged) only when it is whole
  uint16_t record_length;
  int16_t record_changed;
  int32_t record_number;        // -1 after open, count + 1 at end of file
  int32_t old_record_number;    // -1 = none
  DiskFile file;
  char alias[11];
  uint8_t old_record_valid;
  EngineContext* context;
  int16_t has_production_index;
  Field* fields;
  int16_t field_count;
  MemoEntry* memo_entries;
  int16_t memo_field_count;
  int32_t locked_records[LOCK_CAPACITY];
  int16_t lock_capacity;
  int16_t lock_count;
  int16_t file_locked;
  int16_t append_locked;
  int16_t header_dirty;
  unsigned char header[10];     // bytes 0-9 of the file header; the count serves as cache
  int32_t cached_count;         // record count cache; -1 = unknown
  int32_t known_count;          // records seen to exist at the last look (0 = none); a
                                // hint only: a skip beyond it asks the file length first
  ReadAhead ahead;              // used only under the whole-file lock
  ListHeader index_files;       // IndexFile list; selected member holds the current order
  int16_t at_bof;
  int16_t at_eof;
  MemoFile memo_file;
};

// Open and close.
DataFile* d4open_dbf(EngineContext* context, const char* name);
int d4close_dbf(DataFile* data_file);
int d4field_index(DataFile* data_file, const char* name);
Field* d4field_at(DataFile* data_file, int n);
int d4field_count(DataFile* data_file);
uint16_t d4header_length(const DataFile* data_file);

// Navigation.
int d4goto_record(DataFile* data_file, int32_t n);
int d4read_record(DataFile* data_file, int32_t n);
int d4save_current(DataFile* data_file);
// 1 when the record buffer holds a change not yet written.
int d4changed(DataFile* data_file);
// A last try (lock wait 1) to save the current record before the file is closed anyway;
// a change that still cannot be written is dropped. 1 when one was dropped, else 0.
int d4save_or_drop(DataFile* data_file);
int d4to_end(DataFile* data_file);
int d4to_first(DataFile* data_file);
int d4to_last(DataFile* data_file);
int d4move_by(DataFile* data_file, int32_t n);
int d4find_text(DataFile* data_file, const char* text);
int d4find_number(DataFile* data_file, double value);
int32_t d4count_records(DataFile* data_file);
int32_t d4current_record(DataFile* data_file);
void d4mark_deleted(DataFile* data_file);
void d4unmark_deleted(DataFile* data_file);
int d4is_deleted(DataFile* data_file);
Tag* d4tag_by_name(DataFile* data_file, const char* name);
void d4use_tag(DataFile* data_file, Tag* tag);
Tag* d4current_tag(DataFile* data_file);
Tag* d4search_tag(DataFile* data_file);
// Walking every tag: index files in list order, the tags of each in order. A null tag
// starts the walk (next: the first tag, prev: the last); null ends it.
Tag* d4tag_next(DataFile* data_file, Tag* tag);
Tag* d4tag_prev(DataFile* data_file, Tag* tag);

// Stale entries. An entry is live when its record gives the entry's key: the tag's
// filter admits the record and its key expression yields that key. A program stopped
// between its writes leaves entries that are not (an old key, a record never written):
// every movement and seek passes over them, and the unique rule does not count them.
// 1 live, 0 stale, -1 on failure. d4record_gives_key judges the record buffer;
// d4stored_gives_key reads record n into the spare buffer (0 when there is no such record).
int d4record_gives_key(Tag* tag, const unsigned char* key);
int d4stored_gives_key(DataFile* data_file, Tag* tag, const unsigned char* key, int32_t n);

// Writing.
// True when the table, its memo file or one of its index files was opened for reading
// only (the system refused writing): no record of it can be changed or appended.
bool d4read_only(const DataFile* data_file);
int d4store_record(DataFile* data_file, int32_t n);
int d4write_bytes(DataFile* data_file, int32_t n);
int d4load_old(DataFile* data_file, int32_t n);
int d4add_prepare(DataFile* data_file, int flag);
int d4add_record(DataFile* data_file);
int d4write_end(DataFile* data_file);
int d4save_header(DataFile* data_file, int update_date, int write_count);
// Today's local date as the header stores it: year - 1900, month, day.
void u4today(unsigned char* date);

// Locking.
int d4claim_record(DataFile* data_file, int32_t n);
int d4claim_append(DataFile* data_file);
int d4claim_file(DataFile* data_file);
int d4claim_indexes(DataFile* data_file);
int d4release_record(DataFile* data_file, int32_t n);
int d4release_records(DataFile* data_file);
int d4release_append(DataFile* data_file);
int d4release_file(DataFile* data_file);
int d4release_indexes(DataFile* data_file);
int d4release_locks(DataFile* data_file);
int d4flush_release(DataFile* data_file);
int d4holds_record(DataFile* data_file, int32_t n);
int d4holds_file(DataFile* data_file);
int d4holds_file_or_append(DataFile* data_file);
