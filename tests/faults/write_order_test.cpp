// Every write point of the memo-changing operations, failed in turn: with EIO, with
// ENOSPC, and as the end of the process (a kill). After each run:
//   - right after the operation, before the table is closed, the files read as the
//     table stood before the operation when it reported a failure, and as after it when
//     it reported success (a failed write is not applied);
//   - once closed, the memo checker finds nothing beyond leaked blocks and the table
//     reads as before or as after;
//   - another program then appends a record with a memo, and the files stay sound.
// Then the same with a real program (kolt) killed or failed at each of its writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/memo4.h"
#include "platform/platform.h"
#include "support/dbf_builder.h"
#include "support/dbt_builder.h"
#include "support/fault_inject.h"
#include "support/mdx_builder.h"
#include "support/tag_walk.h"
#include "support/memo_check.h"

using fixture::Fault;

namespace {

// One record as the program sees it: "NAME|memo text".
using Table = std::vector<std::string>;
using Change = std::function<int(DataFile*)>;

// A text for the report: control bytes as ~.
std::string shown(std::string text) {
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20) ch = '~';
  return text;
}

std::string blocks_of_text(int blocks, char c) { return std::string(blocks * 64 - 8, c); }

// NOTES.DBF: NAME C(8), NOTES M(10); NOTES.DBT with 64-byte blocks.
struct Start {
  std::vector<std::pair<std::string, fixture::DbtMemo>> records;  // name, memo
  std::vector<fixture::DbtRun> runs;
};

Table rows_of(const Start& start) {
  Table rows;
  for (const auto& r : start.records) rows.push_back(r.first + "|" + r.second.text);
  return rows;
}

// Opens the table in a context of its own, runs change on it, hands the files to
// `between` while still open, then closes. The change's result, or -1 when it did not open.
int on_table(const std::string& dbf, const Change& change, const std::function<void()>& between = [] {}) {
  EngineContext c;
  u4engine_init(&c);
  DataFile* d = d4open_dbf(&c, dbf.c_str());
  int r = d == nullptr ? -1 : change(d);
  between();
  if (d != nullptr) d4close_dbf(d);
  u4engine_shutdown(&c);
  return r;
}

int append(DataFile* d, const char* name, const std::string& memo) {
  int r = d4to_end(d) == R4_EOF ? 0 : -1;
  if (r == 0) r = d4add_prepare(d, 0);
  if (r == 0) {
    char padded[9];
    std::snprintf(padded, sizeof padded, "%-8s", name);
    std::memcpy(f4data_changing(d4field_at(d, 1)), padded, 8);
    r = m4set_text(d4field_at(d, 2), memo.data(), static_cast<uint32_t>(memo.size()));
  }
  if (r == 0) r = d4add_record(d);
  return r;
}

Change rewrite(int32_t record, const std::string& memo, const char* name = nullptr) {
  return [=](DataFile* d) {
    int r = d4goto_record(d, record);
    if (r == 0 && name != nullptr) std::memcpy(f4data_changing(d4field_at(d, 1)), name, std::strlen(name));
    if (r == 0) r = m4set_text(d4field_at(d, 2), memo.data(), static_cast<uint32_t>(memo.size()));
    if (r == 0) r = d4save_current(d);
    return r;
  };
}

// Runs body in a separate process; its result, or 100 when the process did not end.
int in_other_process(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 100;
  return WEXITSTATUS(status);
}

