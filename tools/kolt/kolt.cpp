// kolt: a command-line window onto a dBASE IV table. It loads libkoltdb4.so at run
// time and does all its data access through _KOLTDBASE, exactly as a BASIC program
// would: host string blocks, file numbers, packed field numbers, error numbers.
//
//   kolt [OPTIONS] info FILE
//   kolt [OPTIONS] dump FILE [--csv]
//   kolt [OPTIONS] get FILE RECNO FIELD
//   kolt [OPTIONS] set FILE RECNO FIELD=VALUE...
//   kolt [OPTIONS] append FILE FIELD=VALUE...
//   kolt [OPTIONS] delete|recall FILE RECNO
//
// Options: --lib PATH (the library), --wait SECONDS (how long a record held by another
// program is waited for: 0 one attempt, -1 no limit; the library's default is 60).
//
// Exit status: 0 done, 1 the library refused (its message is printed), 2 usage error.
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "koltdb.h"

namespace {

using Entry = int32_t (*)(int16_t, ...);
Entry db = nullptr;

const char* kUsage =
    "usage: kolt [--lib PATH] [--wait SECONDS] COMMAND FILE ...\n"
    "  info FILE                     fields and record count\n"
    "  dump FILE [--csv]             every record, with its deletion mark\n"
    "  get FILE RECNO FIELD          one field value\n"
    "  set FILE RECNO FIELD=VALUE... change fields of a record\n"
    "  append FILE FIELD=VALUE...    add a record\n"
    "  delete FILE RECNO             mark a record deleted\n"
    "  recall FILE RECNO             remove the deletion mark\n"
    "Dates are written DD.MM.YYYY. --wait: how long a record that another program\n"
    "holds is waited for (0 one attempt, -1 no limit, default 60). The library is taken from --lib, else from\n"
    "KOLTDB4_LIBRARY, else from the build tree or the installed libkoltdb4.so.\n";

[[noreturn]] void usage_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("kolt: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  va_end(args);
  exit(2);
}

// A host string variable: `block` is the variable, &block the reference handed over.
struct HostString {
  void* block = nullptr;
  HostString(const std::string& text, size_t length) {
    block = koltdb_string_make(nullptr, uint16_t(length));
    if (!block) {
      fputs("kolt: out of memory\n", stderr);
      exit(1);
    }
    memcpy(koltdb_string_chars(block), text.data(), text.size() < length ? text.size() : length);
  }
  explicit HostString(size_t length) : HostString(std::string(), length) {}
  ~HostString() { free(block); }
  HostString(const HostString&) = delete;
  HostString& operator=(const HostString&) = delete;
  void** ref() { return &block; }
  std::string text() const {
    return std::string(koltdb_string_chars(block), koltdb_string_length(block));
  }
};

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string trim(std::string s) {
  s = trim_right(s);
  size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

// Prints the library's message for the call that just failed and ends the program.
// The files are left as they are: pending changes of the record buffer are dropped
// rather than half written.
[[noreturn]] void library_failure(const std::string& what) {
  HostString message(80);
  std::string text = "call failed";
  if (db(HF_ERROR_TEXT, message.ref()) != 0) text = trim(message.text());
  fprintf(stderr, "kolt: %s: %s\n", what.c_str(), text.c_str());
  exit(1);
}

int32_t error_number() { return db(HF_ERROR_NUMBER); }

std::string self_dir() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void load_library(const char* option_path) {
  std::vector<std::string> candidates;
  if (option_path) {
    candidates.push_back(option_path);
  } else if (const char* env = getenv("KOLTDB4_LIBRARY"); env && *env) {
    candidates.push_back(env);
  } else {
    std::string dir = self_dir();
    if (!dir.empty()) {
      candidates.push_back(dir + "/../../libkoltdb4.so");  // build tree: build/tools/kolt/kolt
      candidates.push_back(dir + "/../lib/libkoltdb4.so");  // installed: prefix/bin/kolt
    }
    candidates.push_back("libkoltdb4.so");  // the loader's search path
  }
  std::string errors;
  for (const std::string& path : candidates) {
    // A path that names no file is skipped quietly unless it is the only choice.
    if (path.find('/') != std::string::npos && access(path.c_str(), F_OK) != 0 &&
        candidates.size() > 1)
      continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      errors += std::string("\n  ") + dlerror();
      continue;
    }
    db = reinterpret_cast<Entry>(dlsym(handle, "_KOLTDBASE"));
    if (db) return;
    errors += "\n  " + path + ": no _KOLTDBASE";
  }
  fprintf(stderr, "kolt: cannot load libkoltdb4.so (give --lib PATH or KOLTDB4_LIBRARY):%s\n",
          errors.c_str());
  exit(1);
}

const int kDefaultWait = INT_MIN;  // leave the library's lock wait as it is

struct FieldInfo {
  std::string name;
  char type = ' ';
  int32_t length = 0;
  int32_t decimals = 0;
  int32_t packed = 0;
};

struct Table {
  std::string path;
  int file = 0;
  std::vector<FieldInfo> fields;
};

void open_table(Table& t, const std::string& path, int wait) {
  t.path = path;
  if (path.size() > 120) usage_error("%s: file names are at most 120 characters", path.c_str());
  HostString name(path, path.size());
  t.file = db(HF_OPEN, name.ref());
  if (t.file == 0) library_failure(path);
  if (wait != kDefaultWait) db(HF_SET_LOCK_WAIT, t.file, wait);
  int32_t count = db(HF_FIELD_COUNT, t.file);
  for (int i = 1; i <= count; i++) {
    FieldInfo f;
    HostString name_out(11), type_out(1);
    if (db(HF_FIELD_NAME, t.file, i, name_out.ref()) == 0 ||
        db(HF_FIELD_TYPE, t.file, i, type_out.ref()) == 0)
      library_failure(path + ": field " + std::to_string(i));
    f.name = trim(name_out.text());
    f.type = type_out.text()[0];
    f.length = db(HF_FIELD_LENGTH, t.file, i);
    f.decimals = db(HF_FIELD_DECIMALS, t.file, i);
    f.packed = KOLTDB_PACKED_FIELD(t.file, i);
    t.fields.push_back(f);
  }
}

void close_table(Table& t) {
  db(HF_CLOSE, t.file);
  db(HF_SHUTDOWN);
}

bool readable_type(char type) { return strchr("CNFLDM", type) != nullptr; }

// The value of a field of the current record, trailing blanks trimmed (numbers also
// lose their leading blanks; a blank date is empty).
std::string read_field(const Table& t, const FieldInfo& f) {
  if (!readable_type(f.type)) return std::string();
  size_t length = f.type == 'D' ? 10 : f.type == 'M' ? 65535 : size_t(f.length);
  HostString value(length);
  if (db(HF_GET_FIELD, f.packed, int(HT_STRING), value.ref()) == 0)
    library_failure(t.path + ": " + f.name);
  std::string text = trim_right(value.text());
  if (f.type == 'N' || f.type == 'F') text = trim(text);
  if (f.type == 'D' && text.find_first_not_of(" .") == std::string::npos) text.clear();
  return text;
}

const FieldInfo& field_named(const Table& t, const std::string& name) {
  HostString host(name, name.size());
  int32_t packed = db(HF_FIELD_NUMBER, t.file, host.ref());
  if (packed == 0) library_failure(t.path + ": " + name);
  int index = packed & 0xFFFF;
  if (index < 1 || size_t(index) > t.fields.size()) library_failure(t.path + ": " + name);
  return t.fields[size_t(index) - 1];
}

int32_t parse_recno(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < 1 || value > INT32_MAX)
    usage_error("'%s' is not a record number", text);
  return int32_t(value);
}

