// Helpers shared by the data4_*.cpp files; not part of the engine's interface.
#pragma once
#include <cstdint>

#include "engine4/data4.h"
#include "table/record_image.h"

namespace data4 {

inline bool failed_state(const DataFile* d) { return d == nullptr || d->context->error_code < 0; }

// Where the records lie (table/record_image.h places them).
inline RecordShape shape_of(const DataFile* d) { return {d4header_length(d), d->record_length}; }

// Runs a body with record and old_record exchanged, so that code reading the record
// buffer (key and filter evaluation, memo loading) sees the stored image.
struct SwapRecords {
  DataFile* d;
  explicit SwapRecords(DataFile* data_file) : d(data_file) { swap(); }
  ~SwapRecords() { swap(); }
  void swap() {
    char* t = d->record;
    d->record = d->old_record;
    d->old_record = t;
  }
};

// Turns one context switch off for the duration.
struct SettingOff {
  int16_t* setting;
  int16_t saved;
  explicit SettingOff(int16_t* s) : setting(s), saved(*s) { *s = 0; }
  ~SettingOff() { *setting = saved; }
};

void invalidate_memos(DataFile* d, bool keep_changed);

// What a record lock does before it asks the system: 0 when record n is covered already,
// 1 when its lock is to be taken (the append and index-file locks are then dropped, so
// that no program waits for a record while holding what another may need), -1 at the
// limit of record locks or on a failed release.
int prepare_record_lock(DataFile* d, int32_t n);

// Record n was written from the record buffer (or the write failed): the read-ahead
// stretch keeps up, and those of the other open data files are dropped (one may be this
// same file).
void ahead_written(DataFile* d, int32_t n, bool written);

}  // namespace data4
