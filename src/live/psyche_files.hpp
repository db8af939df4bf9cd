// Where a live agent's own files lie, shared by the start, the stop, the
// psyche wrapper, the touch loop and the context commands: the psyche's perch
// id, the wrapper's pid file and log, and the psyche status file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::live {

namespace fs = std::filesystem;

// The psyche's perch id: the agent id followed by "-psyche".
std::string psyche_id_of(std::string_view self_id);

// `.psyche-wrapper-<self_id>.pid` in the kivery directory: the wrapper's pid
// in decimal, without a line feed.
fs::path psyche_wrapper_pid_file(std::string_view self_id);
// The pid a pid file names (decimal, trailing blanks and line ends allowed);
// none when it is missing or not a positive number.
std::optional<std::int64_t> read_pid_file(const fs::path& path);
// read_pid_file of the agent's wrapper pid file.
std::optional<std::int64_t> read_wrapper_pid(std::string_view self_id);
// Replaces the file's content with `pid`.
Status write_wrapper_pid(std::string_view self_id, std::int64_t pid);

// True when `pid` is the psyche wrapper of `self_id` and ours to end
// (serving::runs_loop), so that a reused pid is never taken for it.
bool is_psyche_wrapper_of(std::int64_t pid, std::string_view self_id);
// A running wrapper of the agent: the one its pid file names when that
// still runs as one, else any that a look at the running processes finds
// (a pid file may have been removed or overwritten while its wrapper runs).
std::optional<std::int64_t> running_wrapper_pid(std::string_view self_id);
// Every running wrapper of the agent, the one its pid file names first.
std::vector<std::int64_t> running_wrapper_pids(std::string_view self_id);
// The agent of every running wrapper of this data home, each once, sorted;
// only ids that satisfy the agent id rule.
std::vector<std::string> agents_with_running_wrappers();

// logs/psyche-<self_id>.log (kivery::logs_dir)
fs::path wrapper_log_file(std::string_view self_id);

// Appends "<UTC %Y-%m-%dT%H:%M:%SZ> <text>" to a log of the background loops
// as one line (line feeds and carriage returns in the text written as \n and
// \r); a log that cannot be written is passed over.
void append_log(const fs::path& log, std::string_view text);
// A log line's text part: line feeds and carriage returns written as \n, \r.
std::string one_line(std::string_view text);

// The psyche status file `<self_id>.json` of the status directory.
struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;  // UTC "%Y-%m-%dT%H:%M:%SZ"
};
fs::path psyche_status_file(std::string_view self_id);
// None when the file is missing, unreadable, not UTF-8, or not an object with
// the three keys (each once, of its type); other keys are ignored.
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);
// Pretty JSON, keys in the order above, through a temporary file and a rename.
Status write_psyche_status(std::string_view self_id, const PsycheStatus& status);

}  // namespace kiv::live
