// An agent's alarm file under the pulses directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kiv/alarm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = kiv::alarm::parse(text);
  // The entries kept are written back and read the same.
  FUZZ_CHECK(kiv::alarm::parse(kiv::alarm::serialize(entries)) == entries);
  (void)kiv::alarm::next_pulse_epoch(entries);
  return 0;
}
