// The table layer: the mechanisms that dBASE III and dBASE IV tables share, below both
// engines. This file holds the byte ranges every program sharing the files locks.
//
// Data file (.DBF), index files (.MDX, .NDX) alike:
//   offset                    length          meaning
//   LOCK_REGION_BASE          1               the append lock (data file) / the header
//                                             lock (index file)
//   LOCK_REGION_BASE + n      1               record n (data file) / tag n (MDX)
//   LOCK_REGION_BASE          LOCK_REGION_ALL the whole file
// The ranges lie beyond any real file's data, so a lock never stops another program's
// reads or writes; it only meets other programs' locks.
#pragma once
#include <cstdint>

constexpr uint32_t LOCK_REGION_BASE = 1000000000u;
constexpr uint32_t LOCK_REGION_ALL = 1000000000u;

// The lock byte of record (or tag) n.
inline uint32_t lock_region_of(uint32_t n) { return LOCK_REGION_BASE + n; }

// One lock of a data file, as offset and length.
struct LockRegion {
  uint32_t offset;
  uint32_t length;
};
inline LockRegion record_lock_region(int32_t n) { return {lock_region_of(static_cast<uint32_t>(n)), 1}; }
inline LockRegion append_lock_region() { return {LOCK_REGION_BASE, 1}; }
inline LockRegion whole_file_lock_region() { return {LOCK_REGION_BASE, LOCK_REGION_ALL}; }
