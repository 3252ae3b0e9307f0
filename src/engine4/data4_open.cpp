// Opening and closing a data file; field lookup.
#include <cctype>
#include <cstring>

#include "base/bytes.h"
#include "base/memory.h"
#include "base/names.h"
#include "engine4/data4.h"
#include "engine4/data4_internal.h"
#include "engine4/index4.h"
#include "engine4/memo4.h"
#include "table/dbf_header.h"

namespace {

constexpr int NAME_SIZE = FILE_NAME_SIZE;

// Opens the production index unless the header's flag is only a language-driver byte.
// Byte 28 set, or a nonzero 16-bit value with the .MDX present, means the index must be
// opened (and is refused if it cannot be); only byte 29 set and no .MDX means none.
int open_production_index(DataFile* d, const char* dbf_name, uint8_t production_byte) {
  EngineContext* c = d->context;
  if (d->has_production_index == 0 || c->auto_open == 0) return 0;
  char mdx[NAME_SIZE];
  u4copy_text(mdx, dbf_name, NAME_SIZE);
  u4name_ext_as_spelled(mdx, NAME_SIZE, "MDX", 1);
  if (production_byte == 0) {
    DiskFile probe;
    int16_t saved_open_error = c->open_error;
    c->open_error = 0;
    int r = u4file_open(&probe, c, mdx);
    c->open_error = saved_open_error;
    if (r != 0) {
      if (c->error_code > 0) c->error_code = 0;
      return c->error_code < 0 ? -1 : 0;
    }
    u4file_close(&probe);
  }
  IndexFile* index = i4attach(d, mdx);
  if (index == nullptr) return -1;
  if (!index->is_production) i4detach(index);
  return 0;
}

// The header and descriptors are read by the table layer (table/dbf_header.cpp, where
// the format is tabled); this library's rules: any header of more than 32 bytes, tables
// without fields, type letters upper-cased, 16-bit lengths for every type but N and F,
// records up to 65,535 bytes.
bool wide_unless_numeric(char type) { return type != 'N' && type != 'F'; }

const DbfRules DBF4_RULES = {33, false, true, 0xFFFF, wide_unless_numeric, nullptr, E4_DATA};

}  // namespace

uint16_t d4header_length(const DataFile* d) { return le16(d->header + 8); }

