// The seam between the record layer and the NDX indexes of a data file. The record layer
// calls only these; the index code (index3_*.cpp) owns the index and block pools' entry
// layout, the index list of a data file (DataFile3::newest_index, linked through the
// indexes' prev links, newest first) and DataFile3::selected_index.
//
// Contracts the record layer relies on:
//   - Indexes work on the selected data file (d4selected()) unless an index is given.
//   - i4close_file always takes the index out of its data file's list, even when writing
//     its changes fails (the failure is reported); a close never leaves an index whose
//     data file is gone.
//   - The key upkeep is all or nothing: when one index fails, the indexes already changed
//     are put back before the failure is returned.
//   - old_record of the data file holds the record as stored when i4update_record_keys
//     runs (the record layer reads it under the record lock). An index operation that
//     uses old_record as scratch (opening an index saves the record buffer there) clears
//     DataFile3::old_valid.
#pragma once
#include <cstdint>

struct Engine3Context;
struct DataFile3;
struct NdxIndex;

// Bytes of one index-pool entry and of one block-pool entry (engine start sizes the pools).
int i4index_entry_size();
int i4block_entry_size();

// Opens an index file on the selected data file and selects it; null on failure.
NdxIndex* i4open_file(Engine3Context* cx, const char* name);
// 0, or -1 (the index is closed all the same).
int i4close_file(Engine3Context* cx, NdxIndex* index);
// Drops the selected index of the selected data file (releasing it) and selects index
// when it is one of its indexes: 0, or -1 when the release failed (reported; the choice
// is made all the same).
int i4choose(Engine3Context* cx, NdxIndex* index);
// The selected index of the selected data file, null for none.
NdxIndex* i4selected(Engine3Context* cx);
// True when an index of the selected data file was opened for reading only.
bool i4any_read_only(Engine3Context* cx);
// An open index of that name on any data file, or null.
NdxIndex* i4find_open(Engine3Context* cx, const char* name);
// The key expression's result type: C, N or D.
int i4key_type(const NdxIndex* index);
// Writes the index's changed blocks and header and drops its lock; null: every index of
// the selected data file. 0 or -1.
int i4release(Engine3Context* cx, NdxIndex* index);
// Writes the changed blocks (and headers) of every index of the selected data file and
// keeps their locks, so that the next change of the same operation reads no header and
// raises no counter again. 0 or -1 (the failed index keeps its changes).
int i4write_out(Engine3Context* cx);
// The data file's whole-file lock is about to go: each of its indexes writes the changes
// kept under it and gives its lock up, so that the next claim reads the header again.
// 0, or -1 when a write failed (that index keeps its lock and changes).
int i4end_steady(Engine3Context* cx, DataFile3* data_file);

// Positioning in key order: 0 on a key; 3 when the index is empty; negative on failure.
int i4first_key(NdxIndex* index);
int i4last_key(NdxIndex* index);
// The record number of the current key (the next record too, see i4land), or -1 when
// there is none or it names no record (damage, noted).
int32_t i4key_record(NdxIndex* index);
// Notes an entry naming no record as damage: -1.
int i4record_beyond(NdxIndex* index);
// Moves n keys: the number moved (0 for an empty index), -n on failure.
int32_t i4skip(NdxIndex* index, int32_t n);
// Places the index on the record's key: 0; -3 when it is not in the index; negative.
int i4position_on(Engine3Context* cx, NdxIndex* index, int32_t record);

// Key upkeep of every index of the selected data file for the record buffer.
// New record: adds its keys. 0, or -1 with nothing changed.
int i4add_record_keys(Engine3Context* cx, int32_t record);
// Undoes i4add_record_keys when the record could not be written.
int i4remove_record_keys(Engine3Context* cx, int32_t record);
// Rewritten record: adds the record buffer's keys that differ from old_record's; the
// old entries stay until i4remove_old_keys, after the record is written. 0 or -1.
int i4update_record_keys(Engine3Context* cx, int32_t record);
// Undoes i4update_record_keys when the record could not be written.
int i4restore_record_keys(Engine3Context* cx, int32_t record);
// After the rewritten record is written: old_record's keys that the record buffer no
// longer gives are removed. A failure leaves them stale (readers pass over them): not
// reported.
void i4remove_old_keys(Engine3Context* cx, int32_t record);
// Reads the record of the entry the index is on into the buffer, passing over stale
// entries (whose record gives another key, or is the next record, not yet in the file)
// in the direction (1 or -1): 0 on a live entry's record, 1 when none is left that way
// (the buffer may then hold a stale entry's record), negative on failure (a record number
// beyond the next record is damage).
int i4land(Engine3Context* cx, NdxIndex* index, int direction);
// Whether the record buffer gives the key in the index (see d4record_gives_key of the
// MDX side): 1, 0, -1 on failure.
int i4record_gives_key(NdxIndex* index, const unsigned char* key);

// Seeks in the selected index of the selected data file (or its newest index): 0 exact,
// 1 prefix match, 2 on the next greater key, 3 beyond the last key; negative on failure
// (-1 with error 380 when the data file has no index).
int d4seek_text(Engine3Context* cx, const char* text);
int d4seek_number(Engine3Context* cx, double value);
