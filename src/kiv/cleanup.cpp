#include "kiv/cleanup.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/session.hpp"
#include "kiv/stop.hpp"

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

bool cleanup_session(const std::optional<std::string>& session_id) {
  const std::string sid = session::resolve_cleanup_session_id(session_id);
  const std::string needle = session_needle(sid);

  const fs::path root = kivery::kivery_dir();
  ::unlink((root / ".session-cache").c_str());

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return true;
  bool all_cleaned = true;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    // A link is never followed, and a directory somebody else can change
    // is no perch of this user's.
    if (!kivery::is_private_perch_dir(dir)) continue;

    const auto text = fileio::read_record(dir / "info.json", kPerchRecordLimit);
    if (!text || !utf8::is_valid(*text)) continue;
    if (text->find(needle) == std::string::npos) continue;

    const std::string name = utf8::to_valid(dir.filename().native());
    const auto record = InfoJson::deserialize(*text);
    if (record && record->state == PerchState::Psyche) continue;

    // The processes that serve this perch, found by its record, its
    // registry row and a look at the running processes; a stale record may
    // name a reused id, which is left alone, and so is the clean-up itself.
    std::vector<std::int64_t> holders;
    if (kivery::is_valid_perch_id(name)) holders = serving::perch_holders(name);
    for (const auto pid : holders) platform::terminate_process(pid);
    const auto left = serving::left_running(name, holders);

    if (!record || record->state == PerchState::Working) {
      (void)kivery::remove_perch_dir(dir);
    } else {
      stop::soft_stop_perch(dir);
    }

    std::string line;
    for (const auto& l : left) line += serving::still_served_text(name, l) + "\n";
    if (left.empty()) line = cleaned_line(name);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    all_cleaned = all_cleaned && left.empty();
  }
  return all_cleaned;
}

int run_cleanup_session(const std::optional<std::string>& session_id) {
  return cleanup_session(session_id) ? 0 : 1;
}

}  // namespace kiv::cleanup
