// The operating-system layer: the only code that calls the system for files,
// byte-range locks, clock, yield, local time and the fatal exit.
#pragma once
#include <cstddef>
#include <cstdint>

// Opens an existing file for reading and writing, or for reading only when the system
// refuses writing (permissions, a read-only file system); never creates one. The name may use
// '\' or '/' as separator; when the name as given does not exist, each path component
// is matched case-insensitively in its directory (exactly one match is required).
// Returns a non-negative handle, or -1.
int plat_open_existing(const char* name);
// The name of the file plat_open_existing opens for `name`: the name as spelled when
// that exists, else the one case-insensitive match of each component ('\' becomes '/').
// 0 with the name in found (size bytes with the zero byte), or -1: no such file, two
// matches, or no room.
int plat_find_existing(const char* name, char* found, size_t size);
// 0 on success, -1 when the system reports failure.
int plat_close(int handle);
// True when the handle was opened for reading only (plat_open_existing fell back).
bool plat_is_read_only(int handle);

// One positioned transfer each (retried on EINTR). Return the byte count, or -1.
int64_t plat_read_at(int handle, uint32_t position, void* buffer, size_t count);
int64_t plat_write_at(int handle, uint32_t position, const void* buffer, size_t count);
// A write that stays inside one aligned span of this many bytes (a memory page) reaches
// the file whole or not at all when the process is killed: the system copies it in one
// piece. Longer writes may be cut at a span boundary.
constexpr uint32_t PLAT_WHOLE_WRITE_SPAN = 4096;
// The file length in bytes, or -1.
int64_t plat_file_length(int handle);
// 0 or -1.
int plat_set_length(int handle, uint32_t length);
// Asks the system to put the file's written bytes on the storage device; 0 or -1.
// Nothing calls it, by decision: what keeps the files sound when a program is killed
// midway is the order of its writes (listed in engine4/data4_write.cpp), which needs no
// flush because the system keeps every completed write of a dead process. That order
// does not protect against a power loss or a system crash: that would need a flush
// between dependent writes, a device round trip for each record written.
int plat_sync(int handle);

enum PlatLockResult {
  PLAT_LOCK_GRANTED = 0,      // locked (or unlocked)
  PLAT_LOCK_HELD = 1,         // another open of the file holds a conflicting lock
  PLAT_LOCK_UNSUPPORTED = 2,  // locking is not supported or not valid here: callers count it as granted
  PLAT_LOCK_FAILED = 3        // any other failure
};
// Exclusive lock of a byte range, one attempt, never waits. On a handle open for reading
// only the lock is shared: it still excludes every other program's exclusive lock (and so
// their writes), while the system refuses exclusive locks on such a handle.
PlatLockResult plat_lock(int handle, uint32_t offset, uint32_t length);
PlatLockResult plat_unlock(int handle, uint32_t offset, uint32_t length);

// The file calls above go through this table, so that a test can put a failing or
// counting call in place of one system call without touching the code above. Each
// entry has the contract of the plat_ function of the same name; a failing call sets
// errno as the system would.
struct PlatFileCalls {
  int (*open_existing)(const char* name);
  int (*close)(int handle);
  int64_t (*read_at)(int handle, uint32_t position, void* buffer, size_t count);
  int64_t (*write_at)(int handle, uint32_t position, const void* buffer, size_t count);
  int64_t (*file_length)(int handle);
  int (*set_length)(int handle, uint32_t length);
  PlatLockResult (*lock)(int handle, uint32_t offset, uint32_t length);
  PlatLockResult (*unlock)(int handle, uint32_t offset, uint32_t length);
  int (*sync)(int handle);
};
// The system's own calls: the table in use unless one is installed.
extern const PlatFileCalls plat_system_file_calls;
// The table in use.
const PlatFileCalls* plat_file_calls();
// Puts calls in use (null: the system's own) and returns the table it replaces. Every
// entry must be set. Only swapped while no file call runs (the libraries take one call
// at a time); a replacement usually forwards to the table it replaced.
const PlatFileCalls* plat_install_file_calls(const PlatFileCalls* calls);

// A monotonic clock in whole seconds, for lock waits.
uint32_t plat_seconds();
// Gives the processor to other programs once (a short sleep, not a spin).
void plat_yield();

struct PlatLocalTime {
  int year;    // e.g. 2026
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60
};
void plat_local_time(PlatLocalTime* now);

// Writes the message to standard error and ends the process with a non-zero status.
[[noreturn]] void plat_fatal_exit(const char* message);

// True when the character separates path components ('\' or '/').
inline bool plat_is_separator(char c) { return c == '\\' || c == '/'; }

// The value of an environment variable, or null when it is not set.
const char* plat_environment(const char* name);
// Writes one line (a newline is added) to standard error; for diagnostics asked for by
// the user, never for results.
void plat_log_line(const char* text);
