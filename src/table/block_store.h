// Copies of a file's blocks as they stand on disk, kept beside an engine's few working
// buffers so that a block read once is not read again while it is known unchanged: the
// owner clears the store whenever another program may have changed the file (its change
// counter moved), and puts every block it writes. Found through a hash, the oldest
// given up first; the capacity is the owner's to set (it follows the file's size).
#pragma once
#include <cstdint>

#include "base/block_hash.h"

struct StoredBlock {
  HashLink hash;
  StoredBlock* older;
  StoredBlock* newer;
  // the block's bytes follow
};

struct BlockStore {
  BlockHash table;
  StoredBlock* oldest;
  StoredBlock* newest;
  uint32_t count;
  uint32_t capacity;    // blocks kept at most; 0 keeps none
  uint32_t block_size;  // bytes of a block, at most 65,000
};

void store_init(BlockStore* store, uint32_t block_size);
// Sets the number of blocks kept (the oldest beyond it are given up).
void store_set_capacity(BlockStore* store, uint32_t capacity);
// Copies block n into image: true when the store holds it.
bool store_get(BlockStore* store, uint32_t n, void* image);
// The stored bytes of block n, to be read in place until the store next changes; null
// when the store does not hold it. Its age is left as it is.
const unsigned char* store_peek(BlockStore* store, uint32_t n);
// Keeps a copy of block n as it now stands on disk. Without memory nothing is kept (the
// block is read again when wanted).
void store_put(BlockStore* store, uint32_t n, const void* image);
// Gives every copy up; the store stays usable.
void store_clear(BlockStore* store);
