/*
 * Starts a spine detached and runs its loop. boot takes a lock beside the pid file, refuses when
 * running_spine_pid finds a live spine, spawns the executable as the spine wrapper and records its
 * pid. run_spine holds the spine's perch through poll::hold_perch: each keep_going call tends the
 * TouchChild, and each message goes to pass_on, which turns a dead-psyche notice into a revive
 * notice for the psyche's Self. After the hold ends, the touch child is ended, and the pid file is
 * removed only if it still names this process.
 */
#include "live/boot_spine.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <thread>

#include "common/fdio.hpp"
#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/win_spawn.hpp"
#include "kiv/deliver.hpp"
#include "kiv/poll.hpp"
#include "kiv/ustr.hpp"
#include "live/psyche_files.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::boot_spine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kTouchSuffix = "-touch";
constexpr const char* kSpineWord = "_spine-wrapper";
constexpr const char* kTouchWord = "_touch-wrapper";

// `id` without `suffix`; none when it does not end in it or nothing stands
// before it.
std::optional<std::string> without_suffix(std::string_view id, std::string_view suffix) {
  // The `<=` also refuses an id that is only the suffix: "-psyche" gives none, while "ab-psyche"
  // gives "ab".
  if (id.size() <= suffix.size() || !id.ends_with(suffix)) return std::nullopt;
  return std::string(id.substr(0, id.size() - suffix.size()));
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The touch loop as the spine's own child: started with null standard
// streams and no descriptor of ours, restarted when it ends (but not sooner
// than kTouchRestartGap after its last start), ended with the spine.
class TouchChild {
 public:
  TouchChild(std::string spine_id, std::string touch_id, fs::path log)
      : spine_id_(std::move(spine_id)), touch_id_(std::move(touch_id)), log_(std::move(log)) {}

  // Reaps an ended child and starts one when it is due.
  void tend() {
    // waitpid with WNOHANG returns 0 while the child still runs. Any other result, including an
    // error, drops the pid, but only an actual reap is logged.
    if (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == 0) return;
      if (done == pid_) {
        append_log(log_, "touch loop " + std::to_string(pid_) + " ended (exit code " +
                             std::to_string(win_spawn::detail::exit_code_of(status)) + ")");
      }
      pid_ = -1;
    }
    // The gap counts from the last start, not from the end, and last_start_ is set before start()
    // is called. A child that ends 10 s after starting, or a start that fails, is retried on the
    // first tend call at least 60 s after that start.
    if (last_start_ && Clock::now() - *last_start_ < kTouchRestartGap) return;
    last_start_ = Clock::now();
    auto started = start();
    if (!started) {
      append_log(log_, "cannot start the touch loop: " + started.error().message);
      return;
    }
    pid_ = *started;
    append_log(log_, "touch loop started (pid " + std::to_string(pid_) + ")");
  }

  // SIGTERM, then SIGKILL after the grace time; reaped either way.
  void end() {
    // With no child running, there is nothing to signal or reap.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kTouchGraceTime;
    // Polls every 10 ms until the child is reaped or the 2000 ms grace time passes. After SIGKILL,
    // a blocking wait reaps the child so that no zombie is left.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        (void)win_spawn::detail::wait_for(pid_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    append_log(log_, "touch loop " + std::to_string(pid_) + " ended with the spine");
    // Resetting the pid makes a second end() a no-op and lets tend() start afresh.
    pid_ = -1;
  }

 private:
  // Forks and execs the executable with the touch word and both ids. All three standard streams go
  // to /dev/null. The child gets the write end of the report pipe, and a nonzero errno read from
  // it counts as a failed exec.
  Result<pid_t> start() {
    namespace detail = win_spawn::detail;
    const fs::path exe = platform::current_exe();
    if (exe.empty()) return Error{"kiv's own executable is unknown"};
    auto prepared = detail::prepare_exec(exe, {kTouchWord, spine_id_, touch_id_}, {});
    if (!prepared) return prepared.error();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Error{detail::errno_text("open /dev/null", errno)};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(null_fd);
      return Error{detail::errno_text("pipe", err)};
    }
    const pid_t pid = ::fork();
    if (pid == 0) detail::start_child(*prepared, null_fd, null_fd, null_fd, report[1]);
    // errno is saved here because the close calls below may change it.
    const int fork_errno = errno;
    ::close(null_fd);
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return Error{detail::errno_text("fork", fork_errno)};
    }
    const int exec_errno = detail::read_exec_errno(report[0]);
    ::close(report[0]);
    if (exec_errno != 0) {
      (void)detail::wait_for(pid);
      return Error{detail::errno_text("exec " + exe.string(), exec_errno)};
    }
    return pid;
  }

  std::string spine_id_;
  std::string touch_id_;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<Clock::time_point> last_start_;
};

}  // namespace

// Only the first occurrence counts. For example, "<EVENT>PSYCHE_DEAD:  ab-psyche </EVENT>" is cut
// at "<" and trimmed, giving "ab-psyche". The result is a view into `text`, so `text` must outlive
// it.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  const auto at = text.find(kPsycheDeadPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kPsycheDeadPrefix.size());
  // When neither "<" nor a line feed follows, npos keeps the rest whole.
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = ustr::trim_ws(rest);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return rest;
}

std::string psyche_dead_notice(std::string_view psyche_id) {
  return std::string(kPsycheDeadPrefix) + std::string(psyche_id);
}

std::optional<std::string> self_of_psyche(std::string_view psyche_id) { return without_suffix(psyche_id, kPsycheSuffix); }

std::optional<std::string> spine_of_touch(std::string_view touch_id) { return without_suffix(touch_id, kTouchSuffix); }

