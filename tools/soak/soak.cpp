// soak: programs working on one table at once for a while, one of them killed with
// SIGKILL at random moments and started again; then a check that every committed change
// is there and nothing else changed.
//
//   soak [--seconds N] [--workers N] [--dir DIR] [--lib PATH] [--seed N] [--kill-ms N]
//
// Each worker is a separate process that loads the library as a BASIC program does and
// works on SOAK.DBF (NAME C(16), COUNT N(8), NOTES M) with its own records only: appends
// with memos, rewrites of the count and memo (growing and shrinking), deletes and
// recalls, under explicit record and whole-file locks now and then. Before each change
// it writes a line "B key count deleted memo-length" to its journal, after it "C" (the
// call reported success) or "F" (it reported failure); one write(2) each, so a kill
// leaves whole lines. Worker 1 is the one killed; its successor is a new worker with
// names of its own. At the end every record must be one a journal names, in its last
// committed state or in a state begun after it (the change in flight at a kill, or one
// reported as failed); every committed record must be there; the seed records must be
// unchanged; and the memo checker must find nothing but leaked blocks.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check/memo_check.h"
#include "koltdb.h"

namespace {

using Entry = int32_t (*)(int16_t, ...);
Entry db = nullptr;

constexpr int kSeedRecords = 5;
constexpr int kMostOwnRecords = 150;  // per worker: the table stays small enough to check
constexpr int kMostOwnRecordsKilled = 20;  // per generation of the worker that is killed
constexpr int kLockWait = 30;         // seconds; a longer wait is reported as a failure

struct Options {
  int seconds = 60;
  int workers = 8;
  std::string dir;
  std::string library = SOAK_LIBRARY;
  unsigned seed = 1;
  unsigned kill_ms = 400;  // worker 1 lives up to about this long between kills
  bool own_dir = false;    // made here: removed after a clean run
};

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// A host string variable holding the address of its block (see koltdb.h).
class HostString {
 public:
  explicit HostString(const std::string& text, size_t length = 0) {
    block_ = koltdb_string_make(nullptr, static_cast<uint16_t>(length > text.size() ? length : text.size()));
    if (block_ == nullptr) abort();
    std::memcpy(koltdb_string_chars(block_), text.data(), text.size());
  }
  ~HostString() { free(block_); }
  HostString(const HostString&) = delete;
  HostString& operator=(const HostString&) = delete;
  void* ref() { return &block_; }
  std::string text() const {
    std::string t(koltdb_string_chars(block_), koltdb_string_length(block_));
    return t.substr(0, t.find_last_not_of(' ') + 1);
  }

 private:
  void* block_;
};

void load(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "soak: %s\n", dlerror());
    exit(2);
  }
  db = reinterpret_cast<Entry>(dlsym(handle, "_KOLTDBASE"));
  if (db == nullptr || db(HF_INIT) != -1) {
    std::fprintf(stderr, "soak: %s has no usable _KOLTDBASE\n", library.c_str());
    exit(2);
  }
}

int32_t field(int file, const char* name) {
  HostString n(name);
  return db(HF_FIELD_NUMBER, file, n.ref());
}
bool put(int file, const char* name, const std::string& value) {
  HostString v(value);
  return db(HF_PUT_FIELD, field(file, name), HT_STRING, v.ref()) == -1;
}
std::string get(int file, const char* name, size_t length) {
  HostString v("", length);
  db(HF_GET_FIELD, field(file, name), HT_STRING, v.ref());
  return v.text();
}

// The memo text of a record state: never ends in a blank, so it reads back exactly.
std::string memo_text(const std::string& key, int count, int version, int length) {
  std::string unit = key + ":" + std::to_string(count) + "." + std::to_string(version) + ";";
  std::string text;
  while (static_cast<int>(text.size()) < length) text += unit;
  return text.substr(0, static_cast<size_t>(length));
}

struct State {
  int count = 0;
  int deleted = 0;
  int memo_length = 0;
  int version = 0;  // of the memo text alone
};

// ---- Worker -------------------------------------------------------------------------------

class Worker {
 public:
  Worker(const Options& options, const std::string& prefix, const std::string& journal, unsigned seed, int most)
      : prefix_(prefix), random_(seed), most_(most) {
    journal_ = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    load(options.library);
    HostString name(options.dir + "/SOAK.DBF");
    file_ = db(HF_OPEN, name.ref());
    if (journal_ < 0 || file_ <= 0) exit(3);
    db(HF_SET_LOCK_WAIT, file_, kLockWait);
  }

  int run() {
    while (!stop_requested) step();
    db(HF_CLOSE, file_);
    db(HF_SHUTDOWN);
    return 0;
  }

