#pragma once
// The processes still running (zombies are not), found through /proc, for tests of what a
// killed program leaves behind.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvo::test_support {

struct LivingProcess {
  pid_t pid = 0;
  pid_t group = 0;
  std::string commandLine;  // arguments joined by blanks
};

// A file of /proc/PID, or nullopt when the process ended while it was read: the kernel then
// fails the read (ESRCH), which libstdc++'s file buffer throws as an exception.
inline std::optional<std::string> readProcessFile(const std::filesystem::path& path) {
  try {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

inline std::vector<LivingProcess> livingProcesses() {
  std::vector<LivingProcess> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = readProcessFile(entry.path() / "stat");
    if (!read) continue;
    const std::string& stat = *read;
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
      continue;
    }
    if (state == 'Z' || state == 'X') continue;
    auto cmdline = readProcessFile(entry.path() / "cmdline");
    if (!cmdline) continue;
    std::string command = std::move(*cmdline);
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    found.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(group), command});
  }
  return found;
}

// Living processes of the group or whose command line holds `marker`.
inline std::vector<LivingProcess> livingProcesses(pid_t group, std::string_view marker) {
  std::vector<LivingProcess> matching;
  for (auto& process : livingProcesses()) {
    if ((group > 0 && process.group == group) ||
        (!marker.empty() && process.commandLine.find(marker) != std::string::npos)) {
      matching.push_back(std::move(process));
    }
  }
  return matching;
}

// Polls `done` until it holds; gives up after a bound far beyond any machine's slowness, so
// that a test fails instead of hanging.
inline bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarvo::test_support
