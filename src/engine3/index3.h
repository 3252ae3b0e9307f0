// The NDX indexes as the record layer and the binding see them: opening and closing,
// the key order of a data file (first, last, skip, the entry of a record), seeks, and
// the upkeep of every open index when records are appended and rewritten. All of it
// works on the selected data file. The B-tree itself is in index3_*.cpp.
#pragma once
#include <cstdint>

// Opens an NDX file for the selected data file (or returns it when it is already open on
// any data file); the opened index becomes the data file's selected one. -1 on failure.
int16_t i4open_file(const char* name);
// Reference of an open index of that name on any data file, or -1.
int16_t i4find_open(const char* name);
// Writes what is pending and closes one index; it is given up also when a write fails.
// 0, or -1 (reported).
int i4close_file(int16_t index);
// Closes every index of the selected data file, newest first, going on past a failure.
int i4close_all();
// Writes changed nodes and the header and gives up the index lock; -1 as index: every
// index of the selected data file. 0, or -1 when a write or unlock failed.
int i4release(int16_t index);
// Releases the selected index and selects index (when it belongs to the selected data
// file); returns the index selected before.
int16_t i4choose(int16_t index);
// Key type of the key expression: 'C', 'N' or 'D'; 0 for no index.
char i4key_type(int16_t index);

// Key order of the selected data file's selected index. Results as the tree gives them:
// 0 on a key (its record number in *record), 3 when the index is empty / the end was
// passed, negative on failure.
int i4first_key(int16_t index);
int i4last_key(int16_t index);
int32_t i4skip(int16_t index, int32_t n);
// Record number of the index's current entry; 0 when it names none. A record number
// outside 1 .. record count reports error 335 and gives -1.
int32_t i4current_record_checked(int16_t index, int32_t record_count);
// Makes the entry of record the current one: 0, -3 when the record's key and number are
// not in the index, negative on failure.
int i4position_on(int16_t index, int32_t record);

// The selected index, else the newest; -1 when the data file has none.
int16_t i4for_seek();
// Seeks in the index for the seek text or number: 0 exact, 1 prefix match, 2 on the next
// greater key, 3 beyond the last key; negative on failure. The record reached is read by
// the caller. An index whose keys are not numbers answers 3 to a number.
int i4seek_text(int16_t index, const char* text, int length);
int i4seek_number(int16_t index, double value);

// Key upkeep of a record write, for every index of the selected data file, newest first.
// A failure undoes what the call had changed in the other indexes already: 0, or -1
// (error 330 when the key and record number are already in an index).
int i4add_record_keys(int32_t record);
// As above for a rewrite: the record's old image is in old_record, the new in record.
int i4update_record_keys(int32_t record);
// Undoes the key changes of the last add or update (the record write itself failed).
int i4undo_record_keys();
