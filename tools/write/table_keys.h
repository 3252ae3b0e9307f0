// Keys of a table's records, built with the libraries' own expression dialects so that
// every key is bit-identical with what the libraries store: the dBASE IV dialect for MDX
// tags, the dBASE III dialect for NDX files. A session opens the data file alone (no
// index, no memo), takes its whole-file lock and reads every record once under it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine3/context3.h"
#include "write/index_write.h"

struct DataFile;
struct EngineContext;

namespace koltwrite {

// What a key expression gives: its key type and length ('C' the text's length on a blank
// record, 'N' 12, 'D' 8 for MDX; 'N'/'D' 8 for NDX).
struct KeyShape {
  char type = 0;
  int key_length = 0;
};

// ---- dBASE IV (MDX tags) ----

struct Session4 {
  EngineContext* context = nullptr;
  DataFile* data = nullptr;
  std::string path;
  uint8_t version = 0;
  uint8_t production = 0;  // header byte 28
  uint8_t date[3] = {0, 0, 0};
  int32_t records = 0;     // from the file length
};

// Opens the table and takes its whole-file lock, waiting up to wait seconds (-1: no
// limit). 0, or 1 with the reason in *why (nothing held then).
int open4(Session4* s, const std::string& dbf, int wait, std::string* why);
void close4(Session4* s);
// Checks a key and a filter: the key's type and length, or 1 with the reason.
int shape4(Session4* s, const std::string& key, const std::string& filter, KeyShape* shape, std::string* why);
// The entries of every record the filter admits, keys of the tag's length (cut, or
// padded as the libraries do), in record order. 0, or 1 with the reason.
int keys4(Session4* s, const std::string& key, const std::string& filter, int key_length,
          std::vector<Entry>* entries, std::string* why);
// Sets header byte 28 (the production index flag) to 1; one 1-byte write.
int announce4(Session4* s, std::string* why);

// ---- dBASE III (NDX files) ----

// A session of the dBASE III engine: its own context and the table it opened.
struct Session3 {
  Engine3Context context{};
  DataFile3* data = nullptr;
  std::string path;
  int32_t records = 0;
};

int open3(Session3* s, const std::string& dbf, int wait, std::string* why);
void close3(Session3* s);
int shape3(Session3* s, const std::string& key, KeyShape* shape, std::string* why);
// numeric: 8-byte double keys (numbers, dates as day numbers); else character keys of
// key_length (a date as CCYYMMDD text).
int keys3(Session3* s, const std::string& key, bool numeric, int key_length, std::vector<Entry>* entries,
          std::string* why);

}  // namespace koltwrite
