/*
 * Runs real /bin/sh children through the process starters and checks the results from outside.
 * spawn_capture_no_inherit collects both output streams and the exit code.
 * spawn_detached_no_inherit and spawn_detached_unix start a child that the test process never
 * reaps. handoff::spawn_and_wait_inherit_stdio waits while the child writes to our own stdout.
 * Scripts report what they saw through files or stdout, and /proc is read to inspect sessions,
 * parents and open descriptors. Several tests check that waitpid(-1, WNOHANG) fails with ECHILD,
 * showing that no child or zombie was left behind.
 */
#include "common/win_spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/handoff.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::win_spawn {
namespace {

using kiv::test::read_file;
using kiv::test::TempHomeTest;
using kiv::test::write_file;
using namespace std::chrono_literals;

const fs::path kSh = "/bin/sh";

// Waits for `cond` until a deadline; true when it came true.
template <typename F>
bool wait_until(F&& cond, std::chrono::milliseconds limit = 10s) {
  // Polls every 10 ms. cond is checked once more after the deadline, so a condition that came true
  // during the last sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Fields of /proc/PID/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  char state = '?';
  long ppid = 0, pgrp = 0, session = 0;
};
std::optional<ProcStat> proc_stat(long pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may itself contain spaces or ')', so parsing starts
  // after the last ')'. close + 2 skips that ')' and the following space. Example: "123 (sh) S 1
  // 123 123" gives state S, ppid 1, pgrp 123 and session 123. Text with no ')', such as an empty
  // read, yields nullopt.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp >> s.session;
  // Fails when the text ends before all four fields are read.
  if (!rest) return std::nullopt;
  return s;
}

// A descriptor without close-on-exec, at a fixed high number, for the
// "every other descriptor is closed" checks.
class LeakyDescriptor {
 public:
  // Must match the literal /proc/$$/fd/57 that the scripts probe.
  static constexpr int kFd = 57;
  LeakyDescriptor() {
    // dup2 never sets close-on-exec on the new descriptor. So fd 57 reaches a child unless the
    // starter closes it.
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    ::dup2(fd, kFd);
    ::close(fd);
  }
  ~LeakyDescriptor() { ::close(kFd); }
};

class SpawnTest : public TempHomeTest {};

TEST_F(SpawnTest, CaptureReadsBothStreamsExitCodeAndArguments) {
  auto r = spawn_capture_no_inherit(
      kSh, {"-c", "printf 'out:%s|' \"$@\"; printf 'err-text' >&2; exit 3", "name", "a b", "", "\xc3\xa9"}, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_bytes, "out:a b|out:|out:\xc3\xa9|");
  EXPECT_EQ(r->stderr_bytes, "err-text");
}

TEST_F(SpawnTest, CaptureSurvivesMegabytesOnStandardError) {
  // Far beyond a pipe's buffer on both streams, interleaved: a reader that
  // drains one stream before the other would dead-lock here.
  auto r = spawn_capture_no_inherit(
      kSh,
      {"-c",
       "head -c 3000000 /dev/zero | tr '\\0' e >&2; printf first; "
       "head -c 2000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2; exit 0"},
      {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  // stderr receives 3,000,000 + 1,000,000 bytes of 'e'. stdout receives "first" plus 2,000,000
  // bytes of 'o', which is 2,000,005 bytes.
  EXPECT_EQ(r->stderr_bytes.size(), 4000000u);
  EXPECT_EQ(r->stdout_bytes.size(), 2000005u);
  EXPECT_EQ(r->stdout_bytes.substr(0, 5), "first");
  EXPECT_EQ(r->stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST_F(SpawnTest, CaptureOfChildEndedBySignalGivesMinusOne) {
  // A child ended by a signal reports -1 rather than a shell-style 128 plus the signal number.
  // Output written before the kill is still returned.
  auto r = spawn_capture_no_inherit(kSh, {"-c", "printf before; kill -KILL $$; printf after"}, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stdout_bytes, "before");

  auto term = spawn_capture_no_inherit(kSh, {"-c", "kill -TERM $$"}, {});
  ASSERT_TRUE(term.ok());
  EXPECT_EQ(term->exit_code, -1);
}

TEST_F(SpawnTest, CaptureGivesNullInputAndClosesOtherDescriptors) {
  LeakyDescriptor leaky;
  auto r = spawn_capture_no_inherit(
      kSh,
      {"-c",
       "cat; printf 'in=%s ' \"$(readlink /proc/$$/fd/0)\"; "
       "if [ -e /proc/$$/fd/57 ]; then printf leaked; else printf closed; fi"},
      {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "in=/dev/null closed");
}

TEST_F(SpawnTest, EnvironmentPairsGoOnTopOfTheInheritedOne) {
  home.set_env("KIV_SPAWN_KEEP", "kept");
  home.set_env("KIV_SPAWN_OVER", "old");
  const std::string script = "printf '%s|%s|%s|%s' \"$KIV_SPAWN_KEEP\" \"$KIV_SPAWN_OVER\" \"$KIV_SPAWN_NEW\" "
                             "\"$(env | grep -c '^KIV_SPAWN_OVER=')\"";
  // Pairs are applied in order over the inherited environment, so the repeated key takes its last
  // value, "new". Names are compared case-sensitively, so the lower-case pair leaves
  // KIV_SPAWN_KEEP as "kept". The grep count of 1 shows the entry was replaced, not duplicated.
  EnvPairs env = {{"KIV_SPAWN_OVER", "first"}, {"KIV_SPAWN_NEW", "n e w"}, {"KIV_SPAWN_OVER", "new"},
                  {"kiv_spawn_keep", "other-case"}};
  auto r = spawn_capture_no_inherit(kSh, {"-c", script}, env);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "kept|new|n e w|1");

  // With no pairs, the inherited environment passes unchanged.
  auto none = spawn_capture_no_inherit(kSh, {"-c", "printf %s \"$KIV_SPAWN_OVER\""}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->stdout_bytes, "old");
}

TEST_F(SpawnTest, StartFailuresAreErrors) {
  // Start failures come back as errors rather than as child exit codes. The cases are a missing
  // file, a script that was never made executable, an empty path, an argument holding a NUL, and a
  // variable name containing '='.
  auto missing = spawn_capture_no_inherit(home.root() / "no-such-program", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;

  write_file(home.root() / "not-executable", "#!/bin/sh\nexit 0\n");
  auto denied = spawn_capture_no_inherit(home.root() / "not-executable", {}, {});
  ASSERT_FALSE(denied.ok());

  EXPECT_FALSE(spawn_capture_no_inherit("", {}, {}).ok());
  EXPECT_FALSE(spawn_capture_no_inherit(kSh, {"-c", std::string("a\0b", 3)}, {}).ok());
  EXPECT_FALSE(spawn_capture_no_inherit(kSh, {}, {{"A=B", "x"}}).ok());

  // No child is left behind by the failed starts.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SpawnTest, BareNameIsLookedUpOnPath) {
  fs::path bin = home.root() / "bin";
  // The PATH given in the pairs is the one searched for a name without a slash. The second call
  // leaves bin out of PATH and must fail.
  write_file(bin / "kiv-test-tool", "#!/bin/sh\nprintf 'tool:%s' \"$1\"\n");
  // Grants the execute permission the PATH lookup needs.
  fs::permissions(bin / "kiv-test-tool", fs::perms::owner_all);
  auto r = spawn_capture_no_inherit("kiv-test-tool", {"x"}, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "tool:x");
  EXPECT_FALSE(spawn_capture_no_inherit("kiv-test-tool", {}, {{"PATH", "/usr/bin:/bin"}}).ok());
}

TEST_F(SpawnTest, DetachedChildHasItsOwnSessionNullStreamsAndIsNotOurs) {
  LeakyDescriptor leaky;
  const fs::path report = home.root() / "report";
  const fs::path stop = home.root() / "stop";
  // The report is written to a .tmp file and then renamed, so the test, which waits for it to
  // exist, never reads it half-written. The script then waits up to 600 × 0.05 s = 30 s for the
  // stop file, so it is still running while /proc is inspected.
  const std::string script =
      "r=\"$1.tmp\"; "
      "printf '%s\\n' \"$$\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
      "\"$(readlink /proc/$$/fd/2)\" \"$KIV_DETACHED_MARK\" > \"$r\"; "
      "if [ -e /proc/$$/fd/57 ]; then echo leaked >> \"$r\"; else echo closed >> \"$r\"; fi; "
      "mv \"$r\" \"$1\"; "
      "i=0; while [ ! -e \"$2\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
  // "detached" is $0, the report path is $1 and the stop path is $2.
  auto r = spawn_detached_no_inherit(kSh, {"-c", script, "detached", report.string(), stop.string()},
                                     {{"KIV_DETACHED_MARK", "marked"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  const long pid = static_cast<long>(*r);

  ASSERT_TRUE(wait_until([&] { return fs::exists(report); }));
  std::istringstream lines(read_file(report));
  std::string own_pid, in, out, err, mark, fd57;
  std::getline(lines, own_pid);
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, err);
  std::getline(lines, mark);
  std::getline(lines, fd57);
  EXPECT_EQ(own_pid, std::to_string(pid));  // the pid handed back is the program's own
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(mark, "marked");
  EXPECT_EQ(fd57, "closed");

  auto st = proc_stat(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->session, pid);  // a session of its own, led by the child
  EXPECT_EQ(st->pgrp, pid);
  // The parent is no longer this test process, and the session differs from ours.
  EXPECT_NE(st->ppid, static_cast<long>(::getpid()));
  EXPECT_NE(st->session, static_cast<long>(::getsid(0)));

  // It is not our child, so it can never become our zombie.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The intermediate process was reaped as well.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // Ends the script's wait loop so the child exits.
  write_file(stop, "");
  EXPECT_TRUE(wait_until([&] {
    auto s = proc_stat(pid);
    return !s || s->state == 'Z';  // gone, or waiting for its new parent to reap it
  }));
}

TEST_F(SpawnTest, DetachedChildOutlivesTheProcessThatStartedIt) {
  const fs::path go = home.root() / "go";
  const fs::path done = home.root() / "done";
  const fs::path pid_file = home.root() / "pid";
  int pipefd[2];
  // O_CLOEXEC keeps the pipe out of the shell that the forked parent starts.
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // A short-lived parent: starts the detached child and exits at once.
    auto r = spawn_detached_unix(
        kSh,
        {"-c", "i=0; while [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
               "[ -e \"$1\" ] && echo survived > \"$2\"",
         "sh", go.string(), done.string()},
        {});
    // 0 reports a failed start. The forked parent then exits with 1, which the checks below catch.
    std::uint32_t pid = r.ok() ? *r : 0;
    ssize_t n = ::write(pipefd[1], &pid, sizeof pid);
    ::_exit(n == sizeof pid && r.ok() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::uint32_t child_pid = 0;
  ASSERT_EQ(::read(pipefd[0], &child_pid, sizeof child_pid), static_cast<ssize_t>(sizeof child_pid));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(child_pid, 0u);

  // Its starter is gone; the child still runs and finishes its work.
  EXPECT_EQ(::kill(static_cast<pid_t>(child_pid), 0), 0);
  write_file(go, "");
  EXPECT_TRUE(wait_until([&] { return read_file(done) == "survived\n"; }));
}

TEST_F(SpawnTest, DetachedStartFailureIsAnErrorAndLeavesNoChild) {
  auto r = spawn_detached_unix(home.root() / "missing", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos) << r.error().message;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SpawnTest, InheritStdioRunWaitsAndSharesOurOutput) {
  // The captured stdout is inherited by the child, so its printf lands in the capture. The child's
  // exit code 7 is returned directly, and death by a signal gives -1.
  testing::internal::CaptureStdout();
  auto r = handoff::spawn_and_wait_inherit_stdio(
      kSh, {"-c", "printf 'shared:%s:%s' \"$1\" \"$KIV_INHERIT\"; exit 7", "sh", "arg"}, {{"KIV_INHERIT", "yes"}});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(out, "shared:arg:yes");

  auto killed = handoff::spawn_and_wait_inherit_stdio(kSh, {"-c", "kill -KILL $$"}, {});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(*killed, -1);

  EXPECT_FALSE(handoff::spawn_and_wait_inherit_stdio(home.root() / "missing", {}, {}).ok());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(SpawnTest, StartsLeaveNoDescriptorOpenInTheParent) {
  // Counts /proc/self/fd entries. The iterator's own descriptor is included in both counts, so it
  // cancels out.
  auto count_fds = [] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const std::size_t before = count_fds();
  // Successful and failing starts of each kind are repeated. A pipe end or other descriptor left
  // open by any of them would raise the count.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(spawn_capture_no_inherit(kSh, {"-c", "echo x; echo y >&2"}, {}).ok());
    EXPECT_FALSE(spawn_capture_no_inherit(home.root() / "missing", {}, {}).ok());
    EXPECT_TRUE(spawn_detached_unix(kSh, {"-c", "exit 0"}, {}).ok());
    EXPECT_FALSE(spawn_detached_unix(home.root() / "missing", {}, {}).ok());
    EXPECT_TRUE(handoff::spawn_and_wait_inherit_stdio(kSh, {"-c", "exit 0"}, {}).ok());
    EXPECT_FALSE(handoff::spawn_and_wait_inherit_stdio(home.root() / "missing", {}, {}).ok());
  }
  EXPECT_EQ(count_fds(), before);
}

// The process starter is built by both compilers of this machine: the second
// one, where present, only checks that it accepts the file.
TEST(SpawnSource, ClangAcceptsIt) {
  const fs::path clang = "/usr/bin/clang++";
  if (!fs::exists(clang)) GTEST_SKIP() << "no clang++ here";
  // The source tree is found two directory levels above KIV_TEST_SCRIPTS. The test is skipped
  // where clang++ is absent.
  const fs::path src = fs::path(KIV_TEST_SCRIPTS).parent_path().parent_path() / "src";
  auto r = test::run_program(clang.string(), {"-std=c++20", "-fsyntax-only", "-I" + src.string(),
                                              (src / "common" / "win_spawn.cpp").string()},
                             {.timeout = std::chrono::minutes(2)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace kiv::win_spawn
