// new-alarm's time argument: relative (+5m), clock times, dates, RFC 3339.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kiv/time_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes, when there are more, are the current time.
  std::int64_t now = 1'797'000'000;
  if (size > 8) {
    std::memcpy(&now, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  (void)kiv::time_spec::parse_time_spec(spec, now);
  (void)kiv::time_spec::parse_rfc3339(spec);
  (void)kiv::time_spec::resolve_local_datetime(spec);
  return 0;
}
