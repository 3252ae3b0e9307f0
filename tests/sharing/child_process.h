// A separate program for sharing tests: fork()ed before the test opens any file, it
// loads the library itself and talks to the test over two pipes, one byte at a time.
// A child that outlives its bound is killed; the child itself ends with _exit().
#pragma once
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/host_basic.h"

// The child's end: wait for the test's signal, send one back.
class ChildLink {
 public:
  ChildLink(int from_parent, int to_parent) : in_(from_parent), out_(to_parent) {}
  // Waits for one byte from the test; false when the test went away.
  bool wait() {
    char c;
    return read(in_, &c, 1) == 1;
  }
  void signal(char c = '.') {
    if (write(out_, &c, 1) != 1) _exit(99);
  }

 private:
  int in_, out_;
};

class ChildProcess {
 public:
  // body's result becomes the child's exit status (0 = all went as expected).
  // seconds: the child is ended by SIGALRM after this long.
  explicit ChildProcess(std::function<int(ChildLink&)> body, unsigned seconds = 120) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      alarm(seconds);
      ChildLink link(down[0], up[1]);
      _exit(body(link));
    }
    close(down[0]);
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // False when the child is gone.
  bool signal(char c = '.') { return write(to_child_, &c, 1) == 1; }
  // Waits up to `seconds` for one byte from the child; returns it, or 0 when none came.
  char wait(int seconds = 60) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(from_child_, &set);
    timeval tv{seconds, 0};
    if (select(from_child_ + 1, &set, nullptr, nullptr, &tv) != 1) return 0;
    char c;
    return read(from_child_, &c, 1) == 1 ? c : 0;
  }
  // Waits for the child's end (bounded by its alarm); its exit status, or -1 when it did
  // not exit normally.
  int join() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  int status_ = -1;
};

// A program that opens the file with the library, runs `hold`, signals 'h', and on the
// next signal runs `release` and signals 'u'; then it waits for the last signal and ends.
inline std::unique_ptr<ChildProcess> program_holding(const std::string& library, const std::string& path,
                                                     std::function<bool(HostBasic&, int)> hold,
                                                     std::function<bool(HostBasic&, int)> release) {
  return std::make_unique<ChildProcess>([=](ChildLink& link) {
    HostBasic db(library, true);
    if (!db.ok() || db.init() != -1) return 2;
    int f = db.open(path);
    if (f <= 0) return 3;
    if (!hold(db, f)) return 4;
    link.signal('h');
    if (!link.wait()) return 5;
    if (!release(db, f)) return 6;
    link.signal('u');
    link.wait();
    db.close(f);
    db.shutdown();
    return 0;
  });
}

// Runs `count` programs at once: each loads the library and opens the file, and when all
// of them have it open, runs body(db, file, its number 1..count), then closes the file
// (a refused close ends it with 9). Returns each program's exit status, 0 when all went
// as expected; 100 for a program that did not start or never opened the file.
inline std::vector<int> programs_together(int count, const std::string& library, const std::string& path,
                                          std::function<int(HostBasic&, int, int)> body) {
  std::vector<std::unique_ptr<ChildProcess>> kids;
  for (int p = 1; p <= count; ++p) {
    kids.push_back(std::make_unique<ChildProcess>([&, p](ChildLink& link) {
      HostBasic db(library, true);
      if (!db.ok() || db.init() != -1) return 2;
      int f = db.open(path);
      if (f <= 0) return 3;
      link.signal('r');
      if (!link.wait()) return 4;
      int r = body(db, f, p);
      if (r != 0) return r;
      if (db.close(f) != -1) return 9;
      db.shutdown();
      return 0;
    }));
  }
  std::vector<bool> ready;
  for (auto& k : kids) ready.push_back(k->started() && k->wait() == 'r');
  for (auto& k : kids) k->signal();
  std::vector<int> status;
  for (size_t i = 0; i < kids.size(); ++i) {
    int s = kids[i]->join();
    status.push_back(ready[i] ? s : 100);
  }
  return status;
}
