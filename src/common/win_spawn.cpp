#include "common/win_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/decimal.hpp"

extern char** environ;

namespace kiv::win_spawn {

namespace detail {

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool is_executable_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> search_path(const std::string& program, const std::string& path_var) {
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t colon = path_var.find(':', start);
    if (colon == std::string::npos) colon = path_var.size();
    std::string dir = path_var.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<std::string> merged_environment(const EnvPairs& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  for (const auto& pair : env) {
    // A plain reference, not a structured binding: clang before 16 cannot
    // capture a binding in a lambda.
    const std::string& name = pair.first;
    std::erase_if(out, [&](const std::string& entry) { return name_of(entry) == name; });
    out.push_back(name + "=" + pair.second);
  }
  return out;
}

Result<PreparedExec> prepare_exec(const fs::path& exe, const std::vector<std::string>& args, const EnvPairs& env,
                                  const std::vector<std::string>& unset) {
  const std::string program = exe.string();
  if (program.empty()) return Error{"cannot start a program with an empty path"};
  if (has_nul(program)) return Error{"program path contains a NUL byte"};
  for (const auto& a : args) {
    if (has_nul(a)) return Error{"argument contains a NUL byte"};
  }
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return Error{"invalid environment variable name or value: " + name};
    }
  }

  PreparedExec p;
  p.envp_storage = merged_environment(env);
  for (const auto& gone : unset) {
    std::erase_if(p.envp_storage, [&gone](const std::string& entry) { return name_of(entry) == gone; });
  }

  if (program.find('/') != std::string::npos) {
    p.path = program;
  } else {
    // Looked up on the PATH the child will see.
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : p.envp_storage) {
      if (name_of(entry) == "PATH") path_var = entry.substr(5);
    }
    auto found = search_path(program, path_var);
    if (!found) return Error{errno_text("cannot start " + program, ENOENT)};
    p.path = *found;
  }

  p.argv_storage.reserve(args.size() + 1);
  p.argv_storage.push_back(program);
  for (const auto& a : args) p.argv_storage.push_back(a);
  for (auto& s : p.argv_storage) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.envp_storage) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

void close_descriptors_from_3_except(int keep, int also_keep) {
  auto close_span = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::close_range(lo, hi, 0) == 0) return;
    // Kernels without close_range: close one by one up to the limit.
    struct rlimit rl{};
    unsigned limit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit) {
      limit = static_cast<unsigned>(rl.rlim_cur);
    }
    if (hi >= limit) hi = limit - 1;
    for (unsigned fd = lo; fd <= hi; ++fd) ::close(static_cast<int>(fd));
  };
  int kept[2] = {keep, also_keep};
  if (kept[0] > kept[1]) std::swap(kept[0], kept[1]);
  unsigned from = 3;
  for (const int k : kept) {
    if (k < static_cast<int>(from)) continue;
    close_span(from, static_cast<unsigned>(k) - 1);
    from = static_cast<unsigned>(k) + 1;
  }
  close_span(from, ~0U);
}

void reset_signals() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::sigaction(SIGXFSZ, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void report_errno_and_exit(int err_fd) {
  int err = errno;
  ssize_t ignored = ::write(err_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void exec_open_file(int fd, char* const argv[], char* const envp[]) {
  ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  if (errno != ENOENT) return;
  // A script: its interpreter opens it again as /dev/fd/N, which must stay
  // open across the exec for that.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    errno = ENOENT;
    return;
  }
  ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  const int err = errno;
  ::fcntl(fd, F_SETFD, flags);
  errno = err;
}

void exec_or_report(const PreparedExec& p, int err_fd) {
  if (p.exec_fd >= 0) {
    exec_open_file(p.exec_fd, p.argv.data(), p.envp.data());
  } else {
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  }
  report_errno_and_exit(err_fd);
}

void start_child(const PreparedExec& p, int in, int out, int err, int report_fd) {
  reset_signals();
  const int streams[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) report_errno_and_exit(report_fd);
  }
  close_descriptors_from_3_except(report_fd, p.exec_fd);
  exec_or_report(p, report_fd);
}

int read_exec_errno(int err_fd) {
  int err = 0;
  std::size_t got = 0;
  char* dst = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = ::read(err_fd, dst + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

int wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

std::int32_t exit_code_of(int status) {
  if (status != -1 && WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace detail

namespace detail {

// Moves a fresh descriptor above the standard streams, so that the child's
// dup2() onto 0, 1 and 2 never overwrites one it still needs.
Status lift_above_stdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error{errno_text("fcntl", errno)};
  fd.reset(moved);
  return {};
}

Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{errno_text("pipe", errno)};
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (auto s = lift_above_stdio(read_end); !s) return s;
  return lift_above_stdio(write_end);
}

Status open_dev_null(Fd& fd, int flags) {
  int n = ::open("/dev/null", flags | O_CLOEXEC);
  if (n < 0) return Error{errno_text("open /dev/null", errno)};
  fd.reset(n);
  return lift_above_stdio(fd);
}

}  // namespace detail

namespace {

using detail::errno_text;
using detail::Fd;
using detail::make_pipe;
using detail::open_dev_null;

// ---- the group guard of a run that must end with its caller ----
//
// A death signal (PR_SET_PDEATHSIG) reaches only the process it was set in,
// never the descendants of a program that forks. So a run that must end with
// its caller is led by a guard: the forked child stays behind as the leader
// of the run's process group, starts the program as its own child in that
// group, and passes the program's end on as its own. Once the program has
// ended, or the caller has died (even by SIGKILL: the guard gets its death
// signal), the guard ends what is left of the group: SIGTERM, up to
// kGuardGraceMs for the group to empty, then SIGKILL, which ends the guard
// as well. A group that empties at once (a program that left nothing
// running) lets the guard end at once. The guard passes the program's wait
// status to the caller on a pipe of its own before it ends, so that a guard
// that ends without it was cut off from outside. Everything here runs
// between fork and _exit: only async-signal-safe calls.

constexpr int kGuardGraceMs = 2000;

sigset_t guard_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Ends the guard the way `status` says the program ended.
[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
  }
  ::_exit(127);
}

// The process group of process `pid` from its stat line ("PID (NAME) STATE
// PPID PGRP ..."); -1 for one that is gone or a zombie, which no signal ends.
pid_t living_group_of(int proc_fd, const char* pid) {
  char path[32];
  const std::size_t len = std::strlen(pid);
  if (len > 10) return -1;
  std::memcpy(path, pid, len);
  std::memcpy(path + len, "/stat", sizeof "/stat");
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[256];  // a name is at most 16 bytes: the fields wanted fit
  const ssize_t got = ::read(fd, line, sizeof line);
  ::close(fd);
  if (got <= 0) return -1;
  const auto size = static_cast<std::size_t>(got);
  // The name may hold anything, ")" too; the last ")" ends it.
  std::size_t at = size;
  while (at > 0 && line[at - 1] != ')') --at;
  if (at == 0 || at + 3 >= size || line[at + 1] == 'Z' || line[at + 1] == 'X') return -1;
  at += 3;  // past " S "
  std::string_view fields(line + at, size - at);
  long parent = 0, group = 0;
  if (!take_number(fields, parent) || !take_number(fields, group)) return -1;
  return static_cast<pid_t>(group);
}

// Whether a process other than the guard still lives in the group the
// guard leads. Plain system calls on /proc, no allocation; when /proc cannot
// be read, the answer is yes.
bool group_has_others(pid_t guard) {
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return true;
  alignas(8) char entries[4096];
  bool found = false;
  while (!found) {
    const long n = ::syscall(SYS_getdents64, proc_fd, entries, sizeof entries);
    if (n <= 0) {
      found = n < 0;
      break;
    }
    // Each entry: inode (8 bytes), offset (8), its length (2), type (1), then
    // the name, ended by a NUL within the entry.
    for (std::size_t at = 0; at + 19 < static_cast<std::size_t>(n) && !found;) {
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      if (length <= 19) break;
      const char* name = entries + at + 19;
      const std::size_t room = length - 19u;
      at += length;
      std::string_view digits(name, room);
      long pid = 0;
      if (!take_number(digits, pid, '\0') || pid == guard) continue;
      found = living_group_of(proc_fd, name) == guard;
    }
  }
  ::close(proc_fd);
  return found;
}

void pass_on_status(int status_fd, int status) {
  ssize_t ignored = ::write(status_fd, &status, sizeof status);
  (void)ignored;
}

// Ends what is left of the group (the program too, unless `reaped`; its
// end goes into `status`) and then the guard, as the program ended.
[[noreturn]] void end_group(pid_t guard, pid_t program, bool reaped, int status) {
  const sigset_t waited = guard_signals();
  ::kill(0, SIGTERM);
  for (int left = kGuardGraceMs;; left -= 50) {
    if (!reaped) reaped = ::waitpid(program, &status, WNOHANG) == program;
    if (reaped && !group_has_others(guard)) exit_like(status);
    if (left <= 0) break;
    struct timespec step{0, 50 * 1000 * 1000};
    (void)::sigtimedwait(&waited, nullptr, &step);
  }
  ::kill(0, SIGKILL);  // ends the guard as well
  ::_exit(127);
}

[[noreturn]] void guard_group(const detail::PreparedExec& p, pid_t caller, int in, int out, int err,
                              int report_fd, int status_fd) {
  const pid_t guard = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) detail::report_errno_and_exit(report_fd);
  if (program == 0) {
    // A guard killed on its own still takes the program along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guard) ::_exit(127);
    detail::start_child(p, in, out, err, report_fd);
  }
  // The guard holds none of the run's pipes (their ends close with the
  // program), only the one it passes the program's end on.
  (void)::close_range(0, static_cast<unsigned>(status_fd) - 1, 0);
  (void)::close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
  const sigset_t waited = guard_signals();
  int status = 0;
  for (;;) {
    if (::waitpid(program, &status, WNOHANG) == program) {
      pass_on_status(status_fd, status);
      end_group(guard, program, true, status);  // what the program left behind in its group
    }
    if (::getppid() != caller) break;  // the caller is gone
    // A SIGTERM of the caller's own (its time limit) reached the whole group;
    // the caller goes on to SIGKILL itself when needed.
    struct timespec step{1, 0};
    (void)::sigtimedwait(&waited, nullptr, &step);
  }
  end_group(guard, program, false, status);
}

// The parent's side of a captured run: feeds standard input, reads both
// output pipes, and enforces the time limit on the child's process group.
class CapturePump {
 public:
  using Clock = std::chrono::steady_clock;

  // `status` is the read end of a guard's status pipe (-1 without a guard).
  CapturePump(pid_t pid, Fd in, Fd out, Fd err, Fd status, std::string_view input, const TimedRun& run)
      : pid_(pid),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        status_pipe_(std::move(status)),
        guarded_(status_pipe_.get() >= 0),
        input_(input),
        run_(run) {
    // A limit beyond a century is no limit (and would overflow the clock).
    if (run.limit && *run.limit < std::chrono::hours(24 * 366 * 100)) term_at_ = Clock::now() + *run.limit;
    if (in_.get() >= 0) {
      int flags = ::fcntl(in_.get(), F_GETFL);
      if (flags >= 0) ::fcntl(in_.get(), F_SETFL, flags | O_NONBLOCK);
      if (input_.empty()) in_.reset();
    }
    // Readable once the child has ended; without it (an old kernel) the
    // child is looked at every few milliseconds. The system call itself, as
    // some C libraries declare its wrapper without C linkage.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U)));
  }

  // Runs until the child (with a guard: the program) has ended and both
  // output pipes are closed or kExitGrace has passed, or, once the group was
  // killed, until a short while after that. A guard that still ends what its
  // program left in the group is not waited for: it is reaped beside the
  // caller.
  Status run(CapturedOutput& result) {
    for (;;) {
      const auto now = Clock::now();
      if (!ended_ && child_ended()) on_child_end(now);
      if (!ended_ && !reported_ && !timed_out_ && (cancelled() || (term_at_ && now >= *term_at_))) {
        timed_out_ = true;
        signal_group(SIGTERM);
        kill_at_ = now + (cancelled() ? kCancelGrace : kKillGrace);
      }
      if (kill_at_ && !killed_ && now >= *kill_at_) {
        killed_ = true;
        signal_group(SIGKILL);
        give_up_at_ = now + std::chrono::seconds(1);
      }
      if (give_up_at_ && now >= *give_up_at_) break;  // a descendant outside the group holds the pipes
      const bool pipes_open = out_.get() >= 0 || err_.get() >= 0;
      if (!pipes_open && (ended_ || reported_)) break;
      if (drain_until_ && now >= *drain_until_) {
        // A leftover of the child holds the pipes: what of it is in the
        // group ends (at once, or by the guard that is ending the group
        // already), one outside it is no longer waited on.
        if (ended_ || !reported_) signal_group(SIGKILL);
        break;
      }

      struct pollfd pfds[5];
      nfds_t n = 0;
      int idx_in = -1, idx_out = -1, idx_err = -1, idx_report = -1;
      if (!ended_ && pidfd_.get() >= 0) pfds[n++] = {pidfd_.get(), POLLIN, 0};
      if (status_pipe_.get() >= 0) {
        idx_report = static_cast<int>(n);
        pfds[n++] = {status_pipe_.get(), POLLIN, 0};
      }
      if (in_.get() >= 0) {
        idx_in = static_cast<int>(n);
        pfds[n++] = {in_.get(), POLLOUT, 0};
      }
      if (out_.get() >= 0) {
        idx_out = static_cast<int>(n);
        pfds[n++] = {out_.get(), POLLIN, 0};
      }
      if (err_.get() >= 0) {
        idx_err = static_cast<int>(n);
        pfds[n++] = {err_.get(), POLLIN, 0};
      }
      int r = ::poll(pfds, n, wait_ms());
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error{errno_text("poll", errno)};
      }
      if (idx_report >= 0 && pfds[idx_report].revents != 0) take_report(Clock::now());
      if (idx_in >= 0 && pfds[idx_in].revents != 0) feed_input(pfds[idx_in].revents);
      if (auto s = service(pfds, idx_out, out_, result.stdout_bytes); !s) return s;
      if (auto s = service(pfds, idx_err, err_, result.stderr_bytes); !s) return s;
    }
    out_.reset();
    err_.reset();
    in_.reset();
    if (reported_ && !ended_) {
      // The program has ended and its output is in: the guard goes on ending
      // the group (its grace, then SIGKILL) beside the caller, who is not
      // held up by a leftover deaf to SIGTERM.
      end_beside(pid_, run_.on_group_end);
      result.exit_code = detail::exit_code_of(*reported_);
      result.timed_out = timed_out_;
      return {};
    }
    // Every way out of the loop follows the child's end or its SIGKILL.
    status_ = detail::wait_for(pid_);
    if (status_ == -1) return Error{errno_text("waitpid", errno)};
    // A guard has ended its group (or was cut off, and the group with it).
    if (guarded_ && run_.on_group_end) run_.on_group_end(pid_);
    result.exit_code = detail::exit_code_of(reported_ ? *reported_ : status_);
    result.timed_out = timed_out_;
    result.cut_off = cut_off_;
    return {};
  }

 private:
  bool cancelled() const { return run_.cancel != nullptr && *run_.cancel != 0; }

  void signal_group(int sig) {
    // The child leads its own group; the group outlives the child while any
    // of its descendants runs, so this reaches them as well. The child is
    // reaped only at the end, so that its id cannot pass to another group
    // meanwhile.
    ::kill(-pid_, sig);
    if (!ended_) ::kill(pid_, sig);
  }

  // Whether the child has ended, leaving it unreaped; notes whether a signal
  // ended it. A child that is no longer ours to wait for (reaped behind our
  // back) counts as ended.
  bool child_ended() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;
    }
    if (info.si_pid != pid_) return false;
    ended_by_signal_ = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return true;
  }

  // The child's end: the pipes get their last grace (unless the program's
  // end gave it already). A guard passes on the program's end before it ends
  // itself; one that ended by a signal without doing so, other than the
  // run's own, was cut off: its group goes at once.
  void on_child_end(Clock::time_point now) {
    ended_ = true;
    if (!drain_until_) drain_until_ = now + kExitGrace;
    if (!guarded_) return;
    take_report(now);
    if (!reported_ && ended_by_signal_ && !timed_out_) {
      cut_off_ = true;
      signal_group(SIGKILL);
    }
  }

  // Reads the program's wait status that its guard passes on (written at
  // once, so whole or not at all). Once it is in, the run's output only has
  // its last grace left; a pipe closed without it stays without.
  void take_report(Clock::time_point now) {
    if (status_pipe_.get() < 0) return;
    int status = 0;
    ssize_t n;
    do {
      n = ::read(status_pipe_.get(), &status, sizeof status);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return;  // nothing yet
    status_pipe_.reset();
    if (n != static_cast<ssize_t>(sizeof status)) return;
    reported_ = status;
    if (!drain_until_) drain_until_ = now + kExitGrace;
  }

  // Waits for the guard `guard` on a thread of its own, so that it leaves no
  // zombie, and tells `told` once its group is gone. A guard ended from
  // outside in its grace leaves the rest of its group running: that goes
  // with SIGKILL while the guard, not yet reaped, still holds the group's id.
  static void end_beside(pid_t guard, std::function<void(pid_t)> told) {
    std::thread([guard, told = std::move(told)] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      ::kill(-guard, SIGKILL);
      (void)detail::wait_for(guard);
      if (told) told(guard);
    }).detach();
  }

  // Milliseconds until the next thing to do; -1 to wait for the pipes (and
  // the child's end) alone.
  int wait_ms() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](const std::optional<Clock::time_point>& t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!timed_out_ && !ended_) consider(term_at_);
    if (!killed_) consider(kill_at_);
    consider(give_up_at_);
    consider(drain_until_);
    long ms = -1;
    if (next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
      ms = left < 0 ? 0 : left + 1;
    }
    // Cancels, and the end of a child without a pidfd, are looked at every
    // few milliseconds.
    if (run_.cancel != nullptr || (!ended_ && pidfd_.get() < 0)) ms = (ms < 0 || ms > 50) ? 50 : ms;
    return static_cast<int>(ms);
  }

  // Writes what the pipe takes now. SIGPIPE is blocked on this thread for
  // the write and a pending one taken away after EPIPE, so a child that
  // closes its standard input early never ends a caller that has not
  // ignored the signal.
  void feed_input(short revents) {
    if ((revents & POLLERR) != 0) {
      in_.reset();
      return;
    }
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    bool done = false;
    while (written_ < input_.size()) {
      ssize_t n = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0 && errno == EPIPE) {
        struct timespec zero{};
        ::sigtimedwait(&pipe_only, nullptr, &zero);
      }
      done = true;  // the child closed its standard input: the rest is not wanted
      break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (done || written_ >= input_.size()) in_.reset();
  }

  Status service(const struct pollfd* pfds, int idx, Fd& fd, std::string& sink) {
    if (idx < 0 || pfds[idx].revents == 0) return {};
    char buf[65536];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      sink.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      int e = errno;
      fd.reset();
      return Error{errno_text("read from child", e)};
    }
    return {};
  }

  pid_t pid_;
  Fd in_, out_, err_, status_pipe_, pidfd_;
  bool guarded_ = false;  // the child is a guard that passes the program's end on
  std::string_view input_;
  std::size_t written_ = 0;
  const TimedRun& run_;
  int status_ = -1;                  // the child's wait status, once reaped
  std::optional<int> reported_;      // the program's, as its guard passed it on
  bool ended_ = false;
  bool ended_by_signal_ = false;
  bool timed_out_ = false;
  bool killed_ = false;
  bool cut_off_ = false;
  std::optional<Clock::time_point> term_at_, kill_at_, give_up_at_, drain_until_;
};

}  // namespace

Result<CapturedOutput> spawn_capture_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvPairs& env) {
  return spawn_capture_timed(exe, args, env, TimedRun{});
}

Result<CapturedOutput> spawn_capture_timed(const fs::path& exe, const std::vector<std::string>& args,
                                           const EnvPairs& env, const TimedRun& run) {
  auto prepared = detail::prepare_exec(exe, args, env, run.unset_env);
  if (!prepared) return prepared.error();
  const detail::PreparedExec& p = *prepared;
  const std::string cwd = run.cwd.string();
  if (cwd.find('\0') != std::string::npos) return Error{"working directory contains a NUL byte"};

  Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w, status_r, status_w;
  if (run.input) {
    if (auto s = make_pipe(in_r, in_w); !s) return s.error();
  } else if (auto s = open_dev_null(in_r, O_RDONLY); !s) {
    return s.error();
  }
  if (auto s = make_pipe(out_r, out_w); !s) return s.error();
  if (auto s = make_pipe(err_r, err_w); !s) return s.error();
  if (auto s = make_pipe(exec_r, exec_w); !s) return s.error();
  if (run.end_with_parent) {
    if (auto s = make_pipe(status_r, status_w); !s) return s.error();
    ::fcntl(status_r.get(), F_SETFL, O_NONBLOCK);
  }

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Error{errno_text("fork", errno)};
  if (pid == 0) {
    ::setpgid(0, 0);
    if (run.end_with_parent) {
      // Blocked before the death signal is armed, so that the guard sees it.
      sigset_t guarded = guard_signals();
      ::sigprocmask(SIG_BLOCK, &guarded, nullptr);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) detail::report_errno_and_exit(exec_w.get());
    if (run.umask) ::umask(*run.umask);
    if (run.end_with_parent) {
      guard_group(p, parent, in_r.get(), out_w.get(), err_w.get(), exec_w.get(), status_w.get());
    }
    detail::start_child(p, in_r.get(), out_w.get(), err_w.get(), exec_w.get());
  }
  // Set on both sides, so that a kill of the group never misses the child.
  ::setpgid(pid, pid);

  in_r.reset();
  out_w.reset();
  err_w.reset();
  exec_w.reset();
  status_w.reset();

  if (int e = detail::read_exec_errno(exec_r.get()); e != 0) {
    detail::wait_for(pid);
    const std::string where = cwd.empty() ? "" : " in " + cwd;
    return Error{errno_text("cannot start " + exe.string() + where, e)};
  }
  exec_r.reset();
  if (run.on_start) run.on_start(pid);

  CapturedOutput result;
  CapturePump pump(pid, std::move(in_w), std::move(out_r), std::move(err_r), std::move(status_r),
                   run.input ? std::string_view(*run.input) : std::string_view(), run);
  if (auto s = pump.run(result); !s) return s.error();
  return result;
}

