// Why a table could not be opened. The library says only "Could not open file"; kolt
// looks at what it can see for itself (the file, its header bytes, the memo and index
// files the header announces) and names the cause.
#pragma once
#include <string>

namespace kolt {

[[noreturn]] void explain_open_failure(const std::string& path, const std::string& library_message);

}  // namespace kolt
