// Why a table could not be opened. The library says only "Could not open file"; kolt
// looks at what it can see for itself (the file, its header bytes, the memo and index
// files the header announces) and names the cause.
#pragma once
#include <string>
#include <vector>

namespace kolt {

// The data file a name stands for: DBF added when it has no extension, found in any case.
std::string table_file(const std::string& path);
// The memo file its version byte announces (bit 7), found beside it in any case; ""
// when it announces none.
std::string memo_file_of(const std::string& table);
// Whether the header and field descriptors agree with each other and the file's size.
bool table_header_sound(const std::string& table);
// The production index its header announces (byte 28), found beside it in any case; ""
// when the header announces none or cannot be read.
std::string production_index_of(const std::string& table);

// Why a file the library needs cannot be used ("not found", "is a directory, not a
// file", ...), or "" when nothing is seen to be wrong.
std::string file_problem(const std::string& path);
// True when the file exists and this program may not write it (permissions, a read-only
// file system): the library then opens it for reading only.
bool read_only_file(const std::string& path);
// Byte `offset` (0-31) of the table's header, or -1 when it cannot be read.
int table_header_byte(const std::string& table, int offset);
// Each field's length as its descriptor stores it (a memo's 10, where the library says
// 4000); empty when the header is not sound.
std::vector<int> stored_field_lengths(const std::string& table);

[[noreturn]] void explain_open_failure(const std::string& path, const std::string& library_message);

}  // namespace kolt
