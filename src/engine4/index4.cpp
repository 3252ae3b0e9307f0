// Index files as the data-file layer reaches them. Production indexes are not read yet:
// a data file that announces one is refused at open rather than opened with its index
// left out of step, so no index file is ever in a data file's list and the tag
// operations below are never reached; they fail safely.
#include "engine4/index4.h"

#include "engine4/context4.h"
#include "engine4/data4.h"

IndexFile* i4attach(DataFile* data_file, const char* name) {
  if (data_file == nullptr) return nullptr;
  EngineContext* c = data_file->context;
  if (c->error_code < 0) return nullptr;
  u4report_error(c, E4_INDEX, "File Name:", name, nullptr);
  return nullptr;
}

int i4detach(IndexFile* index_file) {
  if (index_file == nullptr) return -1;
  DataFile* d = index_file->data_file;
  if (d != nullptr) u4list_remove(&d->index_files, &index_file->link);
  return 0;
}

int i4claim_index(IndexFile*) { return -1; }
int i4release(IndexFile* index_file) { return index_file == nullptr ? -1 : 0; }
int i4flush(IndexFile* index_file) { return index_file == nullptr ? -1 : 0; }

int t4to_first(Tag*) { return -1; }
int t4to_last(Tag*) { return -1; }
int t4past_end(Tag*) { return 1; }
int32_t t4record_number(Tag*) { return -1; }
int t4claim(Tag*) { return -1; }
int32_t t4move(Tag*, int32_t) { return 0; }
int t4find_key(Tag*, const unsigned char*, int) { return -1; }
int t4find_entry(Tag*, const unsigned char*, int32_t) { return -1; }
int t4text_key(Tag*, unsigned char*, const char*, int) { return -1; }
int t4number_key(Tag*, unsigned char*, double) { return -1; }

int t4record_key(Tag*, unsigned char*) { return -1; }
int t4record_admitted(Tag*) { return -1; }
int t4remove_key(Tag*, const unsigned char*, int32_t) { return -1; }
int t4insert_key(Tag*, const unsigned char*, int32_t) { return -1; }
int t4remove_record_key(Tag*, int32_t) { return -1; }
int t4add_record_key(Tag*, int32_t) { return -1; }
