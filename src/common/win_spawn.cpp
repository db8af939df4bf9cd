#include "common/win_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

Result<PreparedExec> prepare_exec(const fs::path& exe, const std::vector<std::string>& args, const EnvPairs& env) {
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

  if (program.find('/') != std::string::npos) {
    p.path = program;
  } else {
    // Looked up on the PATH the child will see.
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : p.envp_storage) {
      if (name_of(entry) == "PATH") path_var = entry.substr(5);
    }
    std::size_t start = 0;
    while (start <= path_var.size()) {
      std::size_t colon = path_var.find(':', start);
      if (colon == std::string::npos) colon = path_var.size();
      std::string dir = path_var.substr(start, colon - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      if (is_executable_file(candidate)) {
        p.path = candidate;
        break;
      }
      start = colon + 1;
    }
    if (p.path.empty()) return Error{errno_text("cannot start " + program, ENOENT)};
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

void close_descriptors_from_3_except(int keep) {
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
  if (keep >= 3) {
    close_span(3, static_cast<unsigned>(keep) - 1);
    close_span(static_cast<unsigned>(keep) + 1, ~0U);
  } else {
    close_span(3, ~0U);
  }
}

void reset_signals() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_or_report(const PreparedExec& p, int err_fd) {
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  int err = errno;
  ssize_t ignored = ::write(err_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void start_child(const PreparedExec& p, int in, int out, int err, int report_fd) {
  reset_signals();
  const int streams[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) {
      int e = errno;
      ssize_t ignored = ::write(report_fd, &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
  }
  close_descriptors_from_3_except(report_fd);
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

namespace {

using detail::errno_text;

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

// Reads both pipes until each reports end of file.
Status drain_both(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
  char buf[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    struct pollfd pfds[2];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1;
    if (out.get() >= 0) {
      idx_out = static_cast<int>(n);
      pfds[n++] = {out.get(), POLLIN, 0};
    }
    if (err.get() >= 0) {
      idx_err = static_cast<int>(n);
      pfds[n++] = {err.get(), POLLIN, 0};
    }
    int r = ::poll(pfds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text("poll", errno)};
    }
    auto service = [&](int idx, Fd& fd, std::string& sink) -> Status {
      if (idx < 0 || pfds[idx].revents == 0) return {};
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
    };
    if (auto s = service(idx_out, out, out_bytes); !s) return s;
    if (auto s = service(idx_err, err, err_bytes); !s) return s;
  }
  return {};
}

}  // namespace

Result<CapturedOutput> spawn_capture_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvPairs& env) {
  auto prepared = detail::prepare_exec(exe, args, env);
  if (!prepared) return prepared.error();
  const detail::PreparedExec& p = *prepared;

  Fd null_in, out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (auto s = open_dev_null(null_in, O_RDONLY); !s) return s.error();
  if (auto s = make_pipe(out_r, out_w); !s) return s.error();
  if (auto s = make_pipe(err_r, err_w); !s) return s.error();
  if (auto s = make_pipe(exec_r, exec_w); !s) return s.error();

  pid_t pid = ::fork();
  if (pid < 0) return Error{errno_text("fork", errno)};
  if (pid == 0) {
    detail::start_child(p, null_in.get(), out_w.get(), err_w.get(), exec_w.get());
  }

  null_in.reset();
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  if (int e = detail::read_exec_errno(exec_r.get()); e != 0) {
    detail::wait_for(pid);
    return Error{errno_text("cannot start " + exe.string(), e)};
  }
  exec_r.reset();

  CapturedOutput result;
  Status drained = drain_both(out_r, err_r, result.stdout_bytes, result.stderr_bytes);
  out_r.reset();
  err_r.reset();
  int status = detail::wait_for(pid);
  if (!drained) return drained.error();
  if (status == -1) return Error{errno_text("waitpid", errno)};
  result.exit_code = detail::exit_code_of(status);
  return result;
}

Result<std::uint32_t> spawn_detached_unix(const fs::path& exe, const std::vector<std::string>& args,
                                          const EnvPairs& env) {
  auto prepared = detail::prepare_exec(exe, args, env);
  if (!prepared) return prepared.error();
  const detail::PreparedExec& p = *prepared;

  Fd null_io, pid_r, pid_w, exec_r, exec_w;
  if (auto s = open_dev_null(null_io, O_RDWR); !s) return s.error();
  if (auto s = make_pipe(pid_r, pid_w); !s) return s.error();
  if (auto s = make_pipe(exec_r, exec_w); !s) return s.error();

  pid_t middle = ::fork();
  if (middle < 0) return Error{errno_text("fork", errno)};
  if (middle == 0) {
    // The intermediate process: start the real child, pass its pid back, end.
    std::int32_t report;
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      detail::start_child(p, null_io.get(), null_io.get(), null_io.get(), exec_w.get());
    }
    report = child < 0 ? -errno : static_cast<std::int32_t>(child);
    ssize_t ignored = ::write(pid_w.get(), &report, sizeof report);
    (void)ignored;
    ::_exit(0);
  }

  null_io.reset();
  pid_w.reset();
  exec_w.reset();
  detail::wait_for(middle);  // the intermediate process leaves no zombie

  std::int32_t report = 0;
  std::size_t got = 0;
  char* dst = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    ssize_t n = ::read(pid_r.get(), dst + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof report) return Error{"cannot start " + exe.string() + ": the intermediate process failed"};
  if (report <= 0) return Error{errno_text("fork", -report)};

  if (int e = detail::read_exec_errno(exec_r.get()); e != 0) {
    return Error{errno_text("cannot start " + exe.string(), e)};
  }
  return static_cast<std::uint32_t>(report);
}

Result<std::uint32_t> spawn_detached_no_inherit(const fs::path& exe, const std::vector<std::string>& args,
                                                const EnvPairs& env) {
  return spawn_detached_unix(exe, args, env);
}

}  // namespace kiv::win_spawn
