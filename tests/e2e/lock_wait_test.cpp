// Commands whose lock another process keeps for good (a kiv process stopped
// with SIGSTOP, or stuck on a full disk): each waits its patience, then fails
// with exit status 1 and an error that names the lock, and changes nothing.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "kiv/alarm.hpp"
#include "live/boot_spine.hpp"
#include "live/psyche_files.hpp"
#include "support/child.hpp"
#include "support/lock_holder.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LockWaitE2E : public TempHomeTest {
 protected:
  void TearDown() override {
    // A spine booted in spite of the lock is ended here, found by its pid.
    if (auto pid = live::boot_spine::running_spine_pid("sp")) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
      if (!wait_until([&] { return !platform::process_answers(*pid); }, 15s)) {
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
  }
};

TEST_F(LockWaitE2E, ACommandGivesUpOnAKeptLockAndNamesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<fs::path()> lock;
    std::string error_start;
    std::function<bool()> untouched;
  };
  const std::vector<Case> cases = {
      {"new-alarm",
       {"new-alarm", "alice", "+1h", "--", "wake up"},
       [] { return alarm::lock_path(alarm::alarm_path("alice")); },
       "NEW-ALARM-ERROR: cannot store the alarm in ",
       [] { return !fs::exists(alarm::alarm_path("alice")); }},
      {"live start",
       {"live", "start", "alice"},
       [] { return file_lock::sibling_lock_path(live::psyche_wrapper_pid_file("alice")); },
       "LIVE_LOCK_FAILED:alice (",
       [] { return !fs::exists(kivery::perch_dir("alice")) && !fs::exists(kivery::perch_dir("alice-psyche")); }},
      {"live boot-spine",
       {"live", "boot-spine", "sp"},
       [] { return file_lock::sibling_lock_path(live::boot_spine::spine_pid_file("sp")); },
       "SPINE_START_FAILED:sp (",
       [] { return !fs::exists(live::boot_spine::spine_pid_file("sp")); }},
      {"live context-save",
       {"live", "context-save", "alice", "the summary"},
       [] { return kivery::locks_dir() / "alice.md.lock"; },
       "failed to lock context file: ",
       [] { return !fs::exists(kivery::psyche_dir() / "alice.md"); }},
  };
  for (const auto& c : cases) {
    const fs::path lock = c.lock();
    LockHolder holder(lock);
    RunOptions opts;
    // The patience and room to spare: a command that waited for good would
    // be ended here.
    opts.timeout = file_lock::kCommandPatience + 20s;
    const auto r = run_kiv(c.args, opts);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error_start)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("the lock " + lock.string() + " is held by another process"), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(c.untouched()) << c.name;
  }
}

TEST_F(LockWaitE2E, ACommuneWhoseActivityRecordIsLockedStillReportsItsMessage) {
  // The agent-ids file only records activity: a kept lock costs the commune
  // a hook's patience at most, after the message is stored, and no failure.
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  const fs::path ids = home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json";
  fs::create_directories(ids.parent_path());
  LockHolder holder(ids.string() + ".lock");
  RunOptions opts;
  opts.input = "the plan changed";
  opts.timeout = file_lock::kHookPatience + 5s;
  const auto r = run_kiv({"live", "commune", "alice"}, opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("COMMUNE:alice-psyche ")) << r.out;
  auto rows = spool::peek_all("alice-psyche", kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].body.ends_with("): the plan changed")) << (*rows)[0].body;
  EXPECT_FALSE(fs::exists(ids));
}

}  // namespace
}  // namespace kiv::test
