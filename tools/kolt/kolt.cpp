// kolt: a command-line window onto a dBASE table. It loads the library at run time and
// does all its data access through _KOLTDBASE, exactly as a BASIC program would: host
// string blocks, file numbers, packed field numbers, error numbers.
//
// Each command is one row of kCommands (name, arguments, help line, handler); options are
// rows of kOptions, either for every command or for one. Adding a command is adding a
// handler and a row.
//
// Exit status: 0 done, 1 refused (by the library, a file, a lock or a value; the reason
// is printed), 2 usage error.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "check/index_check.h"
#include "check/ndx_check.h"
#include "kolt_lib.h"

using namespace kolt;

namespace {

struct Invocation {
  const char* lib = nullptr;
  int wait = 60;
  std::map<std::string, std::string> options;  // command options given, with their values
  std::vector<std::string> indexes;             // --index files, in the order given
  std::vector<std::string> words;               // the command, then its arguments
  const std::string& file() const { return words[1]; }
  bool has(const char* option) const { return options.count(option) != 0; }
};

// ---- values going in ----

bool is_digits(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; i++)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool real_date(const std::string& v) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (v.size() != 10 || v[2] != '.' || v[5] != '.' || !is_digits(v, 0, 2) || !is_digits(v, 3, 2) ||
      !is_digits(v, 6, 4))
    return false;
  int day = atoi(v.substr(0, 2).c_str()), month = atoi(v.substr(3, 2).c_str());
  int year = atoi(v.substr(6, 4).c_str());
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && !(month == 2 && day == 29 && !leap);
}

// The longest memo text that can be read back: its stored length (text + 8) stays
// below 65,535.
const size_t kMemoLimit = 65526;

// Checks a value before it goes into a field, so that nothing is cut or garbled on the
// way in (the library clips over-long text and drops high digits of numbers). Lengths are
// the table's bytes. Sets *text to what is handed over; returns why it cannot go in, or "".
std::string value_problem(const FieldInfo& f, const std::string& value, std::string* text) {
  *text = value;
  std::string quoted = "'" + value + "'";
  switch (f.type) {
    case 'C':
      if (value.size() > size_t(f.length))
        return quoted + " is " + std::to_string(value.size()) + " bytes; the field holds " +
               std::to_string(f.length);
      return "";
    case 'L':
      if (value.empty()) *text = " ";
      else if (value.size() != 1 || !strchr("TtFfYyNn?", value[0])) return "logical values are T, F, Y, N or ?";
      return "";
    case 'D':
      if (value.empty()) *text = std::string(10, ' ');
      else if (!real_date(value)) return quoted + " is not a date DD.MM.YYYY";
      return "";
    case 'N':
    case 'F': {
      std::string v = value;
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(' ') + 1);
      *text = v;
      if (v.empty()) return "";
      size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
      size_t int_digits = 0, frac_digits = 0;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, int_digits++;
      if (i < v.size() && v[i] == '.') {
        i++;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, frac_digits++;
      }
      if (i != v.size() || int_digits + frac_digits == 0) return quoted + " is not a number";
      size_t int_part = v.find('.') == std::string::npos ? v.size() : v.find('.');
      int digits = f.decimals > 0 ? f.length - f.decimals - 1 : f.length;
      size_t room = digits > 0 ? size_t(digits) : 0;
      if (int_part > room || frac_digits > size_t(f.decimals))
        return quoted + " does not fit " + std::to_string(f.length) + " digits with " + std::to_string(f.decimals) +
               " decimals";
      return "";
    }
    case 'M':
      if (value.size() > kMemoLimit)
        return "the text is " + std::to_string(value.size()) + " bytes; memo texts are at most " +
               std::to_string(kMemoLimit);
      return "";
    default:
      return std::string("fields of type ") + f.type + " cannot be written";
  }
}

struct Assignment {
  const FieldInfo* field;
  std::string text;
};

// Every FIELD=VALUE is checked before anything is written.
std::vector<Assignment> assignments(Table& t, const std::vector<std::string>& words, size_t from) {
  std::vector<Assignment> out;
  for (size_t i = from; i < words.size(); i++) {
    const std::string& a = words[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) usage_error("'%s' is not FIELD=VALUE", a.c_str());
    Assignment as{&field_named(t, a.substr(0, eq)), std::string()};
    std::string problem = value_problem(*as.field, a.substr(eq + 1), &as.text);
    if (!problem.empty()) refused("%s: %s: %s", t.path.c_str(), as.field->name.c_str(), problem.c_str());
    out.push_back(as);
  }
  return out;
}

