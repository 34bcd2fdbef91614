#pragma once
// Fixed paths and addresses of a production node, in one value so tests can build their own.
#include <chrono>
#include <string>
#include <string_view>

namespace tarvo {

// sing-box's local controller: written into the server document, read by the poller and the
// log stream reader.
inline constexpr std::string_view kControllerAddress = "127.0.0.1:9090";

// How long each program the agent runs may take; at its limit the program and everything it
// started are killed and the run goes on as when the program had failed. A regeneration with
// every command hung ends within check + reload + restart (40 s); is-active keeps
// GET /api/health within 10 s.
struct CommandLimits {
  std::chrono::milliseconds check{15000};    // sing-box check -c: parses the whole document
  std::chrono::milliseconds reload{10000};   // systemctl reload: a signal to sing-box
  std::chrono::milliseconds restart{15000};  // systemctl restart: stop and start
  std::chrono::milliseconds status{5000};    // systemctl is-active
};

struct Paths {
  std::string configFile = "/opt/tarvo-agent/config.yaml";
  std::string blacklistFile = "/opt/tarvo-agent/black.lst";
  std::string maxDomainsFile = "/opt/tarvo-agent/max/domains.txt";
  std::string maxIpFile = "/opt/tarvo-agent/max/ip.txt";
  std::string controllerUrl = std::string("http://") + std::string(kControllerAddress);
  std::string systemctl = "systemctl";
  std::string singBoxUnit = "sing-box";
  // The month-reset marker is this prefix followed by "YYYY-MM".
  std::string resetMarkerPrefix = "/tmp/vormi_reset_";
  CommandLimits commandLimits{};
};

}  // namespace tarvo
