// The echo commune (`_echo-commune SESSION_UUID SELF_ID PSYCHE_ID`): hands
// the psyche what Self said and did since its last commune, cut from Self's
// Claude Code session transcript.
//
// The cut keeps the user and assistant lines stamped strictly after Self's
// commune cursor (`.last-commune-epoch`), keeps the newest of them within a
// byte budget, and writes them to "echo-input-<now>.jsonl" in the psyche
// directory; the psyche gets them as one message with no sender.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kiv::echo_commune {

namespace fs = std::filesystem;

// The byte budget of one excerpt.
inline constexpr std::uint64_t TAIL_CAP = 65536;
// How many excerpt files the psyche directory keeps, newest first.
inline constexpr std::size_t KEPT_EXCERPTS = 10;

struct ExcerptStats {
  std::uint64_t bytes_written = 0;  // line bytes plus one line feed per line
  std::uint64_t lines_kept = 0;     // lines written, after the tail cap
  std::uint64_t lines_skipped = 0;  // lines read that failed to read as text
  bool operator==(const ExcerptStats&) const = default;
};

// A failed step of the cut: which step, the OS error and a text naming the
// file.
struct ExcerptError {
  enum class Step { OpenSource, ReadSource, CreateExcerpt, WriteExcerpt };
  Step step = Step::OpenSource;
  std::error_code code;
  std::string message;
};

using ExcerptResult = std::variant<ExcerptStats, ExcerptError>;

// Whether one transcript line (without its line end) belongs in an excerpt:
// a JSON object stamped (RFC 3339 "timestamp", fraction dropped) strictly
// after `last_epoch`, of type "user" whose content is no tool result, or of
// type "assistant" with a "text" or "thinking" block.
bool keep_line(std::string_view line, std::int64_t last_epoch);

// What the cut makes of one line: kept; passed over; or stamped at or
// before `last_epoch`, so that it and every line before it are too old.
enum class Verdict { Keep, Pass, Older };
Verdict judge_line(std::string_view line, std::int64_t last_epoch);

// Cuts the excerpt of `src` into `dst` (created, or emptied when it exists):
// the newest kept lines whose total (one line feed each) fits `tail_cap`,
// in their order. The transcript is read backwards from its end, and no
// further than the first kept line that does not fit or the first line
// stamped at or before `last_epoch`. The
// open error of `src` comes back unchanged and leaves `dst` alone, and so
// does a read error (a directory opens, but does not read): reading a
// transcript that fails once fails again. Prints nothing.
ExcerptResult extract_excerpt(const fs::path& src, const fs::path& dst, std::int64_t last_epoch,
                              std::uint64_t tail_cap);

// The outcome of one attempt to cut an excerpt.
struct Excerpt {
  ExcerptStats stats;
};
struct Missing {};
struct IoFailure {
  std::string message;
};
using ExcerptSource = std::variant<Excerpt, Missing, IoFailure>;

// A cut's result as a source: a transcript that does not exist (its open
// failed with "no such file") is Missing; every other error is IoFailure.
ExcerptSource classify(const ExcerptResult& result);
// "excerpt", "missing" or "io_error".
std::string_view tag(const ExcerptSource& source);

// Self's commune cursor: decimal Unix seconds in `.last-commune-epoch`
// (surrounding ASCII white space allowed); 0 when missing or not a number.
std::int64_t read_commune_cursor(std::string_view self_id);

// The transcript of `session_uuid`: <projects root>/<encoded cwd>/<uuid>.jsonl
// when `self_cwd` is known and that file exists, else the first
// "<uuid>.jsonl" one level under the projects root. None when neither exists.
// A path whose presence cannot be told (a directory on the way may not be
// searched) is taken when no transcript is found for sure.
std::optional<fs::path> find_transcript(std::string_view session_uuid,
                                        const std::optional<std::string>& self_cwd);

// Removes all but the newest `keep` "echo-input-<epoch>.jsonl" files of `dir`
// (newest by the epoch in the name). Other files are never touched.
void prune_excerpts(const fs::path& dir, std::size_t keep);

// The message the psyche receives for an excerpt of `lines_kept` lines:
// "ECHO_COMMUNE (<now_pacific>): Self's conversation since the last commune,
// <n> transcript lines (<path>):", a line feed, then the lines, one a line.
std::string commune_message(std::string_view now_pacific, std::uint64_t lines_kept,
                            const fs::path& excerpt_path, std::string_view excerpt_text);

// What one echo commune came to, for the command to report.
struct RunOutcome {
  int exit_code = 0;
  std::string stderr_text;  // empty, or one line without its line feed
};

// The whole command with checked ids: locate, cut, deliver, move the cursor
// and record the activity.
RunOutcome run(std::string_view session_uuid, std::string_view self_id,
               std::string_view psyche_id);

}  // namespace kiv::echo_commune
