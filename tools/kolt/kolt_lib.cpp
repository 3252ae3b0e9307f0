#include "kolt_lib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kolt_index.h"
#include "kolt_open.h"
#include "kolt_text.h"

namespace kolt {

Entry db = nullptr;

namespace {

[[noreturn]] void end_with(int status, const char* format, va_list args) {
  fflush(stdout);
  fputs("kolt: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  exit(status);
}

std::string self_dir() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The places a library is looked for when no path is given: the copy built next to kolt
// when kolt runs from its build folder, else the installed one beside kolt's
// installation, else whatever the loader finds by its SONAME. generation: '3' or '4'.
std::vector<std::string> default_libraries(char generation) {
  std::vector<std::string> paths;
  std::string dir = self_dir();
  const std::string name = std::string("libkoltdb") + generation + ".so";
#ifdef KOLT_BUILD_DIR
  if (!dir.empty() && dir == KOLT_BUILD_DIR) paths.push_back(generation == '3' ? KOLT_BUILD_LIBRARY3 : KOLT_BUILD_LIBRARY);
#endif
  if (!dir.empty()) paths.push_back(dir + "/" KOLT_LIBDIR_FROM_BINDIR "/" + name + ".0");
  paths.push_back(name + ".0");
  paths.push_back(name);
  return paths;
}

// The table's version byte, or 0. Only a regular file is read (a fifo would block the
// open); the library's open that follows says what is wrong with anything else.
int version_byte(const std::string& path) {
  unsigned char version = 0;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || read(fd, &version, 1) != 1) version = 0;
  close(fd);
  return version;
}

// The library a table needs: the dBASE III library for a dBASE III memo file (version
// 0x83) or when NDX files are asked for; the dBASE IV library for every other table
// (0x03 too: it may have a production index, which only that library keeps).
char generation_of(const std::string& table, bool ndx_wanted) {
  if (ndx_wanted) return '3';
  // A name without extension is the one the library completes with .DBF.
  int version = 0;
  for (const char* ext : {"", ".DBF", ".dbf"})
    if (version == 0) version = version_byte(table + ext);
  return version == 0x83 ? '3' : '4';
}

char loaded = 0;  // '3' or '4' when loaded by number or chosen; 0 for a library by path

// ---- lock waits ----
// Moves for reading run with a lock wait of 0 (one attempt), so that a pass over the
// table costs nothing for the waiting; only a refused lock is tried again with the full
// wait. A wait that lasts longer than a second is announced once on stderr.

char notice[512];
size_t notice_length = 0;
volatile sig_atomic_t noticed = 0;

void on_alarm(int) {
  if (noticed || notice_length == 0) return;
  noticed = 1;
  ssize_t ignored = write(STDERR_FILENO, notice, notice_length);
  (void)ignored;
}

void arm_notice(const Table& t, const std::string& what) {
  if (t.wait == 0) return;
  std::string limit = t.wait < 0 ? std::string("until it is released")
                                 : "up to " + std::to_string(t.wait) + " s";
  int n = snprintf(notice, sizeof notice, "kolt: %s: %s is locked by another program; waiting %s (see --wait)\n",
                   t.path.c_str(), what.c_str(), limit.c_str());
  notice_length = n > 0 ? std::min(size_t(n), sizeof notice - 1) : 0;
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(1);
}

void disarm_notice() {
  alarm(0);
  notice_length = 0;
}

void set_wait(const Table& t, int seconds) { db(HF_SET_LOCK_WAIT, t.file, seconds); }

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs a call within the table's full lock wait, announcing a long wait. kolt keeps the
// time itself: the call makes one attempt (lock wait 0) and is repeated, a short pause
// apart, while `retry` says that another program still stands in its way and the wait
// has not run out. (With the library's own wait each lock the call takes would wait the
// whole time: a move that needs two locks waited twice as long as --wait said.)
template <typename Call, typename Retry>
int32_t with_full_wait(const Table& t, const std::string& what, Call call, Retry retry) {
  const double deadline = now_seconds() + t.wait;
  arm_notice(t, what);
  int32_t result;
  for (;;) {
    set_wait(t, 0);
    result = call();
    if (result == -1 || (t.wait >= 0 && now_seconds() >= deadline) || !retry()) break;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  disarm_notice();
  set_wait(t, 0);
  return result;
}

std::string record_text(int32_t recno) { return "record " + std::to_string(recno); }

[[noreturn]] void lock_refused(const Table& t, const std::string& what) {
  if (t.wait < 0) refused("%s: %s is locked by another program", t.path.c_str(), what.c_str());
  refused("%s: %s is locked by another program (waited %d s; see --wait)", t.path.c_str(), what.c_str(),
          t.wait);
}

// Whether another program holds record `recno` (0: the whole table): one attempt to
// lock it; a lock this call obtains is given back.
bool held_elsewhere(const Table& t, int32_t recno) {
  set_wait(t, 0);
  int32_t got = db(HF_LOCK, t.file, recno);
  int32_t error = db(HF_ERROR_NUMBER);
  if (got == -1) db(HF_UNLOCK, t.file, recno);
  // The dBASE III library reports every refusal as error 13, a lock held elsewhere too.
  return got == 0 && (error == 0 || (loaded == '3' && error == HE_ENGINE));
}

// Whether another program holds a lock on the table, its memo file, its production index
// or the index the moves follow: what a refused change may have been kept out by.
bool locked_elsewhere(const Table& t) {
  std::string table = table_file(t.path);
  for (const std::string& file : {table, memo_file_of(table), production_index_of(table)})
    if (file_locked_by_others(file)) return true;
  return !t.tag.empty() && file_locked_by_others(order_file(table, t.tag));
}

// What another program holds that a move needs: the record it was going for (0: not
// known) or, in tag order, the index; "" when neither is held.
std::string held_for_move(const Table& t, int32_t target) {
  if (target > 0 && held_elsewhere(t, target)) return record_text(target);
  if (!t.tag.empty() && file_locked_by_others(order_file(table_file(t.path), t.tag)))
    return "the index (tag " + t.tag + ")";
  return std::string();
}

// A move came back 0 without moving. If another program holds what it needs, the move is
// tried again within the full wait (true when it then succeeds); a lock still held ends
// kolt. False: nothing is held elsewhere, so the move failed for another reason.
template <typename Move>
bool retried_past_lock(Table& t, int32_t target, Move move) {
  std::string held = held_for_move(t, target);
  if (held.empty()) return false;
  if (t.wait != 0 && with_full_wait(t, held, move, [&] { return !held_for_move(t, target).empty(); }) == -1)
    return true;
  lock_refused(t, held);
}

void check_no_error(const Table& t, const std::string& what) {
  if (db(HF_ERROR_NUMBER) != 0) library_failure(t, what);
}

}  // namespace

[[noreturn]] void usage_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  end_with(2, format, args);
}

[[noreturn]] void refused(const char* format, ...) {
  va_list args;
  va_start(args, format);
  end_with(1, format, args);
}

void load_library(const char* option, const std::string& table, bool ndx_wanted) {
  bool named = option != nullptr && (strcmp(option, "3") == 0 || strcmp(option, "4") == 0);
  // Anything else must look like a library: a path or a file name of a shared object.
  if (option != nullptr && !named && strchr(option, '/') == nullptr && strstr(option, ".so") == nullptr)
    usage_error("--lib takes 3, 4 or the path of a library, not '%s'", option);
  const char generation = named ? option[0] : generation_of(table, ndx_wanted);
  loaded = option && !named ? 0 : generation;
  const char* env = getenv(generation == '3' ? "KOLTDB3_LIBRARY" : "KOLTDB4_LIBRARY");
  std::vector<std::string> candidates;
  if (option && !named) {
    candidates.push_back(option);
  } else if (env && *env) {
    candidates.push_back(env);
  } else {
    candidates = default_libraries(generation);
  }
  std::string errors;
  for (const std::string& path : candidates) {
    // A path that names no file is skipped quietly unless it is the only choice.
    if (path.find('/') != std::string::npos && access(path.c_str(), F_OK) != 0 && candidates.size() > 1)
      continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      errors += std::string("\n  ") + dlerror();
      continue;
    }
    db = reinterpret_cast<Entry>(dlsym(handle, "_KOLTDBASE"));
    if (db) break;
    errors += "\n  " + path + ": no _KOLTDBASE";
  }
  if (!db)
    refused("cannot load libkoltdb%c.so (give --lib PATH or KOLTDB%c_LIBRARY):%s", generation, generation,
            errors.c_str());
  if (db(HF_INIT) != -1) refused("the library did not initialise");
}

