// kolt next to another program that holds a record lock on the same table.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/mdx_builder.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

// Another program: opens the table, locks record `recno` (0: the whole table), says so on
// `ready`, releases the lock after `release_after` seconds (< 0: keeps it) and ends when
// `done` closes. Forked before this process touches the table, and ended with _exit.
pid_t start_holder(const std::string& table, int release_after, int* ready_fd, int* done_fd,
                   int32_t recno = 2) {
  // The ready pipe carries one state byte from the child. Nothing is ever written to the done
  // pipe; closing its write end is the signal.
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The child has to drop its own copy of done[1]. While any write end is open, the read loop
    // below cannot see end of file and would go on after the parent's close.
    close(ready[0]);
    close(done[1]);
    // A child that hangs is ended by SIGALRM after 30 seconds, which stop_holder then reports,
    // since a signal is not a normal exit.
    alarm(30);
    HostBasic db;
    // 'x' stays in place unless every step up to the lock succeeds, so wait_ready fails instead of
    // letting a test run with no lock held.
    char state = 'x';
    int file = 0;
    // init and lock count as successful at -1 here, while open gives 0 on failure. The && order
    // means that lock only runs with a file number that open returned.
    if (db.ok() && db.init() == -1 && (file = db.open(table)) != 0 && db.lock(file, recno) == -1)
      state = 'r';
    // The byte is sent after a failure too, so the parent gets an answer at once and does not sit
    // out its poll timeout.
    if (write(ready[1], &state, 1) != 1) _exit(1);
    if (release_after >= 0) {
      // The hold time starts after the report: with 3, the parent has about 3 seconds to start
      // kolt while the lock is still there.
      sleep(unsigned(release_after));
      db.unlock(file, recno);
    }
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    db.shutdown();
    // _exit leaves out the exit handlers and the unflushed output that fork copied from the test
    // program.
    _exit(0);
  }
  // Without this close, a child that dies before writing would leave the parent polling for the
  // full timeout. With it, read returns 0 and wait_ready gives false.
  close(ready[1]);
  close(done[0]);
  *ready_fd = ready[0];
  *done_fd = done[1];
  return pid;
}

// Waits at most 10 seconds for the state byte. A timeout, a closed pipe and an 'x' all give false.
bool wait_ready(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  char c = 0;
  return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c == 'r';
}

// Closing done_fd has to come before waitpid, because the child ends only when it sees that close;
// the other way round both sides would wait for each other.
void stop_holder(pid_t pid, int ready_fd, int done_fd) {
  close(done_fd);
  close(ready_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The tests write to the table, so each works on its own copy, with the memo file beside it. The
// holder and kolt get the same path and so meet at the same locks.
class KoltSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"people.dbf", "people.dbt"})
      ASSERT_TRUE(write_file(dir.file(name),
                             read_file(tools_test::examples_dir() + "/data/" + name)));
    table = dir.file("people.dbf");
  }
  RunResult kolt(const std::vector<std::string>& args) {
    std::vector<std::string> all = {tools_test::kolt_program(), "--lib", tools_test::library_path()};
    all.insert(all.end(), args.begin(), args.end());
    return tools_test::run_process(all);
  }
  TempDir dir;
  std::string table;
};

// How often `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(KoltSharingTest, ARecordHeldElsewhereIsNamedAndLeftAlone) {
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, -1, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  // Read only after the holder has reported, so whatever its open and lock do to the file is not
  // counted as a change by kolt.
  std::string before = read_file(table);
  const std::string locked = "record 2 is locked by another program (waited 0 s; see --wait)";
  for (std::vector<std::string> args : {std::vector<std::string>{"set", table, "2", "CITY=Rome"},
                                        {"get", table, "2", "CITY"},
                                        {"delete", table, "2"}}) {
    // The insertion moves the command from args[0] to args[2], which is why the message below
    // prints args[2].
    args.insert(args.begin(), {"--wait", "0"});
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 1) << args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(locked), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(table), before);
  // Other records are free.
  EXPECT_EQ(kolt({"--wait", "0", "set", table, "3", "CITY=Rome"}).status, 0);
  stop_holder(holder, ready, done);
}

