// Several separate programs share one table with a memo file for a few seconds: each
// appends records with memo texts, rewrites fields and memos of random records, deletes
// and recalls, takes explicit record locks and briefly the whole-file lock. Every write
// carries its writer's tag "p:seq" in a character field, a number derived from it and a
// memo text derived from it, and each program logs where and when it wrote what. Once all
// have closed, the files alone must show a whole, consistent table: every append counted
// and in its own record, every record one writer's complete last write, a sound memo file
// and a header that tells the record count; an independent reader must read it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sharing/child_process.h"
#include "support/dbf_builder.h"
#include "support/dbt_builder.h"
#include "support/host_basic.h"
#include "support/memo_check.h"
#include "support/peer_tools.h"

namespace {

// Layout of the table: deletion byte, TAG C10, ORIGIN C10, CHECK N8, NOTE M10.
constexpr int kTagAt = 1, kOriginAt = 11, kCheckAt = 21;
constexpr int kTagLength = 10, kCheckLength = 8;
constexpr int kInitialRecords = 6;
constexpr int kMemoRead = 1200;  // longer than any memo text written here

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t hash_of(const std::string& text, uint32_t basis) {
  uint32_t h = basis;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

std::string tag_of(int writer, int seq) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%05d", writer, seq);
  return buf;
}

// The number and the memo text that belong to a tag. Memo lengths run from empty to about
// a dozen 64-byte blocks, so memos grow, shrink, vanish and come back.
long check_of(const std::string& tag) { return long(hash_of(tag, 2166136261u) % 10000000u); }

std::string memo_of(const std::string& tag) {
  uint32_t h = hash_of(tag, 0x9747b28cu);
  if (h % 11 == 0) return "";
  size_t length = tag.size() + 1 + h % 700;
  std::string text = tag + ";";
  while (text.size() < length) text += char('a' + (h = h * 1103515245u + 12345u, (h >> 16) % 26));
  return text;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// What a program wrote into `record`, with times of the shared steady clock:
//  'W' rewrote the record it had gone to: it held the record at `start` and at `end`.
//  'U' rewrote it after unlocking it: the engine locked it again for the write, at some
//      time between `start` and `end` (the call that stored it).
//  'A' appended it: the record came to exist between `start` and `end` (the append).
// The writes of one record hold it in turn, never at the same time. So a write W1 surely
// came before W2 when a time at which W1 held the record (or had finished) lies before a
// time at which W2 held it (or had not begun).
struct Write {
  char kind = 'W';
  int writer = 0;
  int32_t record = 0;
  int seq = 0;
  bool deleted = false;
  int64_t start = 0, end = 0;

  // Not after this time the write held the record (or was done).
  int64_t done_by() const { return kind == 'W' ? start : end; }
  // Not before this time the write held the record (or had not begun).
  int64_t not_before() const { return kind == 'W' ? end : start; }
};

bool surely_before(const Write& a, const Write& b) { return a.done_by() < b.not_before(); }

struct Scenario {
  const char* name;
  uint16_t block_size;
  std::vector<int> waits;  // one program per entry: its lock wait in seconds
  unsigned seed;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// One program of the stress run. Everything it finds wrong goes into `problems`; its
// writes go into `writes`; both end up in its log file for the test to read.
class Program {
 public:
  Program(const std::string& dbf, int id, int wait, unsigned seed) : dbf_(dbf), id_(id), wait_(wait), rng_(seed) {}

  int run(ChildLink& link, const std::string& log_path, int operations, int64_t deadline_ns) {
    HostBasic db(KOLTDB4_LIBRARY, true);
    if (!db.ok() || db.init() != -1) return 2;
    db_ = &db;
    link.signal('r');
    if (!link.wait()) return 3;
    f_ = db.open(dbf_);
    if (f_ <= 0) return 4;
    db.set_lock_wait(f_, wait_);
    for (int op = 0; op < operations && now_ns() < deadline_ns; ++op) {
      unsigned r = rng_() % 100;
      if (r < 2) {
        if (!reopen_op()) break;
      } else if (r < 28)
        append_op();
      else if (r < 74)
        rewrite_op(random_record(), Move::any);
      else if (r < 88)
        explicit_lock_op();
      else
        file_lock_op();
      if (rng_() % 4 == 0) usleep(rng_() % 300);
    }
    if (f_ > 0 && db.close(f_) != -1) problem("close failed, error " + std::to_string(db.error()));
    db.shutdown();
    std::ofstream log(log_path);
    for (const Write& w : writes_)
      log << w.kind << ' ' << w.record << ' ' << w.seq << ' ' << w.deleted << ' ' << w.start << ' ' << w.end << '\n';
    for (const std::string& p : problems_) log << "X " << p << '\n';
    return log.good() ? 0 : 5;
  }

 private:
  enum class Move { any, no_wait };

  // Whether a refusal asked for at `asked` (with `error`, what a lock held elsewhere
  // gives) is one a lock may cause: at once without a wait, and only once the whole wait
  // has passed with a limited one (how long others hold their locks depends on the load
  // of the machine); a program that waits without limit is never refused.
  bool refused_by_a_lock(int64_t asked, int error) {
    if (db_->error() != error || wait_ < 0) return false;
    return now_ns() - asked >= int64_t(wait_) * 1'000'000'000;
  }

  void problem(const std::string& what) { problems_.push_back("program " + std::to_string(id_) + ": " + what); }

  int32_t random_record() {
    int32_t count = db_->count(f_);
    return count > 0 ? 1 + int32_t(rng_() % uint32_t(count)) : 1;
  }

  bool at_end_of_file() { return trim(db_->get(f_, "TAG")).empty(); }

  // Leaves the current record by skipping far past the last one: the save of the record
  // waits for no record lock there. True once the record is left (its write done).
  bool skip_to_end() {
    int64_t give_up = now_ns() + 10'000'000'000;
    for (;;) {
      db_->skip(f_, 1000000);
      if (at_end_of_file()) return true;
      if (now_ns() > give_up) return false;
      usleep(1000);  // a write refused for a lock this program does not wait for
    }
  }

  // Reads the current record and checks that it is one writer's whole write.
  void check_current(int32_t n) {
    std::string tag = trim(db_->get(f_, "TAG"));
    std::string check = trim(db_->get(f_, "CHECK"));
    std::string memo = db_->get(f_, "NOTE", kMemoRead);
    std::string want = memo_of(tag);
    if (tag.empty() || check != std::to_string(check_of(tag)) || memo.compare(0, want.size(), want) != 0 ||
        memo.find_first_not_of(' ', want.size()) != std::string::npos)
      problem("record " + std::to_string(n) + " read torn: tag '" + tag + "' check '" + check + "' memo '" +
              trim(memo).substr(0, 20) + "'");
  }

  void put_write(const std::string& tag) {
    bool ok = db_->put(f_, "TAG", tag) == -1 && db_->put(f_, "CHECK", std::to_string(check_of(tag))) == -1 &&
              db_->put(f_, "NOTE", memo_of(tag)) == -1;
    if (!ok) problem("put of " + tag + " failed, error " + std::to_string(db_->error()));
  }

  // Rewrites record n: go (which locks it), check what is there, put a new tag with its
  // number and memo, delete, recall or keep the mark, and move away so that it is stored.
  void rewrite_op(int32_t n, Move move) {
    int64_t asked = now_ns();
    if (db_->go(f_, n) != -1) {
      // Only a lock held elsewhere may refuse it; a gone record is a fault.
      if (!refused_by_a_lock(asked, 6)) problem("go " + std::to_string(n) + " failed, error " + std::to_string(db_->error()));
      return;
    }
    Write w;
    w.start = now_ns();
    w.record = n;
    check_current(n);
    // Now and then let go of the record before changing it: the write must then follow
    // the record as stored, whatever another program did to it (and its memo) meanwhile.
    if (!file_locked_ && rng_() % 6 == 0) {
      w.kind = 'U';
      if (db_->unlock(f_, n) != -1) problem("unlock of current record " + std::to_string(n) + " failed");
      usleep(rng_() % 2000);
    }
    w.seq = ++seq_;
    put_write(tag_of(id_, w.seq));
    switch (rng_() % 4) {
      case 0: db_->call(HF_DELETE, f_); break;
      case 1: db_->call(HF_RECALL, f_); break;
      default: break;
    }
    w.deleted = db_->call(HF_DELETED, f_) == -1;
    if (w.kind == 'W') w.end = now_ns();
    if (w.kind == 'U') w.start = now_ns();
    bool left = false;
    if (move == Move::any && rng_() % 2 == 0) {
      int32_t m = random_record();
      left = db_->go(f_, m) == -1;
    }
    if (!left) left = skip_to_end();
    if (!left) {
      problem("the write of record " + std::to_string(n) + " was never finished");
      return;
    }
    if (w.kind == 'U') w.end = now_ns();
    writes_.push_back(w);
  }

  // Appends a record with a memo text at the end of the file. Holding other record locks,
  // the end is reached without waiting for a record.
  void append_op(Move move = Move::any) {
    if (move == Move::any && wait_ != 0 && rng_() % 2 == 0) {
      int32_t last = db_->count(f_);
      if (db_->go(f_, last) == -1)
        while (db_->skip(f_, 1) == -1) {
        }
    }
    if (!at_end_of_file() && !skip_to_end()) {
      problem("end of file not reached for an append");
      return;
    }
    Write w;
    w.kind = 'A';
    w.seq = ++seq_;
    std::string tag = tag_of(id_, w.seq);
    put_write(tag);
    if (db_->put(f_, "ORIGIN", tag) != -1) problem("put ORIGIN failed");
    if (rng_() % 8 == 0) db_->call(HF_DELETE, f_);
    w.deleted = db_->call(HF_DELETED, f_) == -1;
    w.start = now_ns();
    int64_t give_up = now_ns() + 10'000'000'000;
    while (db_->append(f_) != -1) {
      // A program that does not wait gets "Vantrel error" while the append lock is held.
      if (wait_ != 0 || db_->error() != 13 || now_ns() > give_up) {
        problem("append of " + tag + " failed, error " + std::to_string(db_->error()));
        return;
      }
      usleep(1000);
    }
    w.end = now_ns();
    w.record = db_->recno(f_);
    writes_.push_back(w);
  }

  // Closes the table while the others go on (its header is written then) and opens it again.
  bool reopen_op() {
    if (db_->close(f_) != -1) problem("close failed, error " + std::to_string(db_->error()));
    f_ = db_->open(dbf_);
    if (f_ <= 0) {
      problem("reopen failed, error " + std::to_string(db_->error()));
      return false;
    }
    db_->set_lock_wait(f_, wait_);
    return true;
  }

  // Locks two records explicitly (in ascending order, as every program does), rewrites the
  // first, maybe appends, and unlocks the second, which must still be held.
  void explicit_lock_op() {
    int32_t a = random_record(), b = random_record();
    if (a == b) return;
    if (a > b) std::swap(a, b);
    // Away from any current record first: a lock on the current record is its read lock,
    // which leaving the record drops.
    if (!skip_to_end()) return problem("end of file not reached before explicit locks");
    if (!lock_record(a)) return;
    if (!lock_record(b)) {
      db_->unlock(f_, a);
      return;
    }
    // While holding b, leave a without waiting for another record: waits while holding
    // locks could run into another program doing the same the other way round.
    rewrite_op(a, Move::no_wait);
    if (rng_() % 3 == 0) append_op(Move::no_wait);
    if (db_->unlock(f_, b) != -1) problem("unlock of held record " + std::to_string(b) + " failed");
    db_->unlock(f_, a);  // released already when the program left it
  }

  bool lock_record(int32_t n) {
    int64_t asked = now_ns();
    if (db_->lock(f_, n) == -1) return true;
    if (!refused_by_a_lock(asked, 0)) problem("lock " + std::to_string(n) + " failed, error " + std::to_string(db_->error()));
    return false;
  }

  // Takes the whole-file lock for a short while (waiting at most a second: other programs
  // hold record locks nearly all the time), rewrites a record and maybe appends under it.
  void file_lock_op() {
    db_->set_lock_wait(f_, wait_ == 0 ? 0 : 1);
    int32_t got = db_->lock(f_, 0);
    db_->set_lock_wait(f_, wait_);
    if (got != -1) {
      if (db_->error() != 0) problem("whole-file lock failed, error " + std::to_string(db_->error()));
      return;
    }
    file_locked_ = true;
    rewrite_op(random_record(), Move::any);
    if (rng_() % 2 == 0) append_op();
    file_locked_ = false;
    if (db_->unlock(f_, 0) != -1) problem("whole-file unlock failed, error " + std::to_string(db_->error()));
  }

  std::string dbf_;
  int id_;
  int wait_;
  std::mt19937 rng_;
  const HostBasic* db_ = nullptr;
  int f_ = 0;
  int seq_ = 0;
  bool file_locked_ = false;
  std::vector<Write> writes_;
  std::vector<std::string> problems_;
};

std::vector<Write> read_log(const std::string& path, int writer, std::vector<std::string>* problems) {
  std::vector<Write> writes;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 2, "X ") == 0) {
      problems->push_back(line.substr(2));
      continue;
    }
    std::istringstream fields(line);
    Write w;
    w.writer = writer;
    fields >> w.kind >> w.record >> w.seq >> w.deleted >> w.start >> w.end;
    if (fields) writes.push_back(w);
  }
  return writes;
}

