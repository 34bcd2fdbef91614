// The text of /proc/meminfo.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics/sampler.h"

// Feeds arbitrary bytes to the memory parser and aborts if the usage it returns is infinite or
// NaN.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const double used = tarvo::parseMemoryUsage({reinterpret_cast<const char*>(data), size});
  if (!std::isfinite(used)) std::abort();
  return 0;
}
