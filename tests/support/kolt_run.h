// Test fixture: the built kolt run as a program of its own, its output captured.
#pragma once
#include <string>

namespace fixture {

// Runs kolt with the arguments (a shell word list, paths quoted by the caller); the exit
// status (-1 when it did not end normally), with stdout and stderr appended to *out.
int run_kolt_line(const std::string& arguments, std::string* out = nullptr);
// A path quoted for that word list.
std::string quoted(const std::string& path);

}  // namespace fixture
