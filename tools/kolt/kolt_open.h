// Why a table could not be opened. The library says only "Could not open file"; kolt
// looks at what it can see for itself (the file, its header bytes, the memo and index
// files the header announces) and names the cause.
#pragma once
#include <string>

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

[[noreturn]] void explain_open_failure(const std::string& path, const std::string& library_message);

}  // namespace kolt
