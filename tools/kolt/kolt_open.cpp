#include "kolt_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kolt_lib.h"

namespace kolt {

namespace {

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name with its extension replaced (`replace`) or added when it has none, as the
// library forms the names of a table, its memo file and its index.
std::string with_extension(const std::string& path, const char* ext, bool replace) {
  std::string base = base_of(path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && !replace) return path;
  std::string stem = path.substr(0, path.size() - base.size()) + (dot == std::string::npos ? base : base.substr(0, dot));
  return stem + "." + ext;
}

// The library finds names in any case (DOS names); so does this: the exact name when it
// exists, else the one entry of its folder that matches ignoring case.
std::string find_nocase(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return path;
  std::string dir = dir_of(path), want = base_of(path), found;
  DIR* d = opendir(dir.c_str());
  if (!d) return path;
  int matches = 0;
  while (struct dirent* e = readdir(d))
    if (strcasecmp(e->d_name, want.c_str()) == 0 && ++matches == 1) found = e->d_name;
  closedir(d);
  return matches == 1 ? (path.rfind('/') == std::string::npos ? found : dir + "/" + found) : path;
}

}  // namespace

std::string file_problem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? "not found" : std::string(strerror(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // A table that may only be read is opened read-only; one that may not be read at all
  // cannot be opened.
  if (access(path.c_str(), R_OK) != 0) return "no permission to read it";
  return std::string();
}

bool read_only_file(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0;
}

namespace {

bool read_bytes(const std::string& path, unsigned char* out, size_t n, off_t at, off_t* size) {
  // Not blocking: a fifo would hold the open until a writer comes.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, out, n, at) == ssize_t(n);
  if (size) *size = st.st_size;
  close(fd);
  return ok;
}

/* What the library checks in the header before it trusts it:
     0  1  version; bit 7 = memo file        8  2  header length (offset of record 1)
     10 2  record length                     28 1  production index flag (nonzero: an MDX)
                                             29 1  language driver: the code page
   then 32-byte field descriptors (11 type, 16-17 length) up to a 0x0D. */
bool header_sound(const std::string& path, unsigned char* head) {
  off_t size = 0;
  if (!read_bytes(path, head, 32, 0, &size)) return false;
  uint16_t header_length = le16(head + 8);
  if (header_length <= 32 || header_length > size) return false;
  std::string area(header_length - 32u, '\0');
  if (!read_bytes(path, reinterpret_cast<unsigned char*>(&area[0]), area.size(), 32, nullptr)) return false;
  size_t pos = 0;
  uint32_t record_length = 1;
  while (pos + 32 <= area.size() && area[pos] != 0x0D) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(area.data()) + pos;
    char type = char(toupper(d[11]));
    record_length += (type == 'N' || type == 'F') ? d[16] : le16(d + 16);
    pos += 32;
  }
  if (pos < area.size() && area[pos] != 0x0D) return false;
  return record_length == le16(head + 10);
}

}  // namespace

int table_header_byte(const std::string& table, int offset) {
  unsigned char head[32];
  if (offset < 0 || offset >= 32 || !read_bytes(table, head, sizeof head, 0, nullptr)) return -1;
  return head[offset];
}

std::vector<int> stored_field_lengths(const std::string& table) {
  std::vector<int> lengths;
  unsigned char head[32];
  if (!header_sound(table, head)) return lengths;
  std::string area(le16(head + 8) - 32u, '\0');
  if (!read_bytes(table, reinterpret_cast<unsigned char*>(&area[0]), area.size(), 32, nullptr)) return lengths;
  for (size_t pos = 0; pos + 32 <= area.size() && area[pos] != 0x0D; pos += 32) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(area.data()) + pos;
    char type = char(toupper(d[11]));
    lengths.push_back((type == 'N' || type == 'F') ? d[16] : le16(d + 16));
  }
  return lengths;
}

bool table_header_sound(const std::string& table) {
  unsigned char head[32];
  return header_sound(table, head);
}

std::string table_file(const std::string& path) { return find_nocase(with_extension(path, "dbf", false)); }

std::string production_index_of(const std::string& table) {
  unsigned char head[32];
  if (!read_bytes(table, head, sizeof head, 0, nullptr) || head[28] == 0) return std::string();
  return find_nocase(with_extension(table, "mdx", true));
}

std::string memo_file_of(const std::string& table) {
  unsigned char head[1];
  if (!read_bytes(table, head, sizeof head, 0, nullptr) || !(head[0] & 0x80)) return std::string();
  return find_nocase(with_extension(table, "dbt", true));
}

void explain_open_failure(const std::string& path, const std::string& library_message) {
  const char* p = path.c_str();
  std::string table = table_file(path);
  if (std::string problem = file_problem(table); !problem.empty()) {
    if (table != path) refused("%s: %s (%s)", p, problem.c_str(), table.c_str());
    refused("%s: %s", p, problem.c_str());
  }
  unsigned char head[32];
  if (!header_sound(table, head)) refused("%s: not a dBASE table (bad header)", p);
  if (head[28] != 0) {
    std::string index = production_index_of(table);
    std::string problem = file_problem(index);
    if (problem == "not found")
      refused("%s: its production index %s is missing", p, index.c_str());
    if (!problem.empty() && problem != "not found")
      refused("%s: its production index %s: %s", p, index.c_str(), problem.c_str());
    if (problem.empty())
      refused("%s: its production index %s could not be read (damaged, or of a kind this library does not read)",
              p, index.c_str());
  }
  if (head[0] & 0x80) {
    std::string memo = memo_file_of(table);
    std::string problem = file_problem(memo);
    if (problem == "not found") refused("%s: its memo file %s is missing", p, memo.c_str());
    if (!problem.empty()) refused("%s: its memo file %s: %s", p, memo.c_str(), problem.c_str());
    unsigned char memo_head[24];
    if (!read_bytes(memo, memo_head, sizeof memo_head, 0, nullptr) || le16(memo_head + 20) == 0)
      refused("%s: its memo file %s is damaged (bad header)", p, memo.c_str());
  }
  refused("%s: %s", p, library_message.c_str());
}

}  // namespace kolt
