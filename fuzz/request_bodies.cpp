// The request bodies of the endpoints that read one; the first byte picks the endpoint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/request_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)tarvo::decodeNewUser(body);
      break;
    case 1:
      (void)tarvo::decodeBatch(body);
      break;
    case 2:
      (void)tarvo::decodeRouterUpdate(body);
      break;
    default:
      (void)tarvo::decodePushedStats(body);
      break;
  }
  return 0;
}
