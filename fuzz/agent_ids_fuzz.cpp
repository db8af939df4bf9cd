// The project's LIVE_AGENT_IDS.json: read_from never fails, whatever the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/fileio.hpp"

namespace {

std::filesystem::path scratch_file() {
  static const std::filesystem::path path = [] {
    char dir[] = "/tmp/kiv-fuzz-agent-ids-XXXXXX";
    const char* made = ::mkdtemp(dir);
    return std::filesystem::path(made != nullptr ? made : "/tmp") / "LIVE_AGENT_IDS.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_file();
  if (!kiv::fileio::write_all(path, {reinterpret_cast<const char*>(data), size})) return 0;
  const auto state = kiv::agent_ids::read_from(path);
  (void)state;
  return 0;
}
