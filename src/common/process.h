#pragma once
// Runs a program without a shell and captures its output.
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvo {

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  std::string output;
};

enum class Capture {
  StdoutOnly,       // stderr is discarded
  StdoutAndStderr,  // both into one text, in the order written
};

// argv[0] is looked up on PATH when it has no slash. Arguments are passed as they are.
// Fails only when the program cannot be started (the text says why).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, Capture capture);

}  // namespace tarvo
