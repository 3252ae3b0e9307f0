/*
 * Runs the kolt tool through the shell, appending its output and error text to the caller's
 * string.
 */
#include "support/kolt_run.h"

#include <sys/wait.h>

#include <cstdio>

namespace fixture {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

int run_kolt_line(const std::string& arguments, std::string* out) {
  std::string line = quoted(KOLTDB_BINARY_DIR "/tools/kolt/kolt") + " " + arguments + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
    if (out != nullptr) out->append(buffer, got);
  // A shell that did not exit normally gives -1, the same as a failed popen.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fixture
