// Two programs on one data file: each is a real process with its own load of the
// library. The child is forked before this process opens anything and is driven
// through pipes; every wait is bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "host_fixture.h"

namespace {

// A forked program: runs body(commands, replies) and ends with _exit.
class OtherProgram {
 public:
  explicit OtherProgram(const std::function<void(int in, int out)>& body) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      alarm(30);  // never outlive a broken test
      body(to_child[0], from_child[1]);
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    out_ = to_child[1];
    in_ = from_child[0];
  }
  ~OtherProgram() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      int status;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  void send(char c) { ASSERT_EQ(write(out_, &c, 1), 1); }
  // The next reply, or 0 after timeout_ms.
  char receive(int timeout_ms = 10000) {
    pollfd p{in_, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, timeout_ms) == 1 && read(in_, &c, 1) == 1) return c;
    return 0;
  }
  // Waits for the child to end; true when it exited with status 0.
  bool finished_ok() {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      usleep(50000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

char read_command(int in) {
  char c = 0;
  return read(in, &c, 1) == 1 ? c : 0;
}

void reply(int out, char c) {
  if (write(out, &c, 1) != 1) _exit(3);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::DbfSpec spec =
        fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}}, {{"ONE"}, {"TWO"}, {"THREE"}});
    path = dir.file("SHARED.DBF");
    ASSERT_TRUE(fixture::write_dbf(path, spec));
  }
  fixture::TempDir dir;
  std::string path;
};

// The child locks record 2, answers 'L', waits for 'R' (or releases by itself after
// release_after_ms when that is positive), unlocks, answers 'U' and ends.
std::function<void(int, int)> hold_record_2(const std::string& path, int release_after_ms = 0) {
  return [path, release_after_ms](int in, int out) {
    HostBasic other;
    if (!other.ok() || other.init() != -1) _exit(1);
    int f = other.open(path);
    if (f != 1 || other.lock(f, 2) != -1) _exit(2);
    reply(out, 'L');
    if (release_after_ms > 0) {
      usleep(static_cast<useconds_t>(release_after_ms) * 1000);
    } else if (read_command(in) != 'R') {
      _exit(4);
    }
    if (other.unlock(f, 2) != -1) _exit(5);
    reply(out, 'U');
    read_command(in);  // stay until the parent is done
    other.shutdown();
  };
}

TEST_F(Sharing, RecordLockedElsewhereIsAPlainNoAfterTheLockWait) {
  OtherProgram child(hold_record_2(path));
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.receive(), 'L');

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_EQ(f, 1);

  ASSERT_EQ(db.set_lock_wait(f, 0), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.lock(f, 2), 0);
  EXPECT_EQ(db.error(), 0);
  EXPECT_LT(seconds_since(start), 1.0);

  // Going to the record locks it: refused, so there is no current record.
  EXPECT_EQ(db.go(f, 2), 0);
  EXPECT_EQ(db.error(), HE_NO_RECORD);
  // The other records are free.
  EXPECT_EQ(db.lock(f, 3), -1);

  ASSERT_EQ(db.set_lock_wait(f, 2), -1);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.lock(f, 2), 0);
  double waited = seconds_since(start);
  EXPECT_EQ(db.error(), 0);
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 6.0);

  child.send('R');
  ASSERT_EQ(child.receive(), 'U');
  EXPECT_EQ(db.lock(f, 2), -1);
  EXPECT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NAME", 3), "TWO");
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
  db.shutdown();
}

TEST_F(Sharing, LockWaitBelongsToTheSlotAndAReopenedSlotWaitsAgain) {
  OtherProgram child(hold_record_2(path, 2500));
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.receive(), 'L');

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  ASSERT_EQ(db.open(path), 1);
  ASSERT_EQ(db.open(path), 2);
  ASSERT_EQ(db.set_lock_wait(2, 0), -1);
  ASSERT_EQ(db.set_lock_wait(1, 0), -1);
  EXPECT_EQ(db.lock(2, 2), 0);
  ASSERT_EQ(db.close(2), -1);
  ASSERT_EQ(db.open(path), 2);

  // Slot 2 is back at its long wait: it outlasts the other program's hold.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.lock(2, 2), -1);
  EXPECT_GE(seconds_since(start), 1.0);
  EXPECT_EQ(child.receive(), 'U');
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
  db.shutdown();
}

TEST_F(Sharing, WaitWithoutLimitLastsUntilTheOtherProgramReleases) {
  OtherProgram child(hold_record_2(path, 2000));
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.receive(), 'L');

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_EQ(db.set_lock_wait(f, -1), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.lock(f, 2), -1);
  EXPECT_GE(seconds_since(start), 1.0);
  EXPECT_EQ(child.receive(), 'U');
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
  db.shutdown();
}

