// The first start on an older store (made by bench/traffic_week.py: totals to build, no
// incremental auto-vacuum yet) as systemd's start time-out sees it: opens STORE with a sign taken
// at every call of the progress handler (no pacing), and prints how long the start took, how many
// signs came, and the longest silence between two of them, which the extension of each sign must
// exceed. A copy of the write-ahead log (no handler calls) is shown with its own allowance.
// Usage: startup_progress_bench STORE [--no-notifier | --shipped]   (the file is changed: give it
// a copy). --no-notifier opens it without any, as before the signs, to compare the time;
// --shipped paces the signs as the agent does and prints each gap between two pieces against what
// the earlier one allowed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "database/store.h"

namespace {

using Steady = std::chrono::steady_clock;

double secondsBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The pieces as the agent sends them: the tightest a piece (or the end of the start) came against
// the previous one's allowance.
int shipped(const char* path) {
  const auto started = Steady::now();
  auto last = started;
  double allowed = 1e9, tightest = 1e9, longest = 0;  // nothing to keep to before the first
  double smallest = 1e9, largest = 0;                 // the allowances sent
  long pieces = 0;
  auto arrive = [&](Steady::time_point now) {
    if (pieces == 0) return;
    const double gap = secondsBetween(last, now);
    tightest = std::min(tightest, allowed - gap);
    longest = std::max(longest, gap);
  };
  tarvo::StoreOptions options;
  options.progress.notify = [&](std::chrono::microseconds within) {
    const auto now = Steady::now();
    arrive(now);
    allowed = std::chrono::duration<double>(within).count();
    smallest = std::min(smallest, allowed);
    largest = std::max(largest, allowed);
    last = now;
    ++pieces;
  };
  auto opened = tarvo::initDatabase(path, options);
  const auto done = Steady::now();
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  arrive(done);
  std::printf(
      "start-up %.1f s, %ld pieces allowing %.1f to %.1f s, longest gap after the first "
      "%.2f s, smallest margin left %.1f s\n",
      secondsBetween(started, done), pieces, smallest, largest, longest, tightest);
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  if (argc == 3 && mode == "--shipped") return shipped(argv[1]);
  const bool notified = argc == 2;
  if (argc != 2 && mode != "--no-notifier") {
    std::fprintf(stderr, "usage: %s STORE [--no-notifier | --shipped]\n", argv[0]);
    return 2;
  }
  const auto started = Steady::now();
  auto last = started;
  double allowance = 0;  // what the last sign allowed beyond the regular allowance
  long signs = 0;
  // The longest silence between two signs outside the silent steps, and in the current one.
  double regular = 0, regularAt = 0, stretch = 0, stretchAt = 0, stretchFrom = 0;
  auto silence = [&](Steady::time_point now) {
    const double gap = secondsBetween(last, now);
    double& longest = allowance > 0 ? stretch : regular;
    double& at = allowance > 0 ? stretchAt : regularAt;
    if (gap > longest) longest = gap, at = secondsBetween(started, last);
  };
  auto endStretch = [&](double now) {
    std::printf(
        "%6.2f to %6.2f s: silent step, each sign allowing %.1f s: longest silence %.3f s "
        "(from %.2f s)\n",
        stretchFrom, now, allowance, stretch, stretchAt);
    stretch = 0;
  };
  tarvo::StoreOptions options;
  // No pacing: with a zero interval every handler call is a sign and the regular allowance is 0,
  // so a positive one is a silent step's.
  options.progress.interval = std::chrono::microseconds(0);
  options.progress.notify = [&](std::chrono::microseconds within) {
    const auto now = Steady::now();
    silence(now);
    const double allowed = std::chrono::duration<double>(within).count();
    if (allowed != allowance) {
      if (allowance > 0) endStretch(secondsBetween(started, now));
      stretchFrom = secondsBetween(started, now);
    }
    allowance = allowed;
    last = now;
    ++signs;
  };
  if (!notified) options.progress.notify = nullptr;
  auto opened = tarvo::initDatabase(argv[1], options);
  const auto done = Steady::now();
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  silence(done);
  if (allowance > 0) endStretch(secondsBetween(started, done));
  std::printf(
      "start-up %.1f s, %ld signs; longest silence outside the silent steps %.3f s "
      "(from %.2f s)\n",
      secondsBetween(started, done), signs, regular, regularAt);
  return 0;
}
