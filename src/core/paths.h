#pragma once
// Fixed paths and addresses of a production node, in one value so tests can build their own.
#include <string>
#include <string_view>

namespace tarvo {

// sing-box's local controller: written into the server document, read by the poller and the
// log stream reader.
inline constexpr std::string_view kControllerAddress = "127.0.0.1:9090";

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
};

}  // namespace tarvo