HostString::HostString(const std::string& text, size_t length) {
  resize(length);  // clipped to what a host string can hold
  memcpy(koltdb_string_chars(block_), text.data(), std::min(text.size(), this->length()));
}

HostString::HostString(HostString&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }

HostString::~HostString() { free(block_); }

void HostString::resize(size_t length) {
  free(block_);
  block_ = koltdb_string_make(nullptr, uint16_t(std::min<size_t>(length, 65535)));
  if (!block_) refused("out of memory");
}

std::string library_message() {
  HostString message(80);
  std::string text = "call failed";
  if (db(HF_ERROR_TEXT, message.ref()) != 0) {
    text = message.text();
    text.erase(text.find_last_not_of(' ') + 1);
  }
  return text;
}

std::string engine_error_reason(const Table& t, bool memo) {
  std::string table = table_file(t.path);
  std::string memo_file = memo_file_of(table);
  std::string index = production_index_of(table);
  for (const std::string& file : {table, memo_file, index})
    if (read_only_file(file))
      return "read-only: " + file + " may not be written by this user (permissions or a read-only file system)";
  int version = table_header_byte(table, 0), mdx = table_header_byte(table, 28);
  if (loaded == '4' && memo && version == 0x83)
    return "libkoltdb4 does not write dBASE III memos; use --lib 3";
  if (loaded == '3' && mdx > 0) return "libkoltdb3 does not keep production indexes; use --lib 4";
  if (loaded == '3' && memo && version != 0x83) return "libkoltdb3 writes memos only into dBASE III memo files; use --lib 4";
  return std::string();
}

[[noreturn]] void library_failure(const Table& t, const std::string& what, bool memo) {
  std::string message = library_message();
  if (db(HF_ERROR_NUMBER) == HE_ENGINE) {
    std::string reason = engine_error_reason(t, memo);
    if (!reason.empty()) message += " (" + reason + ")";
  }
  refused("%s: %s: %s", t.path.c_str(), what.c_str(), message.c_str());
}

void open_table(Table& t, const std::string& path, int wait) {
  t.path = path;
  if (path.size() > 120) refused("%s: file names are at most 120 bytes here", path.c_str());
  HostString name(path, path.size());
  t.file = db(HF_OPEN, name.ref());
  if (t.file == 0) explain_open_failure(path, library_message());
  t.wait = wait;
  set_wait(t, 0);
  int32_t count = db(HF_FIELD_COUNT, t.file);
  t.fields.reserve(size_t(std::max(count, 0)));
  for (int i = 1; i <= count; i++) {
    FieldInfo f;
    HostString name_out(11), type_out(1);
    if (db(HF_FIELD_NAME, t.file, i, name_out.ref()) == 0 || db(HF_FIELD_TYPE, t.file, i, type_out.ref()) == 0)
      refused("%s: field %d cannot be read", path.c_str(), i);
    f.name = name_out.text();
    f.name.erase(f.name.find_last_not_of(' ') + 1);
    f.type = type_out.chars()[0];
    f.length = db(HF_FIELD_LENGTH, t.file, i);
    f.decimals = db(HF_FIELD_DECIMALS, t.file, i);
    f.packed = KOLTDB_PACKED_FIELD(t.file, i);
    // A date comes as DD.MM.YYYY; a memo starts small and grows to the longest text read.
    switch (f.type) {
      case 'C': case 'N': case 'F': case 'L': f.value.resize(size_t(f.length)); break;
      case 'D': f.value.resize(10); break;
      case 'M': f.value.resize(256); break;
      default: break;
    }
    t.fields.push_back(std::move(f));
  }
}