Result<std::uint32_t> spawn_detached_unix(const fs::path& exe, const std::vector<std::string>& args,
                                          const EnvPairs& env, detail::Fd* pidfd, int exec_fd) {
  auto prepared = detail::prepare_exec(exe, args, env);
  if (!prepared) return prepared.error();
  prepared->exec_fd = exec_fd;
  const detail::PreparedExec& p = *prepared;

  Fd null_io, pid_r, pid_w, exec_r, exec_w, hold_r, hold_w;
  if (auto s = open_dev_null(null_io, O_RDWR); !s) return s.error();
  if (auto s = make_pipe(pid_r, pid_w); !s) return s.error();
  if (auto s = make_pipe(exec_r, exec_w); !s) return s.error();
  if (auto s = make_pipe(hold_r, hold_w); !s) return s.error();

  pid_t middle = ::fork();
  if (middle < 0) return Error{errno_text("fork", errno)};
  if (middle == 0) {
    // The intermediate process: start the real child, pass its pid back, and
    // stay its parent (so that nobody reaps it and reuses its pid) until we
    // let go.
    hold_w.reset();
    std::int32_t report;
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      detail::start_child(p, null_io.get(), null_io.get(), null_io.get(), exec_w.get());
    }
    report = child < 0 ? -errno : static_cast<std::int32_t>(child);
    ssize_t ignored = ::write(pid_w.get(), &report, sizeof report);
    (void)ignored;
    char byte;
    while (::read(hold_r.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }

  null_io.reset();
  pid_w.reset();
  exec_w.reset();
  hold_r.reset();

  std::int32_t report = 0;
  std::size_t got = 0;
  char* dst = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    ssize_t n = ::read(pid_r.get(), dst + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (pidfd != nullptr && got == sizeof report && report > 0) {
    pidfd->reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(report), 0U)));
  }
  hold_w.reset();
  detail::wait_for(middle);  // the intermediate process leaves no zombie
  if (got != sizeof report) return Error{"cannot start " + exe.string() + ": the intermediate process failed"};
  if (report <= 0) return Error{errno_text("fork", -report)};

  if (int e = detail::read_exec_errno(exec_r.get()); e != 0) {
    return Error{errno_text("cannot start " + exe.string(), e)};
  }
  return static_cast<std::uint32_t>(report);
}

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path_var = std::getenv("PATH");
  auto found = detail::search_path(name, path_var != nullptr ? path_var : "/usr/local/bin:/usr/bin:/bin");
  if (!found) return std::nullopt;
  return fs::path(*found);
}

Result<std::uint32_t> spawn_detached_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvPairs& env) {
  return spawn_detached_unix(exe, args, env);
}

}  // namespace kiv::win_spawn
