#pragma once
// systemd's notify protocol, through libsystemd. Under systemd with Type=notify the service
// manager puts NOTIFY_SOCKET (and, with WatchdogSec=, WATCHDOG_USEC) into our environment and
// libsystemd reads them; anywhere else every call here does nothing.
#include <chrono>
#include <optional>
#include <string_view>

namespace tarvo {

// Sends one state line ("READY=1", "WATCHDOG=1", ...). True when it was sent: false without
// NOTIFY_SOCKET (not under systemd) or when the socket takes nothing.
bool notifyServiceManager(std::string_view state);

// Asks for `within` more of the start time-out, counted from now (EXTEND_TIMEOUT_USEC): sent in
// pieces while a long start-up step still works. Like any state line, it goes nowhere outside
// systemd.
bool extendServiceStart(std::chrono::microseconds within);

// The watchdog interval the service manager expects pings within, or nullopt when it
// watches nothing.
std::optional<std::chrono::microseconds> serviceWatchdogInterval();

}  // namespace tarvo
