// The JSON that Claude Code hands a hook on standard input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/hook_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::hooks::parse_hook_input(text);
  return 0;
}
