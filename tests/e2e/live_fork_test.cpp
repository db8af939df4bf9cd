// `kiv live fork` as a user runs it: the new agent gets the source's psyche
// context and is started at once, and its psyche's first session (the
// stand-in client first on PATH) is fed that context. Every wrapper a test
// starts is ended through its pid file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/platform/process.hpp"
#include "live/psyche_files.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a temporary home whose environment is set before any `kiv` run, so every child
// process inherits the recording directory, the test scripts ahead of the real PATH, and a fixed
// session id.
class LiveForkE2E : public TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(standin());
    home.set_env("KIV_STANDIN_DIR", standin().string());
    const char* path = std::getenv("PATH");
    // If PATH is unset, the test scripts are followed by /usr/bin:/bin instead.
    home.set_env("PATH", std::string(KIV_TEST_SCRIPTS) + ":" + (path ? path : "/usr/bin:/bin"));
    home.set_env("KIV_SESSION_ID", "sess-fork-1");
  }

  // Both ids are tried because a test may have started either wrapper; an id with no pid file is
  // skipped.
  void TearDown() override {
    for (const char* id : {"alice", "alice2"}) {
      const auto pid = live::read_wrapper_pid(id);
      // The pid is signalled only while it still runs that id's psyche wrapper, so a reused pid is
      // left alone.
      if (!pid || !live::is_psyche_wrapper_of(*pid, id)) continue;
      ::kill(-static_cast<pid_t>(*pid), SIGTERM);
      // The negative pid signals the wrapper's whole process group; SIGKILL follows only if it
      // still answers after 15 seconds.
      if (!wait_until([&] { return !platform::process_answers(*pid); }, 15s)) {
        ::kill(-static_cast<pid_t>(*pid), SIGKILL);
      }
    }
  }

  fs::path standin() const { return home.root() / "standin"; }
  fs::path tracked(const std::string& name) const { return home.zem_home() / "psyches" / "tracked" / name; }
  fs::path kivery() const { return home.zem_home() / "kivery"; }
};

TEST_F(LiveForkE2E, TheNewAgentStartsFromTheCopiedContext) {
  write_file(tracked("alice.md"), "# alice\nSelf is refactoring the parser (fork marker 7f3a).\n");
  write_file(tracked("alice-memformat.xml"), "<memory>parser</memory>");

  // The period of 900 seconds is checked twice below: once in the printed start line and once on
  // the wrapper's own command line.
  const RunResult r = run_kiv({"live", "fork", "alice", "alice2", "--period", "900"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto pid = live::read_wrapper_pid("alice2");
  ASSERT_TRUE(pid.has_value());
  // The listen hint prints the resolved path of the binary, so the expected text is built from the
  // canonical path too.
  const std::string exe = fs::canonical(KIV_BINARY).string();
  EXPECT_EQ(r.out, "FORKED:alice -> alice2\nLIVE_STARTED:alice2 (psyche wrapper pid " + std::to_string(*pid) +
                       ", period 900s)\nListen (Monitor tool, persistent): " + exe +
                       " poll alice2 listen --live\n");
  EXPECT_EQ(read_file(tracked("alice2-memformat.xml")), "<memory>parser</memory>");
  EXPECT_TRUE(fs::exists(kivery() / "alice2" / "info.json"));
  EXPECT_TRUE(fs::exists(kivery() / "alice2-psyche" / "ready"));

  // The new psyche's first client call carries the copied context.
  ASSERT_TRUE(wait_until([&] { return fs::exists(standin() / "call-1" / "recorded"); }, 20s));
  // call-1 is the first client call; its stdin is read only after `recorded` appears, which the
  // wait above ensures.
  const std::string input = read_file(standin() / "call-1" / "stdin");
  EXPECT_NE(input.find("Self is refactoring the parser (fork marker 7f3a)."), std::string::npos) << input;
  EXPECT_NE(input.find("alice2.md"), std::string::npos) << input;
  EXPECT_TRUE(live::is_psyche_wrapper_of(*pid, "alice2"));
  // The wrapper runs with the given period.
  std::string cmdline = read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  // /proc cmdline separates arguments with NUL bytes; turning them into spaces lets the padded
  // needle match whole arguments, so "900" cannot match "9000".
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find(" _psyche-wrapper alice2 900 "), std::string::npos) << cmdline;
}

TEST_F(LiveForkE2E, AFailedCheckStartsNothing) {
  write_file(tracked("alice.md"), "ctx");
  // An info.json under kivery/bob is enough to give bob a perch, which triggers the COLLISION
  // case.
  write_file(kivery() / "bob" / "info.json", "{}");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"alice", "alice"}, "INVALID_FORK:alice src and new_id must differ\n"},
      {{"alice", "bob"}, "COLLISION:bob already has a perch (use a different new_id)\n"},
      {{"ghost", "carol"}, "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ \xE2\x80\x94 nothing to fork)\n"},
      {{"al/ice", "carol"},
       "INVALID_SRC:al/ice (invalid agent_id 'al/ice': must match [A-Za-z0-9_-]{1,64})\n"},
  };
  // Every case must exit 1 with empty stdout and exactly its expected stderr.
  for (const auto& c : cases) {
    std::vector<std::string> args{"live", "fork"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_kiv(args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The checks run after all the cases, so none of the failed forks may have created a perch,
  // written a wrapper pid file or made a client call.
  EXPECT_FALSE(fs::exists(kivery() / "carol"));
  EXPECT_FALSE(fs::exists(live::psyche_wrapper_pid_file("alice")));
  EXPECT_FALSE(fs::exists(standin() / "call-1"));
}

}  // namespace
}  // namespace kiv::test
