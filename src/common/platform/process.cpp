#include "common/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <system_error>

#include "common/fileio.hpp"

namespace kiv::platform {

namespace {

// The only pids that name exactly one process: 0, negatives and anything that
// does not fit pid_t would address a process group or every process.
bool single_process_pid(std::int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

// The fields of /proc/PID/stat after the command name. The name is in
// parentheses and may itself hold ") " or blanks, so parse after the last ')'.
std::optional<std::string> stat_after_name(std::int64_t pid) {
  auto read = fileio::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return text.substr(close + 1);
}

// The state letter of /proc/PID/stat (R, S, D, Z ...), none when unreadable.
std::optional<char> process_state(std::int64_t pid) {
  auto rest = stat_after_name(pid);
  if (!rest) return std::nullopt;
  std::istringstream fields(*rest);
  std::string state;
  if (!(fields >> state) || state.empty()) return std::nullopt;
  return state[0];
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

std::optional<std::uint32_t> parent_pid_of(std::uint32_t pid) {
  if (!single_process_pid(pid)) return std::nullopt;
  auto rest = stat_after_name(pid);
  if (!rest) return std::nullopt;
  std::istringstream fields(*rest);
  std::string state;
  long long ppid = -1;
  if (!(fields >> state >> ppid) || ppid < 0 || ppid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::optional<std::string> process_name(std::uint32_t pid) {
  if (!single_process_pid(pid)) return std::nullopt;
  auto read = fileio::read_all("/proc/" + std::to_string(pid) + "/comm");
  if (!read) return std::nullopt;
  std::string name = std::move(*read);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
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
