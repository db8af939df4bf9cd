// The project's LIVE_AGENT_IDS.json: read_from never fails, whatever the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/fileio.hpp"
#include "fuzz_home.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz_home() / "LIVE_AGENT_IDS.json";
  // A failed write skips the input rather than reading a file these bytes did not make.
  if (!kiv::fileio::write_all(path, {reinterpret_cast<const char*>(data), size})) return 0;
  // The result is dropped, so only a crash or sanitizer report inside read_from fails this target.
  const auto state = kiv::agent_ids::read_from(path);
  (void)state;
  return 0;
}
