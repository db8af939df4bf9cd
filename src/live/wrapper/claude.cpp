#include "live/wrapper/claude.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>

#include "common/fileio.hpp"
#include "common/utf8.hpp"
#include "kiv/ustr.hpp"

namespace kiv::live::wrapper::claude {

namespace {

bool is_type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The type of an opening tag that starts at `pos` ("<TYPE>"), or empty.
std::string_view opening_tag_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '<') return {};
  std::size_t i = pos + 1;
  while (i < text.size() && is_type_char(text[i])) ++i;
  if (i == pos + 1 || i >= text.size() || text[i] != '>') return {};
  return text.substr(pos + 1, i - pos - 1);
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view answer) {
  std::vector<Marker> out;
  std::size_t pos = answer.find('<');
  while (pos != std::string_view::npos) {
    const std::string_view type = opening_tag_at(answer, pos);
    if (type.empty()) {
      pos = answer.find('<', pos + 1);
      continue;
    }
    const std::size_t content_start = pos + type.size() + 2;
    const std::string closing = "</" + std::string(type) + ">";
    const std::size_t end = answer.find(closing, content_start);
    if (end == std::string_view::npos) {
      pos = answer.find('<', content_start);
      continue;
    }
    out.push_back(Marker{std::string(type),
                         std::string(ustr::trim_ws(answer.substr(content_start, end - content_start)))});
    pos = answer.find('<', end + closing.size());
  }
  return out;
}

std::string new_session_uuid() {
  std::array<unsigned char, 16> b{};
  bool filled = false;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    filled = ::read(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::close(fd);
  }
  if (!filled) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::vector<std::string> fresh_session_args(std::string_view session_uuid) {
  return {"-p", "--session-id", std::string(session_uuid), "--permission-mode", "acceptEdits"};
}

std::vector<std::string> resume_session_args(std::string_view session_uuid) {
  return {"-p", "--resume", std::string(session_uuid), "--permission-mode", "acceptEdits"};
}

std::string standing_instructions(const std::filesystem::path& psyche_dir, std::string_view self_id,
                                  std::uint32_t gen) {
  auto own = fileio::read_all(psyche_dir / "psyche.md");
  if (own && utf8::is_valid(*own)) return *own;
  return builtin_instructions(self_id, gen);
}

}  // namespace kiv::live::wrapper::claude