 private:
  struct Own {
    int32_t record;
    std::string key;
    State state;
  };

  void log(const std::string& line) {
    if (write(journal_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) exit(4);
  }
  void begin(const std::string& key, const State& s) {
    log("B " + key + " " + std::to_string(s.count) + " " + std::to_string(s.deleted) + " " +
        std::to_string(s.memo_length) + " " + std::to_string(s.version) + "\n");
  }
  void end(bool ok) { log(ok ? "C\n" : "F\n"); }

  int memo_length() {
    switch (random_() % 4) {
      case 0: return 0;
      case 1: return 1 + static_cast<int>(random_() % 50);
      case 2: return 50 + static_cast<int>(random_() % 200);
      default: return 250 + static_cast<int>(random_() % 500);
    }
  }

  bool to_end() {
    int32_t count = db(HF_RECORD_COUNT, file_);
    if (count <= 0) return db(HF_TOP, file_) == 0;
    return db(HF_GO, file_, count) == -1 && db(HF_SKIP, file_, 1) == 0;
  }

  void append() {
    std::string key = prefix_ + "-" + std::to_string(++sequence_);
    State s;
    s.memo_length = memo_length();
    begin(key, s);
    bool ok = to_end() && put(file_, "NAME", key) && put(file_, "COUNT", "0") &&
              put(file_, "NOTES", memo_text(key, 0, 0, s.memo_length)) && db(HF_APPEND, file_) == -1;
    end(ok);
    if (ok) own_.push_back({db(HF_RECORD_NUMBER, file_), key, s});
  }

  // A rewrite (of the count and memo, or of the memo alone at its length: in place), a
  // delete or a recall of one own record, written by moving to it again.
  void change(Own* own) {
    State s = own->state;
    int kind = static_cast<int>(random_() % 10);
    if (kind < 5) {
      s.count++;
      s.memo_length = memo_length();
    } else if (kind < 7) {
      s.version++;
    } else {
      s.deleted = !s.deleted;
    }
    bool locked = random_() % 4 == 0;
    begin(own->key, s);
    bool ok = (!locked || db(HF_LOCK, file_, own->record) == -1) && db(HF_GO, file_, own->record) == -1 &&
              get(file_, "NAME", 16) == own->key;
    if (ok && kind < 5) {
      ok = put(file_, "COUNT", std::to_string(s.count)) &&
           put(file_, "NOTES", memo_text(own->key, s.count, s.version, s.memo_length));
    } else if (ok && kind < 7) {
      ok = put(file_, "NOTES", memo_text(own->key, s.count, s.version, s.memo_length));
    } else if (ok) {
      db(s.deleted ? HF_DELETE : HF_RECALL, file_);
    }
    ok = ok && db(HF_GO, file_, own->record) == -1;
    if (locked) db(HF_UNLOCK, file_, own->record);
    end(ok);
    if (ok) own->state = s;
  }

  void step() {
    unsigned roll = random_() % 100;
    if (roll < 3) {
      // The whole file for a moment: an append under it.
      if (db(HF_LOCK, file_, 0) == -1) {
        if (static_cast<int>(own_.size()) < most_) append();
        db(HF_UNLOCK, file_, 0);
      }
    } else if (own_.empty() || (roll < 35 && static_cast<int>(own_.size()) < most_)) {
      append();
    } else {
      change(&own_[random_() % own_.size()]);
    }
  }

  std::string prefix_;
  std::mt19937 random_;
  int journal_ = -1;
  int file_ = 0;
  int most_;
  int sequence_ = 0;
  std::vector<Own> own_;
};

// ---- Set-up, the killer loop and the check ---------------------------------------------

void put_le(std::string& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// SOAK.DBF with the seed records and SOAK.DBT (64-byte blocks) with their memos.
void make_table(const std::string& dir) {
  struct F {
    const char* name;
    char type;
    int length;
  } fields[] = {{"NAME", 'C', 16}, {"COUNT", 'N', 8}, {"NOTES", 'M', 10}};
  const int record_length = 1 + 16 + 8 + 10, header_length = 32 + 3 * 32 + 1;
  std::string dbf(header_length, '\0');
  dbf[0] = static_cast<char>(0x8B);
  dbf[1] = 126, dbf[2] = 12, dbf[3] = 24;
  put_le(dbf, 4, kSeedRecords, 4);
  put_le(dbf, 8, header_length, 2);
  put_le(dbf, 10, record_length, 2);
  for (int i = 0; i < 3; ++i) {
    std::memcpy(&dbf[32 + 32 * i], fields[i].name, std::strlen(fields[i].name));
    dbf[32 + 32 * i + 11] = fields[i].type;
    dbf[32 + 32 * i + 16] = static_cast<char>(fields[i].length);
  }
  dbf[header_length - 1] = '\r';
  std::string dbt(64, '\0');
  put_le(dbt, 20, 64, 2);
  for (int r = 1; r <= kSeedRecords; ++r) {
    std::string key = "SEED-" + std::to_string(r);
    std::string memo = memo_text(key, 0, 0, 30 * r);
    uint32_t block = static_cast<uint32_t>(dbt.size() / 64);
    std::string head(8, '\0');
    put_le(head, 0, 0xFFFF, 2);
    put_le(head, 2, 8, 2);
    put_le(head, 4, static_cast<uint32_t>(memo.size() + 8), 4);
    dbt += head + memo;
    dbt.resize((dbt.size() + 63) / 64 * 64, '\0');
    char record[64];
    std::snprintf(record, sizeof record, " %-16s%8d%10u", key.c_str(), 0, block);
    dbf += std::string(record, record_length);
  }
  put_le(dbt, 0, static_cast<uint32_t>(dbt.size() / 64), 4);
  dbf += '\x1a';
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"SOAK.DBF", dbf}, {"SOAK.DBT", dbt}}) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "soak: cannot write %s in %s\n", name.c_str(), dir.c_str());
      exit(2);
    }
  }
}

