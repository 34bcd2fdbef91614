// One line of the controller's log stream: decoded, then applied to the connection table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/controller.h"
#include "logstream/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvo::LogEntryDecoder decoder;
  static tarvo::LogStreamReader reader;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const tarvo::LogEntry* entry = decoder.decode(line)) {
    reader.processLogEntry(entry->Type, entry->Payload, tarvo::TimePoint{});
  }
  // The payload alone too, so the fuzzer reaches the patterns without writing JSON first.
  reader.processLogEntry("info", line, tarvo::TimePoint{});
  reader.clear();
  return 0;
}
