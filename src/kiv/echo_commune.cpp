#include "kiv/echo_commune.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "kiv/setup.hpp"
#include "kiv/time_spec.hpp"

namespace kiv::echo_commune {

namespace {

using nlohmann::json;

constexpr std::size_t READ_BUFFER = 8192;
constexpr std::string_view EXCERPT_PREFIX = "echo-input-";
constexpr std::string_view EXCERPT_SUFFIX = ".jsonl";

using Step = ExcerptError::Step;

ExcerptError os_error(Step step, int err, const fs::path& path) {
  return ExcerptError{step, std::error_code(err, std::generic_category()),
                      path.string() + ": " + std::strerror(err)};
}

// Why a transcript or an excerpt was not opened (open_regular's reason).
ExcerptError refused(Step step, const fileio::Taken<int>& opened) {
  const auto code = opened.missing() ? std::errc::no_such_file_or_directory : std::errc::invalid_argument;
  return ExcerptError{step, std::make_error_code(code), opened.error().message};
}

// The "type" member of a content block, when it is one of `kinds`.
bool block_is(const json& block, std::initializer_list<std::string_view> kinds) {
  if (!block.is_object()) return false;
  const auto t = block.find("type");
  if (t == block.end() || !t->is_string()) return false;
  const auto& name = t->get_ref<const std::string&>();
  return std::any_of(kinds.begin(), kinds.end(), [&](std::string_view k) { return name == k; });
}

const json* message_content(const json& line) {
  const auto msg = line.find("message");
  if (msg == line.end() || !msg->is_object()) return nullptr;
  const auto content = msg->find("content");
  return content == msg->end() ? nullptr : &*content;
}

bool assistant_speaks(const json* content) {
  if (content == nullptr || !content->is_array()) return false;
  return std::any_of(content->begin(), content->end(),
                     [](const json& b) { return block_is(b, {"text", "thinking"}); });
}

bool user_speaks(const json* content) {
  if (content == nullptr) return false;
  if (content->is_string() || content->is_object()) return true;
  if (!content->is_array()) return false;
  return std::none_of(content->begin(), content->end(),
                      [](const json& b) { return block_is(b, {"tool_result"}); });
}

// Reads `fd` backwards from its end a buffer at a time and hands every line
// to `on_line`, newest first, line end removed, until `on_line` returns
// false or the start is reached; a line longer than `max_line` is passed
// over whole, never held, and so is an empty one. 0, or the errno of the
// read that failed (the reading then stops).
template <typename OnLine>
int for_each_line_backwards(int fd, std::size_t max_line, OnLine&& on_line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  char buf[READ_BUFFER];
  // The line being gathered, its bytes read so far (those nearest the end).
  std::string line;
  bool overlong = false;
  // Only the last line may lack its line feed, and then it keeps a carriage
  // return at its end.
  bool fed = false;
  // Hands over the gathered line; false once the reading is to stop.
  const auto finish = [&]() -> bool {
    bool more = true;
    if (!overlong && !line.empty()) {
      if (fed && line.back() == '\r') line.pop_back();
      more = on_line(line);
    }
    overlong = false;
    fed = true;
    line.clear();
    return more;
  };
  // Puts `n` bytes at `p` before the gathered line.
  const auto gather = [&](const char* p, std::size_t n) {
    if (overlong) return;
    if (line.size() + n > max_line) {
      overlong = true;
      line.clear();
    } else {
      line.insert(0, p, n);
    }
  };
  off_t pos = st.st_size;
  while (pos > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(sizeof buf)));
    const ssize_t n = ::pread(fd, buf, want, pos - static_cast<off_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The file shrank under us: what was there is gone.
    if (static_cast<std::size_t>(n) != want) return 0;
    pos -= static_cast<off_t>(want);
    const char* end = buf + want;
    while (const void* lf = ::memrchr(buf, '\n', static_cast<std::size_t>(end - buf))) {
      const char* at = static_cast<const char*>(lf);
      gather(at + 1, static_cast<std::size_t>(end - at - 1));
      if (!finish()) return 0;
      end = at;
    }
    gather(buf, static_cast<std::size_t>(end - buf));
  }
  finish();
  return 0;
}

// 0, or the errno of the first write that failed.
int write_lines(int fd, const std::vector<std::string>& lines) {
  for (const std::string& chunk : lines) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return 0;
}

enum class Presence { Absent, Present, Unknown };

// Whether a file is at `p`; Unknown when asking fails for another reason
// than its absence (a directory on the way that may not be searched).
Presence presence(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return Presence::Present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// The epoch of an excerpt file's name, "echo-input-<epoch>.jsonl".
std::optional<std::int64_t> excerpt_epoch(std::string_view name) {
  if (name.size() <= EXCERPT_PREFIX.size() + EXCERPT_SUFFIX.size()) return std::nullopt;
  if (name.substr(0, EXCERPT_PREFIX.size()) != EXCERPT_PREFIX) return std::nullopt;
  if (name.substr(name.size() - EXCERPT_SUFFIX.size()) != EXCERPT_SUFFIX) return std::nullopt;
  const auto digits = name.substr(EXCERPT_PREFIX.size(),
                                  name.size() - EXCERPT_PREFIX.size() - EXCERPT_SUFFIX.size());
  if (digits.front() == '+') return std::nullopt;
  return time_spec::parse_signed_count(digits);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Verdict judge_line(std::string_view line, std::int64_t last_epoch) {
  const auto parsed = json_reader::parse<json>(line);
  if (!parsed || !parsed.value->is_object()) return Verdict::Pass;
  const json& j = *parsed.value;
  const auto ts = j.find("timestamp");
  if (ts == j.end() || !ts->is_string()) return Verdict::Pass;
  const auto stamped = time_spec::parse_rfc3339(ts->get_ref<const std::string&>());
  if (!stamped) return Verdict::Pass;
  if (*stamped <= last_epoch) return Verdict::Older;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return Verdict::Pass;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return assistant_speaks(message_content(j)) ? Verdict::Keep : Verdict::Pass;
  if (kind == "user") return user_speaks(message_content(j)) ? Verdict::Keep : Verdict::Pass;
  return Verdict::Pass;
}

bool keep_line(std::string_view line, std::int64_t last_epoch) {
  return judge_line(line, last_epoch) == Verdict::Keep;
}

ExcerptResult extract_excerpt(const fs::path& src, const fs::path& dst, std::int64_t last_epoch,
                              std::uint64_t tail_cap) {
  const auto opened = fileio::open_regular(src, O_RDONLY);
  if (!opened) return refused(Step::OpenSource, opened);
  const int in = *opened;

  // Each kept line is held with its line feed already in place, newest
  // first. The transcript is read from its end, and only as far back as
  // the excerpt reaches: to the first line that no longer fits the cap, or
  // to a line from before the cursor (a transcript is written in order).
  std::vector<std::string> kept;
  std::uint64_t total = 0;
  ExcerptStats stats;
  // A line past the cap could never be kept: it is passed over unread.
  const int read_err = for_each_line_backwards(in, tail_cap, [&](std::string& line) {
    if (!utf8::is_valid(line)) {
      ++stats.lines_skipped;
      return true;
    }
    switch (judge_line(line, last_epoch)) {
      case Verdict::Pass: return true;
      case Verdict::Older: return false;
      case Verdict::Keep: break;
    }
    if (total + line.size() + 1 > tail_cap) return false;
    total += line.size() + 1;
    kept.push_back(std::move(line));
    kept.back().push_back('\n');
    return true;
  });
  ::close(in);
  // A transcript that opens but does not read (a directory, a failing disk)
  // would fail the same way at every try: no excerpt comes of it.
  if (read_err != 0) return os_error(Step::ReadSource, read_err, src);
  std::reverse(kept.begin(), kept.end());

  const auto created = fileio::open_regular(dst, O_WRONLY | O_CREAT, 0666);
  if (!created) return refused(Step::CreateExcerpt, created);
  const int out = *created;
  if (::ftruncate(out, 0) != 0) {
    const int err = errno;
    ::close(out);
    return os_error(Step::CreateExcerpt, err, dst);
  }
  const int write_err = write_lines(out, kept);
  const int close_err = ::close(out) != 0 ? errno : 0;
  if (write_err != 0) return os_error(Step::WriteExcerpt, write_err, dst);
  if (close_err != 0) return os_error(Step::WriteExcerpt, close_err, dst);

  stats.bytes_written = total;
  stats.lines_kept = kept.size();
  return stats;
}

ExcerptSource classify(const ExcerptResult& result) {
  if (const auto* stats = std::get_if<ExcerptStats>(&result)) return Excerpt{*stats};
  const auto& err = std::get<ExcerptError>(result);
  if (err.step == Step::OpenSource && err.code == std::errc::no_such_file_or_directory) {
    return Missing{};
  }
  return IoFailure{err.message};
}

std::string_view tag(const ExcerptSource& source) {
  constexpr std::string_view TAGS[] = {"excerpt", "missing", "io_error"};
  return TAGS[source.index()];
}

// The cursor is one number.
constexpr std::size_t kCursorLimit = 4096;

std::int64_t read_commune_cursor(std::string_view self_id) {
  const auto text = fileio::read_record(kivery::last_commune_epoch_path(self_id), kCursorLimit);
  if (!text) return 0;
  return time_spec::parse_signed_count(trim_ascii(*text)).value_or(0);
}

std::optional<fs::path> find_transcript(std::string_view session_uuid,
                                        const std::optional<std::string>& self_cwd) {
  const fs::path root = kivery::claude_projects_root();
  const std::string file_name = std::string(session_uuid) + ".jsonl";
  // A transcript that may be there but cannot be looked at is taken, so that
  // the cut reports why it cannot be read rather than call it missing.
  std::optional<fs::path> unknown;
  if (self_cwd) {
    fs::path own = root / kivery::encode_project_path(fs::path(*self_cwd)) / file_name;
    switch (presence(own)) {
      case Presence::Present: return own;
      case Presence::Unknown: unknown = std::move(own); break;
      case Presence::Absent: break;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return unknown;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    fs::path candidate = it->path() / file_name;
    switch (presence(candidate)) {
      case Presence::Present: return candidate;
      case Presence::Unknown: if (!unknown) unknown = std::move(candidate); break;
      case Presence::Absent: break;
    }
  }
  return unknown;
}

void prune_excerpts(const fs::path& dir, std::size_t keep) {
  std::vector<std::pair<std::int64_t, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (const auto epoch = excerpt_epoch(it->path().filename().native())) {
      found.emplace_back(*epoch, it->path());
    }
  }
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < found.size(); ++i) ::unlink(found[i].second.c_str());
}

std::string commune_message(std::string_view now_pacific, std::uint64_t lines_kept,
                            const fs::path& excerpt_path, std::string_view excerpt_text) {
  if (!excerpt_text.empty() && excerpt_text.back() == '\n') excerpt_text.remove_suffix(1);
  std::string body = "ECHO_COMMUNE (";
  body += now_pacific;
  body += "): Self's conversation since the last commune, ";
  body += std::to_string(lines_kept);
  body += " transcript lines (";
  body += excerpt_path.string();
  body += "):\n";
  body += excerpt_text;
  return body;
}

RunOutcome run(std::string_view session_uuid, std::string_view self_id,
               std::string_view psyche_id) {
  const std::int64_t cursor = read_commune_cursor(self_id);
  std::optional<std::string> self_cwd;
  if (auto rec = read_perch_record(kivery::perch_dir(self_id))) self_cwd = rec->cwd;

  const auto transcript = find_transcript(session_uuid, self_cwd);
  const std::int64_t now = time::now_epoch();
  const fs::path dst = kivery::echo_input_path(now);
  const ExcerptSource source =
      transcript ? classify(extract_excerpt(*transcript, dst, cursor, TAIL_CAP)) : Missing{};

  if (std::holds_alternative<Missing>(source)) {
    return {0, "ECHO_COMMUNE_SKIPPED: no transcript for session " + std::string(session_uuid)};
  }
  prune_excerpts(dst.parent_path(), KEPT_EXCERPTS);

  if (const auto* failure = std::get_if<IoFailure>(&source)) {
    // The transcript is there but cannot be cut; moving on keeps one bad
    // stretch from blocking every later echo commune.
    kivery::write_last_commune_epoch(self_id, now);
    return {1, "ECHO_COMMUNE_FAILED: " + failure->message};
  }

  const ExcerptStats& stats = std::get<Excerpt>(source).stats;
  if (stats.lines_kept > 0) {
    const auto text = fileio::read_record(dst, TAIL_CAP + kCursorLimit, fileio::Say::Caller);
    if (!text) {
      kivery::write_last_commune_epoch(self_id, now);
      return {1, "ECHO_COMMUNE_FAILED: " + text.error().message};
    }
    const std::string body = commune_message(time::now_pacific(), stats.lines_kept, dst, *text);
    send::Outcome outcome = send::Outcome::Failed;
    try {
      outcome = send::deliver_body_outcome(psyche_id, "", body);
    } catch (...) {
    }
    if (outcome != send::Outcome::Delivered && outcome != send::Outcome::Spooled) {
      // Nothing reached the psyche: the cursor stays, so the next echo
      // commune takes these lines again.
      return {1, "ECHO_COMMUNE_FAILED: the excerpt could not be delivered to " +
                     std::string(psyche_id)};
    }
    agent_ids::bump(agent_ids::AGENT_IDS_RELATIVE_PATH, self_id, agent_ids::BumpKind::EchoCommune);
  }
  kivery::write_last_commune_epoch(self_id, now);
  return {0, ""};
}

}  // namespace kiv::echo_commune

namespace kiv::cmd {

namespace {

bool is_valid_session_uuid(std::string_view uuid) {
  return kivery::is_valid_perch_id(uuid) && utf8::is_valid(uuid);
}

}  // namespace

int run_echo_commune(const cli::Commands::EchoCommune& cmd) {
  auto report = [](const std::string& text) {
    if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
  };
  if (!is_valid_session_uuid(cmd.session_uuid)) {
    report("INVALID_SESSION_ID: '" + utf8::to_valid(cmd.session_uuid) +
           "' cannot name a transcript file");
    return 1;
  }
  for (const std::string* id : {&cmd.self_id, &cmd.psyche_id}) {
    if (!kivery::is_valid_perch_id(*id)) {
      report(setup::invalid_perch_id_text(*id));
      return 1;
    }
  }
  const auto outcome = echo_commune::run(cmd.session_uuid, cmd.self_id, cmd.psyche_id);
  report(outcome.stderr_text);
  return outcome.exit_code;
}

}  // namespace kiv::cmd
