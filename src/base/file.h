// The file layer: every file access of both engines, by absolute position, with errors
// recorded in the engine's status, the lock retry loop and a sequential reader.
#pragma once
#include <cstdint>

#include "base/status.h"

// An open operating-system file. Transfers go straight to the system (there is no
// buffer here); the sequential reader below brings its own.
struct DiskFile {
  char* name;               // owned copy of the name given to the open; null when not open
  BaseStatus* status;       // where failures are recorded: the owning engine's context
  int handle;               // system handle; -1 when not open
  bool read_only;           // opened for reading only: the system refused writing
};

struct SequentialReader {
  DiskFile* file;
  uint32_t position;        // where the next refill reads
  unsigned char* buffer;    // caller's read-ahead buffer; null = unbuffered
  uint16_t next_read;
  uint16_t buffer_size;     // rounded down to a multiple of 1024
  uint16_t filled;
  uint16_t available;
};

int u4file_open(DiskFile* file, BaseStatus* status, const char* name);
int u4file_close(DiskFile* file);
bool u4file_is_open(const DiskFile* file);
int64_t u4file_length(DiskFile* file);
int u4file_set_length(DiskFile* file, uint32_t length);
int u4file_read(DiskFile* file, uint32_t position, void* buffer, uint32_t count);
uint32_t u4file_read_upto(DiskFile* file, uint32_t position, void* buffer, uint32_t count);
// On a read-only file a write or a change of length is refused with BASE_E_READ_ONLY
// and nothing reaches the file.
int u4file_write(DiskFile* file, uint32_t position, const void* buffer, uint32_t count);
// How a lock that another program holds is waited for: one attempt unless retry, else
// retried for seconds (negative: without limit). Each engine turns its own setting
// into one of these; the retry loop is u4file_lock's alone.
struct LockWait {
  bool retry;
  int seconds;
};
// 0, BASE_R_LOCKED when another program holds the range after the wait, or the
// reported BASE_E_LOCK.
int u4file_lock(DiskFile* file, uint32_t offset, uint32_t length, LockWait wait);
int u4file_unlock(DiskFile* file, uint32_t offset, uint32_t length);

void u4seq_init(SequentialReader* reader, DiskFile* file, uint32_t start, unsigned char* buffer,
                uint32_t buffer_size);
uint32_t u4seq_read(SequentialReader* reader, void* destination, uint32_t count);
int u4seq_read_exact(SequentialReader* reader, void* destination, uint32_t count);
