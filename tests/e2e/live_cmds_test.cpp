// The live-agent commands run as a user runs them: start, revive, stop, list
// and list-psyches, with their records, files, printed lines and errors. A
// running psyche wrapper is played by a stand-in process whose command line
// looks like one, so that these tests do not depend on the wrapper's loop.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/process.hpp"
#include "common/types.hpp"
#include "live/psyche_files.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

// A process that passes for the psyche wrapper of `id`: a bash in a session
// of its own whose arguments read "_psyche-wrapper <id>", with a `sleep`
// child in its process group. Both are killed in the destructor.
class StandInWrapper {
 public:
  StandInWrapper(const std::string& id, const fs::path& child_pid_file) {
    child_ = std::make_unique<Child>(
        "/usr/bin/setsid",
        std::vector<std::string>{"bash", "-c", "sleep 120 & echo $! > \"$2\"; wait", "_psyche-wrapper", id,
                                 child_pid_file.string()});
    EXPECT_TRUE(wait_until([&] { return live::is_psyche_wrapper_of(pid(), id) && fs::exists(child_pid_file); }));
    EXPECT_TRUE(wait_until([&] { return !read_file(child_pid_file).empty(); }));
    sleep_pid_ = std::stoi(read_file(child_pid_file));
  }
  ~StandInWrapper() {
    ::kill(-pid(), SIGKILL);
    if (sleep_pid_ > 0) ::kill(sleep_pid_, SIGKILL);
  }
  pid_t pid() const { return child_->pid(); }
  pid_t sleep_pid() const { return sleep_pid_; }
  // True once the stand-in has ended (reaped here, so it is not left a zombie).
  bool ended() { return child_->wait_exit(std::chrono::milliseconds(0)).has_value(); }

 private:
  std::unique_ptr<Child> child_;
  pid_t sleep_pid_ = -1;
};

class LiveCmds : public TempHomeTest {
 protected:
  LiveCmds() { home.set_env("KIV_SESSION_ID", "sess-live-1"); }

  // Ends every real wrapper that a start of these tests left running.
  ~LiveCmds() override {
    for (const auto& id : started_) {
      auto text = fs::exists(pid_file(id)) ? read_file(pid_file(id)) : std::string();
      if (text.empty()) continue;
      const pid_t pid = std::stoi(text);
      if (live::is_psyche_wrapper_of(pid, id)) ::kill(-pid, SIGKILL);
    }
  }

  fs::path kivery() const { return home.zem_home() / "kivery"; }
  fs::path perch(const std::string& id) const { return kivery() / id; }
  fs::path pid_file(const std::string& id) const { return kivery() / (".psyche-wrapper-" + id + ".pid"); }
  fs::path logs() const { return home.zem_home() / "logs"; }
  std::string exe() const { return fs::canonical(KIV_BINARY).string(); }

  RunResult kiv(const std::vector<std::string>& args) {
    if (args.size() >= 3 && args[0] == "live" && (args[1] == "start" || args[1] == "revive")) {
      started_.push_back(args[2]);
    }
    return run_kiv(args);
  }

  InfoJson record(const std::string& id) const {
    auto r = InfoJson::deserialize(read_file(perch(id) / "info.json"));
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? *r : InfoJson{};
  }

  std::string expected_start_out(const std::string& verb, const std::string& id, std::uint64_t period) const {
    return verb + ":" + id + " (psyche wrapper pid " + read_file(pid_file(id)) + ", period " +
           std::to_string(period) + "s)\nListen (Monitor tool, persistent): " + exe() + " poll " + id +
           " listen --live\n";
  }

  std::vector<std::string> started_;
};

// ---- live start ---------------------------------------------------------------

TEST_F(LiveCmds, StartPreparesBothPerchesAndPrintsTheListenLine) {
  auto r = kiv({"live", "start", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(pid_file("alice")));
  EXPECT_TRUE(std::regex_match(read_file(pid_file("alice")), std::regex("[1-9][0-9]*")));
  EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "alice", 1200));

  const InfoJson self = record("alice");
  EXPECT_EQ(self.kiv_id, "alice");
  EXPECT_EQ(self.state, PerchState::Live);
  EXPECT_EQ(self.pid, PidValue::text("BUSY"));
  EXPECT_EQ(self.session_id, "sess-live-1");
  EXPECT_EQ(self.parent_pid, static_cast<std::uint32_t>(::getpid()));  // no Claude ancestor: the direct parent
  EXPECT_EQ(self.cwd, home.work_dir().string());
  const InfoJson psyche = record("alice-psyche");
  EXPECT_EQ(psyche.state, PerchState::Psyche);
  EXPECT_EQ(psyche.session_id, "sess-live-1");
  EXPECT_TRUE(fs::exists(perch("alice-psyche") / "ready"));
  EXPECT_FALSE(fs::exists(perch("alice") / "ready")) << "Self's own poll marks Self ready";

  const auto ids = nlohmann::json::parse(read_file(home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["version"], 2);
  ASSERT_EQ(ids["ids"].size(), 1u);
  EXPECT_EQ(ids["ids"][0]["id"], "alice");
  EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(ids["last_used"], "alice");
}