void put_fields(const Table& t, const std::vector<Assignment>& list) {
  for (const Assignment& a : list) {
    HostString host(a.text, a.text.size());
    if (db(HF_PUT_FIELD, a.field->packed, int(HT_STRING), host.ref()) == 0) library_failure(t, a.field->name);
  }
}

int32_t parse_recno(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > INT32_MAX)
    usage_error("'%s' is not a record number", text.c_str());
  return int32_t(value);
}

// ---- values going out ----

// Columns a text takes on a terminal: UTF-8 characters by their width, other bytes (a
// table in a one-byte code page) one column each.
size_t display_width(const std::string& s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!valid || n == 1) {
      width++;
      i++;
      continue;
    }
    wchar_t code = wchar_t(c & (0x7F >> n));
    for (size_t k = 1; k < n; k++) code = wchar_t((code << 6) | (s[i + k] & 0x3F));
    int w = wcwidth(code);
    width += w < 0 ? 1 : size_t(w);
    i += n;
  }
  return width;
}

// Control characters shown as escapes, so that one record stays on one line.
void append_one_line(std::string& line, const std::string& s) {
  for (char c : s) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else if (c == '\t') line += "\\t";
    else if (c == '\\') line += "\\\\";
    else line += c;
  }
}

void append_csv_cell(std::string& line, const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    line += s;
    return;
  }
  line += '"';
  for (char c : s) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

void append_padded(std::string& line, const std::string& cell, size_t width, bool right) {
  size_t shown = display_width(cell);
  size_t pad = shown < width ? width - shown : 0;
  if (right) line.append(pad, ' ');
  line += cell;
  if (!right) line.append(pad, ' ');
}

size_t column_width(const FieldInfo& f) {
  size_t width = f.type == 'D' ? 10 : f.type == 'M' ? 0 : size_t(f.length);
  return std::max(width, display_width(f.name));
}

void put_line(std::string& line, const char* end) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += end;
  fwrite(line.data(), 1, line.size(), stdout);
}

// ---- commands ----

// The production index beside the table (its name with the extension MDX), or "".
std::string index_path(const Table& t) {
  std::string base = t.path;
  size_t slash = base.rfind('/'), dot = base.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  for (const char* ext : {".MDX", ".mdx"}) {
    std::string path = base + ext;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      fclose(f);
      return path;
    }
  }
  return "";
}

// Opens every --index file (dBASE III tables; each is then kept current by the library's
// writes) and makes the first one the order.
void open_indexes(Table& t, const Invocation& inv) {
  for (size_t i = inv.indexes.size(); i-- > 0;) {
    HostString name(inv.indexes[i], inv.indexes[i].size());
    if (db(HF_SELECT_INDEX, t.file, name.ref()) != -1) library_failure(t, "index " + inv.indexes[i]);
  }
}

// The --index files walked by the independent checker; false when one has a problem.
bool check_ndx_files(const Invocation& inv, int32_t count) {
  bool sound = true;
  for (const std::string& path : inv.indexes) {
    koltcheck::NdxReport report = koltcheck::check_ndx(path, uint32_t(count > 0 ? count : 0));
    printf("index %s: %zu entries, %d levels\n", path.c_str(), report.records.size(), report.depth);
    if (!report.ok()) {
      fputs(koltcheck::ndx_problems_text(report).c_str(), stdout);
      sound = false;
    }
  }
  return sound;
}

// Makes the named tag the order (function 3), or ends kolt saying there is none.
void select_tag(Table& t, const std::string& tag) {
  HostString name(tag, tag.size());
  if (db(HF_SELECT_INDEX, t.file, name.ref()) != -1) refused("%s: no tag %s", t.path.c_str(), tag.c_str());
}

