/*
 * Hands out scratch file paths and writes their content; the first path requested creates a unique
 * temporary directory and registers its cleanup at exit.
 */
#include "input.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace fuzz {

namespace {

std::string work_dir;
std::vector<std::string> work_files;

void remove_work_files() {
  for (const std::string& f : work_files) unlink(f.c_str());
  // rmdir removes only an empty directory, so the files have to go first.
  rmdir(work_dir.c_str());
}

}  // namespace

std::string work_file(const char* name) {
  if (work_dir.empty()) {
    const char* base = getenv("TMPDIR");
    work_dir = std::string(base != nullptr ? base : "/tmp") + "/koltdb-fuzz-XXXXXX";
    if (mkdtemp(&work_dir[0]) == nullptr) abort();
    atexit(remove_work_files);
  }
  work_files.push_back(work_dir + "/" + name);
  return work_files.back();
}

bool put_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and its result counts because buffered bytes may fail
  // only when flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz
