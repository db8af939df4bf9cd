// Starting child processes without handing them our descriptors: a captured
// run (both output streams read to the end, exit code) and a detached start
// (own session, null standard streams, no zombie left behind).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kiv::win_spawn {

namespace fs = std::filesystem;

// (name, value) pairs set on top of the inherited environment, name by name.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct CapturedOutput {
  std::int32_t exit_code = -1;  // -1 when a signal ended the child
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;       // the time limit (or a cancel) ended the child
  // A run that must end with its caller: its guard was ended from outside (a
  // signal that neither the program's end nor the run itself sent), so the
  // program's fate is unknown; its group was ended at once. The program did
  // not fail: it was never let finish.
  bool cut_off = false;
};

// How a timed captured run differs from the plain one.
struct TimedRun {
  fs::path cwd;                              // empty: ours
  std::optional<std::string> input;          // none: standard input is /dev/null
  std::optional<std::chrono::milliseconds> limit;  // none: no limit
  std::vector<std::string> unset_env;        // names removed from the child's environment
  // Polled while the child runs; once it holds a non-zero value the child is
  // ended as if the limit had passed (a stop signal of the caller), with the
  // shorter kCancelGrace before SIGKILL.
  const volatile std::sig_atomic_t* cancel = nullptr;
  // The child gets SIGTERM when the calling thread dies (a caller killed
  // outright leaves no child behind). The run is then led by a guard process
  // (see CapturedOutput::cut_off).
  bool end_with_parent = false;
  // Told the child's pid once the program runs, before its output is read:
  // the leader of the run's process group (the guard when there is one).
  std::function<void(pid_t)> on_start;
  // With end_with_parent: told the guard's pid once the guard has ended and
  // nothing of the run's group is left (a guard ended from outside before
  // it ended its group takes the group along). At the run's return, or,
  // when the program's end came first and the guard was still ending what
  // the program left, later, from a thread of its own.
  std::function<void(pid_t)> on_group_end;
  // The child's file mode creation mask; none: ours.
  std::optional<mode_t> umask;
};

// Time between SIGTERM and SIGKILL to the process group of a timed run.
inline constexpr std::chrono::seconds kKillGrace{5};
// The same after a cancel: whoever stops the caller will not wait long.
inline constexpr std::chrono::seconds kCancelGrace{1};
// How long the output pipes are still read once the child has ended, for
// what a leftover of it still holds them with.
inline constexpr std::chrono::milliseconds kExitGrace{300};

// Runs `exe` as spawn_capture_no_inherit does, with the child leading a
// process group of its own, in `run.cwd`, with `run.input` written to its
// standard input (alongside reading the two output pipes, so a large input
// cannot deadlock; the pipe is closed once written). When `run.limit` passes
// (or `run.cancel` is set), the process group gets SIGTERM, then SIGKILL
// kKillGrace later, and the result has `timed_out` set; whatever the child
// printed until then is kept. The run ends when the child ends: the pipes
// are read until they close or kExitGrace has passed, and whatever of the
// child's group still holds them then is killed; a leftover outside the
// group (one that started a session of its own) is no longer waited on. So
// the run never outlasts the child by more than kExitGrace, nor
// limit + kKillGrace by more than a moment. With `run.end_with_parent` the
// child is the guard, which ends what its program left in the group when
// the program ends: SIGTERM, then SIGKILL when any of it is still there two
// seconds later. The run does not wait for that: it ends with the program
// (and its pipes, as above), and the guard, which goes on ending the group
// beside the caller, is reaped on a thread of its own.
Result<CapturedOutput> spawn_capture_timed(const fs::path& exe, const std::vector<std::string>& args,
                                           const EnvPairs& env, const TimedRun& run);

// Runs `exe` with `args` (argv[0] is `exe` itself) and waits for it. Standard
// input is /dev/null; standard output and error are pipes read together with
// poll() until both close (or, once the child has ended, for kExitGrace), so
// a child that fills one pipe cannot stall. Every
// other descriptor is closed in the child. An `exe` without a "/" is looked
// up on PATH. Errors: the start failed (exec's reason), or a pipe/wait broke.
Result<CapturedOutput> spawn_capture_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvPairs& env);

namespace detail {
class Fd;
}

