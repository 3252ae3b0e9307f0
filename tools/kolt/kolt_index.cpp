#include "kolt_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "check/check_bytes.h"
#include "check/memo_check.h"
#include "check/ndx_check.h"
#include "kolt_open.h"

namespace kolt {

namespace {

// Strips blanks at both ends and folds to upper case. For text of blanks only, find_last_not_of
// gives npos, and npos + 1 wraps to 0, so the result is empty; the min() then keeps erase in
// range.
std::string upper_trimmed(const std::string& text) {
  std::string s = text.substr(0, text.find_last_not_of(' ') + 1);
  s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Little-endian: starts at the highest byte and shifts down, so bytes 61 00 (hex) give 0x0061 =
// 97. The caller must ensure that at + bytes lies within b.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

struct DbfField {
  std::string name;
  char type;
  size_t offset;  // in the record, after the deletion byte
  size_t length;
};

/* The data file as the checker needs it:
     8 2 header length | 10 2 record length | descriptors of 32 bytes from 32 up to a 0x0D:
     0-10 name, 11 type, 16 length (N and F: one byte; others: two with byte 17). */
struct DbfFile {
  std::string bytes;
  size_t header_length = 0, record_length = 0;
  uint32_t records = 0;
  std::vector<DbfField> fields;
  // n counts from 1 and must not exceed records, or substr may throw or return a short record.
  std::string record(uint32_t n) const { return bytes.substr(header_length + (n - 1) * record_length, record_length); }
};

bool read_dbf(const std::string& path, DbfFile& out) {
  if (!koltcheck::read_whole_file(path, &out.bytes) || out.bytes.size() < 32) return false;
  out.header_length = le(out.bytes, 8, 2);
  out.record_length = le(out.bytes, 10, 2);
  if (out.record_length == 0 || out.header_length > out.bytes.size()) return false;
  size_t offset = 1;
  for (size_t d = 32; d + 32 <= out.header_length && out.bytes[d] != '\x0D'; d += 32) {
    DbfField f;
    f.name = upper_trimmed(out.bytes.substr(d, out.bytes.substr(d, 11).find('\0')));
    f.type = char(toupper(static_cast<unsigned char>(out.bytes[d + 11])));
    f.length = (f.type == 'N' || f.type == 'F') ? le(out.bytes, d + 16, 1) : le(out.bytes, d + 16, 2);
    f.offset = offset;
    offset += f.length;
    out.fields.push_back(f);
  }
  if (offset != out.record_length) return false;
  out.records = uint32_t((out.bytes.size() - out.header_length) / out.record_length);
  return true;
}

// The entries a tag over one field and without a filter must hold, taken from the
// records' bytes; false for other tags (a key expression kolt cannot evaluate).
bool expected_of(const DbfFile& dbf, const koltcheck::TagReport& tag, koltcheck::ExpectedTag& out) {
  if (!tag.filter.empty()) return false;
  // The expression must be a bare field name: " lastname " matches LASTNAME, while UPPER(LASTNAME)
  // matches no field and the tag is left uncompared.
  std::string name = upper_trimmed(tag.expression);
  auto f = std::find_if(dbf.fields.begin(), dbf.fields.end(), [&](const DbfField& x) { return x.name == name; });
  if (f == dbf.fields.end()) return false;
  bool suits = (tag.type == 'C' && f->type == 'C') || (tag.type == 'N' && (f->type == 'N' || f->type == 'F')) ||
               (tag.type == 'D' && f->type == 'D');
  if (!suits) return false;
  out.name = tag.name;
  for (uint32_t r = 1; r <= dbf.records; r++) {
    std::string text = dbf.record(r).substr(f->offset, f->length);
    // One such date gives up the whole tag, so out may already hold keys; the caller discards it
    // on false.
    if (tag.type == 'D' && koltcheck::day_number(text) < 0) return false;  // a date no key form agrees on
    out.keys[r] = koltcheck::key_from_text(tag.type, text, tag.key_length);
  }
  return true;
}

// "sound", or the problems one to a line.
void print_problems(const std::vector<std::string>& problems) {
  if (problems.empty()) {
    printf("sound\n");
    return;
  }
  printf("%zu problem%s:\n", problems.size(), problems.size() == 1 ? "" : "s");
  for (const std::string& p : problems) printf("  %s\n", p.c_str());
}

// The memo file the version byte announces: it must exist, and it is checked against
// the memo fields of every record, in the form its header has (dBASE IV: the block
// chain; dBASE III: blocks before the next free one, each text ended). 0 sound, else 1.
int check_memo(const std::string& table) {
  std::string memo = memo_file_of(table);
  if (memo.empty()) return 0;
  if (std::string problem = file_problem(memo); !problem.empty()) {
    if (problem == "not found") printf("%s: the memo file the table announces is missing\n", memo.c_str());
    else printf("%s: the memo file the table announces %s\n", memo.c_str(), problem.c_str());
    return 1;
  }
  std::string bytes;
  koltcheck::read_whole_file(memo, &bytes);
  std::vector<uint32_t> blocks = koltcheck::dbf_memo_blocks(table);
  size_t memos = size_t(std::count_if(blocks.begin(), blocks.end(), [](uint32_t b) { return b != 0; }));
  bool dbase4 = koltcheck::dbt_has_dbase4_header(bytes);
  std::string text = dbase4 ? koltcheck::check_dbt(bytes, blocks) : koltcheck::check_dbt3(bytes, blocks);
  std::vector<std::string> problems;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    problems.push_back(text.substr(at, nl - at));
  printf("%s: %zu memo%s%s, ", memo.c_str(), memos, memos == 1 ? "" : "s", dbase4 ? "" : " (dBASE III memo file)");
  print_problems(problems);
  return problems.empty() ? 0 : 1;
}

// The entries an NDX over one field must hold, from the records' bytes: a character key
// is the field's bytes cut or blank-padded to the key length; a numeric key the value as
// a double; a date key its day number (a blank or invalid date sorts last, as 1e100).
// False for other expressions (kolt cannot evaluate them).
bool ndx_expected(const DbfFile& dbf, const koltcheck::NdxReport& ndx, std::map<uint32_t, std::string>& out) {
  std::string name = upper_trimmed(ndx.expression);
  auto f = std::find_if(dbf.fields.begin(), dbf.fields.end(), [&](const DbfField& x) { return x.name == name; });
  if (f == dbf.fields.end() || ndx.key_length <= 0) return false;
  bool text_key = !ndx.numeric && (f->type == 'C' || f->type == 'D');
  bool number_key = ndx.numeric && (f->type == 'N' || f->type == 'F' || f->type == 'D');
  if (!text_key && !number_key) return false;
  for (uint32_t r = 1; r <= dbf.records; r++) {
    std::string text = dbf.record(r).substr(f->offset, f->length);
    if (text_key) {
      text.resize(size_t(ndx.key_length), ' ');
      out[r] = text;
      continue;
    }
    double value;
    if (f->type == 'D') {
      int32_t day = koltcheck::day_number(text);
      value = day > 0 ? double(day) : 1e100;
    } else {
      value = std::strtod(text.c_str(), nullptr);
    }
    std::string key(8, '\0');
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; i++) key[size_t(i)] = char(bits >> (8 * i));
    out[r] = key;
  }
  return true;
}

}  // namespace

IndexView read_index(const std::string& table) {
  IndexView view;
  view.path = production_index_of(table);
  // Without a path the report stays as constructed, and tag_named then finds nothing in it.
  if (!view.path.empty()) view.report = koltcheck::check_index(view.path, koltcheck::dbf_record_count(table));
  return view;
}

// Only the wanted name is folded; tag names are compared as the report holds them. The pointer
// refers into index and is valid only as long as that view lives unchanged.
const koltcheck::TagReport* tag_named(const IndexView& index, const std::string& name) {
  std::string want = upper_trimmed(name);
  for (const koltcheck::TagReport& tag : index.report.tags)
    if (tag.name == want) return &tag;
  return nullptr;
}

namespace {

bool names_ndx(const std::string& order) {
  // The size test keeps the pointer arithmetic inside the string and also rejects a bare ".ndx".
  return order.size() > 4 && strcasecmp(order.c_str() + order.size() - 4, ".ndx") == 0;
}

}  // namespace

std::string order_file(const std::string& table, const std::string& order) {
  return names_ndx(order) ? order : production_index_of(table);
}

int32_t record_after_in_order(const std::string& table, const std::string& order, int32_t recno) {
  std::vector<uint32_t> records;
  if (names_ndx(order)) {
    records = koltcheck::check_ndx(order).records;
  } else {
    IndexView index = read_index(table);
    // The list is copied because t points into index, which ends with this block.
    if (const koltcheck::TagReport* t = tag_named(index, order)) records = t->records;
  }
  if (records.empty()) return 0;
  // With records 5, 2, 9 in order: recno 0 gives 5, 2 gives 9, and 9, being last, gives 0, as does
  // a number not in the order.
  if (recno <= 0) return int32_t(records.front());
  auto at = std::find(records.begin(), records.end(), uint32_t(recno));
  if (at == records.end() || at + 1 == records.end()) return 0;
  return int32_t(*(at + 1));
}

bool ndx_key_begins_with(const std::string& order, int32_t recno, const std::string& text) {
  if (!names_ndx(order) || recno <= 0) return false;
  koltcheck::NdxReport report = koltcheck::check_ndx(order);
  if (report.numeric) return false;
  for (size_t i = 0; i < report.records.size() && i < report.keys.size(); i++)
    if (report.records[i] == uint32_t(recno)) return report.keys[i].compare(0, text.size(), text) == 0;
  return false;
}

namespace {

// A lock line of /proc/locks or of /proc/self/fdinfo/N ("1: OFDLCK ADVISORY WRITE -1
// fe:00:1234 100 100"): "fe:00:1234 100 100 WRITE", the file and range it covers; "" for
// another line.
// A waiter's line ("1: -> OFDLCK ...") is a lock asked for, not held: "" too.
std::string lock_key(const std::string& line) {
  char kind[16], mode[16], type[16], pid[24], file[64], start[24], end[24];
  const char* at = strchr(line.c_str(), ':');
  if (at == nullptr || sscanf(at + 1, "%15s %15s %15s %23s %63s %23s %23s", kind, mode, type, pid, file, start, end) != 7 ||
      strcmp(kind, "->") == 0)
    return std::string();
  return std::string(file) + " " + start + " " + end + " " + type;
}

// The locks the kernel holds on the file (dev:ino as /proc/locks writes it): all of them,
// or those of this process's descriptors. False when the tables cannot be read.
bool read_locks(const std::string& id, bool own, std::vector<std::string>* keys) {
  std::vector<std::string> sources;
  if (!own) {
    sources.push_back("/proc/locks");
  } else {
    DIR* fds = opendir("/proc/self/fdinfo");
    if (fds == nullptr) return false;
    while (struct dirent* e = readdir(fds))
      if (e->d_name[0] != '.') sources.push_back(std::string("/proc/self/fdinfo/") + e->d_name);
    closedir(fds);
  }
  bool any = false;
  for (const std::string& source : sources) {
    FILE* f = fopen(source.c_str(), "re");
    if (f == nullptr) continue;
    any = true;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      const char* text = line;
      if (own) {
        if (strncmp(line, "lock:", 5) != 0) continue;
        text = line + 5;
      }
      std::string key = lock_key(text);
      if (key.compare(0, id.size() + 1, id + " ") == 0) keys->push_back(key);
    }
    fclose(f);
  }
  return any;
}

}  // namespace

