#include "live/wrapper/claude.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "common/fileio.hpp"
#include "common/utf8.hpp"
#include "kiv/ustr.hpp"

namespace kiv::live::wrapper::claude {

namespace {

bool is_type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The end of the run of type characters that starts at `from`.
std::size_t type_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_type_char(text[from])) ++from;
  return from;
}

// The type of an opening tag that starts at `pos` ("<TYPE>"), or empty.
std::string_view opening_tag_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '<') return {};
  const std::size_t end = type_end(text, pos + 1);
  if (end == pos + 1 || end >= text.size() || text[end] != '>') return {};
  return text.substr(pos + 1, end - pos - 1);
}

constexpr std::size_t kNone = std::string_view::npos;

// The closing tags "</TYPE>" of a text, found in one pass and sorted by
// type and position, so that the first one of a type at or after a
// position is one binary search away. A tag holds no '<' after its first
// byte, so no two tags overlap and each is found once. Sorting and searching
// have no worst case that an answer could be written for, as a table keyed
// by a fixed hash has: an answer may quote what anyone wrote, and may hold
// a hundred thousand different types.
class ClosingTags {
 public:
  ClosingTags(std::string_view text, std::size_t& steps) : steps_(steps) {
    std::size_t pos = text.find("</");
    while (pos != kNone) {
      const std::size_t end = type_end(text, pos + 2);
      if (end > pos + 2 && end < text.size() && text[end] == '>') {
        tags_.push_back({text.substr(pos + 2, end - pos - 2), pos});
      }
      pos = text.find("</", end);
    }
    std::sort(tags_.begin(), tags_.end(), [this](const Tag& a, const Tag& b) { return before(a, b); });
  }

  // The start of the first closing tag of `type` at or after `from`.
  std::size_t next(std::string_view type, std::size_t from) const {
    const auto it = std::lower_bound(tags_.begin(), tags_.end(), Tag{type, from},
                                     [this](const Tag& a, const Tag& b) { return before(a, b); });
    return it != tags_.end() && it->type == type ? it->start : kNone;
  }

 private:
  struct Tag {
    std::string_view type;
    std::size_t start;  // where "</" is
  };

  bool before(const Tag& a, const Tag& b) const {
    ++steps_;
    const int order = a.type.compare(b.type);
    return order < 0 || (order == 0 && a.start < b.start);
  }

  std::size_t& steps_;
  std::vector<Tag> tags_;
};

}  // namespace

// Within a logarithmic factor of the answer's length whatever it holds: an
// answer may be long and full of tags that never close (code quoting "<T>"),
// and searching the rest of it for each one's closing tag would take
// quadratic time.
std::vector<Marker> parse_markers(std::string_view answer) {
  std::size_t steps = 0;
  return detail::parse_markers(answer, steps);
}

std::vector<Marker> detail::parse_markers(std::string_view answer, std::size_t& steps) {
  ClosingTags closings(answer, steps);
  std::vector<Marker> out;
  std::size_t pos = answer.find('<');
  while (pos != kNone) {
    const std::string_view type = opening_tag_at(answer, pos);
    if (type.empty()) {
      pos = answer.find('<', pos + 1);
      continue;
    }
    const std::size_t content_start = pos + type.size() + 2;
    const std::size_t end = closings.next(type, content_start);
    if (end == kNone) {
      pos = answer.find('<', content_start);
      continue;
    }
    out.push_back(Marker{std::string(type),
                         std::string(ustr::trim_ws(answer.substr(content_start, end - content_start)))});
    pos = answer.find('<', end + type.size() + 3);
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

// Standing instructions are a page or a few.
constexpr std::size_t kInstructionsLimit = 1024 * 1024;

std::string standing_instructions(const std::filesystem::path& psyche_dir, std::string_view self_id,
                                  std::uint32_t gen) {
  auto own = fileio::read_record(psyche_dir / "psyche.md", kInstructionsLimit);
  if (own && utf8::is_valid(*own)) return *own;
  return builtin_instructions(self_id, gen);
}

}  // namespace kiv::live::wrapper::claude