int cmd_info(Table& t, const Invocation&) {
  int32_t count = record_count(t);
  printf("%s\n", t.path.c_str());
  printf("  #  Name        Type  Length  Decimals\n");
  for (size_t i = 0; i < t.fields.size(); i++) {
    const FieldInfo& f = t.fields[i];
    printf("%3zu  %-10s  %c     %6d  %8d\n", i + 1, f.name.c_str(), f.type, int(f.length), int(f.decimals));
  }
  printf("Fields: %zu\nRecords: %d\n", t.fields.size(), int(count));
  std::string mdx = index_path(t);
  if (mdx.empty()) return 0;
  // The tags as the index file states them, read by the independent checker.
  koltcheck::IndexReport report = koltcheck::check_index(mdx, uint32_t(count > 0 ? count : 0));
  printf("Tags: %zu (%s)\n", report.tags.size(), mdx.c_str());
  for (const koltcheck::TagReport& tag : report.tags) {
    printf("  %-10s %c %3d  %s%s  key %s", tag.name.c_str(), tag.type, tag.key_length, tag.unique ? "unique " : "",
           tag.descending ? "descending" : "ascending", tag.expression.c_str());
    if (!tag.filter.empty()) printf("  for %s", tag.filter.c_str());
    printf("\n");
  }
  return 0;
}

// One pass in record order. Each field is read into its own host string, made once and
// sized to the field, and each line is built in one buffer: the pass costs the library's
// calls and little else.
int cmd_dump(Table& t, const Invocation& inv) {
  static char out_buffer[1 << 16];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  bool csv = inv.has("--csv");
  if (inv.has("--lock")) lock_whole_table(t);
  if (!csv) setlocale(LC_CTYPE, "C.UTF-8");  // character widths for the columns
  const char* end = csv ? "\r\n" : "\n";
  std::string line, value;
  if (csv) {
    line = "_RECNO,_DELETED";
    for (const FieldInfo& f : t.fields) append_csv_cell(line += ',', f.name);
  } else {
    line = "  Recno Del";
    for (const FieldInfo& f : t.fields) append_padded(line += ' ', f.name, column_width(f), false);
  }
  put_line(line, end);
  if (inv.has("--tag")) select_tag(t, inv.options.at("--tag"));
  for (bool more = to_first(t); more; more = to_next(t)) {
    bool deleted = db(HF_DELETED, t.file) != 0;
    line.clear();
    if (csv) {
      line += std::to_string(t.recno);
      line += deleted ? ",*" : ",";
      for (FieldInfo& f : t.fields) append_csv_cell(line += ',', read_field(t, f, value));
    } else {
      char head[32];
      snprintf(head, sizeof head, "%7d %s", int(t.recno), deleted ? "*  " : "   ");
      line += head;
      std::string cell;
      for (FieldInfo& f : t.fields) {
        cell.clear();
        append_one_line(cell, read_field(t, f, value));
        append_padded(line += ' ', cell, column_width(f), f.type == 'N' || f.type == 'F');
      }
    }
    put_line(line, end);
  }
  return 0;
}

int cmd_get(Table& t, const Invocation& inv) {
  int32_t recno = parse_recno(inv.words[2]);
  FieldInfo& f = field_named(t, inv.words[3]);
  go_to(t, recno);
  std::string value;
  printf("%s\n", read_field(t, f, value).c_str());
  return 0;
}

int cmd_set(Table& t, const Invocation& inv) {
  int32_t recno = parse_recno(inv.words[2]);
  std::vector<Assignment> list = assignments(t, inv.words, 3);
  go_to(t, recno);
  put_fields(t, list);
  save_by_moving(t, recno, ("record " + std::to_string(recno)).c_str());
  return 0;
}

int cmd_append(Table& t, const Invocation& inv) {
  std::vector<Assignment> list = assignments(t, inv.words, 2);
  to_end(t);
  put_fields(t, list);
  printf("%d\n", int(append(t)));
  return 0;
}

