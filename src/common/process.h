#pragma once
// Runs a program without a shell and captures its output, within a time limit.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvo {

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  std::string output;
  // The program was still running at the limit: it and its process group were killed, and
  // `output` holds what it wrote before.
  bool timedOut = false;
  // The program had ended, but something it started still held the output open at the limit:
  // that was killed, and `exitCode` is the program's own.
  bool outputHeld = false;
};

enum class Capture {
  StdoutOnly,       // stderr is discarded
  StdoutAndStderr,  // both into one text, in the order written
};

// argv[0] is looked up on PATH when it has no slash. Arguments are passed as they are.
// The program runs in a session of its own; when it has not ended within `limit`, the whole
// process group is killed with SIGKILL and the result says so (`timedOut`). A program that
// ended while something it started still holds the output open is waited for up to the same
// limit, then that group is killed too and the program's own exit status is kept
// (`outputHeld`).
// Fails only when the program cannot be started (the text says why).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, Capture capture,
                                 std::chrono::milliseconds limit);

// "15s", "250ms": a limit as the error texts show it.
std::string limitText(std::chrono::milliseconds limit);

}  // namespace tarvo
