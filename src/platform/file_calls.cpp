// The table of file calls and the plat_ functions that go through it.
#include "platform/platform.h"
#include "platform/system_calls.h"

// Forwards plat_ file calls through one shared pointer to a function table, so a swap takes effect
// from the next call. The initializer is positional: entries must keep the member order of
// PlatFileCalls, and exchanging lock and unlock would still compile.
const PlatFileCalls plat_system_file_calls = {
    plat_os::open_existing, plat_os::close,      plat_os::read_at, plat_os::write_at, plat_os::file_length,
    plat_os::set_length,    plat_os::lock,       plat_os::unlock,  plat_os::sync,
};

namespace {

// Never null, since installing null selects the system table; the forwarders therefore call
// through it unchecked.
const PlatFileCalls* calls_in_use = &plat_system_file_calls;

}  // namespace

const PlatFileCalls* plat_file_calls() { return calls_in_use; }

const PlatFileCalls* plat_install_file_calls(const PlatFileCalls* calls) {
  const PlatFileCalls* replaced = calls_in_use;
  // Only the pointer is kept, so the caller's table must outlive its use.
  calls_in_use = calls != nullptr ? calls : &plat_system_file_calls;
  return replaced;
}

int plat_open_existing(const char* name) { return calls_in_use->open_existing(name); }
// Handles do not remember their table: one opened before a swap is closed through the new table.
int plat_close(int handle) { return calls_in_use->close(handle); }
int64_t plat_read_at(int handle, uint32_t position, void* buffer, size_t count) {
  return calls_in_use->read_at(handle, position, buffer, count);
}
int64_t plat_write_at(int handle, uint32_t position, const void* buffer, size_t count) {
  return calls_in_use->write_at(handle, position, buffer, count);
}
int64_t plat_file_length(int handle) { return calls_in_use->file_length(handle); }
int plat_set_length(int handle, uint32_t length) { return calls_in_use->set_length(handle, length); }
PlatLockResult plat_lock(int handle, uint32_t offset, uint32_t length) {
  return calls_in_use->lock(handle, offset, length);
}
PlatLockResult plat_unlock(int handle, uint32_t offset, uint32_t length) {
  return calls_in_use->unlock(handle, offset, length);
}
int plat_sync(int handle) { return calls_in_use->sync(handle); }
