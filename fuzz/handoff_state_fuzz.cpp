// The psyche wrapper's hand-off state file (wrapper-state.json).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/wrapper_state.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only a text that parses goes on to be checked; any other input ends here with nothing
  // asserted.
  auto state = kiv::wrapper_state::parse_json_text(text);
  if (state) {
    // What was read, written back out and read again, must parse and compare equal to the first
    // reading.
    auto again = kiv::wrapper_state::parse_json_text(kiv::wrapper_state::to_json_text(*state));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *state);
  }
  return 0;
}
