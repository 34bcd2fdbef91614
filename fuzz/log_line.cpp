// One line of the controller's log stream: decoded, then applied to the connection table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "logstream/reader.h"
#include "singbox/controller.h"

namespace {

tarvo::Agent& agent() {
  // The log stream touches only the connection table: no store is opened.
  static tarvo::Agent instance(tarvo::Paths{}, tarvo::Config{}, nullptr);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvo::LogEntryDecoder decoder;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const tarvo::LogEntry* entry = decoder.decode(line)) {
    tarvo::processLogEntry(agent(), entry->Type, entry->Payload, tarvo::TimePoint{});
  }
  // The payload alone too, so the fuzzer reaches the patterns without writing JSON first.
  tarvo::processLogEntry(agent(), "info", line, tarvo::TimePoint{});
  agent().streamConnections.clear();
  return 0;
}