pid_t start_worker(const Options& options, const std::string& prefix, unsigned seed, int most) {
  std::string journal = options.dir + "/journal-" + prefix;
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, on_term);
    Worker worker(options, prefix, journal, seed, most);
    _exit(worker.run());
  }
  return pid;
}

// What the journals allow for one key: the committed state (if any) and the states
// begun after it.
struct Allowed {
  bool committed = false;
  State last_committed;
  std::vector<State> uncommitted;
};

std::map<std::string, Allowed> read_journals(const std::string& dir, const std::vector<std::string>& prefixes,
                                             long* committed_changes) {
  std::map<std::string, Allowed> keys;
  for (const std::string& prefix : prefixes) {
    FILE* f = std::fopen((dir + "/journal-" + prefix).c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    std::string key;
    State pending;
    bool open_change = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char name[64];
      State s;
      if (std::sscanf(line, "B %63s %d %d %d %d", name, &s.count, &s.deleted, &s.memo_length, &s.version) == 5) {
        if (open_change) keys[key].uncommitted.push_back(pending);
        key = name;
        pending = s;
        open_change = true;
      } else if (line[0] == 'C' && open_change) {
        Allowed& a = keys[key];
        a.committed = true;
        a.last_committed = pending;
        a.uncommitted.clear();
        open_change = false;
        ++*committed_changes;
      } else if (line[0] == 'F' && open_change) {
        keys[key].uncommitted.push_back(pending);
        open_change = false;
      }
    }
    if (open_change) keys[key].uncommitted.push_back(pending);
    std::fclose(f);
  }
  return keys;
}

