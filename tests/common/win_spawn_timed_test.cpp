// The timed captured run: working directory, standard input fed while the
// output is read, variables taken out of the environment, and the time limit
// that ends the child's whole process group.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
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
    EXPECT_FALSE(out.cut_off) << c.script << ": the program's own end, not the guard's";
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

// Runs `script` ($0 is `pid_file`) on a thread of its own and waits for its
// result up to `deadline`, far below any limit the tests set. A run that has
// not come back by then is freed with `free_run` (which ends what holds it)
// and counts as none.
std::optional<CapturedOutput> run_sh_within(const std::string& script, const fs::path& pid_file,
                                            const TimedRun& run, const std::function<void()>& free_run,
                                            std::chrono::seconds deadline = 20s) {
  auto pending = std::async(std::launch::async, [&] {
    return spawn_capture_timed(kSh, {"-c", script, pid_file.string()}, {}, run);
  });
  const bool in_time = pending.wait_for(deadline) == std::future_status::ready;
  if (!in_time) free_run();
  auto r = pending.get();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!in_time || !r.ok()) return std::nullopt;
  return *r;
}

std::int64_t pid_in(const fs::path& pid_file) { return std::stoll(kiv::test::read_file(pid_file)); }

TEST_F(TimedRunTest, RunEndsWhenItsProgramExitsThoughALeftoverHoldsTheOutput) {
  // The program answers and exits at once, leaving a process that holds its
  // output and error for minutes: in a session of its own (out of reach of
  // the group) or in the group but deaf to SIGTERM.
  struct Case {
    const char* kind;
    const char* leftover;  // started with $0 as its pid file
    bool end_with_parent;
    bool ended_with_group;
  };
  const std::string keep_pid = write_pid("$$");
  const std::string session = "setsid sh -c '" + keep_pid + "; exec sleep 300' \"$0\" &";
  const std::string group = "sh -c 'trap \"\" TERM; " + keep_pid + "; exec sleep 300' \"$0\" &";
  const std::vector<Case> cases = {
      {"session", session.c_str(), false, false},
      {"session", session.c_str(), true, false},
      {"group", group.c_str(), false, true},
      {"group", group.c_str(), true, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.kind) + (c.end_with_parent ? " guarded" : " plain");
    const fs::path pid_file = home.root() / ("leftover-" + std::to_string(i++) + ".pid");
    TimedRun run;
    run.limit = 60s;
    run.end_with_parent = c.end_with_parent;
    const std::string script = std::string(c.leftover) + " while [ ! -f \"$0\" ]; do sleep 0.05; done; " +
                               "echo '<NOTIFY>answer</NOTIFY>'; echo note >&2; exit 0";
    auto end_leftover = [&] {
      if (fs::exists(pid_file)) ::kill(static_cast<pid_t>(pid_in(pid_file)), SIGKILL);
    };
    auto out = run_sh_within(script, pid_file, run, end_leftover);
    ASSERT_TRUE(out.has_value()) << what << ": the run waited on the leftover";
    EXPECT_EQ(out->exit_code, 0) << what;
    EXPECT_FALSE(out->timed_out) << what;
    EXPECT_FALSE(out->cut_off) << what;
    EXPECT_EQ(out->stdout_bytes, "<NOTIFY>answer</NOTIFY>\n") << what;
    EXPECT_EQ(out->stderr_bytes, "note\n") << what;
    ASSERT_TRUE(fs::exists(pid_file)) << what;
    const std::int64_t leftover = pid_in(pid_file);
    if (c.ended_with_group && c.end_with_parent) {
      // The guard's SIGTERM does not end it, and the answer does not wait
      // for the SIGKILL after the guard's grace.
      EXPECT_TRUE(platform::process_answers(leftover)) << what << ": the answer waited for the group's end";
    }
    if (c.ended_with_group) {
      EXPECT_TRUE(kiv::test::wait_until([&] { return !platform::process_answers(leftover); }))
          << what << ": the program's group is ended with the run";
    }
    end_leftover();
    EXPECT_TRUE(kiv::test::wait_until([&] { return !platform::process_answers(leftover); })) << what;
  }
}