std::string revive_notice(std::string_view psyche_id, std::string_view self_id) {
  return psyche_dead_notice(psyche_id) + " \xE2\x80\x94 the psyche's wrapper is gone. Revive it with: $LIVE revive " +
         std::string(self_id);
}

std::string touch_id_of(std::string_view spine_id) { return std::string(spine_id) + std::string(kTouchSuffix); }

fs::path spine_pid_file(std::string_view spine_id) {
  // The pid file sits in the kivery directory itself, while the log is under the logs directory.
  return kivery::kivery_dir() / (".spine-" + std::string(spine_id) + ".pid");
}

fs::path spine_log_file(std::string_view spine_id) { return kivery::logs_dir() / ("spine-" + std::string(spine_id) + ".log"); }

std::optional<std::int64_t> running_spine_pid(std::string_view spine_id) {
  auto pid = read_pid_file(spine_pid_file(spine_id));
  // A pid file alone is not enough: its pid must be running the spine loop of this id, so a stale
  // file that names a reused pid counts as no spine.
  if (pid && serving::runs_loop(*pid, serving::Loop::SpineWrapper, spine_id)) return pid;
  return std::nullopt;
}

Result<std::uint32_t> boot(std::string_view spine_id) {
  const std::string id(spine_id);
  const fs::path pid_file = spine_pid_file(id);
  auto failed = [&](const std::string& why) { return Error{"SPINE_START_FAILED:" + id + " (" + why + ")"}; };
  // Two boots at once must not start two spines; without a lock file the
  // check below still catches every boot but a simultaneous one. A lock that
  // another process keeps past the patience is a boot that may be under way.
  file_lock::LockFailure why = file_lock::LockFailure::Other;
  auto lock = file_lock::FileLock::acquire(file_lock::sibling_lock_path(pid_file), {file_lock::kCommandPatience}, &why);
  // Only a lock held past the patience refuses the boot. Any other lock failure goes on without
  // the lock, relying on the check below.
  if (!lock && why == file_lock::LockFailure::Busy) return failed(lock.error().message);
  // This check runs after the lock is taken, so that of two boots made one after the other, the
  // second sees the first spine.
  if (auto running = running_spine_pid(id)) {
    return Error{"SPINE_RUNNING:" + id + " (pid " + std::to_string(*running) + ")"};
  }
  const fs::path exe = platform::current_exe();
  if (exe.empty()) return failed("kiv's own executable is unknown");
  auto pid = win_spawn::spawn_detached_no_inherit(exe, {kSpineWord, id, touch_id_of(id)}, {});
  if (!pid) return failed(pid.error().message);
  // If the pid file cannot be written, running_spine_pid could never find this spine.
  if (auto st = kivery::atomic_write_string(pid_file, std::to_string(*pid)); !st) {
    // A spine nobody can find would run unseen: end it.
    platform::signal_terminate(*pid);
    return failed("cannot write " + pid_file.string() + ": " + st.error().message);
  }
  return *pid;
}

namespace {

// A message of the spine's perch: a dead-psyche notice goes on to the
// psyche's Self; anything else is only logged.
void pass_on(const std::string& spine_id, const fs::path& log, const std::string& line) {
  // The excerpt is cut at 200 bytes, not at 200 characters.
  constexpr std::size_t kLoggedBytes = 200;
  const auto psyche = extract_psyche_dead_id(line);
  if (!psyche) {
    append_log(log, "message without a dead-psyche notice passed over: " + line.substr(0, kLoggedBytes));
    return;
  }
  const std::string psyche_id(*psyche);
  // For example, "ab-psyche" is delivered to "ab"; "ab" alone has no "-psyche" and is only logged.
  const auto self = self_of_psyche(psyche_id);
  if (!self) {
    append_log(log, "PSYCHE_DEAD " + psyche_id + ": not a psyche perch id, passed over");
    return;
  }
  // The revive notice is sent with the spine's own id as sender, and its outcome is logged by
  // name.
  const auto outcome = send::deliver_body_outcome(*self, spine_id, revive_notice(psyche_id, *self));
  append_log(log, "PSYCHE_DEAD " + psyche_id + ": notice to " + *self + " " +
                      std::string(send::outcome_name(outcome)));
}

}  // namespace

int run_spine(const std::string& spine_id, const std::string& touch_id) {
  const fs::path log = spine_log_file(spine_id);
  const auto own_pid = platform::current_pid();
  append_log(log, "spine started (pid " + std::to_string(own_pid) + ", touch " + touch_id + ")");
  TouchChild touch(spine_id, touch_id, log);
  poll::HoldHooks hooks;
  // keep_going always returns true, so the hold ends only through hold_perch's own ends, such as a
  // stop signal or the removal of the ready file.
  hooks.keep_going = [&] {
    touch.tend();
    return true;
  };
  hooks.on_message = [&](const std::string& line) { pass_on(spine_id, log, line); };
  poll::HoldOptions options;
  options.id = spine_id;
  options.state = PerchState::Spine;
  const auto end = poll::hold_perch(options, hooks);
  // The touch child is ended before the pid file goes, so it never outlives the spine.
  touch.end();
  // A later boot may have already written another spine's pid, and that file is left in place.
  if (read_pid_file(spine_pid_file(spine_id)) == static_cast<std::int64_t>(own_pid)) {
    std::error_code ec;
    fs::remove(spine_pid_file(spine_id), ec);
  }
  // A hold failure goes both to the log and to standard error, with exit status 1.
  if (!end) {
    append_log(log, "spine cannot hold its perch: " + end.error().message);
    const std::string line = end.error().message + "\n";
    (void)fdio::write_all(STDERR_FILENO, line);
    return 1;
  }
  append_log(log, "spine ended: " + std::string(poll::hold_end_text(*end)));
  return 0;
}

}  // namespace kiv::live::boot_spine