// Starts `exe` detached: a session of its own (setsid), standard streams on
// /dev/null, no other descriptor, `env` on top of the inherited environment.
// Returns the child's pid once it has executed (an exec failure is an error).
// The child is the grandchild of a short-lived intermediate process that is
// reaped here, so it is never left as our zombie. With `pidfd`, that gets a
// pidfd of the child (-1 where the system has none), taken while the
// intermediate process was still its parent: it names this child even once
// the child has ended and its pid is used again.
// With `exec_fd`, the file run is the one open there (as exec_open_file
// runs it), `exe` only its name.
Result<std::uint32_t> spawn_detached_unix(const fs::path& exe, const std::vector<std::string>& args,
                                          const EnvPairs& env, detail::Fd* pidfd = nullptr, int exec_fd = -1);

// The executable file that a start of `name` (no "/") would run, looked up
// on our PATH; none when there is none.
std::optional<fs::path> find_program(const std::string& name);

// The name the callers use; on Linux it is spawn_detached_unix.
Result<std::uint32_t> spawn_detached_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvPairs& env);

// ---- shared by the process starters of kiv (handoff uses them too) ----
namespace detail {

// Everything a forked child needs, prepared before fork() so that the child
// only makes async-signal-safe calls.
struct PreparedExec {
  std::string path;                 // resolved executable path
  std::vector<std::string> argv_storage;
  std::vector<std::string> envp_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // When not -1, the file run is the one open at this descriptor (a file
  // checked before, never looked up again by `path`, which names it).
  int exec_fd = -1;
};

// Resolves `exe` (PATH lookup when it has no "/", using the PATH the child
// will see) and builds argv / envp. An error when the program is not found.
// `unset` names are left out of the environment.
Result<PreparedExec> prepare_exec(const fs::path& exe, const std::vector<std::string>& args, const EnvPairs& env,
                                  const std::vector<std::string>& unset = {});

// The first executable regular file `<dir>/<program>` along `path_var`
// (colon-separated; an empty entry is the current directory).
std::optional<std::string> search_path(const std::string& program, const std::string& path_var);

// The inherited environment with each pair set (existing name replaced).
std::vector<std::string> merged_environment(const EnvPairs& env);

// Child side (after fork, async-signal-safe): closes every descriptor from 3
// up except `keep` and `also_keep`.
void close_descriptors_from_3_except(int keep, int also_keep = -1);

// Runs the file open at `fd` (a descriptor of O_PATH or O_RDONLY) in place
// of this process, with `argv` and `envp`; back only when that failed, with
// errno set. A script runs with its descriptor left open, as /dev/fd/N,
// which is the name its interpreter is given; anything else runs with the
// descriptor closed. Async-signal-safe.
void exec_open_file(int fd, char* const argv[], char* const envp[]);

// Child side: default SIGPIPE and SIGXFSZ dispositions and an empty signal mask, so an
// ignored or blocked signal of ours does not leak into the program.
void reset_signals();

// Child side: writes errno (the reason of the call that just failed) on
// `err_fd` and ends the child with 127.
[[noreturn]] void report_errno_and_exit(int err_fd);

// Child side: reports errno on `err_fd` and ends the child with 127.
[[noreturn]] void exec_or_report(const PreparedExec& p, int err_fd);

// Child side, right after fork: reset_signals, standard streams 0, 1 and 2
// from `in`, `out` and `err` (a stream given as -1 stays as inherited), every
// other descriptor but `report_fd` closed, then exec_or_report.
[[noreturn]] void start_child(const PreparedExec& p, int in, int out, int err, int report_fd);

// Owns a descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Parent side, before fork: a close-on-exec pipe, and /dev/null opened with
// `flags`, each descriptor above the standard streams so that the child's
// dup2() onto 0, 1 and 2 never overwrites one it still needs.
Status make_pipe(Fd& read_end, Fd& write_end);
Status open_dev_null(Fd& fd, int flags);

// Parent side: reads the errno an exec failure reported; 0 when the pipe
// closed empty (the exec succeeded).
int read_exec_errno(int err_fd);

// waitpid() that retries on EINTR; the raw status, or -1 on failure.
int wait_for(pid_t pid);

// Exit code from a wait status: the code, or -1 when a signal ended it.
std::int32_t exit_code_of(int status);

std::string errno_text(const std::string& what, int err);

}  // namespace detail

}  // namespace kiv::win_spawn
