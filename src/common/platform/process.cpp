#include "common/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <system_error>
#include <vector>

#include "common/fileio.hpp"

namespace kiv::platform {

namespace {

// The only pids that name exactly one process: 0, negatives and anything that
// does not fit pid_t would address a process group or every process.
bool single_process_pid(std::int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

// The fields of /proc/PID/stat after the command name, split at blanks. The
// name is in parentheses and may itself hold ") " or blanks, so split after
// the last ')'. Parsed by hand: a string stream would set up the C++ locale,
// which costs a short-lived process more than the whole look.
std::optional<std::vector<std::string>> stat_fields(std::int64_t pid, std::size_t wanted) {
  auto read = fileio::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  auto pos = text.rfind(')');
  if (pos == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  ++pos;
  while (fields.size() < wanted) {
    pos = text.find_first_not_of(" \n", pos);
    if (pos == std::string::npos) break;
    const auto end = std::min(text.find_first_of(" \n", pos), text.size());
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < wanted) return std::nullopt;
  return fields;
}

// The state letter of /proc/PID/stat (R, S, D, Z ...), none when unreadable.
std::optional<char> process_state(std::int64_t pid) {
  auto fields = stat_fields(pid, 1);
  if (!fields) return std::nullopt;
  return (*fields)[0][0];
}

// The entries of a /proc file that lists them each ended by a NUL (the last
// NUL starts no entry); none when the file cannot be read.
std::optional<std::vector<std::string>> nul_separated(const std::string& path) {
  auto text = fileio::read_all(path);
  if (!text) return std::nullopt;
  std::vector<std::string> entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    entries.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return entries;
}

bool send_signal(std::int64_t pid, int sig) {
  if (!single_process_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace

bool process_answers(std::int64_t pid) {
  if (!single_process_pid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its exit status waits to be collected. When the
  // stat file vanished between the two looks, the process is gone as well.
  auto state = process_state(pid);
  if (!state) return false;
  return *state != 'Z' && *state != 'X';
}

bool terminate_process(std::int64_t pid) { return send_signal(pid, SIGKILL); }

bool signal_terminate(std::int64_t pid) { return send_signal(pid, SIGTERM); }

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

namespace {

// The number that stands whole as field `index` of /proc/PID/stat, counted
// from the third field (the state) as 0.
template <typename T>
std::optional<T> stat_number(std::int64_t pid, std::size_t index) {
  if (!single_process_pid(pid)) return std::nullopt;
  auto fields = stat_fields(pid, index + 1);
  if (!fields) return std::nullopt;
  const std::string& text = (*fields)[index];
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parent_pid_of(std::uint32_t pid) { return stat_number<std::uint32_t>(pid, 1); }

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) { return stat_number<std::uint64_t>(pid, 19); }

std::optional<std::string> process_name(std::uint32_t pid) {
  if (!single_process_pid(pid)) return std::nullopt;
  auto read = fileio::read_all("/proc/" + std::to_string(pid) + "/comm");
  if (!read) return std::nullopt;
  std::string name = std::move(*read);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<std::string> process_args(std::int64_t pid) {
  if (!single_process_pid(pid)) return {};
  return nul_separated("/proc/" + std::to_string(pid) + "/cmdline").value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> process_environ(std::int64_t pid) {
  if (!single_process_pid(pid)) return std::nullopt;
  return nul_separated("/proc/" + std::to_string(pid) + "/environ");
}

std::filesystem::path process_exe(std::int64_t pid) {
  if (!single_process_pid(pid)) return {};
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  return p;
}

bool runs_as_current_user(std::int64_t pid) {
  if (!single_process_pid(pid)) return false;
  auto status = fileio::read_all("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  const char* p = status->c_str() + at + 5;
  const char* end = status->c_str() + status->size();
  const auto me = static_cast<std::uint64_t>(::geteuid());
  for (int field = 0; field < 2; ++field) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    std::uint64_t uid = 0;
    const auto [next, ec] = std::from_chars(p, end, uid);
    if (ec != std::errc() || next == p || uid != me) return false;
    p = next;
  }
  return true;
}

std::optional<FileTime> file_birth_time(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return std::nullopt;
  }
  FileTime t;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    t.epoch = sx.stx_btime.tv_sec;
    t.nanos = sx.stx_btime.tv_nsec;
    t.is_birth = true;
  } else {
    t.epoch = sx.stx_mtime.tv_sec;
    t.nanos = sx.stx_mtime.tv_nsec;
    t.is_birth = false;
  }
  return t;
}

}  // namespace kiv::platform
