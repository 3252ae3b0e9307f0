// Reading and checking a DBF header and its field descriptors.
#include "table/dbf_header.h"

#include <cctype>
#include <cstring>

#include "base/bytes.h"
#include "base/error.h"
#include "base/memory.h"
#include "expr/date.h"

namespace {

constexpr uint32_t PREFIX = 32;
constexpr uint32_t DESCRIPTOR = 32;

// Reads count bytes at position: DBF_OK, DBF_SHORT, or DBF_READ_FAILED.
int read_part(DiskFile* file, uint32_t position, unsigned char* buffer, uint32_t count) {
  uint32_t got = u4file_read_upto(file, position, buffer, count);
  if (file->status->error_code < 0) return DBF_READ_FAILED;
  return got == count ? DBF_OK : DBF_SHORT;
}

}  // namespace

/* Header, 32 bytes at offset 0 (little-endian):
     offset size  content
      0      1    version; bit 7 = a memo file belongs to the table
      1      3    date of the last update: year - 1900, month, day
      4      4    record count as written (not trusted: the file length counts)
      8      2    header length: the offset of record 1
     10      2    record length, deletion byte included; must be 1 + the field lengths
     12     16    not interpreted
     28      1    production index flag (dBASE IV): nonzero = an .MDX belongs to it
     29      1    language driver
     30      2    not interpreted
   Field descriptors, 32 bytes each from offset 32 up to the header length, ended by a
   slot whose first byte is 0x0D; an area of exactly n x 32 bytes needs no terminator,
   an incomplete last slot without one is damage:
      0     11    name, NUL-padded
     11      1    type letter
     12      4    not used (field offsets are computed)
     16      1    length; for wide types (the rules say which) the low byte of a 16-bit length
     17      1    decimals; for wide types the high byte of the length (no decimals)
     18     14    not used */
int dbf_read_layout(DiskFile* file, const DbfRules& rules, DbfLayout* layout) {
  std::memset(layout, 0, sizeof *layout);
  unsigned char head[PREFIX];
  int r = read_part(file, 0, head, PREFIX);
  if (r == DBF_SHORT) U4_DAMAGED(file->status, rules.damage_code, "file shorter than the table header", file->name);
  if (r != DBF_OK) return r;
  DbfHeader& h = layout->header;
  h.version = head[0];
  std::memcpy(h.date, head + 1, 3);
  h.stored_count = le32(head + 4);
  h.header_length = le16(head + 8);
  h.record_length = le16(head + 10);
  h.production_index = head[28];
  h.language_driver = head[29];
  uint32_t minimum = rules.min_header_length > PREFIX ? rules.min_header_length : PREFIX + 1;
  if (h.header_length < minimum) {
    U4_DAMAGED(file->status, rules.damage_code, "header length leaves no room for field descriptors", file->name);
    return DBF_DAMAGED;
  }

  uint32_t area_size = h.header_length - PREFIX;
  unsigned char* area = static_cast<unsigned char*>(u4alloc(area_size));
  if (area == nullptr) return DBF_NO_MEMORY;
  r = read_part(file, PREFIX, area, area_size);
  if (r != DBF_OK) {
    u4free(area);
    if (r == DBF_SHORT) U4_DAMAGED(file->status, rules.damage_code, "file ends inside the field descriptors", file->name);
    return r;
  }
  uint32_t pos = 0;
  while (pos < area_size && area[pos] != 0x0D) pos += DESCRIPTOR;
  uint32_t count = pos / DESCRIPTOR;
  if (pos > area_size) {  // an incomplete last slot, no terminator
    u4free(area);
    U4_DAMAGED(file->status, rules.damage_code, "field descriptors end without their terminator", file->name);
    return DBF_DAMAGED;
  }
  if (count == 0 && rules.fields_required) {
    u4free(area);
    U4_DAMAGED(file->status, rules.damage_code, "table without fields", file->name);
    return DBF_DAMAGED;
  }
  // The header length is 16-bit, so the count fits 16 bits with room to spare.
  if (count > 0) {
    layout->fields = static_cast<DbfField*>(u4alloc(count * static_cast<uint32_t>(sizeof(DbfField))));
    if (layout->fields == nullptr) {
      u4free(area);
      return DBF_NO_MEMORY;
    }
  }
  layout->field_count = static_cast<uint16_t>(count);
  uint32_t record_length = 1;
  int result = DBF_OK;
  for (uint32_t i = 0; i < count && result == DBF_OK; ++i) {
    const unsigned char* desc = area + DESCRIPTOR * i;
    DbfField& f = layout->fields[i];
    std::memcpy(f.name, desc, 11);
    f.name[11] = '\0';
    f.type = static_cast<char>(rules.upper_case_type ? std::toupper(desc[11]) : desc[11]);
    if (rules.wide_length(f.type)) {
      f.length = le16(desc + 16);
      f.decimals = 0;
    } else {
      f.length = desc[16];
      f.decimals = desc[17];
    }
    if (rules.acceptable != nullptr && !rules.acceptable(f)) {
      U4_DAMAGED(file->status, rules.damage_code, "field width or decimals not acceptable", file->name);
      result = DBF_DAMAGED;
      break;
    }
    if (f.type == 'M') ++layout->memo_count;
    f.offset = static_cast<uint16_t>(record_length);  // the fields before stay within the limit
    record_length += f.length;
    if (record_length > rules.max_record_length) {
      U4_DAMAGED(file->status, rules.damage_code, "fields add up to more than the record limit", file->name);
      result = DBF_TOO_LONG;
    }
  }
  u4free(area);
  // Every record position of the other programs is computed from the stored length.
  if (result == DBF_OK && record_length != h.record_length) {
    U4_DAMAGED(file->status, rules.damage_code, "record length differs from the sum of the fields", file->name);
    result = DBF_DAMAGED;
  }
  if (result != DBF_OK) dbf_layout_free(layout);
  return result;
}

void dbf_layout_free(DbfLayout* layout) {
  u4free(layout->fields);
  layout->fields = nullptr;
  layout->field_count = 0;
}

/* The stamp, within the header above:
     offset size  content
      1      3    today: year - 1900, month, day
      4      4    the record count
   Nothing else of the header is written back: its version, lengths and the rest stay
   as the file has them. */
DbfStamp dbf_stamp(unsigned char* header, bool date, bool count, uint32_t records) {
  if (date) today_header_date(header + 1);
  if (count) put_le32(header + 4, records);
  if (date && count) return {1, 7};
  if (date) return {1, 3};
  if (count) return {4, 4};
  return {0, 0};
}
