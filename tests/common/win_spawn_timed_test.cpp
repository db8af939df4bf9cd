// The timed captured run: working directory, standard input fed while the
// output is read, variables taken out of the environment, and the time limit
// that ends the child's whole process group.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/win_spawn.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv::win_spawn {
namespace {

using kiv::test::TempHomeTest;
using namespace std::chrono_literals;

const fs::path kSh = "/bin/sh";

CapturedOutput run_sh(const std::string& script, const TimedRun& run, const EnvPairs& env = {}) {
  auto r = spawn_capture_timed(kSh, {"-c", script}, env, run);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : CapturedOutput{};
}

class TimedRunTest : public TempHomeTest {};

TEST_F(TimedRunTest, LargeInputComesBackWhileTheOutputIsRead) {
  // Far more than a pipe holds in either direction: writing it all before
  // reading would deadlock against a child that echoes as it reads.
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  TimedRun run;
  run.input = input;
  auto out = run_sh("cat; echo done >&2", run);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_bytes, input);
  EXPECT_EQ(out.stderr_bytes, "done\n");
}

TEST_F(TimedRunTest, ChildThatIgnoresItsInputEndsNormally) {
  TimedRun run;
  run.input = std::string(1024 * 1024, 'x');
  auto out = run_sh("exec 0<&-; echo closed", run);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, "closed\n");
}

TEST_F(TimedRunTest, WithoutInputStandardInputIsEmpty) {
  auto out = run_sh("wc -c", TimedRun{});
  EXPECT_EQ(std::stoi(out.stdout_bytes), 0);
}

TEST_F(TimedRunTest, RunsInTheGivenDirectory) {
  const fs::path dir = home.root() / "elsewhere";
  fs::create_directories(dir);
  TimedRun run;
  run.cwd = dir;
  auto out = run_sh("pwd -P", run);
  EXPECT_EQ(out.stdout_bytes, dir.string() + "\n");
}

TEST_F(TimedRunTest, MissingDirectoryOrProgramIsAnError) {
  TimedRun run;
  run.cwd = home.root() / "no-such-dir";
  auto r = spawn_capture_timed(kSh, {"-c", "true"}, {}, run);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos) << r.error().message;

  auto missing = spawn_capture_timed("kiv-no-such-program-here", {}, {}, TimedRun{});
  EXPECT_FALSE(missing.ok());
}

TEST_F(TimedRunTest, SetAndUnsetEnvironment) {
  home.set_env("KIV_TIMED_GONE", "still here");
  home.set_env("KIV_TIMED_KEPT", "kept");
  TimedRun run;
  run.unset_env = {"KIV_TIMED_GONE"};
  auto out = run_sh("echo \"${KIV_TIMED_GONE-unset} ${KIV_TIMED_KEPT-unset} ${KIV_TIMED_NEW-unset}\"", run,
                    {{"KIV_TIMED_NEW", "new"}});
  EXPECT_EQ(out.stdout_bytes, "unset kept new\n");
}

TEST_F(TimedRunTest, VariableSetOnTopReplacesTheInheritedOne) {
  home.set_env("KIV_UNDER_WRAPPER", "0");
  auto out = run_sh("env | grep -c '^KIV_UNDER_WRAPPER='; echo \"$KIV_UNDER_WRAPPER\"", TimedRun{},
                    {{"KIV_UNDER_WRAPPER", "1"}});
  EXPECT_EQ(out.stdout_bytes, "1\n1\n");
}

TEST_F(TimedRunTest, ChildWithinItsLimitIsNotTimedOut) {
  TimedRun run;
  run.limit = 60s;
  auto out = run_sh("echo fine; exit 3", run);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_bytes, "fine\n");
}

TEST_F(TimedRunTest, LimitEndsTheWholeGroupAndKeepsEarlyOutput) {
  // The shell's background child holds the pipes too: it must be ended with
  // the group, or the run would wait for it.
  TimedRun run;
  run.limit = 200ms;
  auto out = run_sh("sleep 300 & echo $!; echo early; wait", run);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_code, -1);
  const auto nl = out.stdout_bytes.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out.stdout_bytes.substr(nl + 1), "early\n");
  const std::int64_t grandchild = std::stoll(out.stdout_bytes.substr(0, nl));
  EXPECT_TRUE(kiv::test::wait_until([&] { return !platform::process_answers(grandchild); }));
}

