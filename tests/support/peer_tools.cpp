/*
 * Runs shell commands for tests and turns a Perl script's printed lines into record numbers. Each
 * argument is quoted before the command line is put together. Output is read to its end before the
 * status is taken, and a nonzero status or a line with other text in it makes the walk fail.
 */
#include "support/peer_tools.h"

#include <cstdio>
#include <cstdlib>

namespace fixture {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // A quote inside the text closes the quoted part, adds an escaped quote and opens a new part:
  // it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run_command(const std::string& command, std::string* out) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  int status = pclose(pipe);
  if (out) *out = text;
  return status;
}

bool perl_tag_records(const std::string& mdx_path, const std::string& tag, std::vector<uint32_t>* records,
                      std::string* error) {
  static const std::string script = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/scripts/walk_mdx_tag.pl";
  std::string out;
  int status = run_command("perl " + shell_quote(script) + " " + shell_quote(mdx_path) + " " + shell_quote(tag), &out);
  records->clear();
  size_t start = 0;
  for (size_t end; status == 0 && (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    char* stop = nullptr;
    unsigned long n = std::strtoul(out.c_str() + start, &stop, 10);
    if (stop != out.c_str() + end) {
      status = -1;  // not a record number: the walk printed something else
      break;
    }
    records->push_back(static_cast<uint32_t>(n));
  }
  if (status != 0 && error) *error = out;
  return status == 0;
}

}  // namespace fixture