class WriteOrder : public ::testing::Test {
 protected:
  void prepare(const Start& start) {
    std::vector<std::vector<std::string>> records;
    fixture::DbtSpec memos;
    memos.block_size = 64;
    for (const auto& r : start.records) {
      records.push_back({r.first, std::to_string(r.second.block)});
      memos.memos.push_back(r.second);
    }
    memos.runs = start.runs;
    ASSERT_TRUE(fixture::write_dbf(dbf, fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, records)));
    ASSERT_TRUE(fixture::write_dbt(dbt, memos));
  }

  // The table as a fresh open reads it, or a line saying why it cannot be read.
  static std::string read_table(const std::string& path, Table* rows) {
    std::ostringstream problems;
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) {
      problems << "the table does not open (" << c.error_code << ")\n";
    } else {
      int32_t count = d4count_records(d);
      for (int32_t n = 1; n <= count; ++n) {
        if (d4goto_record(d, n) != 0) {
          problems << "record " << n << " does not read (" << c.error_code << ")\n";
          break;
        }
        std::string name = f4get_text(d4field_at(d, 1));
        name = name.substr(0, name.find_last_not_of(' ') + 1);
        Field* notes = d4field_at(d, 2);
        const char* text = f4get_any_text(notes);
        std::string memo = "<error>";
        if (text == nullptr) {
          problems << "the memo of record " << n << " does not read (" << c.error_code << ")\n";
          c.error_code = 0;
        } else {
          memo.assign(text, notes->memo_entry->length);  // with any zero bytes in it
        }
        rows->push_back(name + "|" + memo);
      }
      d4close_dbf(d);
    }
    u4engine_shutdown(&c);
    return problems.str();
  }

  // Problems of the files at `path`: the memo checker's, and a table that reads as none
  // of the tables allowed.
  static std::string check(const std::string& path, const std::string& memo_path, const std::vector<Table>& allowed,
                           const char* when) {
    std::string problems = fixture::check_memo_table(path, memo_path);
    Table rows;
    problems += read_table(path, &rows);
    bool matched = false;
    for (const Table& t : allowed) matched = matched || rows == t;
    if (!matched) {
      problems += std::string("the table ") + when + " reads as:";
      for (const std::string& row : rows) problems += " [" + shown(row.substr(0, 24)) + "]";
      problems += "\n";
    }
    return problems;
  }

  // Copies of the files while the operation's table is still open.
  void snapshot() {
    ASSERT_TRUE(fixture::write_file(snap_dbf, fixture::read_file(dbf)));
    ASSERT_TRUE(fixture::write_file(snap_dbt, fixture::read_file(dbt)));
  }

  std::string check_run(Fault fault, int result, const Table& before, const Table& after) {
    std::string problems;
    if (fault != Fault::end_process) {
      problems += check(snap_dbf, snap_dbt, {result == 0 ? after : before},
                        result == 0 ? "after a reported success" : "after a reported failure");
    }
    problems += check(dbf, dbt, {before, after}, "once closed");
    if (!problems.empty()) return problems;
    Table rows;
    read_table(dbf, &rows);
    int other = in_other_process([&] { return on_table(dbf, [](DataFile* d) { return append(d, "R9", "ninth"); }); });
    if (other != 0) return "another program's append failed (" + std::to_string(other) + ")\n";
    rows.push_back("R9|ninth");
    return check(dbf, dbt, {rows}, "after another program's append");
  }

  // Runs the loop for each fault and prints what every write point left.
  void sweep(const char* operation, const Start& start, const Change& change, const Table& after,
             size_t least_points) {
    const Table before = rows_of(start);
    for (Fault fault : {Fault::end_process, Fault::eio, Fault::enospc, Fault::disk_full}) {
      SCOPED_TRACE(std::string(operation) + ", " + fault_name(fault));
      int result = 0;
      fixture::FaultLoopResult loop = fixture::run_fault_loop(
          fault, [&] { prepare(start); },
          [&] {
            result = on_table(dbf, change, [&] { snapshot(); });
            return result;
          },
          [&] { return check_run(fault, result, before, after); });
      ASSERT_TRUE(loop.completed) << "the operation never ran out of write points";
      EXPECT_EQ(loop.clean_result, 0);
      EXPECT_EQ(loop.clean_problems, "");
      ASSERT_GE(loop.points.size(), least_points);

      std::cout << operation << ", " << fault_name(fault) << ":\n";
      for (const fixture::FaultRun& run : loop.runs) {
        std::cout << "  " << run.k << ". " << run.point << " -> result " << run.result << ": "
                  << (run.problems.empty() ? "sound\n" : "\n");
        EXPECT_EQ(run.problems, "") << "write point " << run.k << " (" << run.point << ")";
      }
    }
  }

  fixture::TempDir dir;
  std::string dbf = dir.file("NOTES.DBF");
  std::string dbt = dir.file("NOTES.DBT");
  fixture::TempDir snap_dir;
  std::string snap_dbf = snap_dir.file("NOTES.DBF");
  std::string snap_dbt = snap_dir.file("NOTES.DBT");
};

