// The system's own file calls, which make up plat_system_file_calls (file.cpp, system.cpp).
#pragma once
#include "platform/platform.h"

namespace plat_os {

int open_existing(const char* name);
int close(int handle);
int64_t read_at(int handle, uint32_t position, void* buffer, size_t count);
int64_t write_at(int handle, uint32_t position, const void* buffer, size_t count);
int64_t file_length(int handle);
int set_length(int handle, uint32_t length);
PlatLockResult lock(int handle, uint32_t offset, uint32_t length);
PlatLockResult unlock(int handle, uint32_t offset, uint32_t length);
int sync(int handle);

}  // namespace plat_os
