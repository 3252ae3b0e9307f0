// Runs a program as a separate process and collects what it wrote and how it ended.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tools_test {

struct RunResult {
  int status = -1;  // exit code; 128 + signal number when killed (e.g. by the time limit)
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH when it has no '/'. `env` entries are NAME=VALUE pairs
// added to (or replacing in) the inherited environment; `dir` is the working folder
// ("" keeps the current one). The child is killed after `seconds`.
RunResult run_process(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::string& dir = "", unsigned seconds = 60);

// The full path of a program found on PATH, or "".
std::string find_on_path(const std::string& name);

// kolt with these arguments, as a separate process.
RunResult run_kolt(std::vector<std::string> args);

// Paths of the built pieces and the source tree.
std::string kolt_program();
std::string library_path();
std::string library_dir();
std::string examples_dir();

}  // namespace tools_test