// Three records with one-block memos at 1, 2, 3; no free run.
const Start kPlain = {{{"R1", {1, "first"}}, {"R2", {2, "second"}}, {"R3", {3, "third"}}}, {}};
// A free run of one block at 3 between the memos at 2 and 4.
const Start kOneBlockRun = {{{"R1", {1, "first"}}, {"R2", {2, "second"}}, {"R3", {4, "third"}}}, {{3, 1}}};
// Record 2's memo takes three blocks, 2-4.
const Start kLongSecond = {{{"R1", {1, "first"}}, {"R2", {2, blocks_of_text(3, 's')}}, {"R3", {5, "third"}}}, {}};

TEST_F(WriteOrder, AppendTakingAWholeFreeRun) {
  Table after = rows_of(kOneBlockRun);
  after.push_back("R4|fourth");
  // Points: the chain entry that leads past the run, the memo, the record, the header.
  sweep("append taking a whole free run", kOneBlockRun, [](DataFile* d) { return append(d, "R4", "fourth"); },
        after, 4);
}

TEST_F(WriteOrder, AppendAtTheEndOfTheMemoFile) {
  Table after = rows_of(kPlain);
  after.push_back("R4|" + blocks_of_text(2, 'f'));
  sweep("append at the end", kPlain, [](DataFile* d) { return append(d, "R4", blocks_of_text(2, 'f')); }, after, 4);
}

TEST_F(WriteOrder, GrowingMemoRewrite) {
  const std::string longer(150, 'n');  // three blocks: cannot stay at block 2
  // Points: head entry, memo, record, the freed run's entry, the head entry again, header.
  sweep("growing rewrite", kPlain, rewrite(2, longer), {"R1|first", "R2|" + longer, "R3|third"}, 6);
}

TEST_F(WriteOrder, ShrinkingMemoRewrite) {
  sweep("shrinking rewrite", kLongSecond, rewrite(2, "short"), {"R1|first", "R2|short", "R3|third"}, 5);
}

TEST_F(WriteOrder, InPlaceMemoRewrite) {
  // The memo is the record's only change and keeps its block count: one transfer.
  sweep("in-place rewrite", kPlain, rewrite(2, "second, longer"), {"R1|first", "R2|second, longer", "R3|third"}, 2);
}

TEST_F(WriteOrder, MemoRewriteWithAFieldChange) {
  // Same block count, but the name changes too: the memo moves, so that the record write
  // commits both together.
  sweep("rewrite with a field change", kPlain, rewrite(2, "second, longer", "R2X"),
        {"R1|first", "R2X|second, longer", "R3|third"}, 4);
}

// The same with the whole file locked, where records are read ahead and written through.
TEST_F(WriteOrder, UnderTheWholeFileLock) {
  auto locked = [](Change change) {
    return [change](DataFile* d) {
      int r = d4claim_file(d);
      return r != 0 ? r : change(d);
    };
  };
  Table appended = rows_of(kOneBlockRun);
  appended.push_back("R4|fourth");
  sweep("append taking a whole free run, file locked", kOneBlockRun,
        locked([](DataFile* d) { return append(d, "R4", "fourth"); }), appended, 4);
  const std::string longer(150, 'n');
  sweep("growing rewrite, file locked", kPlain, locked(rewrite(2, longer)), {"R1|first", "R2|" + longer, "R3|third"},
        6);
  sweep("shrinking rewrite, file locked", kLongSecond, locked(rewrite(2, "short")),
        {"R1|first", "R2|short", "R3|third"}, 5);
}

// An append that failed writing its memo keeps the assigned texts: tried again, it
// appends them.
TEST_F(WriteOrder, ARetriedAppendKeepsItsMemo) {
  prepare(kPlain);
  int first = 0, again = 0;
  on_table(dbf, [&](DataFile* d) {
    {
      fixture::FaultInjector injector(2, Fault::eio);  // the memo's write
      first = append(d, "R4", "fourth");
    }
    d->context->error_code = 0;
    again = d4add_prepare(d, 0);
    if (again == 0) again = d4add_record(d);
    return 0;
  });
  EXPECT_NE(first, 0);
  EXPECT_EQ(again, 0);
  Table rows;
  EXPECT_EQ(read_table(dbf, &rows), "");
  EXPECT_EQ(rows, (Table{"R1|first", "R2|second", "R3|third", "R4|fourth"}));
  EXPECT_EQ(fixture::check_memo_table(dbf, dbt), "");
}