TEST_F(LiveCmds, StartTakesThePeriodOption) {
  auto r = kiv({"live", "start", "bob", "--period", "45"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "bob", 45));
}

TEST_F(LiveCmds, StartMovesTheOldWrapperLogToTheArchive) {
  write_file(logs() / "psyche-alice.log", "2026-01-01T00:00:00Z old line one\n2026-01-01T00:00:01Z old line two\n");
  auto r = kiv({"live", "start", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<fs::path> archived;
  for (const auto& e : fs::directory_iterator(logs() / "archive")) archived.push_back(e.path());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(std::regex_match(archived[0].filename().string(),
                               std::regex("psyche-alice-[0-9]{8}T[0-9]{6}Z\\.log")))
      << archived[0];
  EXPECT_EQ(read_file(archived[0]),
            "2026-01-01T00:00:00Z old line one\n2026-01-01T00:00:01Z old line two\n");
  // The new wrapper may have written its own first lines since.
  EXPECT_EQ(read_file(logs() / "psyche-alice.log").find("old line"), std::string::npos);
}

TEST_F(LiveCmds, StartRefusesWhileAWrapperOfTheAgentRuns) {
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  auto r = run_kiv({"live", "start", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ALREADY_LIVE:alice (wrapper pid " + std::to_string(wrapper.pid()) + ")\n");
  EXPECT_FALSE(fs::exists(perch("alice"))) << "a refused start writes nothing";
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude"));
  EXPECT_FALSE(wrapper.ended());
}

TEST_F(LiveCmds, StartIgnoresAPidFileNamingSomeOtherProcess) {
  // The test process is alive but no wrapper; a wrapper of another agent is
  // no wrapper of this one either.
  StandInWrapper other("bob", home.root() / "sleep.pid");
  for (pid_t stale : {::getpid(), other.pid()}) {
    write_file(pid_file("alice"), std::to_string(stale));
    auto r = kiv({"live", "start", "alice"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(pid_file("alice")), std::to_string(stale));
    auto stop = run_kiv({"live", "stop", "alice"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
  }
  EXPECT_FALSE(other.ended());
}

TEST_F(LiveCmds, InvalidIdsAreRefusedBeforeAnyFileIsTouched) {
  const std::string too_long(65, 'a');
  for (const std::string id : {"a/b", "..", "al ice", "x:y", too_long.c_str(), "caf\xc3\xa9"}) {
    for (const char* verb : {"start", "revive", "stop"}) {
      SCOPED_TRACE(std::string(verb) + " " + id);
      auto r = run_kiv({"live", verb, id});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}\n");
    }
  }
  EXPECT_FALSE(fs::exists(kivery()) && !fs::is_empty(kivery()));
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude"));
}

// ---- live stop and revive -----------------------------------------------------

TEST_F(LiveCmds, StopEndsTheWrapperGroupSelfsPollAndBothPerches) {
  ASSERT_EQ(kiv({"live", "start", "alice"}).exit_code, 0);
  auto poll = start_kiv({"poll", "alice", "listen", "--live"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch("alice") / "ready") && record("alice").pid.is_number(); }));
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));

  auto r = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "LIVE_STOPPED:alice\n");
  EXPECT_EQ(r.err, "");

  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
  EXPECT_TRUE(wait_until([&] { return !platform::process_answers(wrapper.sleep_pid()); }))
      << "the wrapper's whole process group ends";
  EXPECT_TRUE(poll->wait_exit().has_value()) << "Self's poll ends as `stop` ends it";
  EXPECT_FALSE(fs::exists(pid_file("alice")));
  EXPECT_FALSE(fs::exists(perch("alice-psyche") / "ready"));
  EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
  EXPECT_TRUE(fs::exists(perch("alice") / "info.json")) << "a soft stop keeps the record";
}

TEST_F(LiveCmds, StopLeavesAProcessAloneThatIsNoWrapperOfTheAgent) {
  ASSERT_EQ(kiv({"live", "start", "alice"}).exit_code, 0);
  StandInWrapper other("bob", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(other.pid()));
  auto r = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(other.ended());
  EXPECT_TRUE(platform::process_answers(other.sleep_pid()));
}

TEST_F(LiveCmds, StopErrors) {
  write_perch("carol", perch_record("carol", "s", PerchState::Listener));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"live", "stop"}, 2,
       "error: live stop needs an agent ID or --all\n\nUsage: kiv live stop [OPTIONS] [ID]\n\n"
       "For more information, try '--help'.\n"},
      {{"live", "stop", "alice", "--all"}, 2,
       "error: the argument '[ID]' cannot be used with '--all'\n\nUsage: kiv live stop [OPTIONS] [ID]\n\n"
       "For more information, try '--help'.\n"},
      {{"live", "stop", "nobody"}, 1, "NOT_LIVE:nobody\n"},
      {{"live", "stop", "carol"}, 1, "NOT_LIVE:carol\n"},
  };
  for (const auto& c : cases) {
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LiveCmds, StopAllStopsEveryLiveAgentAndNothingElse) {
  for (const char* id : {"zed", "amy"}) ASSERT_EQ(kiv({"live", "start", id}).exit_code, 0);
  write_perch("carol", perch_record("carol", "s", PerchState::Listener));
  write_file(perch("carol") / "ready", "");

  auto r = run_kiv({"live", "stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "LIVE_STOPPED:amy\nLIVE_STOPPED:zed\n");
  EXPECT_FALSE(fs::exists(perch("amy-psyche") / "ready"));
  EXPECT_FALSE(fs::exists(perch("zed-psyche") / "ready"));
  EXPECT_TRUE(fs::exists(perch("carol") / "ready"));

  auto none = run_kiv({"live", "stop", "--all"});
  EXPECT_EQ(none.exit_code, 0);
}

TEST_F(LiveCmds, ReviveEndsTheRunningWrapperAndStartsAgain) {
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  auto r = kiv({"live", "revive", "alice", "--period", "60"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
  EXPECT_NE(read_file(pid_file("alice")), std::to_string(wrapper.pid()));
  EXPECT_EQ(r.out, expected_start_out("LIVE_REVIVED", "alice", 60));
  EXPECT_TRUE(fs::exists(perch("alice-psyche") / "ready"));
  EXPECT_EQ(record("alice").state, PerchState::Live);

  // Nothing running is no error for a revive.
  auto again = kiv({"live", "revive", "bob"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, expected_start_out("LIVE_REVIVED", "bob", 1200));
  const auto ids = nlohmann::json::parse(read_file(home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["last_used"], "bob");
  EXPECT_EQ(ids["ids"].size(), 2u);
}

// ---- live list, live list-psyches ---------------------------------------------

TEST_F(LiveCmds, ListsShowLiveAgentsAndPsyches) {
  for (const char* verb : {"list", "list-psyches"}) {
    auto empty = run_kiv({"live", verb});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "No live agents.\n");
  }
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_perch("alice", perch_record("alice", "s", PerchState::Live));
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  write_file(perch("alice-psyche") / "ready", "");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  ASSERT_TRUE(live::write_psyche_status("alice", {3, "alice-psyche-3-14-30", "2026-12-14T18:00:53Z"}).ok());
  write_perch("carol", perch_record("carol", "s", PerchState::Listener));

  const std::string w = std::to_string(wrapper.pid()) + " (alive)";
  const std::string pad(w.size() - 7, ' ');
  auto list = run_kiv({"live", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "ID     SELF     PSYCHE  WRAPPER" + pad + "  GEN  LAST_STARTED\n" +
                          "alice  offline  online  " + w + "  3    2026-12-14T18:00:53Z\n");
  auto psyches = run_kiv({"live", "list-psyches"});
  EXPECT_EQ(psyches.exit_code, 0);
  EXPECT_EQ(psyches.out, "PSYCHE        SELF   ONLINE  WRAPPER" + pad + "  GEN  LAST_STARTED\n" +
                             "alice-psyche  alice  online  " + w + "  3    2026-12-14T18:00:53Z\n");
}

}  // namespace
}  // namespace kiv::test