DataFile* d4open_dbf(EngineContext* c, const char* name) {
  if (c == nullptr || name == nullptr || c->error_code < 0) return nullptr;
  if (c->data_file_pool == nullptr) {
    c->data_file_pool = u4pool_create(c->data_file_first, static_cast<int16_t>(sizeof(DataFile)),
                                      c->data_file_growth, false);
    if (c->data_file_pool == nullptr) {
      u4report_error(c, E4_MEMORY, "d4open_dbf()", nullptr);
      return nullptr;
    }
  }
  DataFile* d = static_cast<DataFile*>(u4pool_alloc_zero(c->data_file_pool));
  if (d == nullptr) {
    u4report_error(c, E4_MEMORY, "d4open_dbf()", nullptr);
    return nullptr;
  }
  d->context = c;
  d->file.handle = -1;
  d->memo_file.file.handle = -1;
  // Memo fields in a file that announces no memo file reach an unopened memo file: its
  // operations must then fail with an error, which needs the context.
  d->memo_file.file.status = c;
  d->memo_file.data_file = d;
  d->lock_capacity = LOCK_CAPACITY;
  d->lock_count = 0;
  d->cached_count = -1;
  d->record_number = -1;
  d->old_record_number = -1;

  // A name is never cut: a cut one could name another table. Room is kept for an
  // extension to be added or replaced.
  if (strnlen(name, NAME_SIZE) > FILE_NAME_LIMIT) {
    if (c->open_error) u4report_error(c, E4_OPEN, "File Name:", "(name too long)", nullptr);
    else c->error_code = R4_NO_OPEN;
    d4close_dbf(d);
    return nullptr;
  }
  char full[NAME_SIZE];
  u4copy_text(full, name, NAME_SIZE);
  u4name_ext_as_spelled(full, NAME_SIZE, "DBF", 0);

  if (u4file_open(&d->file, c, full) != 0) {
    d4close_dbf(d);
    return nullptr;
  }
  u4list_append(&c->data_files, &d->link);

  // The alias keeps the first 10 characters of a longer base name.
  char piece[NAME_SIZE];
  u4name_piece(piece, NAME_SIZE, full, 0, 0);
  u4copy_text(d->alias, piece, sizeof d->alias);

  DbfLayout layout;
  int loaded = dbf_read_layout(&d->file, DBF4_RULES, &layout);
  if (loaded != DBF_OK) {
    // A file that ends inside its header is a read error here, as any short read.
    if (loaded == DBF_SHORT) u4report_error(c, E4_READ, "File Name:", full, nullptr);
    if (loaded == DBF_NO_MEMORY) u4report_error(c, E4_MEMORY, full, nullptr);
    d4close_dbf(d);
    return nullptr;
  }
  const DbfHeader& head = layout.header;
  d->header[0] = head.version;
  std::memcpy(d->header + 1, head.date, 3);
  put_le32(d->header + 4, head.stored_count);
  put_le16(d->header + 8, head.header_length);
  d->cached_count = -1;
  d->has_production_index = static_cast<int16_t>(head.production_index | head.language_driver << 8);
  d->field_count = static_cast<int16_t>(layout.field_count);
  d->memo_field_count = static_cast<int16_t>(layout.memo_count);
  d->record_length = head.record_length;
  if (layout.field_count > 0) {
    d->fields = static_cast<Field*>(u4alloc(layout.field_count * static_cast<uint32_t>(sizeof(Field))));
    if (d->fields == nullptr) {
      u4report_error(c, E4_MEMORY, full, nullptr);
    } else {
      for (int i = 0; i < d->field_count; ++i) {
        const DbfField& from = layout.fields[i];
        Field* f = &d->fields[i];
        std::memcpy(f->name, from.name, 10);
        f->name[10] = '\0';
        f->type = static_cast<unsigned char>(from.type);
        f->length = from.length;
        f->decimals = static_cast<int16_t>(from.decimals);
        f->offset = from.offset;
        f->data_file = d;
      }
    }
  }
  dbf_layout_free(&layout);

  if (d->memo_field_count > 0 && c->error_code >= 0) {
    d->memo_entries = static_cast<MemoEntry*>(
        u4alloc(static_cast<uint32_t>(d->memo_field_count) * static_cast<uint32_t>(sizeof(MemoEntry))));
    if (d->memo_entries == nullptr) {
      u4report_error(c, E4_MEMORY, full, nullptr);
    } else {
      int next = 0;
      for (int i = 0; i < d->field_count; ++i) {
        Field* f = &d->fields[i];
        if (f->type != 'M') continue;
        MemoEntry* e = &d->memo_entries[next++];
        e->stale = 1;
        e->field = f;
        f->memo_entry = e;
      }
    }
  }
  if (c->error_code < 0) {
    d4close_dbf(d);
    return nullptr;
  }

  d->record = static_cast<char*>(u4alloc(d->record_length + 1u));
  d->old_record = static_cast<char*>(u4alloc(d->record_length + 1u));
  d->scratch = static_cast<char*>(u4alloc(d->record_length + 1u));
  if (d->record == nullptr || d->old_record == nullptr || d->scratch == nullptr) {
    u4report_error(c, E4_MEMORY, full, nullptr);
    d4close_dbf(d);
    return nullptr;
  }
  std::memset(d->record, ' ', d->record_length);
  std::memset(d->old_record, ' ', d->record_length);
  std::memset(d->scratch, ' ', d->record_length);
  d->record_number = -1;
  d->old_record_number = -1;

  // The index and memo files are looked for beside the file actually opened.
  if (open_production_index(d, d->file.name, head.production_index) != 0) {
    d4close_dbf(d);
    return nullptr;
  }
  if (d->header[0] & 0x80) {
    char dbt[NAME_SIZE];
    u4copy_text(dbt, d->file.name, NAME_SIZE);
    u4name_ext_as_spelled(dbt, NAME_SIZE, "DBT", 1);
    if (m4open(&d->memo_file, d, dbt, d->header[0] == DBF_DBASE3_MEMO) != 0) {
      d4close_dbf(d);
      return nullptr;
    }
  }
  return d;
}

