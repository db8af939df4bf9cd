/*
 * Checks for psmux.exe in the bin directory and returns it wrapped in a Psmux, or a NotFound
 * error; it also builds an incoming message's framed text.
 */
#include "common/psmux.hpp"

#include <sys/stat.h>

#include "common/kivery.hpp"

namespace kiv::psmux {

PsmuxResult Psmux::create() {
  fs::path exe = kivery::bin_dir() / PSMUX_FILE_NAME;
  struct stat st{};
  // Any successful stat counts as present, even for a directory.
  if (::stat(exe.c_str(), &st) != 0) {
    return IoError{IoErrorKind::NotFound, "psmux.exe not found at " + exe.string()};
  }
  return Psmux{std::move(exe)};
}

PsmuxResult make() { return Psmux::create(); }

std::string frame_message(std::string_view from, std::string_view body) {
  std::string out;
  // The 20 extra bytes cover " message from " (14) and " ---\n" (5).
  out.reserve(INCOMING_SENTINEL.size() + from.size() + body.size() + 20);
  out += INCOMING_SENTINEL;
  out += " message from ";
  out += from;
  out += " ---\n";
  out += body;
  return out;
}

}  // namespace kiv::psmux
