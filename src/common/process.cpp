#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (an old kernel) the child's end is looked for this often.
constexpr std::chrono::milliseconds kExitTick{20};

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

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether the child has ended, without reaping it: while it is a zombie its process group
// keeps its number, so killing the group can never hit a stranger that took the number.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

}  // namespace

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, Capture capture,
                                 std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("exec: no command");
  const auto deadline = Clock::now() + limit;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Descriptor output(fds[0]);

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

  // A session of its own: at the limit one kill reaches the program and all it started. The
  // agent's blocked and ignored signals are not the child's business.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  close(fds[1]);
  if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));

  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++: the system call itself.
  Descriptor exitWatch(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  ProcessResult result;
  bool ended = false;
  bool lateForLimit = false;
  char buffer[4096];
  while (true) {
    if (!ended) ended = hasEnded(pid);
    if (ended && !output.open()) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      lateForLimit = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd watched[2];
    nfds_t count = 0;
    if (output.open()) watched[count++] = pollfd{output.get(), POLLIN, 0};
    if (!ended) {
      if (exitWatch.open()) {
        watched[count++] = pollfd{exitWatch.get(), POLLIN, 0};
      } else if (wait > kExitTick) {
        wait = kExitTick;
      }
    }
    if (poll(watched, count, static_cast<int>(wait.count())) <= 0) continue;
    if (output.open() && watched[0].revents != 0) {
      const ssize_t n = read(output.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        output.reset();
      }
    }
  }

  if (lateForLimit) {
    // The pipe is not read again: something outside the group may still hold it open.
    kill(-pid, SIGKILL);
    result.timedOut = !ended;
    result.outputHeld = ended;
  }
  output.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tarvo
