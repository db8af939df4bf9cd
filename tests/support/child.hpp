// A long-running child for end-to-end tests (a stream poll): its standard
// output is read line by line with a deadline, its standard error collected,
// and it is ended and reaped when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

using namespace std::chrono_literals;

class Child {
 public:
  // Starts `program` with `args`; `env` entries are set (or, with nullopt,
  // removed) on top of the inherited environment. Standard input is
  // /dev/null.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {});
  // Kills (SIGKILL) and reaps the child when it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; none when none
  // came within `timeout` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Every complete line that arrives within `timeout`, up to `count` lines.
  std::vector<std::string> read_lines(std::size_t count, std::chrono::milliseconds timeout = 10s);

  // Standard error so far (collected while reading and waiting).
  const std::string& err();

  void send_signal(int sig);
  // Closes the test's end of the child's standard output.
  void close_stdout();

  // Waits for the child to end; its exit code (-1 for a signal), or none
  // when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::string out_buf_;
  std::string err_buf_;
};

// The built kiv as a Child.
std::unique_ptr<Child> start_kiv(const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {});

// A look-alike of one of kiv's loops: the waiting program named kiv
// (tests/stand_in) run with `args`, e.g. {"poll", "alice", "listen"}.
// Returned once its own arguments show in /proc, so that a check of the
// process sees the look-alike and not this test before the exec.
std::unique_ptr<Child> start_look_alike(const std::vector<std::string>& args,
                                        const std::map<std::string, std::optional<std::string>>& env = {});

// Processes that only look like the poll of `perch_id`, none of them ours to
// end: a script that carries "poll ID listen" among its arguments; a program
// named kiv that is no kiv build (the look-alike without kiv's mark) run
// with those arguments; and a script whose file is named "poll", run by its
// interpreter under the name kiv, so that its whole command line reads
// "kiv poll ID listen". `dir` holds what they need. Returned once all show
// their own arguments.
struct PollDecoys {
  std::unique_ptr<Child> script;
  std::unique_ptr<Child> unmarked;
  std::unique_ptr<Child> disguised;
  std::vector<Child*> all() const { return {script.get(), unmarked.get(), disguised.get()}; }
};
PollDecoys start_poll_decoys(const std::filesystem::path& dir, const std::string& perch_id);

// A process id that no process holds any more: a child that has ended and
// been reaped.
std::uint32_t dead_pid();

// How many processes of process group `pgid` still run (zombies aside).
int running_in_group(pid_t pgid);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

}  // namespace kiv::test