TEST_F(KoltSharingTest, ADumpNeverEndsEarlyInSilence) {
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, -1, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  for (const char* format : {"--csv", ""}) {
    std::vector<std::string> args = {"dump", table, "--wait", "2"};
    // The empty format means the plain layout. It is not passed on, since kolt would receive it as
    // an argument of its own.
    if (*format) args.push_back(format);
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("record 2 is locked by another program (waited 2 s; see --wait)"), std::string::npos)
        << r.err;
    // Said once while waiting, then the refusal.
    EXPECT_EQ(occurrences(r.err, "record 2 is locked by another program; waiting up to 2 s"), 1u) << r.err;
    // The CSV count is 3 because the note of record 1 contains a line break that the CSV keeps;
    // the plain dump puts that record on one line, giving 2.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), *format ? 3 : 2) << r.out;  // header, record 1
  }
  stop_holder(holder, ready, done);
}

// dump --lock needs the whole table: a record held elsewhere keeps it out, said at once.
TEST_F(KoltSharingTest, ALockedDumpIsRefusedWhileARecordIsHeldElsewhere) {
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, -1, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  RunResult r = kolt({"--wait", "0", "dump", table, "--lock"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the table is locked by another program (waited 0 s; see --wait)"), std::string::npos)
      << r.err;
  // Not even the header line is printed, unlike the dump without --lock, which shows everything
  // before the held record.
  EXPECT_EQ(r.out, "");
  stop_holder(holder, ready, done);
}

TEST_F(KoltSharingTest, AnAppendWhileTheTableIsHeldIsRefused) {
  int ready = -1, done = -1;
  // Record number 0 makes the holder lock the whole table.
  pid_t holder = start_holder(table, -1, &ready, &done, 0);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  std::string before = read_file(table);
  RunResult r = kolt({"append", table, "NAME=Late", "--wait", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the table (needed to append) is locked by another program (waited 0 s"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(table), before);
  stop_holder(holder, ready, done);
}

TEST_F(KoltSharingTest, WaitsForTheLockWithinItsWaitAndSaysSo) {
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, 3, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  RunResult r = kolt({"--wait", "20", "dump", table, "--csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8) << r.out;  // header, 6 records (one of 2 lines)
  EXPECT_EQ(occurrences(r.err, "record 2 is locked by another program; waiting up to 20 s (see --wait)"), 1u)
      << r.err;
  stop_holder(holder, ready, done);
  RunResult set = kolt({"set", table, "2", "CITY=Rome"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "");  // no wait, no notice
  EXPECT_EQ(kolt({"get", table, "2", "CITY"}).out, "Rome\n");
}

// In tag order the record a refused move was going for is not the next by number: kolt
// names the one the tag holds next, waits for it, and then goes on in the tag's order.
TEST(KoltTagSharing, ARecordHeldElsewhereInTagOrderIsNamedAndWaitedFor) {
  TempDir dir;
  std::string table = dir.file("T.DBF");
  std::vector<std::vector<std::string>> rows;
  // Record numbers follow this order: DORA 1, ALICE 2, CHEN 3, BOB 4, EMIL 5. By name the tag
  // therefore runs 2, 4, 3, 1, 5.
  for (const char* name : {"DORA", "ALICE", "CHEN", "BOB", "EMIL"}) rows.push_back({name});
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME")};
  // With two keys to a block the five names cannot share one leaf, so following the tag also means
  // moving between blocks.
  spec.tags[0].max_keys = 2;
  ASSERT_TRUE(fixture::write_table(table, fixture::make_dbf(0x03, {{"NAME", 'C', 8, 0}}, rows), spec));
  auto kolt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tools_test::kolt_program(), "--lib", tools_test::library_path()});
    return tools_test::run_process(args);
  };
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, 2, &ready, &done, 4);  // BOB, second in name order
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  // This run, the seek and the waiting dump must all reach record 4 within the holder's 2 seconds,
  // as each of them expects to find it locked.
  RunResult refused = kolt({"--wait", "0", "dump", table, "--tag", "NAME", "--csv"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("record 4 is locked by another program (waited 0 s"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "_RECNO,_DELETED,NAME\r\n2,,ALICE\r\n");
  RunResult seek = kolt({"--wait", "0", "seek", table, "NAME", "BOB"});
  EXPECT_EQ(seek.status, 1);
  EXPECT_NE(seek.err.find("is locked by another program"), std::string::npos) << seek.err;
  RunResult waited = kolt({"--wait", "20", "dump", table, "--tag", "NAME", "--csv"});
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out, "_RECNO,_DELETED,NAME\r\n2,,ALICE\r\n4,,BOB\r\n3,,CHEN\r\n1,,DORA\r\n5,,EMIL\r\n");
  EXPECT_EQ(occurrences(waited.err, "record 4 is locked by another program; waiting up to 20 s"), 1u) << waited.err;
  stop_holder(holder, ready, done);
}

// The index commands take the whole table: a record held elsewhere refuses them at once
// with --wait 0, and nothing is written; once it is released they go ahead.
TEST_F(KoltSharingTest, IndexCommandsAreRefusedWhileARecordIsHeldElsewhere) {
  ASSERT_EQ(kolt({"index", table, "CITY", "CITY"}).status, 0);
  std::string mdx = dir.file("people.mdx");
  ASSERT_TRUE(fixture::file_exists(mdx));
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, -1, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  std::string dbf = read_file(table), index = read_file(mdx);
  for (std::vector<std::string> args : {std::vector<std::string>{"index", table, "NAME", "NAME"},
                                        {"reindex", table},
                                        {"index", table, dir.file("N.NDX"), "NAME"}}) {
    args.insert(args.begin(), {"--wait", "0"});
    RunResult r = kolt(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_NE(r.err.find("another program holds a record or lock"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(table), dbf);
    EXPECT_EQ(read_file(mdx), index);
    EXPECT_FALSE(fixture::file_exists(dir.file("N.NDX")));
  }
  stop_holder(holder, ready, done);
  EXPECT_EQ(kolt({"--wait", "0", "index", table, "NAME", "NAME"}).status, 0);
}

// A program that had the table open before the rebuild reads the new trees: the change
// counter makes it drop the blocks it read before.
TEST_F(KoltSharingTest, AProgramWithTheTableOpenSeesTheRebuiltTags) {
  ASSERT_EQ(kolt({"index", table, "CITY", "CITY"}).status, 0);
  HostBasic db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.init(), -1);
  int file = db.open(table);
  ASSERT_NE(file, 0);
  ASSERT_EQ(db.select_index(file, "CITY"), -1);
  ASSERT_EQ(db.top(file), -1);
  int32_t first = db.recno(file);
  // Record 5's city changed behind the index's back (its bytes in the data file), so
  // that only a rebuilt tag puts it first.
  std::string bytes = read_file(table);
  size_t city = 257 + 4 * 67 + 1 + 20;
  bytes.replace(city, 15, std::string("AAAA") + std::string(11, ' '));
  ASSERT_TRUE(write_file(table, bytes));
  // The library keeps the lock of the record it read; the rebuild needs it given back.
  db.unlock(file, first);
  RunResult r = kolt({"--wait", "0", "reindex", table});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kolt({"check", table}).status, 0);
  ASSERT_EQ(db.top(file), -1);
  EXPECT_EQ(db.recno(file), 5);
  EXPECT_NE(first, 5);
  db.shutdown();
}

}  // namespace
