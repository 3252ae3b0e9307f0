// Helpers shared by the data4_*.cpp files; not part of the engine's interface.
#pragma once
#include <cstdint>

#include "engine4/data4.h"

namespace data4 {

inline bool failed_state(const DataFile* d) { return d == nullptr || d->context->error_code < 0; }

// Byte position of record n (1-based); negative when n < 1 or beyond the 32-bit range.
inline int64_t record_position(const DataFile* d, int64_t n) {
  if (n < 1) return -1;
  int64_t pos = static_cast<int64_t>(d4header_length(d)) + (n - 1) * static_cast<int64_t>(d->record_length);
  if (pos + d->record_length > 0xFFFFFFFFLL) return -1;
  return pos;
}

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

// Read-ahead under the whole-file lock (data4_ahead.cpp). ahead_read puts record n into
// the record buffer from the stretch read last, reading a new stretch when needed: 1 when
// served, 0 when record n is not whole in the file (or the read failed, error recorded),
// -1 when the stretch cannot serve (the caller reads the record itself).
int ahead_read(DataFile* d, int32_t n);
// Forgets the stretch: the whole-file lock that kept it equal to the file is gone.
void ahead_drop(DataFile* d);
// Record n was written from the record buffer (or the write failed): the stretch keeps
// up, and those of the other open data files are dropped (one may be this same file).
void ahead_written(DataFile* d, int32_t n, bool written);

}  // namespace data4
