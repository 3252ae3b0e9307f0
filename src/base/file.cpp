// The file layer: opens, transfers, sizes, locks and closes files for an engine,
// recording every system failure in the engine's status.
#include "base/file.h"

#include <cstring>

#include "base/error.h"
#include "base/memory.h"
#include "platform/platform.h"

namespace {

const char* name_of(const DiskFile* file) { return file->name != nullptr ? file->name : "Unknown Name"; }

// A negative code stays in the status until something replaces it, and stops the work on each file
// that shares that status. Closing does not ask here, so handles can still be released after an
// error.
bool gate_closed(const DiskFile* file) { return file->status->error_code < 0; }

int read_error(DiskFile* file) {
  return u4report_error(file->status, BASE_E_READ, "File Name:", name_of(file), nullptr);
}

// Lock requests refused as unsupported or invalid for this file count as granted.
int read_only_error(DiskFile* file) {
  return u4report_error(file->status, BASE_E_READ_ONLY, "File Name:", name_of(file), nullptr);
}

// Lock requests refused as unsupported or invalid for this file count as granted.
bool granted(PlatLockResult r) { return r == PLAT_LOCK_GRANTED || r == PLAT_LOCK_UNSUPPORTED; }

}  // namespace

int u4file_open(DiskFile* file, BaseStatus* status, const char* name) {
  file->name = nullptr;
  file->status = status;
  file->handle = -1;
  file->read_only = false;
  if (status->error_code < 0) return -1;
  status->error_code = 0;
  // The file's name is the one actually found, so that files looked for beside it
  // (memo, index) are found beside this one and not beside another spelling of it.
  size_t length = name != nullptr ? strlen(name) : 0;
  char* copy = nullptr;
  int handle = -1;
  if (name != nullptr) {
    copy = static_cast<char*>(u4alloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr) return u4report_error(status, BASE_E_MEMORY, nullptr);
    if (plat_find_existing(name, copy, length + 1) == 0) handle = plat_open_existing(copy);
  }
  if (handle < 0) {
    u4free(copy);
    if (status->open_error != 0)
      return u4report_error(status, BASE_E_OPEN, "File Name:", name != nullptr ? name : "", nullptr);
    status->error_code = BASE_R_NO_OPEN;
    return BASE_R_NO_OPEN;
  }
  file->name = copy;
  file->handle = handle;
  file->read_only = plat_is_read_only(handle);
  return 0;
}

int u4file_close(DiskFile* file) {
  BaseStatus* status = file->status;
  if (file->handle >= 0) {
    if (plat_close(file->handle) != 0) u4report_error(status, BASE_E_CLOSE, name_of(file), nullptr);
    u4free(file->name);
    file->name = nullptr;
    file->handle = -1;
    file->read_only = false;
  }
  return status != nullptr && status->error_code < 0 ? -1 : 0;
}

bool u4file_is_open(const DiskFile* file) { return file->handle >= 0; }

int64_t u4file_length(DiskFile* file) {
  if (gate_closed(file)) return -1;
  int64_t length = plat_file_length(file->handle);
  if (length < 0) u4report_error(file->status, BASE_E_LENGTH, name_of(file), nullptr);
  return length;
}

int u4file_set_length(DiskFile* file, uint32_t length) {
  if (gate_closed(file)) return -1;
  if (file->read_only) return read_only_error(file);
  if (plat_set_length(file->handle, length) != 0)
    return u4report_error(file->status, BASE_E_LENGTH_SET, "File Name:", name_of(file), nullptr);
  return 0;
}

int u4file_read(DiskFile* file, uint32_t position, void* buffer, uint32_t count) {
  if (gate_closed(file)) return -1;
  // A short read is an error here: asking for 100 bytes with 60 left fails, where u4file_read_upto
  // returns 60.
  if (plat_read_at(file->handle, position, buffer, count) != static_cast<int64_t>(count)) return read_error(file);
  return 0;
}

uint32_t u4file_read_upto(DiskFile* file, uint32_t position, void* buffer, uint32_t count) {
  if (gate_closed(file)) return 0;
  int64_t n = plat_read_at(file->handle, position, buffer, count);
  if (n < 0) {
    read_error(file);
    return 0;
  }
  return static_cast<uint32_t>(n);
}

int u4file_write(DiskFile* file, uint32_t position, const void* buffer, uint32_t count) {
  if (gate_closed(file)) return -1;
  if (file->read_only) return read_only_error(file);
  if (plat_write_at(file->handle, position, buffer, count) != static_cast<int64_t>(count))
    return u4report_error(file->status, BASE_E_WRITE, name_of(file), nullptr);
  return 0;
}

