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

// The text state of one memo field: stale (must be loaded), loaded, changed (assigned,
// not yet stored) or stored.
struct MemoEntry {
  int16_t changed;
  int16_t stale;
  char* text;          // u4alloc'ed buffer, or a shared constant empty text
  uint16_t length;
  uint16_t capacity;   // the buffer holds capacity + 1 bytes (room for a terminating zero)
  Field* field;
};

// One entry of the free chain during a walk; only next and count are stored.
struct FreeRun {
  uint32_t next;
  uint32_t count;
  int16_t changed;
  uint32_t block;
};

int m4open(MemoFile* memo, DataFile* data_file, const char* name, bool dbase3_form = false);
int m4file_read(MemoFile* memo, int32_t block, char** text, uint16_t* capacity_and_length);
int m4file_update(MemoFile* memo, int32_t* block, const char* text, uint32_t length);
int m4write_stored(MemoFile* memo, int32_t block, const char* text, uint32_t length);
int m4sync_references(DataFile* data_file);
int m4set_text(Field* field, const char* text, uint32_t length);
const char* m4get_text(Field* field);
int m4load(Field* field);
void m4invalidate(Field* field);
int m4store(Field* field);
int m4store_if_changed(Field* field);
// Releases the entry's text buffer (used when the data file closes).
void m4free_entry(MemoEntry* entry);