using fixture::run_command;
using fixture::shell_quote;

class Stress : public ::testing::TestWithParam<Scenario> {};

TEST_P(Stress, ProgramsSharingATableLeaveItWholeAndConsistent) {
  const Scenario& sc = GetParam();
  static unsigned repeat = 0;  // --gtest_repeat runs new seeds
  unsigned seed = sc.seed + 1000 * repeat++;
  SCOPED_TRACE("seed " + std::to_string(seed));

  fixture::TempDir dir;
  const std::string dbf = dir.file("STRESS.DBF"), dbt = dir.file("STRESS.DBT");
  std::vector<std::vector<std::string>> rows;
  fixture::DbtSpec memo;
  memo.block_size = sc.block_size;
  uint32_t next = 1;
  for (int n = 1; n <= kInitialRecords; ++n) {
    std::string tag = tag_of(0, n), text = memo_of(tag);
    uint32_t block = 0;
    if (!text.empty()) {
      block = next;
      memo.memos.push_back({block, text});
      next += fixture::memo_blocks(sc.block_size, text.size());
    }
    rows.push_back({tag, tag, std::to_string(check_of(tag)), std::to_string(block)});
  }
  ASSERT_TRUE(fixture::write_dbf(dbf, fixture::make_dbf(0x8B,
                                                        {{"TAG", 'C', kTagLength, 0},
                                                         {"ORIGIN", 'C', kTagLength, 0},
                                                         {"CHECK", 'N', kCheckLength, 0},
                                                         {"NOTE", 'M', 10, 0}},
                                                        rows)));
  ASSERT_TRUE(fixture::write_dbt(dbt, memo));

  // Fork every program before anything here opens the files.
  const int64_t deadline = now_ns() + 6'000'000'000;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (size_t i = 0; i < sc.waits.size(); ++i) {
    int id = int(i) + 1, wait = sc.waits[i];
    std::string log = dir.file("log" + std::to_string(id));
    children.push_back(std::make_unique<ChildProcess>(
        [=](ChildLink& link) { return Program(dbf, id, wait, seed * 31 + unsigned(id)).run(link, log, 2000, deadline); },
        60));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& c : children) ASSERT_EQ(c->wait(), 'r');
  for (auto& c : children) c->signal();
  for (auto& c : children) EXPECT_EQ(c->join(), 0);

  std::vector<std::string> problems;
  std::vector<Write> writes;
  for (int i = 0; i < kInitialRecords; ++i) {
    Write w;
    w.kind = 'A';
    w.record = i + 1;
    w.seq = i + 1;
    w.start = w.end = 0;
    writes.push_back(w);
  }
  int appends = 0;
  for (size_t i = 0; i < sc.waits.size(); ++i) {
    std::vector<Write> own = read_log(dir.file("log" + std::to_string(i + 1)), int(i) + 1, &problems);
    for (const Write& w : own) appends += w.kind == 'A';
    writes.insert(writes.end(), own.begin(), own.end());
  }
  for (const std::string& p : problems) ADD_FAILURE() << p;

  // The data file as the programs left it.
  std::string bytes = fixture::read_file(dbf);
  ASSERT_GE(bytes.size(), 32u);
  const size_t header_length = fixture::get_u16(bytes, 8), record_length = fixture::get_u16(bytes, 10);
  const size_t count = (bytes.size() - header_length) / record_length;
  EXPECT_EQ(count, size_t(kInitialRecords + appends)) << "records in the file against appends made";
  EXPECT_EQ(fixture::get_u32(bytes, 4), count) << "record count in the header";
  EXPECT_EQ(bytes.size(), header_length + count * record_length + 1);
  EXPECT_EQ(bytes.back(), '\x1A');
  EXPECT_EQ(fixture::check_memo_table(dbf, dbt), "");

  // Every write of a record: no two held it at the same time, and the one on disk is
  // the last.
  std::map<int32_t, std::vector<const Write*>> by_record;
  for (const Write& w : writes) by_record[w.record].push_back(&w);
  std::string memo_bytes = fixture::read_file(dbt);
  std::vector<uint32_t> blocks = fixture::dbf_memo_blocks(dbf);
  ASSERT_EQ(blocks.size(), count);
  std::vector<std::string> live_tags, deleted_tags;
  for (size_t r = 1; r <= count; ++r) {
    std::string record = bytes.substr(header_length + (r - 1) * record_length, record_length);
    std::string tag = trim(record.substr(kTagAt, kTagLength)), origin = trim(record.substr(kOriginAt, kTagLength));
    std::string check = trim(record.substr(kCheckAt, kCheckLength));
    std::string text = blocks[r - 1] == 0 ? "" : fixture::dbt_memo_text(memo_bytes, blocks[r - 1]);
    bool deleted = record[0] == '*';
    (deleted ? deleted_tags : live_tags).push_back(tag);
    SCOPED_TRACE("record " + std::to_string(r) + " tag '" + tag + "'");
    EXPECT_EQ(check, std::to_string(check_of(tag)));
    EXPECT_EQ(text, memo_of(tag));

    const std::vector<const Write*>& history = by_record[int32_t(r)];
    std::vector<const Write*> appended;
    const Write* on_disk = nullptr;
    for (const Write* w : history) {
      if (w->kind == 'A') appended.push_back(w);
      if (tag == tag_of(w->writer, w->seq)) on_disk = w;
      for (const Write* v : history)
        if (v < w && surely_before(*v, *w) && surely_before(*w, *v))
          ADD_FAILURE() << "writes overlap: " << tag_of(v->writer, v->seq) << " and " << tag_of(w->writer, w->seq);
    }
    ASSERT_EQ(appended.size(), 1u) << "appends that made this record";
    EXPECT_EQ(origin, tag_of(appended[0]->writer, appended[0]->seq)) << "the record holds another append";
    ASSERT_NE(on_disk, nullptr) << "no program wrote this tag here";
    for (const Write* w : history) {
      if (w == on_disk) continue;
      EXPECT_FALSE(surely_before(*on_disk, *w)) << "the later write " << tag_of(w->writer, w->seq) << " was lost";
    }
    EXPECT_EQ(deleted, on_disk->deleted) << "deletion mark";
  }
  for (const auto& entry : by_record)
    EXPECT_LE(size_t(entry.first), count) << "written record " << entry.first << " lies past the end";

  // An independent reader sees the same records (it is given the data file alone, so it
  // leaves the memo texts out).
  std::string alone = dir.file("alone");
  ASSERT_EQ(mkdir(alone.c_str(), 0700), 0);
  ASSERT_TRUE(fixture::write_file(alone + "/STRESS.DBF", bytes));
  std::string out;
  ASSERT_EQ(run_command("/usr/bin/python3 " + shell_quote(std::string(KOLTDB_SOURCE_DIR) +
                                                           "/tests/interop/scripts/dump_dbfread.py") +
                            " " + shell_quote(alone + "/STRESS.DBF"),
                        &out),
            0)
      << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> peer_live, peer_deleted;
  int64_t peer_count = -1;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string kind, tag, origin, check;
    std::getline(cells, kind, '\t');
    std::getline(cells, tag, '\t');
    std::getline(cells, origin, '\t');
    std::getline(cells, check, '\t');
    if (kind == "COUNT") peer_count = std::stoll(tag);
    if (kind == "LIVE" || kind == "DELETED") {
      EXPECT_EQ(check, std::to_string(check_of(tag))) << "as the peer reads " << tag;
      (kind == "LIVE" ? peer_live : peer_deleted).push_back(tag);
    }
  }
  EXPECT_EQ(peer_count, int64_t(count));
  EXPECT_EQ(peer_live, live_tags);
  EXPECT_EQ(peer_deleted, deleted_tags);
}

INSTANTIATE_TEST_SUITE_P(
    Sharing, Stress,
    ::testing::Values(
        // Four programs that wait for each other's locks, two of them without limit (the
        // order in which locks are taken must keep them from waiting on each other for
        // ever); small blocks, so nearly every memo write goes through the free chain
        // under the append lock.
        Scenario{"FourWaiting", 64, {5, -1, 5, -1}, 11},
        // Two programs that never wait: their refused locks, appends and memo writes must
        // leave nothing half-done; 512-byte blocks keep many memo rewrites in place.
        Scenario{"TwoNeverWait", 512, {5, 0, 0}, 23}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
