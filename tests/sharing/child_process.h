// A separate program for sharing tests: fork()ed before the test opens any file, it
// loads the library itself and talks to the test over two pipes, one byte at a time.
// A child that outlives its bound is killed; the child itself ends with _exit().
#pragma once
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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