// A rewrite of an indexed record whose record write fails: its keys go back, and the
// index still matches the record as stored.
TEST(IndexedRewrite, AFailedRecordWriteLeavesTheIndexAsItWas) {
  fixture::TempDir dir;
  const std::string dbf = dir.file("PEOPLE.DBF");
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 12; ++i) rows.push_back({"N" + std::to_string(100 - i), std::to_string(i)});
  fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}}, rows);
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY")};
  for (auto& t : spec.tags) t.max_keys = 4;
  for (Fault fault : {Fault::eio, Fault::enospc}) {
    SCOPED_TRACE(fault_name(fault));
    fixture::FaultLoopResult loop = fixture::run_fault_loop(
        fault, [&] { ASSERT_TRUE(fixture::write_table(dbf, table, spec)); },
        [&] {
          return on_table(dbf, [](DataFile* d) {
            int r = d4goto_record(d, 3);
            if (r != 0) return r;
            std::memcpy(f4data_changing(d4field_at(d, 1)), "A1        ", 10);
            std::memcpy(f4data_changing(d4field_at(d, 2)), "  999", 5);
            return d4save_current(d);
          });
        },
        [&] { return fixture::check_table(dbf, spec); });
    ASSERT_TRUE(loop.completed);
    EXPECT_EQ(loop.clean_problems, "");
    int record_writes = 0;
    for (const fixture::FaultRun& run : loop.runs) {
      // The record's write (16 bytes); the index's writes have the index's own loop.
      if (run.point.rfind("PEOPLE.DBF write 16 ", 0) != 0) continue;
      ++record_writes;
      EXPECT_NE(run.result, 0);
      EXPECT_EQ(run.problems, "") << "write point " << run.k << " (" << run.point << ")";
    }
    EXPECT_GE(record_writes, 1);
  }
}

// An append to a table with three tags whose k-th write fails: the record's write or
// one of the index's. The append reports the failure and leaves the files as they were
// (the data file byte for byte, the index with no entry for the record); the same append
// tried again at once succeeds, and the closed files are sound.
TEST(IndexedAppend, AFailedWriteLeavesNoKeysAndTheAppendCanBeRetried) {
  fixture::TempDir dir, snap;
  const std::string dbf = dir.file("PEOPLE.DBF");
  const std::string snap_dbf = snap.file("PEOPLE.DBF");
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 12; ++i) rows.push_back({"N" + std::to_string(100 - i), std::to_string(i % 5)});
  fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}}, rows);
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"),
               fixture::char_tag("DNAME", "NAME")};
  spec.tags[2].descending = true;
  for (auto& t : spec.tags) t.max_keys = 3;  // full leaves: the new keys split them
  for (Fault fault : {Fault::eio, Fault::enospc}) {
    SCOPED_TRACE(fault_name(fault));
    std::string original_dbf;
    int first = 0, again = 0;
    fixture::FaultLoopResult loop = fixture::run_fault_loop(
        fault,
        [&] {
          ASSERT_TRUE(fixture::write_table(dbf, table, spec));
          original_dbf = fixture::read_file(dbf);
        },
        [&] {
          return on_table(dbf, [&](DataFile* d) {
            auto add = [&] {
              int r = d4to_end(d) == R4_EOF ? d4add_prepare(d, 0) : -1;
              if (r != 0) return r;
              std::memcpy(f4data_changing(d4field_at(d, 1)), "N50       ", 10);
              std::memcpy(f4data_changing(d4field_at(d, 2)), "    2", 5);
              return d4add_record(d);
            };
            first = add();
            again = 0;
            if (first == 0) return 0;
            fixture::write_file(snap_dbf, fixture::read_file(dbf));
            fixture::write_file(fixture::mdx_path(snap_dbf), fixture::read_file(fixture::mdx_path(dbf)));
            d->context->error_code = 0;
            again = add();
            return first;
          });
        },
        [&] {
          std::string problems;
          if (first != 0) {
            if (again != 0) problems += "the retried append failed (" + std::to_string(again) + ")\n";
            if (fixture::read_file(snap_dbf) != original_dbf) problems += "the failed append changed the data file\n";
            problems += fixture::check_table(snap_dbf, spec);
          }
          fixture::DbfSpec after = fixture::read_dbf(dbf);
          if (after.records.size() != 13) problems += "records: " + std::to_string(after.records.size()) + "\n";
          return problems + fixture::check_table(dbf, spec);
        });
    ASSERT_TRUE(loop.completed);
    EXPECT_EQ(loop.clean_problems, "");
    int failed = 0;
    for (const fixture::FaultRun& run : loop.runs) {
      // Writes before the append's own (none here) and the close's are not its failures.
      if (run.result != 0) ++failed;
      EXPECT_EQ(run.problems, "") << "write point " << run.k << " (" << run.point << ")";
    }
    EXPECT_GE(failed, 4) << "the record's write and the index's writes";
  }
}