TEST_F(TimedRunTest, ChildIgnoringTermIsKilledAfterTheGrace) {
  TimedRun run;
  run.limit = 100ms;
  auto out = run_sh("trap '' TERM; echo armed; while :; do sleep 1; done", run);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.stdout_bytes, "armed\n");
}

TEST_F(TimedRunTest, CancelFlagEndsTheChildLikeTheLimit) {
  static volatile std::sig_atomic_t cancel = 1;
  TimedRun run;
  run.cancel = &cancel;
  auto out = run_sh("sleep 300", run);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_code, -1);
}

TEST_F(TimedRunTest, PlainCaptureStillReadsBothStreams) {
  auto r = spawn_capture_no_inherit(kSh, {"-c", "echo out; echo err >&2; exit 4"}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "err\n");
  EXPECT_FALSE(r->timed_out);
}

// A shell command that writes the pid `expr` to the file named by $0, whole.
std::string write_pid(const std::string& expr) { return "echo " + expr + " > \"$0.tmp\" && mv \"$0.tmp\" \"$0\""; }

// A caller of its own (a fork of this test) that runs `script` through a run
// that must end with it, `pid_file` as $0.
pid_t start_caller(const std::string& script, const fs::path& pid_file) {
  const pid_t caller = ::fork();
  if (caller == 0) {
    TimedRun run;
    run.end_with_parent = true;
    (void)spawn_capture_timed(kSh, {"-c", script, pid_file.string()}, {}, run);
    ::_exit(0);
  }
  return caller;
}

void kill_caller(pid_t caller) {
  ::kill(caller, SIGKILL);
  int status = 0;
  ::waitpid(caller, &status, 0);
}

TEST_F(TimedRunTest, ChildEndsWithAParentKilledOutright) {
  const fs::path pid_file = home.root() / "grandchild.pid";
  const pid_t middle = start_caller(write_pid("$$") + "; exec sleep 300", pid_file);
  ASSERT_GE(middle, 0);
  ASSERT_TRUE(kiv::test::wait_until([&] { return fs::exists(pid_file); }));
  const std::int64_t child = std::stoll(kiv::test::read_file(pid_file));
  EXPECT_TRUE(platform::process_answers(child));
  kill_caller(middle);
  EXPECT_TRUE(kiv::test::wait_until([&] { return !platform::process_answers(child); }));
}

TEST_F(TimedRunTest, DescendantsEndWithAParentKilledOutright) {
  // The program's own child outlives a death signal that reaches only the
  // program: the whole group must go.
  const fs::path pid_file = home.root() / "background.pid";
  const pid_t middle = start_caller("sleep 300 & " + write_pid("$!") + "; wait", pid_file);
  ASSERT_GE(middle, 0);
  ASSERT_TRUE(kiv::test::wait_until([&] { return fs::exists(pid_file); }));
  const std::int64_t background = std::stoll(kiv::test::read_file(pid_file));
  const pid_t group = ::getpgid(static_cast<pid_t>(background));
  ASSERT_GT(group, 0);
  EXPECT_GE(kiv::test::running_in_group(group), 2) << "the program and its child";
  kill_caller(middle);
  EXPECT_TRUE(kiv::test::wait_until([&] { return !platform::process_answers(background); }));
  EXPECT_TRUE(kiv::test::wait_until([&] { return kiv::test::running_in_group(group) == 0; }));
}

TEST_F(TimedRunTest, RunThatMustEndWithItsCallerEndsAsItsProgramDid) {
  struct Case {
    const char* script;
    std::int32_t exit_code;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"echo fine; exit 3", 3, "fine\n"},
      {"echo bye; kill -KILL $$", -1, "bye\n"},
      {"cat", 0, "fed in\n"},
      // What the program leaves running ends with it, so that the run does
      // not wait for its time limit on pipes held by a leftover.
      {"sleep 300 & echo left", 0, "left\n"},
  };
  for (const auto& c : cases) {
    TimedRun run;
    run.end_with_parent = true;
    run.input = "fed in\n";
    run.limit = 20s;
    const auto started = std::chrono::steady_clock::now();
    auto out = run_sh(c.script, run);
    EXPECT_FALSE(out.timed_out) << c.script;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.stdout_bytes, c.out) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.script;
  }
  auto missing = spawn_capture_timed("/no/such/program", {}, {}, [] {
    TimedRun run;
    run.end_with_parent = true;
    return run;
  }());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos)
      << missing.error().message;
}

}  // namespace
}  // namespace kiv::win_spawn
