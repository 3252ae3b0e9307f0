// The DBF header and its field descriptors, read and checked once for both engines. What
// differs between the libraries (which lengths are 16-bit, the record limit, which
// fields are acceptable) comes in as rules; the error numbers stay with the engine.
#pragma once
#include <cstdint>

#include "base/file.h"

// The header's fixed part as decoded (bytes 0-31).
struct DbfHeader {
  uint8_t version;            // byte 0; bit 7: a memo file belongs to the table
  uint8_t date[3];            // bytes 1-3: year - 1900, month, day
  uint32_t stored_count;      // bytes 4-7: the record count as written (not trusted)
  uint16_t header_length;     // bytes 8-9: where record 1 starts
  uint16_t record_length;     // bytes 10-11: checked against the fields
  uint8_t production_index;   // byte 28: a dBASE IV production index belongs to the table
  uint8_t language_driver;    // byte 29
};

struct DbfField {
  char name[12];              // the 11 descriptor bytes as stored, and a NUL after them
  char type;                  // as stored, or upper-cased when the rules say so
  uint16_t length;
  uint16_t decimals;
  uint16_t offset;            // first byte in the record; the first field is at 1
};

struct DbfRules {
  uint16_t min_header_length;     // the shortest header accepted
  bool fields_required;           // a table without fields is refused
  bool upper_case_type;           // the type letter is kept in upper case
  uint32_t max_record_length;     // deletion byte included
  // True when bytes 16-17 of a field of this type are one 16-bit length (no decimals);
  // otherwise byte 16 is the length and byte 17 the decimals.
  bool (*wide_length)(char type);
  // False for a field the engine cannot lay out safely (null: every field is taken).
  bool (*acceptable)(const DbfField& field);
  int16_t damage_code;            // recorded with the damage note in the file's status
};

enum DbfResult : int {
  DBF_OK = 0,
  DBF_READ_FAILED = 1,   // the system refused the read (recorded by the file layer)
  DBF_SHORT = 2,         // the file ends inside its header
  DBF_DAMAGED = 3,       // a check failed (damage note recorded)
  DBF_TOO_LONG = 4,      // the fields add up past the rules' record limit (noted)
  DBF_NO_MEMORY = 5,
};

struct DbfLayout {
  DbfHeader header;
  DbfField* fields;       // field_count entries (u4alloc), null when there are none
  uint16_t field_count;
  uint16_t memo_count;    // fields of type M (either case)
};

// The stamp a writer leaves in the header when it closes: today's date and the record
// count, each when asked for, put into header (its bytes 0-7 as this program keeps them).
// The range of header to write back at the same offset; length 0 when nothing was asked.
struct DbfStamp {
  uint32_t offset;
  uint32_t length;
};
DbfStamp dbf_stamp(unsigned char* header, bool date, bool count, uint32_t records);

// Reads the header of an open file and checks it by the rules. On DBF_OK the layout's
// fields are to be freed with dbf_layout_free; on failure nothing is left allocated.
int dbf_read_layout(DiskFile* file, const DbfRules& rules, DbfLayout* layout);
void dbf_layout_free(DbfLayout* layout);
