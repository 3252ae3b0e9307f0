/*
 * Starts a child process with fork and exec, drains its two output pipes together and turns its
 * wait status into one number. run_kolt takes the same path with the kolt binary put in front of
 * the arguments. The other functions return fixed build and source paths or search PATH for an
 * executable.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tools_test {

RunResult run_process(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& dir, unsigned seconds) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return result;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  // The pointers borrow from argv, so it must stay unchanged until the exec; execvp needs the
  // closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    // A failed chdir comes back as exit code 126 and a failed exec as 127, like any exit code of
    // the program itself.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    alarm(seconds);  // survives exec: a hanging program is ended with SIGALRM
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report end of file and the loop below
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Both pipes are polled together: reading one to its end first could deadlock with a child
  // blocked on the other, full one.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor.
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string find_on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string candidate = rest.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string kolt_program() { return KOLTDB_BINARY_DIR "/tools/kolt/kolt"; }

RunResult run_kolt(std::vector<std::string> args) {
  args.insert(args.begin(), kolt_program());
  return run_process(args);
}
std::string library_path() { return KOLTDB4_LIBRARY; }
std::string library_dir() {
  std::string p = KOLTDB4_LIBRARY;
  return p.substr(0, p.rfind('/'));
}
std::string examples_dir() { return KOLTDB_SOURCE_DIR "/examples"; }

}  // namespace tools_test
