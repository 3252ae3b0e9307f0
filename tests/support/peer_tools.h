// Running peer tools from tests: a shell command with its output captured, and the walk
// of an index tag by Perl XBase (tests/interop/scripts/walk_mdx_tag.pl).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// The text in single quotes for the shell.
std::string shell_quote(const std::string& text);
// Runs a command through the shell; returns its exit status (as pclose gives it) and puts
// its standard output and error output in `out` when given.
int run_command(const std::string& command, std::string* out = nullptr);
// The record numbers of one tag of an MDX file in Perl XBase's walk; false (with its
// output in `error`) when the walk fails.
bool perl_tag_records(const std::string& mdx_path, const std::string& tag, std::vector<uint32_t>* records,
                      std::string* error = nullptr);

}  // namespace fixture
