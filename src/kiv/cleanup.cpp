#include "kiv/cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/session.hpp"
#include "kiv/stop.hpp"
#include "kiv/working.hpp"

namespace kiv::cleanup {

namespace fs = std::filesystem;

std::string session_needle(std::string_view session_id) {
  std::string needle = "\"session_id\":\"";
  needle += session_id;
  needle += '"';
  return needle;
}

std::string cleaned_line(std::string_view perch_name) {
  std::string line = "\x1b[36m\xE2\x9C\x96 CLEANED:";
  line += perch_name;
  line += " (session cleanup)\x1b[0m\n";
  return line;
}

namespace {

std::string not_removed_line(std::string_view perch_name) {
  std::string line = "NOT_REMOVED:";
  line += perch_name;
  line += " (its folder could not be removed; it stays with whatever waits in it)\n";
  return line;
}

}  // namespace

bool cleanup_session(const std::optional<std::string>& session_id) {
  const std::string sid = session::resolve_cleanup_session_id(session_id);
  const std::string needle = session_needle(sid);

  const fs::path root = kivery::kivery_dir();
  ::unlink((root / ".session-cache").c_str());
  // A perch that a removal cut short left aside is back in its place first.
  kivery::sweep_removed(root);

  // The perches of the session, psyche perches excepted.
  struct Match {
    fs::path dir;
    std::string name;
    // A working perch goes with its messages moved to its owner, one whose
    // record cannot be read is removed, and any other is soft-stopped.
    enum Kind { Soft, Working, Unreadable } kind = Soft;
    std::optional<std::string> owner;
  };
  std::vector<Match> matches;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return true;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    // A link is never followed, and a directory somebody else can change
    // is no perch of this user's.
    if (!kivery::is_private_perch_dir(dir)) continue;

    const auto text = fileio::read_record(dir / "info.json", kPerchRecordLimit);
    if (!text || !utf8::is_valid(*text)) continue;
    if (text->find(needle) == std::string::npos) continue;

    const auto record = InfoJson::deserialize(*text);
    if (record && record->state == PerchState::Psyche) continue;
    Match m{dir, utf8::to_valid(dir.filename().native())};
    if (!record) {
      m.kind = Match::Unreadable;
    } else if (record->state == PerchState::Working) {
      m.kind = Match::Working;
      m.owner = record->parent_id;
    }
    matches.push_back(std::move(m));
  }

  // A working perch's messages go only to an owner that stays: one removed
  // here too leaves the working perch to keep what waits in it.
  for (auto& m : matches) {
    if (m.kind != Match::Working || !m.owner) continue;
    const bool owner_goes = std::any_of(matches.begin(), matches.end(), [&](const Match& o) {
      return o.kind != Match::Soft && o.dir.filename().native() == *m.owner;
    });
    if (owner_goes) m.owner.reset();
  }

  // The processes that serve these perches, found by one look at the
  // running processes, are ended before any of their files is touched; a
  // stale record may name a reused id, which is left alone, and so is the
  // clean-up itself.
  std::vector<std::string> ids;
  for (const auto& m : matches) {
    if (kivery::is_valid_perch_id(m.name)) ids.push_back(m.name);
  }
  const auto left_of_ids = serving::end_perch_servers(ids, serving::Ending::KillAtOnce);

  bool all_cleaned = true;
  for (const auto& m : matches) {
    const auto at = std::find(ids.begin(), ids.end(), m.name);
    const std::vector<serving::LeftRunning> left =
        at == ids.end() ? std::vector<serving::LeftRunning>{} : left_of_ids[at - ids.begin()];
    bool removed = true;
    if (m.kind == Match::Working) {
      // Its waiting messages go to its owning perch, as at its SubagentStop.
      removed = working::remove_working_perch(root, m.dir.filename().native(), m.owner);
    } else if (m.kind == Match::Unreadable) {
      removed = !kivery::remove_perch_dir(m.dir);
    } else {
      stop::soft_stop_perch(m.dir);
    }

    std::string line;
    for (const auto& l : left) line += serving::still_served_text(m.name, l) + "\n";
    if (!removed) line += not_removed_line(m.name);
    if (line.empty()) line = cleaned_line(m.name);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    all_cleaned = all_cleaned && left.empty() && removed;
  }
  return all_cleaned;
}

int run_cleanup_session(const std::optional<std::string>& session_id) {
  return cleanup_session(session_id) ? 0 : 1;
}

}  // namespace kiv::cleanup