// The child locks record 2 when told 'H' and answers 'L'; on 'R' it unlocks and answers
// 'U'; it ends on the next command.
std::function<void(int, int)> hold_record_2_when_told(const std::string& path) {
  return [path](int in, int out) {
    HostBasic other;
    if (!other.ok() || other.init() != -1) _exit(1);
    int f = other.open(path);
    if (f != 1) _exit(2);
    if (read_command(in) != 'H' || other.lock(f, 2) != -1) _exit(3);
    reply(out, 'L');
    if (read_command(in) != 'R' || other.unlock(f, 2) != -1) _exit(4);
    reply(out, 'U');
    read_command(in);
    other.shutdown();
  };
}

// Record 2's NAME as stored in SHARED.DBF (NAME C(10)).
std::string stored_name_2(const std::string& path) {
  fixture::DbfSpec layout = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}});
  return fixture::read_file(path).substr(fixture::record_offset(layout, 2) + 1, 10);
}

// This program changes record 2 and gives up its lock; another program then locks it.
// Every movement that has to save the change, and the close, are refused without losing
// it; once the lock is free, the next movement or the close writes it.
TEST_F(Sharing, ARewriteRefusedByAnotherProgramsLockStaysPending) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "written at close" : "written by a skip");
    ASSERT_TRUE(fixture::write_dbf(path, fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}},
                                                          {{"ONE"}, {"TWO"}, {"THREE"}})));
    OtherProgram child(hold_record_2_when_told(path));
    ASSERT_TRUE(child.started());
    HostBasic db;
    ASSERT_EQ(db.init(), -1);
    int f = db.open(path);
    ASSERT_EQ(f, 1);
    ASSERT_EQ(db.set_lock_wait(f, 0), -1);
    ASSERT_EQ(db.go(f, 2), -1);
    ASSERT_EQ(db.put(f, "NAME", "CHANGED"), -1);
    ASSERT_EQ(db.unlock(f, 2), -1);
    child.send('H');
    ASSERT_EQ(child.receive(), 'L');

    EXPECT_EQ(db.skip(f, 1), 0);
    EXPECT_EQ(db.error(), 0);
    EXPECT_EQ(db.go(f, 1), 0);
    EXPECT_EQ(db.skip(f, 1), 0);
    EXPECT_EQ(db.recno(f), 2);
    EXPECT_EQ(db.close(f), 0);
    EXPECT_EQ(db.error(), HE_LOCK_TIMEOUT);
    EXPECT_EQ(db.count(f), 3);  // still open
    EXPECT_EQ(db.get(f, "NAME", 7), "CHANGED");
    EXPECT_EQ(stored_name_2(path), "TWO       ");

    child.send('R');
    ASSERT_EQ(child.receive(), 'U');
    if (by_close) {
      EXPECT_EQ(db.close(f), -1);
    } else {
      EXPECT_EQ(db.skip(f, 1), -1);
      EXPECT_EQ(db.recno(f), 3);
    }
    EXPECT_EQ(stored_name_2(path), "CHANGED   ");
    child.send('Q');
    EXPECT_TRUE(child.finished_ok());
    EXPECT_EQ(db.shutdown(), -1);
  }
}

// Function 27 closes everything even then, after a last try, and says that it dropped
// a change.
TEST_F(Sharing, ShutdownDropsAChangeStillRefusedAndSaysSo) {
  OtherProgram child(hold_record_2_when_told(path));
  ASSERT_TRUE(child.started());
  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_EQ(db.go(f, 2), -1);
  ASSERT_EQ(db.put(f, "NAME", "CHANGED"), -1);
  ASSERT_EQ(db.unlock(f, 2), -1);
  child.send('H');
  ASSERT_EQ(child.receive(), 'L');
  EXPECT_EQ(db.shutdown(), 0);
  EXPECT_EQ(stored_name_2(path), "TWO       ");
  EXPECT_EQ(db.count(1), 0);  // not initialised any more
  child.send('R');
  ASSERT_EQ(child.receive(), 'U');
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
}