// Locks of one open conflict with those of another open even within one process, so a
// probing lock would take the library's own locks here for another program's. The
// kernel's table of locks less those of this process's descriptors tells them apart;
// where /proc cannot be read, a probe (which counts this process's locks too) decides.
// The kernel writes its table in pieces, and while other programs take and give back
// locks a line may come twice: a range this process holds is its own however often it
// shows (no other program can hold a write lock on it meanwhile).
bool file_locked_by_others(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  char id[64];
  snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  // The kernel writes its table of locks in pieces while other programs change it, so one
  // read may repeat a line or pass one over: a lock held meanwhile shows in one of a few
  // reads.
  std::vector<std::string> own;
  if (read_locks(id, true, &own)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<std::string> all;
      if (!read_locks(id, false, &all)) break;
      if (std::any_of(all.begin(), all.end(),
                      [&](const std::string& key) { return std::find(own.begin(), own.end(), key) == own.end(); }))
        return true;
      if (attempt == 2) return false;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_RDLCK;  // conflicts with any write lock, which is what the locks are
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

namespace {

// Each NDX file walked by its checker and, when its key is one field, compared entry by
// entry with the records: 0 when all are sound, else 1.
int check_ndx_files(const std::vector<std::string>& files, const DbfFile& dbf) {
  int status = 0;
  for (const std::string& path : files) {
    if (std::string problem = file_problem(path); !problem.empty()) {
      printf("%s: %s\n", path.c_str(), problem.c_str());
      status = 1;
      continue;
    }
    // The structure first (entries beyond the table may be stale: judged with the keys).
    koltcheck::NdxReport report = koltcheck::check_ndx(path);
    std::map<uint32_t, std::string> expected;
    bool compared = report.sound() && ndx_expected(dbf, report, expected);
    report = compared ? koltcheck::check_ndx(path, dbf.records, &expected) : koltcheck::check_ndx(path, dbf.records);
    printf("%s: %zu entries, %d level%s%s, ", path.c_str(), report.records.size(), report.depth,
           report.depth == 1 ? "" : "s", compared ? ", compared with the records" : "");
    // Left by a program that ended in the middle of writing: lost space, not damage.
    if (report.leaked_nodes > 0) printf("%u nodes leaked (in no tree), ", unsigned(report.leaked_nodes));
    print_problems(report.problems);
    if (report.stale_entries > 0)
      printf("stale: %u entries, harmless to readers; kolt reindex removes them\n", unsigned(report.stale_entries));
    if (!report.sound()) status = 1;
  }
  return status;
}

}  // namespace

int check_table_files(const std::string& path, const std::vector<std::string>& ndx_files) {
  std::string table = table_file(path);
  if (std::string problem = file_problem(table); !problem.empty()) {
    printf("%s: %s\n", table.c_str(), problem.c_str());
    return 1;
  }
  DbfFile dbf;
  if (!read_dbf(table, dbf) || !table_header_sound(table)) {
    printf("%s: not a dBASE table (bad header)\n", table.c_str());
    return 1;
  }
  printf("%s: %u records\n", table.c_str(), unsigned(dbf.records));
  int status = check_memo(table);
  if (check_ndx_files(ndx_files, dbf) != 0) status = 1;
  IndexView index = read_index(table);
  if (index.path.empty()) {
    if (ndx_files.empty()) printf("no production index\n");
    return status;
  }
  if (access(index.path.c_str(), F_OK) != 0) {
    printf("%s: the production index the table announces is missing\n", index.path.c_str());
    return 1;
  }
  std::vector<koltcheck::ExpectedTag> expected;
  for (const koltcheck::TagReport& tag : index.report.tags) {
    koltcheck::ExpectedTag want;
    if (expected_of(dbf, tag, want)) expected.push_back(want);
  }
  koltcheck::IndexReport report = koltcheck::check_index(index.path, dbf.records, &expected);
  printf("%s: %zu tags, blocks of %u bytes, %zu on the free list", index.path.c_str(), report.tags.size(),
         unsigned(report.block_units * 512), report.free_list.size());
  // Left by a program that ended in the middle of writing: lost space, not damage.
  if (report.lost_units > 0) printf(", %u units of 512 bytes leaked (in no tree and not free)", unsigned(report.lost_units));
  printf("\n");
  for (const koltcheck::TagReport& tag : report.tags) {
    bool compared = std::any_of(expected.begin(), expected.end(),
                                [&](const koltcheck::ExpectedTag& e) { return e.name == tag.name; });
    printf("  tag %-10s %zu entries, %d level%s%s\n", tag.name.c_str(), tag.records.size(), tag.depth,
           tag.depth == 1 ? "" : "s", compared ? ", compared with the records" : "");
  }
  print_problems(report.problems);
  if (report.stale_entries > 0)
    printf("stale: %u entries, harmless to readers; kolt reindex removes them\n", unsigned(report.stale_entries));
  return report.sound() ? status : 1;
}

}  // namespace kolt
