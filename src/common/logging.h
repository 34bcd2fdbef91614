#pragma once
// One process-wide logger: a line per message on stderr, prefixed with the local
// "YYYY/MM/DD HH:MM:SS ". There are no levels; a "Warning: " prefix is part of the text.
#include <fmt/format.h>

#include <string_view>

namespace tarvo {

void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Flushes anything buffered; called before the process exits.
void flushLog();

}  // namespace tarvo
