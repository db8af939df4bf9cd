/*
 * Runs a program as a child process for tests, with stdin from /dev/null and stdout and stderr
 * captured through pipes. pump polls both pipes and appends what arrives to out_buf_ and err_buf_;
 * read_line, err and wait_exit all call it, so waiting for the exit also keeps draining output.
 * The destructor kills and reaps any child not yet reaped. Free helpers start kiv, its look-alike
 * or decoys and wait until /proc shows them started, count running members of a process group,
 * poll a condition, and yield the pid of an already reaped process.
 */
#include "support/child.hpp"

#include "support/read_some.hpp"

#include <gtest/gtest.h>

#include "common/fileio.hpp"
#include "common/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kiv::test {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 clears the flag on the copies at
  // 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // The strings live in store so that the char pointers in argv stay valid until execv; argv[0] is
  // the program path.
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Applied only in the child, so the test's own environment is untouched; a nullopt value
    // removes the variable.
    for (const auto& [name, value] : env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // An ignored SIGPIPE would stay ignored through execv, so the default is restored for the
    // child.
    signal(SIGPIPE, SIG_DFL);
    execv(program.c_str(), argv.data());
    // 127 is the exit code wait_exit reports when execv fails.
    _exit(127);
  }
  // Without closing the parent's write ends, reads would never see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    // Killed and reaped within five seconds so that no zombie outlives the object.
    kill(pid_, SIGKILL);
    (void)wait_exit(5s);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  int idx_out = -1, idx_err = -1;
  if (out_fd_ >= 0) { idx_out = n; fds[n++] = {out_fd_, POLLIN, 0}; }
  if (err_fd_ >= 0) { idx_err = n; fds[n++] = {err_fd_, POLLIN, 0}; }
  // Both pipes closed: a short sleep of at most 5 ms keeps callers' loops from spinning.
  if (n == 0) {
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return;
  }
  // A negative timeout is clamped to 0, because poll would take a negative one as waiting forever.
  int rc = ::poll(fds, n, static_cast<int>(std::max<long>(timeout.count(), 0)));
  if (rc <= 0) return;
  auto drain = [&](int idx, int& fd, std::string& into) {
    // Hangup and error also lead to a read, so the end of a pipe is noticed.
    if (idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) read_some(fd, into);
  };
  drain(idx_out, out_fd_, out_buf_);
  drain(idx_err, err_fd_, err_buf_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto lf = out_buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = out_buf_.substr(0, lf);
      // The newline is dropped; for a buffer of "a\nb" this returns "a" and keeps "b".
      out_buf_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return std::nullopt;
    // Once stdout is closed, only lines already buffered can be returned.
    if (out_fd_ < 0) return std::nullopt;
    pump(left);
  }
}

std::vector<std::string> Child::read_lines(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  while (lines.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped to zero so that, past the deadline, lines still in the buffer are returned without
    // waiting.
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

const std::string& Child::err() {
  // A zero timeout collects only what has already arrived.
  pump(0ms);
  return err_buf_;
}

void Child::send_signal(int sig) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!reaped_) kill(pid_, sig);
}

void Child::close_stdout() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal reports -1.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(5ms);  // keeps the pipes flowing so that the child never blocks on them
  }
  return exit_code_;
}

std::unique_ptr<Child> start_kiv(const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env) {
  return std::make_unique<Child>(KIV_BINARY, args, env);
}

std::unique_ptr<Child> start_look_alike(const std::vector<std::string>& args,
                                        const std::map<std::string, std::optional<std::string>>& env) {
  auto child = std::make_unique<Child>(KIV_LOOK_ALIKE, args, env);
  const pid_t pid = child->pid();
  // Started means execv is done: the executable is named kiv and argv holds the program plus every
  // argument.
  EXPECT_TRUE(wait_until([&] {
    return platform::process_exe(pid).filename() == "kiv" && platform::process_args(pid).size() == args.size() + 1;
  })) << "the look-alike did not start";
  return child;
}

PollDecoys start_poll_decoys(const std::filesystem::path& dir, const std::string& perch_id) {
  PollDecoys decoys;
  decoys.script = std::make_unique<Child>(
      "/usr/bin/python3", std::vector<std::string>{"-c", "import time; time.sleep(120)", "poll", perch_id, "listen"});
  decoys.unmarked = std::make_unique<Child>(KIV_UNMARKED_LOOK_ALIKE, std::vector<std::string>{"poll", perch_id, "listen"});
  const std::filesystem::path script_dir = dir / "decoy-script";
  std::filesystem::create_directories(script_dir);
  std::ofstream(script_dir / "poll") << "import time\ntime.sleep(120)\n";
  // exec -a sets argv[0] to kiv while the executable stays python3, running a script file named
  // poll.
  decoys.disguised = std::make_unique<Child>(
      "/bin/bash", std::vector<std::string>{"-c", "cd \"$0\" && exec -a kiv /usr/bin/python3 poll \"$1\" listen",
                                          script_dir.string(), perch_id});
  const std::vector<std::string> disguised_args{"kiv", "poll", perch_id, "listen"};
  EXPECT_TRUE(wait_until([&] {
    return platform::process_args(decoys.script->pid()).size() == 6 &&
           platform::process_args(decoys.unmarked->pid()).size() == 4 &&
           platform::process_args(decoys.disguised->pid()) == disguised_args;
  })) << "the decoys did not start";
  return decoys;
}

int running_in_group(pid_t pgid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries with numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails the read (ESRCH): it no longer runs.
    const auto read = kiv::fileio::read_all(entry.path() / "stat");
    if (!read) continue;
    const std::string& stat = *read;
    // The fields after the command name: state, parent, process group.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // Zombies have ended and are not counted.
    if (pgrp == pgid && state != 'Z') ++count;
  }
  return count;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::uint32_t dead_pid() {
  // The child exits at once and is reaped, so its pid names no running process.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace kiv::test