void go(const Table& t, int32_t recno) {
  if (db(HF_GO, t.file, recno) == 0) library_failure(t.path + ": record " + std::to_string(recno));
}

bool is_digits(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; i++)
    if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Checks a value before it goes into a field, so that nothing is cut or garbled on
// the way in (the library clips over-long text and drops high digits of numbers).
// Returns the text to hand over.
std::string checked_value(const FieldInfo& f, const std::string& value) {
  const char* name = f.name.c_str();
  switch (f.type) {
    case 'C':
      if (value.size() > size_t(f.length))
        usage_error("%s: '%s' is longer than %d characters", name, value.c_str(), int(f.length));
      return value;
    case 'L':
      if (value.empty()) return " ";
      if (value.size() != 1 || !strchr("TtFfYyNn?", value[0]))
        usage_error("%s: logical values are T, F, Y, N or ?", name);
      return value;
    case 'D': {
      if (value.empty()) return std::string(10, ' ');
      static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      bool form = value.size() == 10 && value[2] == '.' && value[5] == '.' &&
                  is_digits(value, 0, 2) && is_digits(value, 3, 2) && is_digits(value, 6, 4);
      int day = form ? atoi(value.substr(0, 2).c_str()) : 0;
      int month = form ? atoi(value.substr(3, 2).c_str()) : 0;
      int year = form ? atoi(value.substr(6, 4).c_str()) : 0;
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      if (!form || month < 1 || month > 12 || day < 1 || day > days[month - 1] ||
          (month == 2 && day == 29 && !leap))
        usage_error("%s: '%s' is not a date DD.MM.YYYY", name, value.c_str());
      return value;
    }
    case 'N':
    case 'F': {
      std::string v = trim(value);
      if (v.empty()) return v;
      size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
      size_t int_digits = 0, frac_digits = 0;
      while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) i++, int_digits++;
      if (i < v.size() && v[i] == '.') {
        i++;
        while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) i++, frac_digits++;
      }
      if (i != v.size() || int_digits + frac_digits == 0)
        usage_error("%s: '%s' is not a number", name, value.c_str());
      size_t int_part = v.find('.') == std::string::npos ? v.size() : v.find('.');
      size_t room = f.decimals > 0 ? size_t(f.length - f.decimals - 1) : size_t(f.length);
      if (int_part > room || frac_digits > size_t(f.decimals))
        usage_error("%s: '%s' does not fit %d digits with %d decimals", name, value.c_str(),
                    int(f.length), int(f.decimals));
      return v;
    }
    case 'M':
      if (value.size() > 65535) usage_error("%s: memo texts are at most 65535 bytes here", name);
      return value;
    default:
      usage_error("%s: fields of type %c cannot be written", name, f.type);
  }
}

