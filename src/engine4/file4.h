// The buffered file layer: every file access of the dBASE IV engine, with errors
// recorded in the engine context and the lock retry loop.
#pragma once
#include <cstdint>

struct EngineContext;

struct BufferedFile {
  char* name;               // owned copy of the name given to the open; null when not open
  EngineContext* context;
  int handle;               // system handle; -1 when not open
};

struct SequentialReader {
  BufferedFile* file;
  uint32_t position;        // where the next refill reads
  unsigned char* buffer;    // caller's read-ahead buffer; null = unbuffered
  uint16_t next_read;
  uint16_t buffer_size;     // rounded down to a multiple of 1024
  uint16_t filled;
  uint16_t available;
};

int u4file_open(BufferedFile* file, EngineContext* context, const char* name);
int u4file_close(BufferedFile* file);
bool u4file_is_open(const BufferedFile* file);
int64_t u4file_length(BufferedFile* file);
int u4file_set_length(BufferedFile* file, uint32_t length);
int u4file_read(BufferedFile* file, uint32_t position, void* buffer, uint32_t count);
uint32_t u4file_read_upto(BufferedFile* file, uint32_t position, void* buffer, uint32_t count);
int u4file_write(BufferedFile* file, uint32_t position, const void* buffer, uint32_t count);
int u4file_lock(BufferedFile* file, uint32_t offset, uint32_t length);
int u4file_unlock(BufferedFile* file, uint32_t offset, uint32_t length);

void u4seq_init(SequentialReader* reader, BufferedFile* file, uint32_t start, unsigned char* buffer,
                uint32_t buffer_size);
uint32_t u4seq_read(SequentialReader* reader, void* destination, uint32_t count);
int u4seq_read_exact(SequentialReader* reader, void* destination, uint32_t count);
