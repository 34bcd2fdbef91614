// The controller's /connections document, decoded whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "singbox/controller.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvo::decodeConnections({reinterpret_cast<const char*>(data), size});
  return 0;
}
