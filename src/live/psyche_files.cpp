/*
 * Locates and reads a live agent's files: the wrapper pid file, the wrapper log and the psyche
 * status JSON. It also finds running wrappers by joining the pid file with a scan of the running
 * processes through serving. Reads are lenient: anything missing, oversized or malformed gives
 * none. Writes go through kivery::atomic_write_string. running_wrapper_pid and
 * running_wrapper_pids trust the pid file only after is_psyche_wrapper_of confirms that the
 * process still runs the wrapper loop for this id.
 */
#include "live/psyche_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/fdio.hpp"
#include "common/fileio.hpp"
#include "common/id_validate.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "common/utf8.hpp"

namespace kiv::live {

namespace {

using ojson = nlohmann::ordered_json;

// The top-level keys of a JSON text, in order, each as often as it appears.
// None when the text is not JSON.
std::optional<ojson> parse_noting_top_keys(std::string_view text, std::vector<std::string>& keys) {
  // Every top-level key is recorded as it is parsed, so a caller can count duplicates. When
  // parsing fails, `.value` is empty.
  json_reader::Options options;
  options.on_top_key = [&keys](const std::string& key) { keys.push_back(key); };
  return json_reader::parse<ojson>(text, options).value;
}

}  // namespace

std::string psyche_id_of(std::string_view self_id) { return serving::psyche_perch_of(self_id); }

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return kivery::kivery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

std::optional<std::int64_t> read_wrapper_pid(std::string_view self_id) {
  return read_pid_file(psyche_wrapper_pid_file(self_id));
}

std::optional<std::int64_t> read_pid_file(const fs::path& path) {
  auto text = fileio::read_record(path, 4096);  // one number
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size() || pid <= 0) return std::nullopt;
  return pid;
}

Status write_wrapper_pid(std::string_view self_id, std::int64_t pid) {
  return kivery::atomic_write_string(psyche_wrapper_pid_file(self_id), std::to_string(pid));
}

bool is_psyche_wrapper_of(std::int64_t pid, std::string_view self_id) {
  return serving::runs_loop(pid, serving::Loop::PsycheWrapper, self_id);
}

// A confirmed pid file avoids the process scan. The fallback reads the pid file again, finds it
// unconfirmed, and returns whichever wrapper the scan reports first.
std::optional<std::int64_t> running_wrapper_pid(std::string_view self_id) {
  auto pid = read_wrapper_pid(self_id);
  if (pid && is_psyche_wrapper_of(*pid, self_id)) return pid;
  const auto all = running_wrapper_pids(self_id);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::int64_t> running_wrapper_pids(std::string_view self_id) {
  std::vector<std::int64_t> pids;
  // The pid named by the pid file goes first, and the scan adds only pids not already in the list.
  if (auto pid = read_wrapper_pid(self_id); pid && is_psyche_wrapper_of(*pid, self_id)) pids.push_back(*pid);
  for (const auto& [pid, served] : serving::running_loops(serving::Loop::PsycheWrapper)) {
    if (served.id == self_id && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> agents_with_running_wrappers() {
  std::vector<std::string> agents;
  for (auto& [pid, served] : serving::running_loops(serving::Loop::PsycheWrapper)) {
    // An id read from a command line names files only when it is one.
    if (id_validate::validate_agent_id(served.id)) agents.push_back(served.id);
  }
  // std::unique removes only adjacent repeats, so the list is sorted first to leave each agent
  // once.
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  return agents;
}

fs::path wrapper_log_file(std::string_view self_id) {
  return kivery::logs_dir() / ("psyche-" + std::string(self_id) + ".log");
}

void append_log(const fs::path& log, std::string_view text) {
  // gmtime_r fills the caller's struct. The format produces 20 characters, which fit in the
  // 32-byte buffer with the terminator.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(stamp) + " " + one_line(text) + "\n";
  (void)fileio::append(log, line);  // a log that cannot be written must not stop the loop
}

// Only line feeds and carriage returns are rewritten, so one call always writes one log line.
// Every other byte, including control characters, is copied unchanged.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

fs::path psyche_status_file(std::string_view self_id) {
  return kivery::status_dir() / (std::string(self_id) + ".json");
}

std::optional<PsycheStatus> read_psyche_status(std::string_view self_id) {
  auto text = fileio::read_record(psyche_status_file(self_id), 64 * 1024);  // three members
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  std::vector<std::string> keys;
  auto doc = parse_noting_top_keys(*text, keys);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Each required key must appear exactly once: a missing key (count 0) or a duplicated one (count
  // 2) gives none.
  for (const char* k : {"generation", "session_name", "last_started"}) {
    if (std::count(keys.begin(), keys.end(), k) != 1) return std::nullopt;
  }
  const auto& g = (*doc)["generation"];
  const auto& n = (*doc)["session_name"];
  const auto& s = (*doc)["last_started"];
  // A negative or fractional generation fails the unsigned test, and 4294967296 fails the bound,
  // so the narrowing cast below never loses a value.
  if (!g.is_number_unsigned() || g.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  if (!n.is_string() || !s.is_string()) return std::nullopt;
  return PsycheStatus{static_cast<std::uint32_t>(g.get<std::uint64_t>()), n.get<std::string>(),
                      s.get<std::string>()};
}

// to_valid makes both strings valid UTF-8 before they are stored, since dump with its default
// handler throws on invalid UTF-8. dump(2) then writes the keys with a two-space indent, in the
// order they are inserted.
Status write_psyche_status(std::string_view self_id, const PsycheStatus& status) {
  ojson doc;
  doc["generation"] = status.generation;
  doc["session_name"] = utf8::to_valid(status.session_name);
  doc["last_started"] = utf8::to_valid(status.last_started);
  return kivery::atomic_write_string(psyche_status_file(self_id), doc.dump(2) + "\n");
}

}  // namespace kiv::live
