// A Claude Code session transcript cut into an echo-commune excerpt. The
// first 12 bytes of the input give the commune cursor and the byte budget;
// the rest is the transcript. The excerpt holds exactly the newest kept lines
// that fit the budget, unchanged, each with one line feed, none from before a
// line stamped at or before the cursor; a line longer than the budget is
// passed over unread: neither kept nor counted as skipped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "fuzz_home.hpp"
#include "kiv/echo_commune.hpp"

namespace ec = kiv::echo_commune;

namespace {

// A line as the cut reads it, or one it passes over unread for being
// longer than the byte budget (its carriage return counted).
struct Line {
  std::string text;
  bool overlong = false;
};

// The lines as the cut reads them: split at line feeds, a carriage return
// before the feed dropped, a last line without a feed counted when not empty.
std::vector<Line> lines_of(std::string_view text, std::uint64_t cap) {
  std::vector<Line> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    const bool overlong = line.size() > cap;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back({std::string(line), overlong});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  std::int64_t cursor = 0;
  std::uint32_t cap = 0;
  std::memcpy(&cursor, data, 8);
  std::memcpy(&cap, data + 8, 4);
  const std::string_view transcript(reinterpret_cast<const char*>(data) + 12, size - 12);

  const std::filesystem::path src = fuzz_home() / "transcript.jsonl";
  const std::filesystem::path dst = fuzz_home() / "excerpt.jsonl";
  if (!kiv::fileio::write_all(src, transcript)) return 0;
  const auto result = ec::extract_excerpt(src, dst, cursor, cap);
  FUZZ_CHECK(std::holds_alternative<ec::ExcerptStats>(result));
  const auto& stats = std::get<ec::ExcerptStats>(result);

  // Newest first, as far back as the excerpt reaches: to the first kept
  // line that does not fit the budget, or to a line from before the cursor.
  auto lines = lines_of(transcript, cap);
  std::vector<std::string> kept;
  std::uint64_t skipped = 0;
  std::uint64_t total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto& [line, overlong] = *it;
    if (overlong || line.empty()) continue;  // never read, so neither kept nor counted
    if (!kiv::utf8::is_valid(line)) {
      ++skipped;
      continue;
    }
    const auto verdict = ec::judge_line(line, cursor);
    FUZZ_CHECK((verdict == ec::Verdict::Keep) == ec::keep_line(line, cursor));
    if (verdict == ec::Verdict::Older) break;
    if (verdict != ec::Verdict::Keep) continue;
    if (total + line.size() + 1 > cap) break;
    total += line.size() + 1;
    kept.push_back(std::move(line));
  }
  std::string want;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) want += *it + "\n";

  const auto excerpt = kiv::fileio::read_all(dst);
  FUZZ_CHECK(excerpt.ok());
  FUZZ_CHECK(*excerpt == want);
  FUZZ_CHECK(stats.bytes_written == want.size());
  FUZZ_CHECK(stats.bytes_written <= cap);
  FUZZ_CHECK(stats.lines_kept == kept.size());
  FUZZ_CHECK(stats.lines_skipped == skipped);
  return 0;
}
