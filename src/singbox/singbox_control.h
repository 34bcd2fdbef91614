#pragma once
// What the agent runs on sing-box: its check command and its systemd unit.
#include <string>

#include "common/error.h"
#include "core/counters.h"
#include "core/paths.h"

namespace tarvo {

// `<binary> check -c <path>`; a non-zero exit or a program that cannot start fails with
// "validation failed: " and the program's stdout and stderr together (possibly empty).
Result<void> validateSingBoxConfig(const std::string& binaryPath, const std::string& configPath);

// systemctl reload sing-box, else systemctl restart sing-box; when both fail:
// "failed to restart sing-box: " and the restart's error. Failures count into `counters`.
Result<void> reloadSingBox(const Paths& paths, AgentCounters* counters = nullptr);

// The trimmed output of `systemctl is-active sing-box`; empty when systemctl cannot run.
std::string singBoxStatus(const Paths& paths);

}  // namespace tarvo
