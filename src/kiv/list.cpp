/*
 * Builds the table printed by `list` and the id list printed by `whoami`. collect walks every
 * perch record with kivery::for_each_perch, takes each perch's presence from the same directory
 * scan, reads the registry's listening ids at most once, and counts spools through
 * spool::waiting_count. render then pads those rows into columns. owned_by matches records against
 * a session id or a Claude process id. The commands write warnings for refused perches to standard
 * error before the table goes to standard output.
 */
#include "kiv/list.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/handlers.hpp"
#include "kiv/session.hpp"

namespace kiv::list {

namespace fs = std::filesystem;

std::vector<PerchRow> collect(bool online_only) {
  const fs::path root = kivery::kivery_dir();
  std::vector<PerchRow> rows;
  // Read once, when the first online perch needs it, rather than opened
  // once per perch.
  std::optional<std::set<std::string>> listening;
  kivery::for_each_perch([&](std::string_view id, InfoJson& record, const kivery::DirScan& scan) {
    PerchRow row;
    row.id = id;
    row.state = record.state;
    row.online = kivery::is_online_in_scan(scan, id, record);
    if (online_only && !row.online) return;
    if (row.online) {
      // Only online rows look at the registry; an offline row keeps no_listener false, so
      // presence() shows it as "offline" whatever the registry holds.
      if (!listening) listening = registry::ids_with_address(root);
      row.no_listener = !listening->contains(row.id);
    }
    // A spool that its files show to be empty is not opened.
    if (auto n = spool::waiting_count(id, root, scan.fd())) {
      row.waiting = *n;
    } else {
      row.waiting_known = false;
    }
    rows.push_back(std::move(row));
  });
  // Sorting here makes the table's order independent of the order in which the scan visits
  // perches.
  std::sort(rows.begin(), rows.end(),
            [](const PerchRow& a, const PerchRow& b) { return a.id < b.id; });
  return rows;
}

namespace {

std::string_view presence(const PerchRow& row) {
  if (!row.online) return "offline";
  return row.no_listener ? "no listener" : "online";
}

}  // namespace

std::string render(const std::vector<PerchRow>& rows) {
  // The columns start at least 2 and 7 wide. With ids "a" and "perch-1" the id column is 7 wide,
  // so "a" is followed by 6 + 2 = 8 blanks.
  std::size_t id_width = 2;
  std::size_t presence_width = 7;
  for (const auto& row : rows) {
    id_width = std::max(id_width, row.id.size());
    presence_width = std::max(presence_width, presence(row).size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = row.id;
    line.append(id_width - row.id.size() + 2, ' ');
    const std::string_view state = perch_state_name(row.state);
    line += state;
    // A state name of up to 8 characters is padded to 9, e.g. "working" gets 2 blanks; a longer
    // name still gets exactly one blank, so the columns after it shift.
    line.append(9 - std::min<std::size_t>(state.size(), 8), ' ');
    const std::string_view shown = presence(row);
    line += shown;
    line.append(presence_width - shown.size() + 2, ' ');
    line += row.waiting_known ? std::to_string(row.waiting) : "?";
    line += " waiting\n";
    out += line;
  }
  return out;
}

std::vector<std::string> owned_by(std::string_view session_id,
                                  std::optional<std::uint32_t> claude_pid) {
  std::vector<std::string> ids;
  for (auto& [id, record] : kivery::enumerate_perches()) {
    const bool same_session = record.session_id == session_id;
    // The pid test counts only when both the caller's pid and the record's parent_pid are known.
    const bool same_claude = claude_pid && record.parent_pid && *record.parent_pid == *claude_pid;
    if (same_session || same_claude) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kiv::list

namespace kiv::cmd {

int run_list(const cli::Commands::List& cmd) {
  const std::string text = list::render(list::collect(cmd.online));
  // A perch that a send would refuse is not listed, and not silently.
  for (const auto& [name, why] : kivery::refused_perches()) {
    const std::string line = "WARNING: skipping perch " + utf8::to_valid(name) + ": " + why + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The exit status is 1 when flushing standard output fails, so a broken pipe is not reported as
  // success.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_whoami(const cli::Commands::Whoami&) {
  const auto ids = list::owned_by(session::resolve_session_id(std::nullopt),
                                  resume::find_claude_ancestor_pid());
  if (ids.empty()) {
    std::fprintf(stderr, "NO_PERCH: no perch belongs to this session\n");
    return 1;
  }
  for (const auto& id : ids) std::printf("%s\n", id.c_str());
  return 0;
}

}  // namespace kiv::cmd
