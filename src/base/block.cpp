// Block positions and transfers of block-structured files.
#include "base/block.h"

#include "base/error.h"

bool u4block_position(DiskFile* file, uint32_t block_size, uint32_t block, uint32_t offset, uint32_t* position) {
  // The sum is formed in 64 bits because it can pass the 32-bit range: block 8388608 of 512 bytes
  // starts at 4294967296, which 32-bit arithmetic would wrap to position 0, so the wrong bytes
  // would be read or overwritten.
  uint64_t p = uint64_t(block) * block_size + offset;
  if (p > 0xFFFFFFFFu) {
    U4_DAMAGED(file->status, BASE_E_DAMAGED, "block number out of range", file->name);
    return false;
  }
  *position = uint32_t(p);
  return true;
}

int u4block_read(DiskFile* file, uint32_t block_size, uint32_t block, uint32_t offset, void* buffer,
                 uint32_t count) {
  uint32_t position;
  if (!u4block_position(file, block_size, block, offset, &position)) return -1;
  return u4file_read(file, position, buffer, count);
}

// A result of 0 can mean a position out of range, a failed read or the end of the file; the error
// code in the file's status tells these apart.
uint32_t u4block_read_upto(DiskFile* file, uint32_t block_size, uint32_t block, void* buffer, uint32_t count) {
  uint32_t position;
  if (!u4block_position(file, block_size, block, 0, &position)) return 0;
  return u4file_read_upto(file, position, buffer, count);
}

int u4block_write(DiskFile* file, uint32_t block_size, uint32_t block, uint32_t offset, const void* buffer,
                  uint32_t count) {
  uint32_t position;
  if (!u4block_position(file, block_size, block, offset, &position)) return -1;
  return u4file_write(file, position, buffer, count);
}
