#include "live/wrapper/claude.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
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

// The closing tags "</TYPE>" of a text, found in one pass, and for each type
// the first one that the scan has not passed yet. A tag holds no '<' after
// its first byte, so no two tags overlap and each is found once. The types
// sit in one flat open-addressing table: an answer may hold a hundred
// thousand different ones.
class ClosingTags {
 public:
  explicit ClosingTags(std::string_view text) {
    std::size_t pos = text.find("</");
    while (pos != kNone) {
      const std::size_t end = type_end(text, pos + 2);
      if (end > pos + 2 && end < text.size() && text[end] == '>') {
        start_.push_back(pos);
        type_.push_back(text.substr(pos + 2, end - pos - 2));
      }
      pos = text.find("</", end);
    }
    std::size_t size = 1;
    while (size < 2 * start_.size()) size *= 2;
    slots_.assign(size, kNone);
    pending_.assign(size, kNone);
    next_same_.assign(start_.size(), kNone);
    // From the last tag to the first: each links to the next of its type,
    // and its type's slot ends up with the first.
    for (std::size_t k = start_.size(); k-- > 0;) {
      const std::size_t slot = slot_of(type_[k]);
      next_same_[k] = pending_[slot];
      slots_[slot] = k;
      pending_[slot] = k;
    }
  }

  // The start of the first closing tag of `type` at or after `from`.
  // `from` never goes back between calls, so each tag is passed once.
  std::size_t next(std::string_view type, std::size_t from) {
    const std::size_t slot = slot_of(type);
    std::size_t k = pending_[slot];
    while (k != kNone && start_[k] < from) k = next_same_[k];
    pending_[slot] = k;
    return k == kNone ? kNone : start_[k];
  }

 private:
  // The slot of `type`: the one that holds it, else the empty one where it
  // would go (whose pending tag is none).
  std::size_t slot_of(std::string_view type) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(type) & mask;
    while (slots_[slot] != kNone && type_[slots_[slot]] != type) slot = (slot + 1) & mask;
    return slot;
  }

  std::vector<std::size_t> start_;      // where each tag starts, in text order
  std::vector<std::string_view> type_;  // its type
  std::vector<std::size_t> next_same_;  // the next tag of its type, or none
  std::vector<std::size_t> slots_;      // by type's hash: one tag of the type, or none
  std::vector<std::size_t> pending_;    // by slot: the type's first tag not passed, or none
};

}  // namespace

// Linear in the answer's length whatever it holds: an answer may be long
// and full of tags that never close (code quoting "<T>"), and searching
// the rest of it for each one's closing tag would take quadratic time.
std::vector<Marker> parse_markers(std::string_view answer) {
  ClosingTags closings(answer);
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

std::string standing_instructions(const std::filesystem::path& psyche_dir, std::string_view self_id,
                                  std::uint32_t gen) {
  auto own = fileio::read_all(psyche_dir / "psyche.md");
  if (own && utf8::is_valid(*own)) return *own;
  return builtin_instructions(self_id, gen);
}

}  // namespace kiv::live::wrapper::claude
