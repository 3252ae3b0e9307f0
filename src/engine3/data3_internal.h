// Helpers shared by the data-file units of the dBASE III engine; not for other layers.
#pragma once
#include <cstdint>

#include "engine3/data3.h"

// The selected data file, or null with error 240.
DataFile3* d4require(Engine3Context* cx);
// The record count of a data file (counted from the file length unless a count is held).
int32_t d4count_of(Engine3Context* cx, DataFile3* data_file);
// Locks record n of the selected data file for reading or writing it, waiting the engine's
// lock wait. A program holding the append lock first tries once and, when another program
// holds the record, gives the append lock up before it waits: no one waits for a record
// while holding what others need to append.
int d4lock_record(Engine3Context* cx, DataFile3* data_file, int32_t n);
// Where the records lie (table/record_image.h places them).
inline RecordShape d4shape(const DataFile3* data_file) { return {data_file->header_length, data_file->record_length}; }
// A table-layer transfer failed: the base layer's carrier status is cleared and the
// engine's code reported with the file's name. -1.
int d4transfer_failed(Engine3Context* cx, DataFile3* data_file, int code);
// Blanks the record buffer (a record being made starts empty; it owns no memo yet).
void d4blank(DataFile3* data_file);
