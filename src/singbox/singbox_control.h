#pragma once
// What the agent runs on sing-box: its check command and its systemd unit. Each command has its
// limit in `Paths::commandLimits`; a command past it is killed with all it started, logged,
// counted as the failed step "command_timeout" and taken as failed.
#include <chrono>
#include <string>

#include "common/error.h"
#include "core/counters.h"
#include "core/paths.h"

namespace tarvo {

// `<binary> check -c <path>`; a non-zero exit or a program that cannot start fails with
// "validation failed: " and the program's stdout and stderr together (possibly empty); one
// killed at `limit` with "validation failed: timed out after <limit>".
Result<void> validateSingBoxConfig(const std::string& binaryPath, const std::string& configPath,
                                   std::chrono::milliseconds limit,
                                   AgentCounters* counters = nullptr);

// systemctl reload sing-box, else systemctl restart sing-box; when both fail:
// "failed to restart sing-box: " and the restart's error ("exit status 1", "timed out after
// 15s"). Failures count into `counters`.
Result<void> reloadSingBox(const Paths& paths, AgentCounters* counters = nullptr);

// The trimmed output of `systemctl is-active sing-box`; empty when systemctl cannot run or
// does not answer within its limit.
std::string singBoxStatus(const Paths& paths, AgentCounters* counters = nullptr);

}  // namespace tarvo
