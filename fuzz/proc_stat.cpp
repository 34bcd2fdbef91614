// The text of /proc/stat.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/sampler.h"

// The parsed result is dropped, so only a fault inside the parser shows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvo::parseCPUStat({reinterpret_cast<const char*>(data), size});
  return 0;
}