// Reaching end of file by a skip takes a fresh count, so a record another program has
// just appended is reached; and it leaves no append lock behind, so the other program
// appends at once (lock wait 0) after this one has appended and skipped on.
TEST_F(Sharing, SkippingPastTheEndSeesAppendsElsewhereAndFreesTheAppendLock) {
  OtherProgram child([this](int in, int out) {
    HostBasic other;
    if (!other.ok() || other.init() != -1) _exit(1);
    int f = other.open(path);
    if (f != 1 || other.set_lock_wait(f, 0) != -1) _exit(2);
    for (char c; (c = read_command(in)) == 'A';) {
      while (other.skip(f, 1) == -1) {
      }
      bool ok = other.put(f, "NAME", "MORE") == -1 && other.append(f) == -1 && other.skip(f, 1) == 0;
      reply(out, ok ? 'A' : 'F');
    }
    other.shutdown();
  });
  ASSERT_TRUE(child.started());

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_EQ(db.go(f, 3), -1);
  child.send('A');
  ASSERT_EQ(child.receive(), 'A');
  EXPECT_EQ(db.skip(f, 1), -1);
  EXPECT_EQ(db.get(f, "NAME", 4), "MORE");
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(db.recno(f), 5);
  ASSERT_EQ(db.put(f, "NAME", "MINE"), -1);
  ASSERT_EQ(db.append(f), -1);  // holds the append lock until it moves
  EXPECT_EQ(db.skip(f, 1), 0);
  EXPECT_EQ(db.recno(f), 6);
  child.send('A');
  EXPECT_EQ(child.receive(), 'A');
  EXPECT_EQ(db.count(f), 6);
  ASSERT_EQ(db.go(f, 6), -1);
  EXPECT_EQ(db.get(f, "NAME", 4), "MORE");
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
  db.shutdown();
}

// Records read under the whole-file lock are not kept once it is released (function 18
// with 0): another program's change made then is seen by the next read, also under the
// next whole-file lock.
TEST_F(Sharing, AfterTheWholeFileLockAnotherProgramsChangeIsSeenAtOnce) {
  OtherProgram child([this](int in, int out) {
    HostBasic other;
    if (!other.ok() || other.init() != -1) _exit(1);
    int f = other.open(path);
    if (f != 1 || other.set_lock_wait(f, 0) != -1) _exit(2);
    for (char c; (c = read_command(in)) == 'W';) {
      bool ok = other.go(f, 2) == -1 && other.put(f, "NAME", "OTHER") == -1 && other.go(f, 1) == -1 &&
                other.unlock(f, 1) == -1;
      reply(out, ok ? 'W' : 'F');
    }
    other.shutdown();
  });
  ASSERT_TRUE(child.started());

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_EQ(db.lock(f, 0), -1);
  for (int32_t more = db.top(f); more == -1; more = db.skip(f, 1)) {
  }
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NAME", 5), "TWO  ");
  child.send('W');
  EXPECT_EQ(child.receive(), 'F');  // kept out while the whole file is locked
  ASSERT_EQ(db.go(f, 3), -1);
  ASSERT_EQ(db.unlock(f, 0), -1);
  ASSERT_EQ(db.unlock(f, 3), 0);  // the whole-file lock covered it; nothing else is held
  child.send('W');
  ASSERT_EQ(child.receive(), 'W');
  ASSERT_EQ(db.lock(f, 0), -1);  // locked again: the records are read afresh
  ASSERT_EQ(db.go(f, 2), -1);
  EXPECT_EQ(db.get(f, "NAME", 5), "OTHER");
  ASSERT_EQ(db.unlock(f, 0), -1);  // the other program's close saves its header
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
  db.shutdown();
}

TEST_F(Sharing, RecordsAppendedElsewhereAreCountedAtOnce) {
  OtherProgram child([this](int in, int out) {
    HostBasic other;
    if (!other.ok() || other.init() != -1) _exit(1);
    int f = other.open(path);
    if (f != 1) _exit(2);
    for (char c; (c = read_command(in)) == 'A';) {
      other.go(f, 3);
      other.skip(f, 1);
      if (other.put(f, "NAME", "MORE") != -1 || other.append(f) != -1) _exit(3);
      reply(out, 'A');
    }
    other.shutdown();
  });
  ASSERT_TRUE(child.started());

  HostBasic db;
  ASSERT_EQ(db.init(), -1);
  int f = db.open(path);
  ASSERT_EQ(db.count(f), 3);
  child.send('A');
  ASSERT_EQ(child.receive(), 'A');
  EXPECT_EQ(db.count(f), 4);
  child.send('A');
  ASSERT_EQ(child.receive(), 'A');
  EXPECT_EQ(db.count(f), 5);
  ASSERT_EQ(db.go(f, 5), -1);
  EXPECT_EQ(db.get(f, "NAME", 4), "MORE");
  child.send('Q');
  EXPECT_TRUE(child.finished_ok());
  db.shutdown();
}

}  // namespace