// A real program killed at each of its writes: kolt run under strace, which kills it
// with SIGKILL on entering its k-th pwrite (skipped), or fails that write with ENOSPC.
class KilledProgram : public WriteOrder {
 protected:
  // Runs the command; its exit status, 128 + the signal that ended it, or -1.
  static int run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // A sanitizer build's leak check traces the process itself, which strace already does.
      const char* options = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":detect_leaks=0").c_str(), 1);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> kolt(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {KOLTDB_BINARY_DIR "/tools/kolt/kolt", "--lib", KOLTDB4_LIBRARY, "--wait", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // The writes the command makes when nothing fails.
  int writes_of(const std::vector<std::string>& command) {
    std::string trace = snap_dir.file("trace.txt");
    std::vector<std::string> traced = {"strace", "-f", "-e", "trace=pwrite64", "-o", trace};
    traced.insert(traced.end(), command.begin(), command.end());
    if (run(traced) != 0) return -1;
    std::string text = fixture::read_file(trace);
    int count = 0;
    for (size_t at = text.find("pwrite64("); at != std::string::npos; at = text.find("pwrite64(", at + 1)) ++count;
    return count;
  }

  void sweep_killed(const char* operation, const Start& start, const std::vector<std::string>& args, const Table& after) {
    if (run({"strace", "-o", "/dev/null", "true"}) != 0) GTEST_SKIP() << "strace cannot trace here";
    const Table before = rows_of(start);
    prepare(start);
    int writes = writes_of(kolt(args));
    ASSERT_GE(writes, 2) << operation;
    for (const char* how : {"error=EIO:signal=SIGKILL", "error=ENOSPC"}) {
      for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE(std::string(operation) + ", " + how + " at write " + std::to_string(k));
        prepare(start);
        std::vector<std::string> command = {"strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                            "inject=pwrite64:" + std::string(how) + ":when=" + std::to_string(k)};
        std::vector<std::string> program = kolt(args);
        command.insert(command.end(), program.begin(), program.end());
        // Killed, the change may or may not be there; a program that ended tells which.
        int status = run(command);
        std::vector<Table> allowed = {before, after};
        if (status == 0) allowed = {after};
        if (status == 1) allowed = {before};
        const char* when = status == 0 ? "after a success" : status == 1 ? "after a refusal" : "after a kill";
        EXPECT_EQ(check(dbf, dbt, allowed, when), "") << "exit status " << status;
        Table rows;
        read_table(dbf, &rows);
        ASSERT_EQ(run(kolt({"append", dbf, "NAME=R9", "NOTES=ninth"})), 0) << "another program's append";
        rows.push_back("R9|ninth");
        EXPECT_EQ(check(dbf, dbt, {rows}, "after another program's append"), "");
      }
    }
  }
};

TEST_F(KilledProgram, AppendAtTheEnd) {
  Table after = rows_of(kPlain);
  after.push_back("R4|" + blocks_of_text(2, 'f'));
  sweep_killed("append", kPlain, {"append", dbf, "NAME=R4", "NOTES=" + blocks_of_text(2, 'f')}, after);
}

TEST_F(KilledProgram, AppendTakingAWholeFreeRun) {
  Table after = rows_of(kOneBlockRun);
  after.push_back("R4|fourth");
  sweep_killed("append into a run", kOneBlockRun, {"append", dbf, "NAME=R4", "NOTES=fourth"}, after);
}

TEST_F(KilledProgram, GrowingAndShrinkingRewrites) {
  const std::string longer(150, 'n');
  sweep_killed("growing rewrite", kPlain, {"set", dbf, "2", "NOTES=" + longer}, {"R1|first", "R2|" + longer, "R3|third"});
  sweep_killed("shrinking rewrite", kLongSecond, {"set", dbf, "2", "NOTES=short"}, {"R1|first", "R2|short", "R3|third"});
}

// Indexed changes made by kolt, killed at each write: a fresh program then finds every
// record once in each tag, by its current key, and kolt reindex leaves no stale entry.
TEST_F(KilledProgram, IndexedChangesLeaveEveryRecordFoundByItsKey) {
  if (run({"strace", "-o", "/dev/null", "true"}) != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string table = dir.file("PEOPLE.DBF");
  const fixture::MdxSpec spec = fixture::people_tags(40);
  const std::vector<std::vector<std::string>> changes = {
      {"set", table, "3", "NAME=A1", "QTY=30"}, {"append", table, "NAME=N50", "QTY=25"}, {"delete", table, "10"}};
  for (const std::vector<std::string>& change : changes) {
    ASSERT_TRUE(fixture::write_table(table, fixture::people_table(), spec));
    int writes = writes_of(kolt(change));
    ASSERT_GE(writes, 2) << change[0];
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE(change[0] + " killed at write " + std::to_string(k));
      ASSERT_TRUE(fixture::write_table(table, fixture::people_table(), spec));
      std::vector<std::string> command = {"strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                          "inject=pwrite64:error=EIO:signal=SIGKILL:when=" + std::to_string(k)};
      std::vector<std::string> program = kolt(change);
      command.insert(command.end(), program.begin(), program.end());
      run(command);
      EXPECT_EQ(fixture::walk_every_tag(table, spec) + fixture::index_damage(table, spec), "");
      ASSERT_EQ(run(kolt({"reindex", table})), 0);
      EXPECT_EQ(fixture::check_table(table, spec), "");
    }
  }
}

// The instrument itself: the k-th write point fails once with the errno, or - as the end
// of the process - it and every later write are dropped while reads still work.
TEST(FaultInjector, FailsOrDropsFromTheKthWritePoint) {
  fixture::TempDir dir;
  std::string path = dir.file("F.BIN");
  for (Fault fault : {Fault::eio, Fault::enospc, Fault::end_process}) {
    SCOPED_TRACE(fault_name(fault));
    ASSERT_TRUE(fixture::write_file(path, "......"));
    fixture::FaultInjector injector(2, fault);
    int h = plat_open_existing(path.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat_write_at(h, 0, "a", 1), 1);
    errno = 0;
    int64_t second = plat_write_at(h, 1, "b", 1);
    int third = plat_set_length(h, 4);
    EXPECT_EQ(plat_write_at(h, 2, "c", 1), 1);
    EXPECT_TRUE(injector.fired());
    ASSERT_EQ(injector.points(), (std::vector<std::string>{"F.BIN write 1 at 0", "F.BIN write 1 at 1",
                                                            "F.BIN length 4", "F.BIN write 1 at 2"}));
    char read[6];
    EXPECT_EQ(plat_read_at(h, 0, read, sizeof read), fault == Fault::end_process ? 6 : 4);
    plat_close(h);
    if (fault == Fault::end_process) {
      EXPECT_EQ(second, 1);
      EXPECT_EQ(third, 0);
      EXPECT_EQ(fixture::read_file(path), "a.....");
    } else {
      EXPECT_EQ(second, -1);
      EXPECT_EQ(errno, fault == Fault::eio ? EIO : ENOSPC);
      EXPECT_EQ(third, 0);
      EXPECT_EQ(fixture::read_file(path), "a.c.");
    }
  }
  EXPECT_EQ(plat_file_calls(), &plat_system_file_calls);
}

}  // namespace