void put_fields(const Table& t, char** assignments, int count) {
  for (int i = 0; i < count; i++) {
    std::string a = assignments[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) usage_error("'%s' is not FIELD=VALUE", a.c_str());
    const FieldInfo& f = field_named(t, a.substr(0, eq));
    std::string value = checked_value(f, a.substr(eq + 1));
    HostString host(value, value.size());
    if (db(HF_PUT_FIELD, f.packed, int(HT_STRING), host.ref()) == 0)
      library_failure(t.path + ": " + f.name);
  }
}

// ---- commands ----

int cmd_info(Table& t) {
  int32_t count = db(HF_RECORD_COUNT, t.file);
  if (count == 0 && error_number() != 0) library_failure(t.path);
  printf("%s\n", t.path.c_str());
  printf("  #  Name        Type  Length  Decimals\n");
  for (size_t i = 0; i < t.fields.size(); i++) {
    const FieldInfo& f = t.fields[i];
    printf("%3zu  %-10s  %c     %6d  %8d\n", i + 1, f.name.c_str(), f.type, int(f.length),
           int(f.decimals));
  }
  printf("Fields: %zu\nRecords: %d\n", t.fields.size(), int(count));
  return 0;
}

// Control characters shown as escapes, so that one record stays on one line.
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string csv_cell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

int column_width(const FieldInfo& f) {
  int width = f.type == 'D' ? 10 : f.type == 'M' ? 0 : int(f.length);
  return width > int(f.name.size()) ? width : int(f.name.size());
}

int cmd_dump(Table& t, bool csv) {
  if (csv) {
    std::string line = "_RECNO,_DELETED";
    for (const FieldInfo& f : t.fields) line += "," + csv_cell(f.name);
    printf("%s\r\n", line.c_str());
  } else {
    std::string line = "  Recno Del";
    for (const FieldInfo& f : t.fields) {
      line += " ";
      std::string cell = f.name;
      if (f.type != 'M') cell.resize(size_t(column_width(f)), ' ');
      line += cell;
    }
    printf("%s\n", trim_right(line).c_str());
  }
  bool more = db(HF_TOP, t.file) != 0;
  if (!more && error_number() != 0) library_failure(t.path);
  while (more) {
    int32_t recno = db(HF_RECORD_NUMBER, t.file);
    bool deleted = db(HF_DELETED, t.file) != 0;
    std::string line;
    if (csv) {
      line = std::to_string(recno) + (deleted ? ",*" : ",");
      for (const FieldInfo& f : t.fields) line += "," + csv_cell(read_field(t, f));
      printf("%s\r\n", line.c_str());
    } else {
      char head[32];
      snprintf(head, sizeof head, "%7d %s", int(recno), deleted ? "*  " : "   ");
      line = head;
      for (const FieldInfo& f : t.fields) {
        std::string cell = one_line(read_field(t, f));
        int width = column_width(f);
        bool right = f.type == 'N' || f.type == 'F';
        if (int(cell.size()) < width)
          cell = right ? std::string(size_t(width) - cell.size(), ' ') + cell
                       : cell + std::string(size_t(width) - cell.size(), ' ');
        line += " " + cell;
      }
      printf("%s\n", trim_right(line).c_str());
    }
    more = db(HF_SKIP, t.file, int32_t(1)) != 0;
    if (!more && error_number() != 0) library_failure(t.path);
  }
  return 0;
}

