// Files made of fixed-size blocks (memo files, index files): block n starts at byte
// n * block size. Block numbers come from the file itself, so every position is checked
// to fit in the 32-bit file range before it is used.
#pragma once
#include <cstdint>

#include "base/file.h"

// Byte position of `offset` bytes into block `block`; false when it lies beyond the
// 32-bit range, with the file reported damaged.
bool u4block_position(DiskFile* file, uint32_t block_size, uint32_t block, uint32_t offset, uint32_t* position);
// count bytes at offset within block (they may run on into the following blocks).
// 0, or the (reported) failure code of the file layer; -1 for a position out of range.
int u4block_read(DiskFile* file, uint32_t block_size, uint32_t block, uint32_t offset, void* buffer,
                 uint32_t count);
// As u4block_read, but a file that ends early gives the bytes there are: their count.
uint32_t u4block_read_upto(DiskFile* file, uint32_t block_size, uint32_t block, void* buffer, uint32_t count);
int u4block_write(DiskFile* file, uint32_t block_size, uint32_t block, uint32_t offset, const void* buffer,
                  uint32_t count);

// The first transfer of a stored text's read (memo files): it brings the text's header
// and, for most texts, the whole text, so that a read is one call; only a longer text
// needs a second. A transfer that comes up short shows where the file ends.
constexpr uint32_t U4_TEXT_STRETCH = 1024;
