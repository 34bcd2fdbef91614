#include "singbox/singbox_control.h"

#include <string_view>
#include <vector>

#include "common/logging.h"
#include "common/process.h"
#include "common/text.h"

namespace tarvo {
namespace {

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// runProcess, with a program killed at its limit logged and counted.
Result<ProcessResult> runLimited(const std::vector<std::string>& argv, Capture capture,
                                 std::chrono::milliseconds limit, AgentCounters* counters) {
  auto run = runProcess(argv, capture, limit);
  if (!run || !(run->timedOut || run->outputHeld)) return run;
  if (run->timedOut) {
    logf("Command timed out after {} and was killed: {}", limitText(limit), commandLine(argv));
  } else {
    logf("Command ended, but what it started held its output for {} and was killed: {}",
         limitText(limit), commandLine(argv));
  }
  if (counters != nullptr) counters->countFailure(FailedStep::CommandTimeout);
  return run;
}

// A service command: success only on exit status 0; its output is discarded.
Result<void> runUnitCommand(const Paths& paths, const char* verb, std::chrono::milliseconds limit,
                            AgentCounters* counters) {
  auto run =
      runLimited({paths.systemctl, verb, paths.singBoxUnit}, Capture::StdoutOnly, limit, counters);
  if (!run) return std::unexpected(run.error());
  if (run->timedOut) return fail("timed out after " + limitText(limit));
  if (run->exitCode != 0) {
    return fail(run->exitCode < 0 ? std::string("signal: killed")
                                  : "exit status " + std::to_string(run->exitCode));
  }
  return {};
}

}  // namespace

Result<void> validateSingBoxConfig(const std::string& binaryPath, const std::string& configPath,
                                   std::chrono::milliseconds limit, AgentCounters* counters) {
  auto run = runLimited({binaryPath, "check", "-c", configPath}, Capture::StdoutAndStderr, limit,
                        counters);
  if (!run) {
    // The answer keeps its fixed text; why the program could not be run goes to the log.
    logLine("sing-box check could not be started: " + run.error().message);
    return fail("validation failed: ");
  }
  // What a killed check wrote is no verdict: the time-out is.
  if (run->timedOut) return fail("validation failed: timed out after " + limitText(limit));
  if (run->exitCode != 0) return fail("validation failed: " + run->output);
  return {};
}

Result<void> reloadSingBox(const Paths& paths, AgentCounters* counters) {
  const CommandLimits& limits = paths.commandLimits;
  if (runUnitCommand(paths, "reload", limits.reload, counters)) return {};
  if (counters != nullptr) counters->reloadFailures.add();
  auto restart = runUnitCommand(paths, "restart", limits.restart, counters);
  if (restart) return {};
  if (counters != nullptr) counters->restartFailures.add();
  return wrap("failed to restart sing-box: ", restart.error());
}

std::string singBoxStatus(const Paths& paths, AgentCounters* counters) {
  // The exit status of is-active is not looked at: its output says the state.
  auto run = runLimited({paths.systemctl, "is-active", paths.singBoxUnit}, Capture::StdoutOnly,
                        paths.commandLimits.status, counters);
  if (!run || run->timedOut) return {};
  return std::string(trimSpace(run->output));
}

}  // namespace tarvo
