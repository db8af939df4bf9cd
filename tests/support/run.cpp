/*
 * Runs child processes for tests. run_program forks, wires three pipes to the child's standard
 * streams and applies environment changes before exec. One poll loop then writes the input and
 * drains both outputs until both output pipes close or the deadline passes, killing the child at
 * the deadline, and the child is reaped before returning. returns_within instead forks the test's
 * own code under an address-space limit and checks waitpid against a deadline.
 */
#include "support/run.hpp"

#include "support/read_some.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kiv::test {

namespace {

// O_CLOEXEC keeps these ends out of the exec'd program; dup2 copies do not carry the flag, so only
// descriptors 0 to 2 survive the exec.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts) {
  // A child that exits before it has read all its input must not end the
  // test with SIGPIPE: the write then fails with EPIPE, and the rest of the
  // input is dropped. (The child gets the default action back before exec.)
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& [name, value] : opts.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    signal(SIGPIPE, SIG_DFL);
    execvp(program.c_str(), argv.data());
    // An exec failure, such as a program not found on PATH, shows up as exit code 127.
    _exit(127);
  }
  // Closing the child's ends here lets the output pipes reach end of stream once every process
  // holding them has exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult r;
  std::size_t written = 0;
  int in_fd = in[1];
  // With no input, standard input closes at once and the child sees end of file; otherwise writes
  // are non-blocking, so a child that stops reading cannot stall the loop.
  if (opts.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out[0], err_fd = err[0];
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  // The loop ends only when both output streams are closed; input still unwritten by then is
  // dropped by the close below.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the loop left; exit_code then stays -1 even if the
    // child had already exited.
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    int rc = ::poll(fds, n, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    // POLLHUP and POLLERR also lead to a read, so read_some sees end of stream and closes the
    // descriptor.
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) read_some(fd, into);
    };
    drain(idx_out, out_fd, r.out);
    drain(idx_err, err_fd, r.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A hard error such as EPIPE, from a child that closed its input, counts all input as
      // written, so the pipe is closed and nothing more is tried.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = opts.input.size();
      if (written >= opts.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& opts) {
  return run_program(KIV_BINARY, args, opts);
}

namespace {

// The address space this process has mapped, in bytes; 0 when /proc cannot
// tell. A sanitized build maps terabytes for its shadow before main.
std::size_t mapped_now() {
  // The first field of statm is the total size in pages; e.g. 1000 pages of 4096 bytes give
  // 4096000 bytes.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return 0;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

bool returns_within(const std::function<void()>& step, std::chrono::milliseconds limit, std::size_t memory) {
  // The cap is what the step may map beyond what is mapped already.
  const rlim_t bound = mapped_now() + memory;
  // Soft and hard limits are equal, so the child cannot raise the limit again.
  const rlimit cap{bound, bound};
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setrlimit(RLIMIT_AS, &cap);
    try {
      // An exception, including a failed allocation thrown as one, exits with 1 and yields false;
      // _exit skips atexit handlers and static destructors in the child.
      step();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The killed child is reaped before returning, so no zombie is left.
      return false;
    }
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace kiv::test
