#include "live/context.hpp"

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"
#include "kiv/ustr.hpp"

namespace kiv::live::context {

namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

// The file's text when it can be read whole as UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto text = fileio::read_all(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> download_payload(std::string_view self_id) {
  const auto dir = kivery::psyche_dir();
  const std::string id(self_id);
  auto memory = read_utf8(dir / (id + "-memformat.xml"));
  auto context = read_utf8(dir / (id + ".md"));
  if (!memory && !context) return std::nullopt;
  std::string payload;
  if (memory) payload += "<memformat>\n" + *memory + "</memformat>\n\n";
  if (context) payload += *context;
  return payload;
}

std::string strip_pulse_log(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (text.substr(start, kPulseLogHeading.size()) == kPulseLogHeading) {
      return std::string(ustr::trim_end_ws(text.substr(0, start))) + "\n";
    }
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(text);
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  return strip_pulse_log(*payload);
}

}  // namespace kiv::live::context
