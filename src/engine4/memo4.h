// Memo fields of the dBASE IV engine: the .DBT file with its free-block chain and the
// in-memory text state of each memo field.
#pragma once
#include <cstdint>

#include "base/file.h"

struct DataFile;
struct Field;

struct MemoFile {
  DiskFile file;
  uint16_t block_size;
  DataFile* data_file;
  // The dBASE III form (a table of version 0x83): its texts are read, but nothing is
  // ever written into it, since this engine writes only dBASE IV memo blocks.
  int16_t dbase3_form;
};

// Blocks of a memo that the record no longer names, to go back to the free chain once
// the record naming the new memo is written (count 0: none).
struct MemoRelease {
  uint32_t block;
  uint32_t count;
};

// The text state of one memo field: stale (must be loaded), loaded, changed (assigned,
// not yet stored) or stored.
struct MemoEntry {
  int16_t changed;
  int16_t stale;
  char* text;          // u4alloc'ed buffer, or a shared constant empty text
  uint16_t length;
  uint16_t capacity;   // the buffer holds capacity + 1 bytes (room for a terminating zero)
  Field* field;
  MemoRelease release;  // the old memo's blocks while a record write is under way
};


int m4open(MemoFile* memo, DataFile* data_file, const char* name, bool dbase3_form = false);
// Reads the memo at block (none below 1: empty) into *text, a buffer from this reader or
// m4set_text (*capacity: its room, 0 for none; either may be replaced). The text's length
// goes to *length, with no terminating zero written. 0 or -1 (error reported).
int m4file_read(MemoFile* memo, int32_t block, char** text, uint16_t* capacity, uint16_t* length);
// Releases a text buffer that m4file_read made.
void m4free_text(char* text);
// Writes a memo's new text where no committed record can see it: into blocks taken off
// the free chain first (or past its end), or - with in_place and the same block count -
// over the old memo in one transfer. *block: the old first block in, the new one out;
// *release: the old memo's blocks, for m4release once the record names the new memo.
// Nothing is written when the chain could not take the old blocks back.
int m4write_new(MemoFile* memo, int32_t* block, const char* text, uint32_t length, bool in_place,
                MemoRelease* release);
// Puts released blocks on the free chain, joined with the runs they touch; clears it.
int m4release(MemoFile* memo, MemoRelease* release);
// m4write_new with in_place, then m4release: for memos no record names.
int m4file_update(MemoFile* memo, int32_t* block, const char* text, uint32_t length);
int m4write_stored(MemoFile* memo, int32_t block, const char* text, uint32_t length);
int m4sync_references(DataFile* data_file);
int m4set_text(Field* field, const char* text, uint32_t length);
const char* m4get_text(Field* field);
int m4load(Field* field);
void m4invalidate(Field* field);
// Writes the field's changed text with m4write_new and puts the new block number in the
// record buffer; the caller writes the record, then releases.
int m4store(Field* field, bool in_place, MemoRelease* release);
// Releases the entry's text buffer (used when the data file closes).
void m4free_entry(MemoEntry* entry);