int u4file_lock(DiskFile* file, uint32_t offset, uint32_t length, LockWait wait) {
  if (gate_closed(file)) return -1;
  PlatLockResult r = plat_lock(file->handle, offset, length);
  if (granted(r)) return 0;
  if (r != PLAT_LOCK_HELD) return u4report_error(file->status, BASE_E_LOCK, name_of(file), nullptr);
  if (!wait.retry) return BASE_R_LOCKED;
  uint32_t deadline = wait.seconds < 0 ? 0xFFFFFFFFu : plat_seconds() + static_cast<uint32_t>(wait.seconds);
  // The clock counts whole seconds, so leaving once it has passed the deadline keeps
  // retrying for between n and n + 1 seconds.
  while (plat_seconds() <= deadline) {
    plat_yield();
    if (granted(plat_lock(file->handle, offset, length))) return 0;
  }
  return BASE_R_LOCKED;
}

int u4file_unlock(DiskFile* file, uint32_t offset, uint32_t length) {
  if (gate_closed(file)) return -1;
  if (!granted(plat_unlock(file->handle, offset, length)))
    return u4report_error(file->status, BASE_E_UNLOCK, name_of(file), nullptr);
  return 0;
}

void u4seq_init(SequentialReader* reader, DiskFile* file, uint32_t start, unsigned char* buffer,
                uint32_t buffer_size) {
  memset(reader, 0, sizeof *reader);
  reader->file = file;
  reader->position = start;
  reader->buffer = buffer;
  if (buffer_size > 65535u) buffer_size = 65535u;
  // The size is rounded down to whole 1024-byte units, and the first read is shortened so that
  // later ones start on such a boundary. With 5000 bytes and start 1500, the size becomes 4096 and
  // the first read 4096 - 476 = 3620 bytes, ending at 5120.
  reader->buffer_size = static_cast<uint16_t>(buffer_size & ~1023u);
  uint32_t first = reader->buffer_size - (start % 1024u);
  // A buffer below 1024 bytes cannot hold an aligned stretch; read what it holds.
  if (reader->buffer_size == 0) first = buffer_size;
  reader->next_read = static_cast<uint16_t>(first);
  // This comes last because the test above recognises a small buffer by the rounded size still
  // being 0.
  if (reader->buffer_size == 0) reader->buffer_size = static_cast<uint16_t>(buffer_size);
}

uint32_t u4seq_read(SequentialReader* reader, void* destination, uint32_t count) {
  unsigned char* out = static_cast<unsigned char*>(destination);
  uint32_t delivered = 0;
  for (;;) {
    DiskFile* file = reader->file;
    // An error part way through returns 0, even if earlier passes have already copied bytes to the
    // destination.
    if (gate_closed(file)) return 0;
    if (reader->buffer == nullptr) {
      uint32_t n = u4file_read_upto(file, reader->position, out, count);
      reader->position += n;
      return delivered + n;
    }
    if (reader->available == 0) {
      int64_t n = plat_read_at(file->handle, reader->position, reader->buffer, reader->next_read);
      if (n < 0) {
        read_error(file);
        return 0;
      }
      reader->filled = reader->available = static_cast<uint16_t>(n);
      // The position runs ahead of the caller: it counts bytes fetched into the buffer, not bytes
      // handed out.
      reader->position += static_cast<uint32_t>(n);
      reader->next_read = reader->buffer_size;
    }
    // Unread bytes sit at the end of the filled part: with 3620 filled and 620 available, copying
    // starts at 3000.
    const unsigned char* from = reader->buffer + (reader->filled - reader->available);
    if (reader->available >= count) {
      memcpy(out, from, count);
      reader->available = static_cast<uint16_t>(reader->available - count);
      return delivered + count;
    }
    // Still nothing after the refill above means the end of the file, so the caller gets the
    // shorter count.
    if (reader->available == 0) return delivered;
    // The request outruns the buffer: for 1000 bytes with 600 available, 600 are copied and the
    // next pass refills for the other 400.
    uint32_t part = reader->available;
    memcpy(out, from, part);
    reader->available = 0;
    out += part;
    count -= part;
    delivered += part;
  }
}

int u4seq_read_exact(SequentialReader* reader, void* destination, uint32_t count) {
  uint32_t n = u4seq_read(reader, destination, count);
  // Checked before the count, so that an error already recorded is not replaced by BASE_E_READ.
  if (reader->file->status->error_code < 0) return -1;
  if (n != count) return read_error(reader->file);
  return 0;
}
