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
#include <strings.h>
#include <map>
#include <string>
#include <vector>

#include "kolt_index.h"
#include "kolt_lib.h"
#include "kolt_open.h"
#include "kolt_write.h"
#include "kolt_text.h"

using namespace kolt;

namespace {

// The parsed command line. lib and encoding point into argv and are not owned. options holds only
// the command options, a flag with an empty value, so has() does not answer for --lib, --wait,
// --encoding or --index. file() needs words[1], which check_arguments ensures because the
// arguments of each command begin with FILE.
struct Invocation {
  const char* lib = nullptr;
  const char* encoding = nullptr;  // --encoding: a code page, or "raw"
  int wait = 60;
  std::map<std::string, std::string> options;  // command options given, with their values
  std::vector<std::string> indexes;             // --index files, in the order given
  std::vector<std::string> words;               // the command, then its arguments
  const std::string& file() const { return words[1]; }
  bool has(const char* option) const { return options.count(option) != 0; }
};

// ---- values going in ----

bool is_digits(const std::string& s, size_t from, size_t count) {
  // A position past the end counts as a non-digit, so callers need not check the length first.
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
  // The month is tested before it indexes days. The table gives February 29 days and the last term
  // takes one back outside leap years: 29.02.2000 passes, 29.02.1900 does not, as 1900 divides by
  // 100 but not by 400.
  return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && !(month == 2 && day == 29 && !leap);
}

// A number as the fields take it: optional sign, digits with an optional point.
bool is_number(const std::string& v) {
  // Digits are counted on both sides of the point, so "5." and ".5" are numbers while "-" and "."
  // are not. An exponent stops the scan before the end and is refused.
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0, digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, digits++;
  if (i < v.size() && v[i] == '.')
    for (i++; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) digits++;
  return i == v.size() && digits > 0;
}

// The longest memo text that can be read back: its stored length (text + 8) stays
// below 65,535.
const size_t kMemoLimit = 65526;

// Checks a value before it goes into a field, so that nothing is cut or garbled on the
// way in (the library clips over-long text and drops high digits of numbers). The value
// is in the table's code page already, so lengths are the table's bytes. Sets *text to
// what is handed over; returns why it cannot go in, or "".
std::string value_problem(const FieldInfo& f, const std::string& value, std::string* text) {
  *text = value;
  std::string quoted = "'" + to_output(value) + "'";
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
      // For a value of blanks only, find_first_not_of gives npos and everything is erased. The
      // next line then adds 1 to npos, which wraps to 0, and erases nothing more.
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(' ') + 1);
      *text = v;
      if (v.empty()) return "";
      if (!is_number(v)) return quoted + " is not a number";
      size_t int_part = v.find('.') == std::string::npos ? v.size() : v.find('.');
      size_t frac_digits = int_part == v.size() ? 0 : v.size() - int_part - 1;
      // The point takes one place of the field when there are decimals. With length 8 and 2
      // decimals, 5 places remain before the point; a sign uses one of them, so -1234.50 fits and
      // -12345.50 does not.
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

// One checked value on its way into a field. The field is held by pointer, so what field_named
// returned must stay in place while the list is in use.
struct Assignment {
  const FieldInfo* field;
  std::string text;
};

// Every FIELD=VALUE is checked before anything is written.
std::vector<Assignment> assignments(Table& t, const std::vector<std::string>& words, size_t from) {
  std::vector<Assignment> out;
  for (size_t i = from; i < words.size(); i++) {
    const std::string& a = words[i];
    // Only the first '=' separates, so NOTE=a=b gives NOTE the text "a=b". NAME= is allowed and
    // gives an empty value.
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) usage_error("'%s' is not FIELD=VALUE", a.c_str());
    Assignment as{&field_named(t, a.substr(0, eq)), std::string()};
    std::string bytes, problem;
    // Conversion comes before value_problem because the field's limits are counted in the table's
    // bytes, not in those of the terminal's text.
    if (!to_table(a.substr(eq + 1), &bytes, &problem))
      refused("%s: %s: %s", t.path.c_str(), as.field->name.c_str(), problem.c_str());
    problem = value_problem(*as.field, bytes, &as.text);
    if (!problem.empty()) refused("%s: %s: %s", t.path.c_str(), as.field->name.c_str(), problem.c_str());
    out.push_back(as);
  }
  return out;
}

// Hands the prepared texts to the library one field at a time and stops at the first it turns
// down. The list is left unchanged, so cmd_set can offer the same call again to save_by_moving.
void put_fields(const Table& t, const std::vector<Assignment>& list) {
  for (const Assignment& a : list) {
    HostString host(a.text, a.text.size());
    if (db(HF_PUT_FIELD, a.field->packed, int(HT_STRING), host.ref()) == 0)
      library_failure(t, a.field->name, a.field->type == 'M');
  }
}

int32_t parse_recno(const std::string& text) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail. The test of *end refuses trailing text such as "12x".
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
    // The high bits of the lead byte give the length of the sequence, and 0 marks a byte that
    // cannot start one. For C3 A9, C3 >> 5 is 6, so n is 2.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // A broken sequence advances by a single byte, so a valid character right after it is still
    // recognised.
    if (!valid || n == 1) {
      width++;
      i++;
      continue;
    }
    // The mask keeps the payload bits of the lead byte and each following byte adds six: C3 A9
    // gives 3, then 3 * 64 + 0x29 = 0xE9.
    wchar_t code = wchar_t(c & (0x7F >> n));
    for (size_t k = 1; k < n; k++) code = wchar_t((code << 6) | (s[i + k] & 0x3F));
    // wcwidth depends on the LC_CTYPE locale, which RecordLines sets before it measures anything.
    // A negative result, for a character without a printable width, counts as one column.
    int w = wcwidth(code);
    width += w < 0 ? 1 : size_t(w);
    i += n;
  }
  return width;
}

// Control characters shown as escapes, so that one record stays on one line.
void append_one_line(std::string& line, const std::string& s) {
  // The backslash is doubled as well, so a backslash and an n typed in the text can be told from a
  // real line break.
  for (char c : s) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else if (c == '\t') line += "\\t";
    else if (c == '\\') line += "\\\\";
    else line += c;
  }
}

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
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

// Pads by columns shown, not bytes. A cell wider than its column is not cut; it pushes the rest of
// the line to the right.
void append_padded(std::string& line, const std::string& cell, size_t width, bool right) {
  size_t shown = display_width(cell);
  size_t pad = shown < width ? width - shown : 0;
  if (right) line.append(pad, ' ');
  line += cell;
  if (!right) line.append(pad, ' ');
}

// Shared by heading() and record(), which is what keeps them aligned. Dates need 10 columns for
// DD.MM.YYYY, and a memo has no useful fixed width, so its column is only as wide as its name.
size_t column_width(const FieldInfo& f) {
  size_t width = f.type == 'D' ? 10 : f.type == 'M' ? 0 : size_t(f.length);
  return std::max(width, display_width(f.name));
}

void put_line(std::string& line, const char* end) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += end;
  // Written by length rather than as a C string, so a NUL byte in the text does not end the line
  // early.
  fwrite(line.data(), 1, line.size(), stdout);
}

// Lines of records as dump and seek print them: aligned columns, or CSV (--csv). Each
// field is read into its own host string, made once and sized to the field, and each line
// is built in one buffer: a pass costs the library's calls and little else.
class RecordLines {
 public:
  RecordLines(Table& t, const Invocation& inv) : t_(t), csv_(inv.has("--csv")), end_(csv_ ? "\r\n" : "\n") {
    // Static because stdout goes on using the buffer after this object is gone, up to the flush at
    // exit. setvbuf has to come before the first output on the stream, so create the object before
    // printing anything.
    static char out_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    if (!csv_) setlocale(LC_CTYPE, "C.UTF-8");  // character widths for the columns
  }
  void heading() {
    if (csv_) {
      line_ = "_RECNO,_DELETED";
      // The comma is appended while the argument is evaluated, and += returns line_ itself, so the
      // cell lands behind its comma in the same buffer.
      for (const FieldInfo& f : t_.fields) append_csv_cell(line_ += ',', f.name);
    } else {
      line_ = "  Recno Del";
      for (const FieldInfo& f : t_.fields) append_padded(line_ += ' ', f.name, column_width(f), false);
    }
    put_line(line_, end_);
  }
  // The current record.
  void record() {
    bool deleted = db(HF_DELETED, t_.file) != 0;
    line_.clear();
    if (csv_) {
      line_ += std::to_string(t_.recno);
      line_ += deleted ? ",*" : ",";
      for (FieldInfo& f : t_.fields) append_csv_cell(line_ += ',', read_field(t_, f, value_));
    } else {
      char head[32];
      // Seven columns, a blank and three more match the 11 characters of "  Recno Del" in
      // heading(); change both together.
      snprintf(head, sizeof head, "%7d %s", int(t_.recno), deleted ? "*  " : "   ");
      line_ += head;
      for (FieldInfo& f : t_.fields) {
        // Escaping comes first because the padding must count the columns of the escaped text: a
        // line break takes two.
        cell_.clear();
        append_one_line(cell_, read_field(t_, f, value_));
        append_padded(line_ += ' ', cell_, column_width(f), f.type == 'N' || f.type == 'F');
      }
    }
    put_line(line_, end_);
  }

 private:
  Table& t_;
  // Must stay declared before end_: members are initialised in declaration order, and end_ is
  // chosen from csv_.
  bool csv_;
  const char* end_;
  // Kept between records so that their memory is reused; line_ and cell_ are cleared before each
  // use.
  std::string line_, value_, cell_;
};

// ---- commands ----

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Joins two sources: names, types and the record count come through the library, while stored
// lengths and the tag list are read from the files. Without a production index it ends after the
// record count. A damaged index is pointed out but does not change the exit status.
int cmd_info(Table& t, const Invocation&) {
  int32_t count = record_count(t);
  printf("%s\n", t.path.c_str());
  printf("  #  Name        Type  Length  Decimals\n");
  std::vector<int> stored = stored_field_lengths(table_file(t.path));
  for (size_t i = 0; i < t.fields.size(); i++) {
    const FieldInfo& f = t.fields[i];
    // The library gives a memo's length as 4000; the table stores 10 (the block number).
    int length = i < stored.size() ? stored[i] : int(f.length);
    printf("%3zu  %-10s  %c     %6d  %8d\n", i + 1, f.name.c_str(), f.type, length, int(f.decimals));
  }
  printf("Fields: %zu\nRecords: %d\n", t.fields.size(), int(count));
  IndexView index = read_index(table_file(t.path));
  if (index.path.empty()) return 0;
  const koltcheck::IndexReport& r = index.report;
  printf("Index: %s, %zu tag%s, blocks of %u bytes\n", index.path.c_str(), r.tags.size(),
         r.tags.size() == 1 ? "" : "s", unsigned(r.block_units * 512));
  if (!r.tags.empty()) printf("  #  Tag         Type  Length  Unique  Descending  Key; filter\n");
  for (size_t i = 0; i < r.tags.size(); i++) {
    const koltcheck::TagReport& tag = r.tags[i];
    std::string key = tag.expression + (tag.filter.empty() ? "" : "; FOR " + tag.filter);
    // A type of 0 would print as a NUL byte, so it is shown as '?'.
    printf("%3zu  %-10s  %c     %6d  %-6s  %-10s  %s\n", i + 1, tag.name.c_str(), tag.type ? tag.type : '?',
           tag.key_length, yes_no(tag.unique), yes_no(tag.descending), key.c_str());
  }
  if (!r.sound()) printf("The index has problems: see kolt check %s\n", t.path.c_str());
  return 0;
}

// One pass in record order, or in a tag's order (--tag).
int cmd_dump(Table& t, const Invocation& inv) {
  // The lock is taken before the first record is read, so it covers the whole pass. The tag must
  // likewise be chosen before to_first, since it decides which record comes first.
  if (inv.has("--lock")) lock_whole_table(t);
  if (inv.has("--tag")) select_tag(t, inv.options.at("--tag"));
  RecordLines lines(t, inv);
  lines.heading();
  for (bool more = to_first(t); more; more = to_next(t)) lines.record();
  return 0;
}

// Checks the key against the tag's type as read from the index file, then lets the library search.
// The key is converted first because the length limit is in table bytes.
int cmd_seek(Table& t, const Invocation& inv) {
  const std::string& tag = inv.words[2];
  std::string key, problem;
  if (!to_table(inv.words[3], &key, &problem)) refused("%s: the key: %s", t.path.c_str(), problem.c_str());
  select_tag(t, tag);
  const IndexView index = read_index(table_file(t.path));
  // Null when the index read here has no such tag; the checks below are then skipped and the key
  // goes to the library as it stands.
  const koltcheck::TagReport* header = tag_named(index, tag);
  if (header && header->type == 'D' && !real_date(key))
    refused("%s: '%s' is not a date DD.MM.YYYY (tag %s holds dates)", t.path.c_str(), key.c_str(), tag.c_str());
  // The library compares no more than the key length: a longer text would be cut and
  // find a key it does not equal.
  if (header && header->type == 'C' && key.size() > size_t(header->key_length))
    refused("%s: '%s' is %zu bytes; the keys of tag %s are %d", t.path.c_str(), key.c_str(), key.size(), tag.c_str(),
            header->key_length);
  if (header && header->type == 'N' && !is_number(key))
    refused("%s: '%s' is not a number (tag %s holds numbers)", t.path.c_str(), key.c_str(), tag.c_str());
  // After a miss t.recno tells where the search ended: 0 when no greater key exists, otherwise the
  // record of the next key. The messages show the key as typed, not as converted.
  if (!seek(t, key)) {
    const char* shown = inv.words[3].c_str();
    if (t.recno == 0) refused("%s: '%s' not found in tag %s (no greater key)", t.path.c_str(), shown, tag.c_str());
    refused("%s: '%s' not found in tag %s (the next key is on record %d)", t.path.c_str(), shown, tag.c_str(),
            int(t.recno));
  }
  RecordLines lines(t, inv);
  lines.heading();
  lines.record();
  return 0;
}

// These handlers fill the inspect column of kCommands. main calls them before it loads a library
// or opens the table, so they get no Table and must do their own file access and locking.
int check_files(const Invocation& inv) { return check_table_files(inv.file(), inv.indexes); }
int index_files(const Invocation& inv) { return index_command(inv.words, inv.options, inv.wait); }
int reindex_files(const Invocation& inv) { return reindex_command(inv.file(), inv.indexes, inv.wait); }
int repair_files(const Invocation& inv) { return repair_command(inv.file(), inv.indexes, inv.has("--apply"), inv.wait); }

// Prints the value as it is, without the escapes dump uses, so a memo with line breaks spans
// several lines.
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
  // All values are parsed and checked before go_to, so one bad FIELD=VALUE leaves the record
  // untouched.
  std::vector<Assignment> list = assignments(t, inv.words, 3);
  go_to(t, recno);
  put_fields(t, list);
  // The lambda lets save_by_moving put the same values in again; it captures by reference, so it
  // is valid only during this call.
  save_by_moving(t, recno, ("record " + std::to_string(recno)).c_str(), [&] { put_fields(t, list); });
  return 0;
}

// The record is built at the end of the table: to_end comes first, then the fields, and only
// append adds it and gives the number that is printed.
int cmd_append(Table& t, const Invocation& inv) {
  std::vector<Assignment> list = assignments(t, inv.words, 2);
  to_end(t);
  put_fields(t, list);
  printf("%d\n", int(append(t)));
  return 0;
}

// Shared by delete and recall, which differ only in the library function. Like cmd_set, it passes
// the change along as a lambda so that save_by_moving can repeat it.
int mark(Table& t, const Invocation& inv, int16_t function) {
  int32_t recno = parse_recno(inv.words[2]);
  go_to(t, recno);
  if (db(function, t.file) == 0) library_failure(t, "record " + std::to_string(recno));
  save_by_moving(t, recno, ("record " + std::to_string(recno)).c_str(), [&] { db(function, t.file); });
  return 0;
}
int cmd_delete(Table& t, const Invocation& inv) { return mark(t, inv, HF_DELETE); }
int cmd_recall(Table& t, const Invocation& inv) { return mark(t, inv, HF_RECALL); }

// A row sets either run or inspect and leaves the other null; main tests inspect first. The
// arguments text is more than help: check_arguments splits it at blanks to count what is required,
// so it must not be empty, must begin with FILE and may hold only single blanks.
struct Command {
  const char* name;
  const char* arguments;  // after the command; the last may end in "..." (one or more)
  const char* summary;
  int (*run)(Table&, const Invocation&);        // on the table opened through the library
  int (*inspect)(const Invocation&) = nullptr;  // instead: reads the files by itself
};

const Command kCommands[] = {
    {"info", "FILE", "fields, record count, and the tags of the production index", cmd_info},
    {"dump", "FILE", "every record with its deletion mark (--tag: in its order; --csv: CSV; --lock: whole file)",
     cmd_dump},
    {"seek", "FILE TAG KEY", "the record of a key in a tag (--csv: CSV)", cmd_seek},
    {"check", "FILE", "the memo file and every tag of the production index (and --index files) checked",
     nullptr, check_files},
    {"get", "FILE RECNO FIELD", "one field value", cmd_get},
    {"set", "FILE RECNO FIELD=VALUE...", "change fields of a record", cmd_set},
    {"append", "FILE FIELD=VALUE...", "add a record; prints its number", cmd_append},
    {"delete", "FILE RECNO", "mark a record deleted", cmd_delete},
    {"recall", "FILE RECNO", "remove the deletion mark", cmd_recall},
    {"index", "FILE TAG KEY", "add a tag to the production index, or make FILE.NDX when TAG names one",
     nullptr, index_files},
    {"reindex", "FILE", "rebuild every tag of the production index (and every --index file)", nullptr,
     reindex_files},
    {"repair", "FILE", "list what is damaged or stale (--apply: mend it): count, memo chain, tags, NDX", nullptr,
     repair_files},
};

// A value name makes the option consume a value; with nullptr a value given by '=' is a usage
// error.
struct Option {
  const char* name;
  const char* value;    // the value's name; nullptr for a flag
  const char* command;  // the commands it belongs to; nullptr: every command
};

// Options without a command need a branch of their own in parse. Without one they would land in
// Invocation::options, where only a handler that asks for them would notice.
const Option kOptions[] = {  // command: the commands it belongs to, separated by blanks
    {"--lib", "3|4|PATH", nullptr},
    {"--index", "FILE.NDX", nullptr},
    {"--wait", "SECONDS", nullptr},
    {"--encoding", "CODEPAGE|raw", nullptr},
    {"--csv", nullptr, "dump seek"},
    {"--tag", "NAME", "dump"},
    {"--lock", nullptr, "dump"},
    {"--for", "FILTER", "index"},
    {"--unique", nullptr, "index"},
    {"--descending", nullptr, "index"},
    {"--apply", nullptr, "repair"},
};

// The command lines come from kCommands, but the usage line and the text about options are fixed
// and have to be edited by hand when kOptions changes.
void print_help(FILE* to) {
  fputs("usage: kolt [--lib 3|4|PATH] [--wait SECONDS] [--index FILE.NDX]... [--encoding CODEPAGE|raw]\n"
        "            COMMAND FILE ...\n", to);
  for (const Command& c : kCommands) {
    std::string call = std::string(c.name) + " " + c.arguments;
    fprintf(to, "  %-32s %s\n", call.c_str(), c.summary);
  }
  fputs("Options may stand anywhere; -h, --help and help show this; --version the version.\n"
        "Dates are written DD.MM.YYYY. --wait: how long a record or index that another\n"
        "program holds is waited for (0 one attempt, -1 no limit, default 60). A key that seek\n"
        "does not find is exit status 1. check reads the files itself, so it also works on a\n"
        "table the library refuses. dump --lock locks the whole table for the run: faster,\n"
        "and other programs wait to write until it ends. --lib 3 or 4 takes libkoltdb3.so or\n"
        "libkoltdb4.so, a path is the library itself; without --lib libkoltdb3.so is taken\n"
        "when the table needs it (a dBASE III memo file, version 0x83, or NDX files), else\n"
        "libkoltdb4.so, each from KOLTDB3_LIBRARY or KOLTDB4_LIBRARY when set, else the\n"
        "installed or built copy. A table the user may not write is opened read-only.\n"
        "--index (dBASE III tables, repeatable): every index named is opened and kept current\n"
        "by the writes; the first gives the order. seek takes an NDX file name as TAG; check\n"
        "also walks the --index files.\n"
        "index and reindex write the index files themselves, under the table's whole-file\n"
        "lock (refused when another program holds a record): index TABLE TAG KEY [--for\n"
        "FILTER] [--unique] [--descending] adds a tag (making the production index when the\n"
        "table has none); index TABLE FILE.NDX KEY [--unique] makes an NDX file; reindex\n"
        "rebuilds every tag and every --index file in place from the records. repair TABLE\n"
        "lists what it would mend and changes nothing (exit status 1 when there is\n"
        "something); repair --apply TABLE mends it and prints each change.\n"
        "--encoding: texts are shown in UTF-8 and given in UTF-8, converted from and to the\n"
        "code page the table's header marks (byte 29); CODEPAGE overrides the mark, raw keeps\n"
        "the bytes. A table without a mark keeps its bytes.\n"
        "Exit status: 0 done, 1 refused (the reason is printed), 2 usage error.\n",
        to);
}

// Splits at each single blank, so two blanks in a row would yield an empty word. An empty text
// gives an empty list.
std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  for (const char* p = text; *p;) {
    const char* e = strchr(p, ' ');
    out.emplace_back(p, e ? size_t(e - p) : strlen(p));
    p = e ? e + 1 : p + strlen(p);
  }
  return out;
}