int cmd_get(Table& t, int32_t recno, const std::string& field) {
  const FieldInfo& f = field_named(t, field);
  go(t, recno);
  printf("%s\n", read_field(t, f).c_str());
  return 0;
}

int cmd_set(Table& t, int32_t recno, char** assignments, int count) {
  go(t, recno);
  put_fields(t, assignments, count);
  go(t, recno);  // moving writes the changed record; a refusal is reported here
  return 0;
}

int cmd_append(Table& t, char** assignments, int count) {
  // Straight after the open no record is current, so skipping past the last record goes
  // to end of file without reading (and locking) any record. At end of file the buffer is
  // blank and nothing is saved before the append, so no existing record is touched. A
  // skip that lands on a record means another program appended meanwhile: try again.
  for (;;) {
    int32_t records = db(HF_RECORD_COUNT, t.file);
    if (error_number() != 0) library_failure(t.path);
    if (db(HF_SKIP, t.file, int32_t(records + 2)) == 0) break;
  }
  if (error_number() != 0) library_failure(t.path);
  put_fields(t, assignments, count);
  if (db(HF_APPEND, t.file) == 0) library_failure(t.path + ": append");
  printf("%d\n", int(db(HF_RECORD_NUMBER, t.file)));
  return 0;
}

int cmd_mark(Table& t, int32_t recno, bool remove) {
  go(t, recno);
  db(remove ? HF_DELETE : HF_RECALL, t.file);
  go(t, recno);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* lib = nullptr;
  int wait = kDefaultWait;
  int a = 1;
  while (a < argc && strncmp(argv[a], "--", 2) == 0) {
    std::string opt = argv[a];
    if (opt == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (opt == "--lib" && a + 1 < argc) {
      lib = argv[a + 1];
      a += 2;
    } else if (opt == "--wait" && a + 1 < argc) {
      char* end = nullptr;
      long w = strtol(argv[a + 1], &end, 10);
      if (*argv[a + 1] == '\0' || *end != '\0' || w < -1 || w > 32767)
        usage_error("--wait takes seconds: 0 to 32767, or -1 for no limit");
      wait = int(w);
      a += 2;
    } else if (opt.rfind("--lib=", 0) == 0) {
      lib = argv[a] + 6;
      a += 1;
    } else {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  int n = argc - a;  // words from the command on
  if (n < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[a];
  char** args = argv + a + 2;  // after COMMAND FILE
  int rest = n - 2;
  bool csv = false;
  if (cmd == "info" || cmd == "dump") {
    if (cmd == "dump" && rest == 1 && strcmp(args[0], "--csv") == 0) {
      csv = true;
    } else if (rest != 0) {
      fputs(kUsage, stderr);
      return 2;
    }
  } else if ((cmd == "get" && rest != 2) || (cmd == "set" && rest < 2) ||
             (cmd == "append" && rest < 1) ||
             ((cmd == "delete" || cmd == "recall") && rest != 1)) {
    fputs(kUsage, stderr);
    return 2;
  } else if (cmd != "get" && cmd != "set" && cmd != "append" && cmd != "delete" &&
             cmd != "recall") {
    fputs(kUsage, stderr);
    return 2;
  }
  int32_t recno = 0;
  if (cmd == "get" || cmd == "set" || cmd == "delete" || cmd == "recall")
    recno = parse_recno(args[0]);

  load_library(lib);
  if (db(HF_INIT) != -1) {
    fputs("kolt: the library did not initialise\n", stderr);
    return 1;
  }
  Table t;
  open_table(t, argv[a + 1], wait);
  int rc = 0;
  if (cmd == "info") rc = cmd_info(t);
  else if (cmd == "dump") rc = cmd_dump(t, csv);
  else if (cmd == "get") rc = cmd_get(t, recno, args[1]);
  else if (cmd == "set") rc = cmd_set(t, recno, args + 1, rest - 1);
  else if (cmd == "append") rc = cmd_append(t, args, rest);
  else rc = cmd_mark(t, recno, cmd == "delete");
  close_table(t);
  if (fflush(stdout) != 0) {
    perror("kolt: writing the output");
    return 1;
  }
  return rc;
}
