// The panel's key list answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/panel_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvo::decodeUsersAnswer({reinterpret_cast<const char*>(data), size});
  return 0;
}