// Seeks KEY in TAG (function 5: a date as DD.MM.YYYY, a prefix of a character key counts
// as found) and prints the record found, one FIELD: value line each; exit 1 when no key is
// equal.
int cmd_seek(Table& t, const Invocation& inv) {
  select_tag(t, inv.words[2]);
  HostString key(inv.words[3], inv.words[3].size());
  int32_t found = db(HF_SEEK, t.file, int16_t(HT_STRING), key.ref());
  if (found != -1) {
    if (db(HF_ERROR_NUMBER) != 0) library_failure(t, "seek");
    printf("not found: %s\n", inv.words[3].c_str());
    return 1;
  }
  t.recno = db(HF_RECORD_NUMBER, t.file);
  printf("Record: %d%s\n", int(t.recno), db(HF_DELETED, t.file) != 0 ? " (deleted)" : "");
  std::string value;
  for (FieldInfo& f : t.fields) printf("%s: %s\n", f.name.c_str(), read_field(t, f, value).c_str());
  return 0;
}

// Walks every tag of the production index with the independent checker: order,
// separators, blocks, and every record's entry against its key; exit 1 when anything is
// wrong. A table without an index has nothing to check.
int cmd_check(Table& t, const Invocation& inv) {
  std::string mdx = index_path(t);
  int32_t count = record_count(t);
  bool ndx_sound = check_ndx_files(inv, count);
  if (mdx.empty()) {
    if (inv.indexes.empty()) printf("%s: no production index\n", t.path.c_str());
    return ndx_sound ? 0 : 1;
  }
  koltcheck::IndexReport report = koltcheck::check_index(mdx, uint32_t(count > 0 ? count : 0));
  for (const koltcheck::TagReport& tag : report.tags)
    printf("tag %-10s %zu entries, %d levels\n", tag.name.c_str(), tag.records.size(), tag.depth);
  if (report.ok()) {
    printf("%s: sound\n", mdx.c_str());
    return ndx_sound ? 0 : 1;
  }
  fputs(koltcheck::problems_text(report).c_str(), stdout);
  return 1;
}

int mark(Table& t, const Invocation& inv, int16_t function) {
  int32_t recno = parse_recno(inv.words[2]);
  go_to(t, recno);
  db(function, t.file);
  save_by_moving(t, recno, ("record " + std::to_string(recno)).c_str());
  return 0;
}
int cmd_delete(Table& t, const Invocation& inv) { return mark(t, inv, HF_DELETE); }
int cmd_recall(Table& t, const Invocation& inv) { return mark(t, inv, HF_RECALL); }

struct Command {
  const char* name;
  const char* arguments;  // after the command; the last may end in "..." (one or more)
  const char* summary;
  int (*run)(Table&, const Invocation&);
};

const Command kCommands[] = {
    {"info", "FILE", "fields (type, length, decimals), record count and tags", cmd_info},
    {"dump", "FILE", "every record with its deletion mark (--csv: RFC 4180 CSV; --lock: whole file; --tag NAME: in that tag's order)", cmd_dump},
    {"seek", "FILE TAG KEY", "the record whose key in TAG equals KEY (dates DD.MM.YYYY)", cmd_seek},
    {"check", "FILE", "the production index walked tag by tag: what is wrong (exit 1)", cmd_check},
    {"get", "FILE RECNO FIELD", "one field value", cmd_get},
    {"set", "FILE RECNO FIELD=VALUE...", "change fields of a record", cmd_set},
    {"append", "FILE FIELD=VALUE...", "add a record; prints its number", cmd_append},
    {"delete", "FILE RECNO", "mark a record deleted", cmd_delete},
    {"recall", "FILE RECNO", "remove the deletion mark", cmd_recall},
};

struct Option {
  const char* name;
  const char* value;    // the value's name; nullptr for a flag
  const char* command;  // the one command it belongs to; nullptr: every command
};

const Option kOptions[] = {
    {"--lib", "PATH", nullptr},
    {"--index", "FILE.NDX", nullptr},
    {"--wait", "SECONDS", nullptr},
    {"--csv", nullptr, "dump"},
    {"--lock", nullptr, "dump"},
    {"--tag", "NAME", "dump"},
};