void close_table(Table& t) {
  db(HF_CLOSE, t.file);
  db(HF_SHUTDOWN);
}

const std::string& read_field(const Table& t, FieldInfo& f, std::string& out) {
  out.clear();
  if (f.value.length() == 0) return out;  // a type that is not read as text
  for (;;) {
    if (db(HF_GET_FIELD, f.packed, int(HT_STRING), f.value.ref()) == 0)
      library_failure(t, record_text(t.recno) + ", field " + f.name);
    size_t n = f.value.length();
    // The library clips a memo to the host string: a last character that is not the
    // padding blank may mean more text follows, so read again into a longer one.
    if (f.type != 'M' || n >= 65535 || f.value.chars()[n - 1] == ' ') break;
    f.value.resize(n * 2);
  }
  const char* s = f.value.chars();
  size_t end = f.value.length();
  while (end > 0 && s[end - 1] == ' ') end--;
  size_t start = 0;
  if (f.type == 'N' || f.type == 'F')
    while (start < end && s[start] == ' ') start++;
  if (f.type == 'D' && std::string(s, end).find_first_not_of(" .") == std::string::npos) end = 0;  // blank
  out = to_output(std::string(s + start, end - start));
  return out;
}

FieldInfo& field_named(Table& t, const std::string& name) {
  HostString host(name, name.size());
  int32_t packed = db(HF_FIELD_NUMBER, t.file, host.ref());
  int index = packed & 0xFFFF;
  if (packed == 0 || index < 1 || size_t(index) > t.fields.size())
    refused("%s: no field named %s", t.path.c_str(), name.c_str());
  return t.fields[size_t(index) - 1];
}

int32_t record_count(const Table& t) {
  int32_t count = db(HF_RECORD_COUNT, t.file);
  check_no_error(t, "record count");
  return count;
}

void go_to(Table& t, int32_t recno) {
  auto move = [&] { return db(HF_GO, t.file, recno); };
  if (move() != -1) {
    if (db(HF_ERROR_NUMBER) != HE_NO_RECORD) library_failure(t, record_text(recno));
    int32_t count = record_count(t);
    if (recno > count)
      refused("%s: record %d does not exist (the table has %d records)", t.path.c_str(), int(recno), int(count));
    if (!retried_past_lock(t, recno, move)) refused("%s: record %d cannot be read", t.path.c_str(), int(recno));
  }
  t.recno = recno;
}

void open_indexes(Table& t, const std::vector<std::string>& indexes) {
  for (size_t i = indexes.size(); i-- > 0;) {  // the last one selected is the first
    HostString name(indexes[i], indexes[i].size());
    if (db(HF_SELECT_INDEX, t.file, name.ref()) != -1) library_failure(t, "index " + indexes[i]);
  }
  if (!indexes.empty()) t.tag = indexes[0];
}

void select_tag(Table& t, const std::string& name) {
  HostString host(name, name.size());
  if (db(HF_SELECT_INDEX, t.file, host.ref()) == -1) {
    t.tag = name;
    return;
  }
  IndexView index = read_index(table_file(t.path));
  if (index.path.empty()) refused("%s: no tag named %s (the table has no production index)", t.path.c_str(), name.c_str());
  std::string names;
  for (const koltcheck::TagReport& tag : index.report.tags) names += (names.empty() ? "" : ", ") + tag.name;
  refused("%s: no tag named %s (tags: %s)", t.path.c_str(), name.c_str(), names.empty() ? "none" : names.c_str());
}