// Returns the row itself, not a copy. main looks the same word up again after parse has accepted
// it, so the error path is reached only from parse.
const Command& command_named(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return c;
  std::string names;
  for (const Command& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
  usage_error("unknown command '%s' (commands: %s)", name.c_str(), names.c_str());
}

// Compares the number of words after the command with the names in its arguments text. For "FILE
// RECNO FIELD=VALUE..." three are wanted; with two given, the message names the third without its
// dots. More than three are accepted there because the last one repeats.
void check_arguments(const Command& c, const Invocation& inv) {
  std::vector<std::string> wanted = split(c.arguments);
  bool repeats = wanted.back().size() > 3 && wanted.back().compare(wanted.back().size() - 3, 3, "...") == 0;
  size_t given = inv.words.size() - 1;
  if (given < wanted.size()) {
    std::string missing = wanted[given];
    if (repeats && given + 1 == wanted.size()) missing.resize(missing.size() - 3);
    usage_error("%s: missing %s (usage: kolt %s %s)", c.name, missing.c_str(), c.name, c.arguments);
  }
  // words[0] is the command, so the first surplus argument is at wanted.size() + 1: in "info a.dbf
  // b" one is wanted and words[2], "b", is reported.
  if (!repeats && given > wanted.size())
    usage_error("%s: unexpected argument '%s' (usage: kolt %s %s)", c.name, inv.words[wanted.size() + 1].c_str(),
                c.name, c.arguments);
}

// "dump seek" -> "dump and seek".
std::string joined(const char* words) {
  std::string text = words;
  size_t last = text.rfind(' ');
  return last == std::string::npos ? text : text.substr(0, last) + " and" + text.substr(last);
}

// Compares whole words, so an option of "index" is not taken as one of "reindex", which a
// substring search would allow.
bool has_word(const char* words, const std::string& word) {
  std::vector<std::string> list = split(words);
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Lets a key such as -12 be given to seek without a "--" before it. Only a digit right after the
// sign counts, so -.5 still needs the "--".
bool looks_negative_number(const char* s) { return s[0] == '-' && s[1] >= '0' && s[1] <= '9'; }

int parse_wait(const std::string& text) {
  char* end = nullptr;
  long w = strtol(text.c_str(), &end, 10);
  // No errno test is needed: on overflow strtol returns the largest or smallest long, and both
  // fall outside the range.
  if (text.empty() || *end != '\0' || w < -1 || w > 32767)
    usage_error("--wait takes seconds: 0 to 32767, or -1 for no limit (not '%s')", text.c_str());
  return int(w);
}

// Sorts the arguments into words and options in one pass, then checks what needs the whole line.
// Whether an option suits the command can be decided only after the loop, because options may
// stand before the command. Help is also printed after it, so an unknown option is still reported,
// while --version exits at once.
Invocation parse(int argc, char** argv) {
  Invocation inv;
  bool options_done = false, help = false;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    // A lone "-" is too short to be an option and counts as a word, as does everything after "--".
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
    // The value is either behind the '=' or the whole next argument, even one that starts with a
    // dash, so both --wait=-1 and --wait -1 work.
    if (option->value && eq != std::string::npos) value = arg.substr(eq + 1);
    else if (option->value && a + 1 < argc) value = argv[++a];
    else if (option->value) usage_error("%s needs a value: %s %s", name.c_str(), name.c_str(), option->value);
    else if (eq != std::string::npos) usage_error("%s takes no value", name.c_str());
    // lib and encoding need a pointer that outlives this loop, so they point into argv and not
    // into value. After a separate value has been taken, argv[a] is already that value and the
    // offset is 0.
    if (name == "--lib") inv.lib = argv[a] + (eq != std::string::npos ? eq + 1 : 0);
    else if (name == "--wait") inv.wait = parse_wait(value);
    else if (name == "--encoding") inv.encoding = argv[a] + (eq != std::string::npos ? eq + 1 : 0);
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
      if (given.first == o.name && o.command && !has_word(o.command, c.name))
        usage_error("%s is an option of %s only", o.name, joined(o.command).c_str());
  check_arguments(c, inv);
  return inv;
}

}  // namespace

// Parses first, so a usage error ends the run before any file is touched. Commands with inspect
// run on their own. The others need the fixed order below: library, table, encoding, indexes,
// handler. The encoding must be chosen before the handler converts values, and the indexes opened
// before it writes, so that they are kept current.
int main(int argc, char** argv) {
  Invocation inv = parse(argc, argv);
  const Command& command = command_named(inv.words[0]);
  if (command.inspect) {
    int rc = command.inspect(inv);
    return fflush(stdout) == 0 ? rc : 1;
  }
  // An NDX file given as the order of seek or dump needs the dBASE III library too.
  auto names_ndx = [](const std::string& s) {
    // More than four characters are required, so a bare ".ndx" without a name does not count. Case
    // is ignored.
    return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".ndx") == 0;
  };
  bool ndx_wanted = !inv.indexes.empty() || (inv.words[0] == "seek" && names_ndx(inv.words[2])) ||
                    (inv.has("--tag") && names_ndx(inv.options.at("--tag")));
  load_library(inv.lib, inv.file(), ndx_wanted);
  Table t;
  open_table(t, inv.file(), inv.wait);
  choose_encoding(inv.encoding, table_file(inv.file()));
  open_indexes(t, inv.indexes);
  int rc = command.run(t, inv);
  close_table(t);
  // Output is buffered, so a full disk may show up only at this flush; without the test a cut-off
  // dump would end with status 0.
  if (fflush(stdout) != 0) {
    perror("kolt: writing the output");
    return 1;
  }
  return rc;
}