namespace {

// One step of the close pattern: a failing step's code becomes the result and the state
// is cleared so the next step runs. A step that refused without an engine error (a lock
// held elsewhere, a unique key) still counts as a failure: its changes were not written.
void close_step(EngineContext* c, int step_result, int* result) {
  int code = u4swap_error(c, 0);
  if (code < 0) {
    *result = code;
  } else if (step_result != 0) {
    *result = step_result;
  }
}

}  // namespace

int d4close_dbf(DataFile* d) {
  if (d == nullptr) return -1;
  EngineContext* c = d->context;
  int result = u4swap_error(c, 0);
  int16_t saved_wait = c->lock_wait;
  c->lock_wait = 1;

  bool open = u4file_is_open(&d->file);
  if (open && d->record != nullptr) {
    int r = d4save_current(d);
    for (ListNode* n = u4list_first(&d->index_files); r == 0 && n != nullptr; n = u4list_next(&d->index_files, n))
      r = i4flush(reinterpret_cast<IndexFile*>(n));
    close_step(c, r, &result);
    if (d->header_dirty) {
      r = d4claim_append(d);
      close_step(c, r, &result);
      r = d4save_header(d, 1, 1);
      close_step(c, r, &result);
    }
    r = d4flush_release(d);
    close_step(c, r, &result);
  }
  for (ListNode* n = u4list_first(&d->index_files); n != nullptr; n = u4list_first(&d->index_files)) {
    int r = i4detach(reinterpret_cast<IndexFile*>(n));
    close_step(c, r, &result);
    if (u4list_first(&d->index_files) == n) u4list_remove(&d->index_files, n);
  }
  if (open) u4list_remove(&c->data_files, &d->link);
  close_step(c, u4file_close(&d->file), &result);

  u4free(d->record);
  u4free(d->old_record);
  u4free(d->scratch);
  ahead_free(&d->ahead);
  u4free(d->fields);
  if (d->memo_entries != nullptr) {
    for (int i = 0; i < d->memo_field_count; ++i) m4free_entry(&d->memo_entries[i]);
    u4free(d->memo_entries);
  }
  if (u4file_is_open(&d->memo_file.file)) close_step(c, u4file_close(&d->memo_file.file), &result);

  c->lock_wait = saved_wait;
  u4pool_free(c->data_file_pool, d);
  u4swap_error(c, result);
  return result;
}

int d4field_index(DataFile* d, const char* name) {
  if (d == nullptr) u4fatal(E4_PARM, "Null Data File Pointer", nullptr);
  EngineContext* c = d->context;
  if (c->error_code < 0) return -1;
  char wanted[256];
  u4copy_text(wanted, name != nullptr ? name : "", sizeof wanted);
  u4trim(wanted, sizeof wanted);
  ascii_upper(wanted);
  // Other tools store names in lower case or padded with blanks: the stored name is
  // compared as it would be typed.
  for (int i = 0; i < d->field_count; ++i) {
    char stored[sizeof d->fields[i].name];
    std::memcpy(stored, d->fields[i].name, sizeof stored);
    u4trim(stored, sizeof stored);
    if (std::strcmp(ascii_upper(stored), wanted) == 0) return i + 1;
  }
  if (c->field_name_error) u4report_error(c, E4_FIELD_NAME, wanted, nullptr);
  return -1;
}

Field* d4field_at(DataFile* d, int n) {
  if (d == nullptr) u4fatal(E4_PARM, "Null Data File Pointer", nullptr);
  if (n < 1 || n > d->field_count) return nullptr;
  return &d->fields[n - 1];
}

int d4field_count(DataFile* d) {
  if (data4::failed_state(d)) return -1;
  return d->field_count;
}
