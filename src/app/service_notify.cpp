#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace tarvo {

bool notifyServiceManager(std::string_view state) {
  // A failure is not ours to handle: a ping that never arrives shows up as systemd's own
  // watchdog timeout.
  return sd_notify(0, std::string(state).c_str()) > 0;
}

bool extendServiceStart(std::chrono::microseconds within) {
  return notifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(within.count()));
}

std::optional<std::chrono::microseconds> serviceWatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace tarvo