void print_help(FILE* to) {
  fputs("usage: kolt [--lib PATH] [--wait SECONDS] [--index FILE.NDX]... COMMAND FILE ...\n", to);
  for (const Command& c : kCommands) {
    std::string call = std::string(c.name) + " " + c.arguments;
    fprintf(to, "  %-32s %s\n", call.c_str(), c.summary);
  }
  fputs("Options may stand anywhere; -h, --help and help show this; --version the version.\n"
        "Dates are written DD.MM.YYYY. --wait: how long a record that another program holds\n"
        "is waited for (0 one attempt, -1 no limit, default 60). dump --lock locks the whole\n"
        "table for the run: faster, and other programs wait to write until it ends. The\n"
        "library is taken from --lib, else from KOLTDB4_LIBRARY, else the installed or built\n"
        "libkoltdb4.so.\n"
        "--index (dBASE III tables, repeatable): every index named is opened and kept current\n"
        "by the writes; the first gives the order. seek takes an NDX file name as TAG; check\n"
        "also walks the --index files.\n"
        "Exit status: 0 done, 1 refused (the reason is printed), 2 usage error.\n",
        to);
}

std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  for (const char* p = text; *p;) {
    const char* e = strchr(p, ' ');
    out.emplace_back(p, e ? size_t(e - p) : strlen(p));
    p = e ? e + 1 : p + strlen(p);
  }
  return out;
}

const Command& command_named(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return c;
  std::string names;
  for (const Command& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
  usage_error("unknown command '%s' (commands: %s)", name.c_str(), names.c_str());
}

void check_arguments(const Command& c, const Invocation& inv) {
  std::vector<std::string> wanted = split(c.arguments);
  bool repeats = wanted.back().size() > 3 && wanted.back().compare(wanted.back().size() - 3, 3, "...") == 0;
  size_t given = inv.words.size() - 1;
  if (given < wanted.size()) {
    std::string missing = wanted[given];
    if (repeats && given + 1 == wanted.size()) missing.resize(missing.size() - 3);
    usage_error("%s: missing %s (usage: kolt %s %s)", c.name, missing.c_str(), c.name, c.arguments);
  }
  if (!repeats && given > wanted.size())
    usage_error("%s: unexpected argument '%s' (usage: kolt %s %s)", c.name, inv.words[wanted.size() + 1].c_str(),
                c.name, c.arguments);
}

bool looks_negative_number(const char* s) { return s[0] == '-' && s[1] >= '0' && s[1] <= '9'; }

int parse_wait(const std::string& text) {
  char* end = nullptr;
  long w = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || w < -1 || w > 32767)
    usage_error("--wait takes seconds: 0 to 32767, or -1 for no limit (not '%s')", text.c_str());
  return int(w);
}

Invocation parse(int argc, char** argv) {
  Invocation inv;
  bool options_done = false, help = false;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    if (options_done || arg.size() < 2 || arg[0] != '-' || looks_negative_number(argv[a])) {
      inv.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--version") {
      printf("kolt %s\n", KOLTDB_VERSION);
      exit(0);
    }
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    const Option* option = nullptr;
    for (const Option& o : kOptions)
      if (name == o.name) option = &o;
    if (!option) usage_error("unknown option '%s' (see kolt --help)", name.c_str());
    std::string value;
    if (option->value && eq != std::string::npos) value = arg.substr(eq + 1);
    else if (option->value && a + 1 < argc) value = argv[++a];
    else if (option->value) usage_error("%s needs a value: %s %s", name.c_str(), name.c_str(), option->value);
    else if (eq != std::string::npos) usage_error("%s takes no value", name.c_str());
    if (name == "--lib") inv.lib = argv[a] + (eq != std::string::npos ? eq + 1 : 0);
    else if (name == "--wait") inv.wait = parse_wait(value);
    else if (name == "--index") inv.indexes.push_back(value);
    else inv.options[name] = value;
  }
  if (help || (!inv.words.empty() && inv.words[0] == "help")) {
    print_help(stdout);
    exit(0);
  }
  if (inv.words.empty()) usage_error("no command given (see kolt --help)");
  const Command& c = command_named(inv.words[0]);
  for (const auto& given : inv.options)
    for (const Option& o : kOptions)
      if (given.first == o.name && o.command && std::string(o.command) != c.name)
        usage_error("%s is an option of %s only", o.name, o.command);
  check_arguments(c, inv);
  return inv;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv = parse(argc, argv);
  const Command& command = command_named(inv.words[0]);
  load_library(inv.lib);
  Table t;
  open_table(t, inv.file(), inv.wait);
  open_indexes(t, inv);
  int rc = command.run(t, inv);
  close_table(t);
  if (fflush(stdout) != 0) {
    perror("kolt: writing the output");
    return 1;
  }
  return rc;
}
