/*
 * Starts a program with posix_spawnp, collects what it writes through one pipe and waits for it to
 * end. File actions prepared in the parent wire up the child's standard streams before the program
 * runs. The order matters: spawn, close the parent's write end, read to end of file, then wait.
 */
#include "common/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvo {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, Capture capture) {
  if (argv.empty()) return fail("exec: no command");

  int fds[2];
  // Close-on-exec keeps a child started meanwhile by another thread from holding this pipe open;
  // the copies made by dup2 don't carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
  if (capture == Capture::StdoutAndStderr) {
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Listening sockets and database files must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument array must end in a null pointer.
  args.push_back(nullptr);

  pid_t pid = 0;
  // The error number is the return value here, not errno.
  int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  // While the parent holds a write end, the read loop would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }

  ProcessResult result;
  char buffer[4096];
  // Drained before waitpid: a child blocked on a full pipe would never exit.
  while (true) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tarvo
