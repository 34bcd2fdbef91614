#include "singbox/singbox_control.h"

#include <string_view>

#include "common/logging.h"
#include "common/process.h"
#include "common/text.h"

namespace tarvo {
namespace {

// A service command: success only on exit status 0; its output is discarded.
Result<void> runUnitCommand(const Paths& paths, const char* verb) {
  auto run = runProcess({paths.systemctl, verb, paths.singBoxUnit}, Capture::StdoutOnly);
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) {
    return fail(run->exitCode < 0 ? std::string("signal: killed")
                                  : "exit status " + std::to_string(run->exitCode));
  }
  return {};
}

}  // namespace

Result<void> validateSingBoxConfig(const std::string& binaryPath, const std::string& configPath) {
  auto run = runProcess({binaryPath, "check", "-c", configPath}, Capture::StdoutAndStderr);
  if (!run) {
    // The answer keeps its fixed text; why the program could not be run goes to the log.
    logLine("sing-box check could not be started: " + run.error().message);
    return fail("validation failed: ");
  }
  if (run->exitCode != 0) return fail("validation failed: " + run->output);
  return {};
}

Result<void> reloadSingBox(const Paths& paths, AgentCounters* counters) {
  if (runUnitCommand(paths, "reload")) return {};
  if (counters != nullptr) counters->reloadFailures.add();
  auto restart = runUnitCommand(paths, "restart");
  if (restart) return {};
  if (counters != nullptr) counters->restartFailures.add();
  return wrap("failed to restart sing-box: ", restart.error());
}

std::string singBoxStatus(const Paths& paths) {
  // The exit status of is-active is not looked at: its output says the state.
  auto run = runProcess({paths.systemctl, "is-active", paths.singBoxUnit}, Capture::StdoutOnly);
  return run ? std::string(trimSpace(run->output)) : std::string();
}

}  // namespace tarvo
