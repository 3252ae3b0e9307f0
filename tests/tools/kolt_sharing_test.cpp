// kolt next to another program that holds a record lock on the same table.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "run_process.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using tools_test::RunResult;

namespace {

// Another program: opens the table, locks record 2, says so on `ready`, releases the
// lock after `release_after` seconds (< 0: keeps it) and ends when `done` closes.
// Forked before this process touches the table, and ended with _exit.
pid_t start_holder(const std::string& table, int release_after, int* ready_fd, int* done_fd) {
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);
    alarm(30);
    HostBasic db;
    char state = 'x';
    int file = 0;
    if (db.ok() && db.init() == -1 && (file = db.open(table)) != 0 && db.lock(file, 2) == -1)
      state = 'r';
    if (write(ready[1], &state, 1) != 1) _exit(1);
    if (release_after >= 0) {
      sleep(unsigned(release_after));
      db.unlock(file, 2);
    }
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    db.shutdown();
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  *ready_fd = ready[0];
  *done_fd = done[1];
  return pid;
}

bool wait_ready(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  char c = 0;
  return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c == 'r';
}

void stop_holder(pid_t pid, int ready_fd, int done_fd) {
  close(done_fd);
  close(ready_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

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

TEST_F(KoltSharingTest, ARecordHeldElsewhereIsRefusedAndLeftAlone) {
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, -1, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  std::string before = read_file(table);
  RunResult r = kolt({"--wait", "0", "set", table, "2", "CITY=Rome"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("No current record"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(table), before);
  // Other records are free.
  EXPECT_EQ(kolt({"--wait", "0", "set", table, "3", "CITY=Rome"}).status, 0);
  stop_holder(holder, ready, done);
}

TEST_F(KoltSharingTest, WaitsForTheLockWithinItsWait) {
  int ready = -1, done = -1;
  pid_t holder = start_holder(table, 1, &ready, &done);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(wait_ready(ready));
  RunResult r = kolt({"--wait", "20", "set", table, "2", "CITY=Rome"});
  EXPECT_EQ(r.status, 0) << r.err;
  stop_holder(holder, ready, done);
  RunResult check = kolt({"get", table, "2", "CITY"});
  EXPECT_EQ(check.out, "Rome\n");
}

}  // namespace
