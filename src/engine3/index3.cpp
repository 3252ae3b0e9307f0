// Until the NDX indexes are built no index file can be opened: a data file's index list
// stays empty, the key upkeep has nothing to do, and seeks find no index.
#include "engine3/index3.h"

#include "engine3/context3.h"
#include "engine3/data3.h"

int i4index_entry_size() { return 8; }
int i4block_entry_size() { return 8; }

int16_t i4open_file(const char*) { return -1; }
int i4close_file(int16_t) { return u4error(E3_INDEX_REF, nullptr, nullptr), -1; }
int16_t i4choose(int16_t) { return -1; }
int16_t i4find_open(const char*) { return -1; }
int i4key_type(int16_t) { return 0; }
int i4release(int16_t) { return 0; }

int i4first_key(int16_t) { return D3_EOF; }
int i4last_key(int16_t) { return D3_EOF; }
int32_t i4key_record(int16_t) { return -1; }
int32_t i4skip(int16_t, int32_t) { return 0; }
int i4position_on(int16_t, int32_t) { return -3; }

int i4add_record_keys(int32_t) { return 0; }
int i4remove_record_keys(int32_t) { return 0; }
int i4update_record_keys(int32_t) { return 0; }
int i4restore_record_keys(int32_t) { return 0; }

int d4seek_text(const char*) {
  DataFile3* data_file = d4selected();
  u4error(E3_NO_INDEX, data_file ? data_file->name : nullptr, nullptr);
  return -1;
}

int d4seek_number(double) { return d4seek_text(nullptr); }