namespace {

// The record a move that did not happen was going for: in record order the first or the
// one after the current; in tag order what the index file says follows (0: not known).
int32_t move_target(const Table& t, bool first) {
  if (t.tag.empty()) return first ? 1 : t.recno + 1;
  return record_after_in_order(table_file(t.path), t.tag, first ? 0 : t.recno);
}

// A move to the first or the next record came back 0. At end of file the record number
// has changed (to count + 1) and false is returned; otherwise the move stayed where it was
// and is retried past a lock held elsewhere, or ends kolt.
template <typename Move>
bool moved_after_refusal(Table& t, int32_t before, bool first, Move move) {
  // The error (the dBASE III library reports one for a refused lock too) is taken before
  // the probes below clear it.
  std::string error = db(HF_ERROR_NUMBER) != 0 ? library_message() : std::string();
  if (error.empty() && db(HF_RECORD_NUMBER, t.file) != before) return false;
  int32_t target = move_target(t, first);
  if (retried_past_lock(t, target, move)) return true;
  if (!error.empty() && t.tag.empty())
    refused("%s: %s: %s", t.path.c_str(), first ? "first record" : "next record", error.c_str());
  if (t.tag.empty()) refused("%s: record %d cannot be read", t.path.c_str(), int(target));
  // Nothing is held elsewhere: the tag itself could not be followed.
  std::string where = first ? std::string("to its first record") : "past record " + std::to_string(t.recno);
  if (!error.empty()) where += " (" + error + ")";
  refused("%s: tag %s cannot be followed %s (see kolt check)", t.path.c_str(), t.tag.c_str(), where.c_str());
}

}  // namespace

bool to_first(Table& t) {
  auto move = [&] { return db(HF_TOP, t.file); };
  int32_t before = db(HF_RECORD_NUMBER, t.file);
  if (move() != -1 && !moved_after_refusal(t, before, true, move)) return false;
  t.recno = db(HF_RECORD_NUMBER, t.file);
  return true;
}

bool to_next(Table& t) {
  auto move = [&] { return db(HF_SKIP, t.file, int32_t(1)); };
  if (move() != -1 && !moved_after_refusal(t, t.recno, false, move)) return false;
  t.recno = db(HF_RECORD_NUMBER, t.file);
  return true;
}

bool seek(Table& t, const std::string& key) {
  HostString host(key, key.size());
  int32_t before = db(HF_RECORD_NUMBER, t.file);
  std::string what = "the index (tag " + t.tag + ") or the record found";
  std::string order = order_file(table_file(t.path), t.tag);
  // The error is taken at once: the calls that follow (the lock wait) clear it.
  int32_t seek_error = 0;
  std::string seek_message;
  auto seek_call = [&] {
    int32_t r = db(HF_SEEK, t.file, int(HT_STRING), host.ref());
    seek_error = db(HF_ERROR_NUMBER);
    if (seek_error != 0) seek_message = library_message();
    return r;
  };
  // A seek that did not move was stopped (a miss moves to the next key or end of file).
  // The dBASE III library reports a stopped seek as error 13; a miss (without an error)
  // may land on the record it was on before.
  auto plain_miss = [&] {
    return loaded == '3' ? seek_error == 0 : seek_error == 0 && db(HF_RECORD_NUMBER, t.file) != before;
  };
  auto stopped_by_lock = [&] {
    return !plain_miss() && (file_locked_by_others(order) || file_locked_by_others(table_file(t.path)));
  };
  if (with_full_wait(t, what, seek_call, stopped_by_lock) == -1) {
    t.recno = db(HF_RECORD_NUMBER, t.file);
    return true;
  }
  bool miss = plain_miss();
  if (seek_error != 0 && loaded != '3') refused("%s: seek: %s", t.path.c_str(), seek_message.c_str());
  int32_t now = db(HF_RECORD_NUMBER, t.file);
  if (miss) {  // on the next greater key, or at end of file
    t.recno = now > record_count(t) ? 0 : now;
    // The dBASE III library finds only equal keys; a key that begins with the text is
    // what the manual promises (as the dBASE IV library's tags do).
    return t.recno != 0 && ndx_key_begins_with(t.tag, t.recno, key);
  }
  if (file_locked_by_others(order_file(table_file(t.path), t.tag)) || locked_elsewhere(t))
    lock_refused(t, what);
  refused("%s: the seek in tag %s failed: the index or the record found cannot be read (see kolt check)",
          t.path.c_str(), t.tag.c_str());
}

