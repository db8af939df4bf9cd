// Shared pieces of the benchmarks: starting a whole process and waiting for
// it, reading its output lines, timing runs, the do-nothing baseline program, and the bare SQLite insert that the
// spool's figures are set beside.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "common/time.hpp"

extern char** environ;

namespace kiv::bench {

// The do-nothing C++ program built beside kiv with the same link.
inline const char* noop_program() { return KIV_NOOP_BINARY; }
// The same, paying the C++ runtime's start-up and building one std::string.
inline const char* noop_cxx_program() { return KIV_NOOP_CXX_BINARY; }

// What one whole process cost: wall time, and CPU time (user and system).
struct ProcessTimes {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Starts `program args` with standard input from the file `input` and
// standard output on /dev/null, and waits for it; its times when it exited
// with 0, none otherwise.
inline std::optional<ProcessTimes> run_timed(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& input = "/dev/null") {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return std::nullopt;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ProcessTimes times;
  times.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  times.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return times;
}

// run_timed() without the times: true when it exited with 0.
inline bool run_quietly(const std::string& program, const std::vector<std::string>& args,
                        const std::string& input = "/dev/null") {
  return run_timed(program, args, input).has_value();
}

// Runs `program args` once per iteration, standard input from `input`,
// standard output to /dev/null; `before_each` runs untimed before each start.
inline void run_process(benchmark::State& state, const std::string& program,
                        const std::vector<std::string>& args, const std::string& input = "/dev/null",
                        void (*before_each)() = nullptr) {
  for (auto _ : state) {
    if (before_each != nullptr) {
      state.PauseTiming();
      before_each();
      state.ResumeTiming();
    }
    if (!run_quietly(program, args, input)) {
      state.SkipWithError("the child failed");
      break;
    }
  }
}

// A child with standard input fed from a text and standard output on a pipe
// (captured) or /dev/null; standard error to /dev/null.
struct Proc {
  pid_t pid = -1;
  int out = -1;
};

inline Proc spawn(const std::vector<std::string>& args, const std::string& input, bool capture) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Proc p;
  if (posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  if (capture) {
    p.out = out[0];
  } else {
    close(out[0]);
  }
  return p;
}

// The child's exit code; -1 when a signal ended it.
inline int wait_proc(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A `kiv` process (`args` after the program name) whose output is on a
// pipe, waited for until it has registered the listener of perch `id`;
// ended with SIGTERM and reaped when it goes out of scope, unless its pid
// was set to -1 because it was stopped and reaped already.
struct RunningPoll {
  Proc proc;
  RunningPoll(const std::vector<std::string>& args, const std::string& id) {
    std::vector<std::string> full{KIV_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    proc = spawn(full, "", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (registry::lookup_pid(id, kivery::kivery_dir()) != static_cast<std::uint32_t>(proc.pid)) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      usleep(2000);
    }
  }
  // A stream poll of `id`.
  explicit RunningPoll(const std::string& id) : RunningPoll({"poll", id}, id) {}
  RunningPoll(const RunningPoll&) = delete;
  RunningPoll& operator=(const RunningPoll&) = delete;
  ~RunningPoll() {
    if (proc.pid <= 0) return;
    kill(proc.pid, SIGTERM);
    wait_proc(proc.pid);
    close(proc.out);
  }
};

// Reads whole lines from a pipe.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        last_ = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t k = read(fd_, chunk, sizeof chunk);
      if (k <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(k));
    }
  }
  // The line that next() took last, without its line feed.
  const std::string& last() const { return last_; }
  // Whole lines read from the pipe but not taken yet.
  std::size_t buffered_lines() const { return static_cast<std::size_t>(std::count(buf_.begin(), buf_.end(), '\n')); }

 private:
  int fd_;
  std::string buf_;
  std::string last_;
};

// Records one run's time each and reports median and p90 at the end; the
// median is also returned (none when nothing was recorded).
class Timings {
 public:
  void add(std::chrono::steady_clock::duration d) {
    ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  std::optional<double> report(benchmark::State& state) {
    if (ms_.empty()) return std::nullopt;
    std::sort(ms_.begin(), ms_.end());
    state.counters["median_ms"] = ms_[ms_.size() / 2];
    state.counters["p90_ms"] = ms_[std::min(ms_.size() - 1, ms_.size() * 9 / 10)];
    return ms_[ms_.size() / 2];
  }

 private:
  std::vector<double> ms_;
};

// One case of a side-by-side comparison: how to run it once (true when it
// did what it should), and what to do before each run, untimed.
struct ProcessCase {
  std::string key;   // for the ratios
  std::string name;  // for the table
  std::function<bool()> run_once;
  std::function<void()> before_each = {};
  std::vector<double> ms = {};
};

// Runs every case once per benchmark iteration, in turn, so that a machine
// whose speed drifts (a shared or virtual one) slows every case alike and
// ratios between them stay fair. Prints each case's median and 90th
// percentile in ms under `title` and returns the medians by key.
inline std::map<std::string, double> run_side_by_side(benchmark::State& state, const char* title,
                                                      std::vector<ProcessCase>& cases) {
  for (auto _ : state) {
    for (auto& c : cases) {
      if (c.before_each) c.before_each();
      const auto start = std::chrono::steady_clock::now();
      if (!c.run_once()) {
        state.SkipWithError(c.name.c_str());
        return {};
      }
      c.ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::map<std::string, double> medians;
  std::printf("\n%s, %zu side-by-side rounds (ms):\n", title, cases.empty() ? 0 : cases.front().ms.size());
  for (auto& c : cases) {
    if (c.ms.empty()) continue;
    std::sort(c.ms.begin(), c.ms.end());
    const double median = c.ms[c.ms.size() / 2];
    const double p90 = c.ms[std::min(c.ms.size() - 1, c.ms.size() * 9 / 10)];
    std::printf("  %-36s median %7.3f  p90 %7.3f\n", c.name.c_str(), median, p90);
    medians[c.key] = median;
  }
  return medians;
}

// Prints `what`: the two medians and their ratio, with the target it is held
// to; nothing when either is missing.
inline void print_ratio(const std::map<std::string, double>& medians, const char* what, const char* num,
                        const char* den, const char* target) {
  if (!medians.count(num) || !medians.count(den) || medians.at(den) <= 0) return;
  std::printf("%-58s %8.3f / %8.3f = %5.2fx  (target %s)\n", what, medians.at(num), medians.at(den),
              medians.at(num) / medians.at(den), target);
}

// One message stored the bare way: the spool's open flags and pragmas, one
// insert, close; no marker, no migrations. `db_file` must already hold the
// table. False when the insert failed.
inline bool bare_sqlite_insert(const std::filesystem::path& db_file, std::string_view from,
                               std::string_view body) {
  auto db = sqlite::Db::open(db_file, spool::kOpenFlags);
  if (!db) return false;
  (void)db->exec("PRAGMA journal_mode = WAL");
  (void)db->exec("PRAGMA busy_timeout = 5000");
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "VALUES (?1, ?2, ?3, ?4, 0)");
  if (!st) return false;
  (void)st->bind_text(1, from);
  (void)st->bind_text(2, body);
  (void)st->bind_int64(3, kiv::time::now_epoch());
  (void)st->bind_int64(4, 0);
  return st->run().ok();
}

}  // namespace kiv::bench
