// dBASE III memo files (.DBT): 512-byte blocks, texts ended by 0x1A, the next free block
// in the header. A memo field holds the text's first block as decimal digits.
#pragma once
#include <cstdint>

struct DataFile3;
struct Engine3Context;

constexpr uint32_t MEMO3_BLOCK = 512;

// The memo file name of a data file (its name as opened, extension replaced by .DBT) into
// name (NAME3_SIZE bytes); empty when it does not fit.
void m4file_name(const DataFile3* data_file, char* name);
int m4open_file(Engine3Context* cx, DataFile3* data_file);
void m4close_file(Engine3Context* cx, DataFile3* data_file);
// The memo text of field (0-based) in the current record into buffer (size bytes, a
// zero byte after the text): its length, 0 for none, -1 on failure.
int32_t m4read_text(Engine3Context* cx, int field, DataFile3* data_file, int32_t record, char* buffer, uint32_t size);
// Writes the text as the memo of field in record (the current record, or at end of file
// the record being made, which the next append writes). length on success, -1.
int32_t m4write_text(Engine3Context* cx, int field, DataFile3* data_file, int32_t record, const char* text, uint32_t length);