void lock_whole_table(Table& t) {
  auto lock = [&] { return db(HF_LOCK, t.file, int32_t(0)); };
  if (lock() == -1) return;
  check_no_error(t, "the whole-file lock");
  auto held = [&] { return db(HF_ERROR_NUMBER) == 0 || file_locked_by_others(table_file(t.path)); };
  if (t.wait != 0 && with_full_wait(t, "the table", lock, held) == -1) return;
  check_no_error(t, "the whole-file lock");
  lock_refused(t, "the table");
}

// Only a lock another program holds is worth waiting for: any other refusal (a failing
// disk, a damaged index, a read-only file) is reported at once. A lock may be given back
// between the refusal and the look, so a refusal with no lock in sight is tried again a
// few times before it counts as one of the others. Returns a retry predicate.
auto refused_by_a_lock(const Table& t) {
  return [&t, unseen = 0]() mutable {
    if (!engine_error_reason(t, false).empty()) return false;
    if (locked_elsewhere(t)) {
      unseen = 0;
      return true;
    }
    return ++unseen < 3;
  };
}

void save_by_moving(Table& t, int32_t recno, const char* what, const std::function<void()>& change) {
  auto by_lock = refused_by_a_lock(t);
  auto save = [&, again = false]() mutable {
    if (again) change();
    again = true;
    return db(HF_GO, t.file, recno);
  };
  if (with_full_wait(t, record_text(recno), save, by_lock) == -1) return;
  std::string message = library_message();
  std::string reason = db(HF_ERROR_NUMBER) == HE_ENGINE ? engine_error_reason(t, false) : std::string();
  if (!reason.empty()) refused("%s: %s was not written: %s", t.path.c_str(), what, reason.c_str());
  if (locked_elsewhere(t)) lock_refused(t, std::string("the table (needed to write ") + what + ")");
  refused("%s: %s was not written: %s", t.path.c_str(), what, message.c_str());
}

void to_end(Table& t) {
  // Straight after the open no record is current, so skipping past the last record goes
  // to end of file without reading (and locking) any record: the buffer stays blank and
  // the append saves nothing first. A skip that lands on a record means another program
  // appended meanwhile: try again.
  for (;;) {
    int32_t records = record_count(t);
    if (db(HF_SKIP, t.file, int32_t(records + 2)) == 0) break;
  }
  check_no_error(t, "end of file");
}

int32_t append(Table& t) {
  auto by_lock = refused_by_a_lock(t);
  if (with_full_wait(t, "the table's append lock", [&] { return db(HF_APPEND, t.file); }, by_lock) == -1)
    return db(HF_RECORD_NUMBER, t.file);
  std::string message = library_message();
  std::string reason = db(HF_ERROR_NUMBER) == HE_ENGINE ? engine_error_reason(t, false) : std::string();
  if (!reason.empty()) refused("%s: the record was not appended: %s", t.path.c_str(), reason.c_str());
  if (locked_elsewhere(t)) lock_refused(t, "the table (needed to append)");
  refused("%s: the record was not appended: %s", t.path.c_str(), message.c_str());
}

}  // namespace kolt
