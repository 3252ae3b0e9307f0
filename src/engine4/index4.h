// The production index (.MDX) as the data-file layer sees it: index files with their
// tags, their locks, and the tag operations that navigation and key upkeep call.
// The B-tree itself lives behind these operations.
#pragma once
#include <cstdint>

#include "base/file.h"
#include "base/memory.h"

struct DataFile;
struct IndexFile;

struct Tag {
  ListNode link;          // in the index file's tag list
  IndexFile* index_file;
  char name[11];
  char key_type;          // 'C', 'D' or 'N'
  uint16_t key_length;
};

struct IndexFile {
  ListNode link;          // in the data file's index_files list
  DiskFile file;
  DataFile* data_file;
  ListHeader tags;        // selected member: this file's current tag
  int16_t whole_locked;
  int16_t is_production;
};

// Open and close.
IndexFile* i4attach(DataFile* data_file, const char* name);
int i4detach(IndexFile* index_file);
int i4claim_index(IndexFile* index_file);
int i4release(IndexFile* index_file);
int i4flush(IndexFile* index_file);

// Tag position and movement.
int t4to_first(Tag* tag);
int t4to_last(Tag* tag);
int t4past_end(Tag* tag);
int32_t t4record_number(Tag* tag);
int t4claim(Tag* tag);
int32_t t4move(Tag* tag, int32_t n);
int t4find_key(Tag* tag, const unsigned char* key, int length);
int t4find_entry(Tag* tag, const unsigned char* key, int32_t record_number);
// Search keys in the tag's own form; return the key length or -1.
int t4text_key(Tag* tag, unsigned char* key, const char* text, int length);
int t4number_key(Tag* tag, unsigned char* key, double value);

// Key upkeep.
int t4record_key(Tag* tag, unsigned char* key);        // key of the record buffer, or -1
int t4record_admitted(Tag* tag);                        // 1/0 by the tag's filter, -1 on error
int t4remove_key(Tag* tag, const unsigned char* key, int32_t record_number);
int t4insert_key(Tag* tag, const unsigned char* key, int32_t record_number);
int t4remove_record_key(Tag* tag, int32_t record_number);
int t4add_record_key(Tag* tag, int32_t record_number);

// Longest key any tag can have.
constexpr int T4_MAX_KEY = 256;