int check(const Options& options, const std::vector<std::string>& prefixes, long kills, double seconds) {
  long committed = 0;
  std::map<std::string, Allowed> keys = read_journals(options.dir, prefixes, &committed);
  for (int r = 1; r <= kSeedRecords; ++r) {
    Allowed& seed = keys["SEED-" + std::to_string(r)];
    seed.committed = true;
    seed.last_committed.memo_length = 30 * r;
  }
  load(options.library);
  HostString name(options.dir + "/SOAK.DBF");
  int file = db(HF_OPEN, name.ref());
  std::vector<std::string> problems;
  std::set<std::string> seen;
  int32_t count = file > 0 ? db(HF_RECORD_COUNT, file) : -1;
  if (file <= 0) problems.push_back("the table does not open");
  long in_flight_states = 0;
  for (int32_t n = 1; n <= count; ++n) {
    if (db(HF_GO, file, n) != -1) {
      problems.push_back("record " + std::to_string(n) + " does not read");
      continue;
    }
    std::string key = get(file, "NAME", 16);
    State s;
    s.count = std::atoi(get(file, "COUNT", 8).c_str());
    s.deleted = db(HF_DELETED, file) == -1;
    std::string memo = get(file, "NOTES", 1000);
    auto it = keys.find(key);
    if (it == keys.end()) {
      problems.push_back("record " + std::to_string(n) + " (" + key + ") is named by no journal");
      continue;
    }
    if (!seen.insert(key).second) problems.push_back("record " + std::to_string(n) + " (" + key + ") is there twice");
    // The record as found is state u: its count and mark, and u's memo text exactly.
    auto is = [&](const State& u) {
      return s.count == u.count && s.deleted == u.deleted && memo == memo_text(key, u.count, u.version, u.memo_length);
    };
    const Allowed& a = it->second;
    bool ok = a.committed && is(a.last_committed);
    for (const State& u : a.uncommitted)
      if (!ok && is(u)) ok = true, ++in_flight_states;
    if (!ok)
      problems.push_back("record " + std::to_string(n) + " (" + key + ") is in no state its journal allows: count " +
                         std::to_string(s.count) + ", deleted " + std::to_string(s.deleted) + ", memo \"" +
                         memo.substr(0, 40) + "\" (" + std::to_string(memo.size()) + " bytes)");
  }
  long lost = 0;
  for (const auto& [key, a] : keys)
    if (a.committed && !seen.count(key)) ++lost;
  if (lost > 0) problems.push_back(std::to_string(lost) + " committed records are missing");
  if (file > 0) db(HF_CLOSE, file);
  db(HF_SHUTDOWN);
  koltcheck::MemoReport memo = koltcheck::check_memo_files(options.dir + "/SOAK.DBF", options.dir + "/SOAK.DBT");
  std::istringstream lines(memo.problems);
  for (std::string line; std::getline(lines, line);) problems.push_back("memo file: " + line);

  std::printf("soak: %.0f s, %d workers, %ld kills; %ld committed changes, %d records, %ld in a state begun at a "
              "kill or a failure; %ld lost; %llu leaked memo blocks; %zu problems\n",
              seconds, options.workers, kills, committed, count, in_flight_states, lost,
              static_cast<unsigned long long>(memo.leaked_blocks), problems.size());
  for (size_t i = 0; i < problems.size() && i < 20; ++i) std::printf("  %s\n", problems[i].c_str());
  return problems.empty() ? 0 : 1;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {  // options come in pairs: name, value
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      std::fprintf(stderr, "usage: soak [--seconds N] [--workers N] [--dir DIR] [--lib PATH] [--seed N] [--kill-ms N]\n");
      exit(2);
    }
    if (a == "--seconds") o.seconds = std::atoi(value);
    else if (a == "--workers") o.workers = std::atoi(value);
    else if (a == "--dir") o.dir = value;
    else if (a == "--lib") o.library = value;
    else if (a == "--seed") o.seed = static_cast<unsigned>(std::atoi(value));
    else if (a == "--kill-ms") o.kill_ms = static_cast<unsigned>(std::atoi(value));
    else {
      std::fprintf(stderr, "soak: unknown option %s\n", a.c_str());
      exit(2);
    }
  }
  if (o.workers < 2) o.workers = 2;
  if (o.dir.empty()) {
    char pattern[] = "/tmp/koltdb-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) exit(2);
    o.dir = pattern;
    o.own_dir = true;
  }
  mkdir(o.dir.c_str(), 0755);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  make_table(options.dir);
  std::printf("soak: table in %s\n", options.dir.c_str());
  std::fflush(stdout);
  std::mt19937 random(options.seed);
  std::vector<std::string> prefixes;
  std::vector<pid_t> workers;
  for (int w = 1; w <= options.workers; ++w) {
    prefixes.push_back("W" + std::to_string(w) + "G0");
    workers.push_back(start_worker(options, prefixes.back(), options.seed * 100 + w,
                                   w == 1 ? kMostOwnRecordsKilled : kMostOwnRecords));
  }
  // Worker 1 is killed at random moments and replaced by a new one.
  double start = now(), deadline = start + options.seconds;
  long kills = 0;
  while (now() < deadline) {
    useconds_t pause = static_cast<useconds_t>(1000 * (options.kill_ms / 20 + random() % (options.kill_ms + 1)));
    usleep(pause);
    if (now() >= deadline) break;
    kill(workers[0], SIGKILL);
    waitpid(workers[0], nullptr, 0);
    ++kills;
    prefixes.push_back("W1G" + std::to_string(kills));
    workers[0] = start_worker(options, prefixes.back(), options.seed * 100 + 1 + 1000 * static_cast<unsigned>(kills),
                              kMostOwnRecordsKilled);
  }
  int failed_workers = 0;
  for (pid_t pid : workers) kill(pid, SIGTERM);
  for (pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_workers;
  }
  if (failed_workers > 0) std::printf("soak: %d workers did not end cleanly\n", failed_workers);
  int result = check(options, prefixes, kills, now() - start);
  if (result != 0 || failed_workers != 0) return 1;
  if (options.own_dir) {
    for (const std::string& prefix : prefixes) unlink((options.dir + "/journal-" + prefix).c_str());
    unlink((options.dir + "/SOAK.DBF").c_str());
    unlink((options.dir + "/SOAK.DBT").c_str());
    rmdir(options.dir.c_str());
  }
  return 0;
}