TEST_F(TimedRunTest, LeftoverDeafToTermIsKilledAfterTheGraceThoughItHoldsNoPipe) {
  // The program leaves a process in its group that shrugs off SIGTERM and
  // writes nowhere, so that no pipe stays open; then it exits, or its caller
  // is killed outright while it runs. Either way the guard's SIGTERM is not
  // the group's end: its SIGKILL after the grace is. The program's answer is
  // handed back at its exit, while the guard still ends the group.
  const std::string deaf =
      "sh -c 'trap \"\" TERM; " + write_pid("$$") + "; exec sleep 300' \"$0\" >/dev/null 2>&1 </dev/null & "
      "while [ ! -f \"$0\" ]; do sleep 0.05; done; ";
  struct Case {
    const char* name;
    bool caller_killed;
  };
  const Case cases[] = {{"the program exits", false}, {"the caller is killed", true}};
  int i = 0;
  for (const auto& c : cases) {
    const fs::path pid_file = home.root() / ("deaf-" + std::to_string(i++) + ".pid");
    auto end_leftover = [&] {
      if (fs::exists(pid_file)) ::kill(static_cast<pid_t>(pid_in(pid_file)), SIGKILL);
    };
    if (c.caller_killed) {
      const pid_t caller = start_caller(deaf + "exec sleep 300", pid_file);
      ASSERT_GE(caller, 0);
      ASSERT_TRUE(kiv::test::wait_until([&] { return fs::exists(pid_file); })) << c.name;
      kill_caller(caller);
    } else {
      TimedRun run;
      run.limit = 60s;
      run.end_with_parent = true;
      auto out = run_sh_within(deaf + "echo answered; exit 0", pid_file, run, end_leftover);
      ASSERT_TRUE(out.has_value()) << c.name;
      EXPECT_EQ(out->exit_code, 0) << c.name;
      EXPECT_FALSE(out->timed_out) << c.name;
      EXPECT_FALSE(out->cut_off) << c.name;
      EXPECT_EQ(out->stdout_bytes, "answered\n") << c.name;
      EXPECT_TRUE(platform::process_answers(pid_in(pid_file))) << c.name << ": the answer waited for the group's end";
    }
    const std::int64_t leftover = pid_in(pid_file);
    const bool ended = kiv::test::wait_until([&] { return !platform::process_answers(leftover); });
    EXPECT_TRUE(ended) << c.name << ": the leftover outlived the run";
    if (!ended) end_leftover();
  }
}

TEST_F(TimedRunTest, GuardKilledFromOutsideCutsTheRunOffAndEndsItsGroup) {
  // The program and its child both shrug off SIGTERM; the guard that leads
  // their group is killed outright by someone else.
  const fs::path pid_file = home.root() / "program.pid";
  TimedRun run;
  run.limit = 60s;
  run.end_with_parent = true;
  std::atomic<pid_t> guard = 0;
  auto started = std::async(std::launch::async, [&] {
    EXPECT_TRUE(kiv::test::wait_until([&] { return fs::exists(pid_file); }));
    if (!fs::exists(pid_file)) return;
    const pid_t leader = ::getpgid(static_cast<pid_t>(pid_in(pid_file)));
    EXPECT_GT(leader, 0);
    EXPECT_NE(leader, ::getpid());
    EXPECT_TRUE(kiv::test::wait_until([&] { return kiv::test::running_in_group(leader) >= 3; }))
        << "guard, program and its child";
    guard = leader;
    if (leader > 0) ::kill(leader, SIGKILL);
  });
  auto out = run_sh_within("trap '' TERM; sleep 300 & echo early; " + write_pid("$$") + "; wait", pid_file, run,
                           [&] { if (guard > 0) ::kill(-guard, SIGKILL); });
  started.get();
  ASSERT_TRUE(out.has_value()) << "the run waited on the guard's group";
  EXPECT_TRUE(out->cut_off);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->stdout_bytes, "early\n");
  ASSERT_GT(guard.load(), 0);
  EXPECT_TRUE(kiv::test::wait_until([&] { return kiv::test::running_in_group(guard) == 0; }))
      << "the program and its child ended with the guard's group";
}

TEST_F(TimedRunTest, GuardEndedByTheRunsOwnLimitIsNoCutOff) {
  // The group ignores SIGTERM, so the limit's SIGKILL ends the guard too:
  // that is the limit, not someone else.
  TimedRun run;
  run.limit = 100ms;
  run.end_with_parent = true;
  auto out = run_sh("trap '' TERM; echo armed; while :; do sleep 1; done", run);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.cut_off);
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.stdout_bytes, "armed\n");
}

}  // namespace
}  // namespace kiv::win_spawn
