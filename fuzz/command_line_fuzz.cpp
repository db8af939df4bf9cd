// kiv's command-line parser: the input is an argument list, arguments
// separated by NUL bytes, the program name first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"kiv"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  (void)kiv::cli::Cli::parse_command_line(args);
  return 0;
}
