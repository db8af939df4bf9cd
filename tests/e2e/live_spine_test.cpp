// The spine and its touch loop as real processes, started by
// `kiv live boot-spine` with a one-second scan interval. Psyche wrappers are
// played by stand-in processes whose command lines read
// "_psyche-wrapper <self>"; killing one (SIGKILL) makes its psyche dead.
// Every test ends the spine, the touch loop and the stand-ins by pid.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "live/psyche_files.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process group of its own led by the look-alike named kiv, whose
// arguments pass for the psyche wrapper of `self`; the whole group is killed
// at the end.
class StandInWrapper {
 public:
  explicit StandInWrapper(const std::string& self) {
    child_ = std::make_unique<Child>(
        "/usr/bin/setsid",
        std::vector<std::string>{KIV_LOOK_ALIKE, "_psyche-wrapper", self, "1200", "0", self + "-psyche-1-00-00"});
    EXPECT_TRUE(wait_until([&] { return live::is_psyche_wrapper_of(pid(), self); }));
  }
  ~StandInWrapper() { kill(); }
  pid_t pid() const { return child_->pid(); }
  void kill() {
    if (killed_) return;
    ::kill(-pid(), SIGKILL);
    (void)child_->wait_exit(10s);
    killed_ = true;
  }

 private:
  std::unique_ptr<Child> child_;
  bool killed_ = false;
};

class LiveSpineE2E : public TempHomeTest {
 protected:
  void SetUp() override {
    home.set_env("KIV_TOUCH_INTERVAL", "1");
    home.set_env("KIV_SESSION_ID", "sess-spine-1");
  }

  void TearDown() override {
    const auto touch = read_perch_pid(kivery::perch_dir("ops-touch"));
    if (auto spine = live::read_pid_file(kivery::kivery_dir() / ".spine-ops.pid");
        spine && serving::runs_loop(*spine, serving::Loop::SpineWrapper, "ops")) {
      end_process(*spine);
    }
    if (touch && serving::runs_loop(*touch, serving::Loop::TouchWrapper, "ops-touch")) end_process(*touch);
    wrappers_.clear();
  }

  static void end_process(std::int64_t pid) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!wait_until([&] { return !platform::process_answers(pid); }, 15s)) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      wait_until([&] { return !platform::process_answers(pid); }, 5s);
    }
  }

  // Self's perch and its psyche's perch between two inner polls (ready, pid
  // "BUSY"), with a running stand-in wrapper named by the pid file.
  StandInWrapper& live_agent(const std::string& self) {
    write_perch(self, perch_record(self, "sess-" + self, PerchState::Live));
    const std::string psyche = self + "-psyche";
    write_perch(psyche, perch_record(psyche, "sess-" + self, PerchState::Psyche));
    write_file(kivery::ready_file(psyche), "");
    wrappers_.push_back(std::make_unique<StandInWrapper>(self));
    EXPECT_TRUE(live::write_wrapper_pid(self, wrappers_.back()->pid()).ok());
    return *wrappers_.back();
  }

  std::int64_t boot_spine() {
    const RunResult r = run_kiv({"live", "boot-spine", "ops"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto pid = live::read_pid_file(kivery::kivery_dir() / ".spine-ops.pid");
    EXPECT_TRUE(pid.has_value());
    EXPECT_EQ(r.out, "SPINE_STARTED:ops (pid " + std::to_string(pid.value_or(0)) + ")\n");
    return pid.value_or(0);
  }

  std::vector<spool::SpoolEntry> spooled(const std::string& id) const {
    if (!fs::exists(kivery::perch_dir(id) / "spool.db")) return {};
    auto all = spool::peek_all(id, kivery::kivery_dir());
    return all.ok() ? *all : std::vector<spool::SpoolEntry>{};
  }

  // The touch loop's perch is set up: record with its pid, `ready`.
  bool touch_receiving() const {
    const auto pid = read_perch_pid(kivery::perch_dir("ops-touch"));
    return pid && platform::process_answers(*pid) && fs::exists(kivery::ready_file("ops-touch"));
  }

  fs::path log_path() const { return home.zem_home() / "logs" / "spine-ops.log"; }
  std::string log_text() const { return fs::exists(log_path()) ? read_file(log_path()) : ""; }
  bool log_has(const std::string& needle) const { return log_text().find(needle) != std::string::npos; }

  static std::string revive_text(const std::string& self) {
    return "PSYCHE_DEAD: " + self + "-psyche \xE2\x80\x94 the psyche's wrapper is gone. Revive it with: $LIVE revive " +
           self;
  }

  std::vector<std::unique_ptr<StandInWrapper>> wrappers_;
};

TEST_F(LiveSpineE2E, AKilledWrapperIsReportedToSelfOnceAndALiveOneNever) {
  live_agent("aaa");  // stays between two inner polls with its wrapper alive
  StandInWrapper& zed = live_agent("zed");
  StandInWrapper& yak = live_agent("yak");
  const std::int64_t spine = boot_spine();
  ASSERT_TRUE(serving::runs_loop(spine, serving::Loop::SpineWrapper, "ops"));
  ASSERT_TRUE(wait_until([&] { return touch_receiving(); }, 20s)) << log_text();
  const auto spine_record = read_perch_record(kivery::perch_dir("ops"));
  ASSERT_TRUE(spine_record.ok());
  EXPECT_EQ(spine_record->state, PerchState::Spine);
  EXPECT_EQ(spine_record->pid, PidValue::number(static_cast<std::uint32_t>(spine)));
  // Booted from a session, the spine still belongs to none.
  EXPECT_NE(spine_record->session_id, "sess-spine-1");
  EXPECT_FALSE(spine_record->session_id.empty());
  const auto touch_record = read_perch_record(kivery::perch_dir("ops-touch"));
  ASSERT_TRUE(touch_record.ok());
  EXPECT_EQ(touch_record->state, PerchState::Touch);
  EXPECT_NE(touch_record->session_id, "sess-spine-1");
  ASSERT_TRUE(touch_record->pid.as_number().has_value());
  EXPECT_EQ(platform::parent_pid_of(*touch_record->pid.as_number()), static_cast<std::uint32_t>(spine));

  zed.kill();
  ASSERT_TRUE(wait_until([&] { return !spooled("zed").empty(); }, 30s)) << log_text();
  ASSERT_EQ(spooled("zed").size(), 1u);
  EXPECT_EQ(spooled("zed")[0].from_id, "ops");
  EXPECT_EQ(spooled("zed")[0].body, revive_text("zed"));
  // Notices go out sorted within a scan, so one for aaa would have come first.
  EXPECT_TRUE(spooled("aaa").empty());

  // A later death takes at least two more scans: zed is not reported again
  // meanwhile, and aaa still never.
  yak.kill();
  ASSERT_TRUE(wait_until([&] { return !spooled("yak").empty(); }, 30s)) << log_text();
  EXPECT_EQ(spooled("yak")[0].body, revive_text("yak"));
  EXPECT_EQ(spooled("zed").size(), 1u);
  EXPECT_TRUE(spooled("aaa").empty());
  EXPECT_TRUE(log_has("PSYCHE_DEAD zed-psyche: notice to zed spooled")) << log_text();
}

// Real agents of `live start` with the stand-in client and a one-second
// pulse: their wrappers pass between inner polls every second or so.
class LiveSpineRealWrappers : public LiveSpineE2E {
 protected:
  void SetUp() override {
    LiveSpineE2E::SetUp();
    fs::create_directories(home.root() / "standin" / "answers");
    home.set_env("KIV_STANDIN_DIR", (home.root() / "standin").string());
    const char* path = std::getenv("PATH");
    home.set_env("PATH", std::string(KIV_TEST_SCRIPTS) + ":" + (path ? path : "/usr/bin:/bin"));
  }
  void TearDown() override {
    for (const char* self : {"amy", "zed"}) {
      if (auto pid = live::running_wrapper_pid(self)) end_process(*pid);
    }
    LiveSpineE2E::TearDown();
  }
  std::int64_t start_agent(const std::string& self) {
    const RunResult r = run_kiv({"live", "start", self, "--period", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto pid = live::running_wrapper_pid(self);
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(0);
  }
  // The wrapper has passed from one inner poll to the next at least once.
  bool cycled(const std::string& self) const {
    const fs::path log = home.zem_home() / "logs" / ("psyche-" + self + ".log");
    return fs::exists(log) && read_file(log).find("poll iteration 3 starting") != std::string::npos;
  }
  static std::size_t psyche_dead_notices(const std::vector<spool::SpoolEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.body.starts_with("PSYCHE_DEAD: ") ? 1 : 0;
    return n;
  }
};

TEST_F(LiveSpineRealWrappers, OnlyTheKilledWrapperIsReported) {
  const std::int64_t amy = start_agent("amy");
  const std::int64_t zed = start_agent("zed");
  ASSERT_GT(amy, 0);
  ASSERT_GT(zed, 0);
  boot_spine();
  ASSERT_TRUE(wait_until([&] { return touch_receiving(); }, 20s)) << log_text();
  ASSERT_TRUE(wait_until([&] { return cycled("amy") && cycled("zed"); }, 30s));

  ::kill(static_cast<pid_t>(zed), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return psyche_dead_notices(spooled("zed")) > 0; }, 30s)) << log_text();
  EXPECT_EQ(psyche_dead_notices(spooled("zed")), 1u);
  // amy's wrapper kept cycling through its inner polls all along.
  EXPECT_TRUE(live::is_psyche_wrapper_of(amy, "amy"));
  EXPECT_EQ(psyche_dead_notices(spooled("amy")), 0u) << log_text();
}

TEST_F(LiveSpineE2E, OneSpinePerIdAndStopEndsItWithItsTouchLoop) {
  const std::int64_t spine = boot_spine();
  ASSERT_TRUE(wait_until([&] { return touch_receiving(); }, 20s)) << log_text();
  const auto touch = read_perch_pid(kivery::perch_dir("ops-touch"));
  ASSERT_TRUE(touch.has_value());

  const RunResult again = run_kiv({"live", "boot-spine", "ops"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "SPINE_RUNNING:ops (pid " + std::to_string(spine) + ")\n");

  const RunResult bad = run_kiv({"live", "boot-spine", "../ops"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid agent_id '../ops': must match [A-Za-z0-9_-]{1,64}\n");
  const RunResult long_touch = run_kiv({"live", "boot-spine", std::string(60, 's')});
  EXPECT_EQ(long_touch.exit_code, 1);
  EXPECT_EQ(long_touch.err,
            "invalid agent_id '" + std::string(60, 's') + "-touch': must match [A-Za-z0-9_-]{1,64}\n");

  const RunResult stop = run_kiv({"stop", "ops"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  ASSERT_TRUE(wait_until([&] { return !platform::process_answers(spine); }, 15s));
  EXPECT_TRUE(wait_until([&] { return !platform::process_answers(*touch); }, 15s));
  EXPECT_FALSE(fs::exists(kivery::kivery_dir() / ".spine-ops.pid"));
  EXPECT_TRUE(log_has("touch loop " + std::to_string(*touch) + " ended with the spine")) << log_text();
  EXPECT_TRUE(log_has("spine ended: ")) << log_text();

  // Gone, it can be booted again.
  const std::int64_t second = boot_spine();
  EXPECT_NE(second, spine);
  EXPECT_TRUE(serving::runs_loop(second, serving::Loop::SpineWrapper, "ops"));

  // A spine that dies outright takes its touch loop with it.
  ASSERT_TRUE(wait_until([&] {
    const auto pid = read_perch_pid(kivery::perch_dir("ops-touch"));
    return pid && *pid != *touch && touch_receiving();
  }, 20s)) << log_text();
  const auto second_touch = read_perch_pid(kivery::perch_dir("ops-touch"));
  ::kill(static_cast<pid_t>(second), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !platform::process_answers(*second_touch); }, 15s));
  EXPECT_TRUE(log_has("[touch] ended: spine gone")) << log_text();
}

TEST_F(LiveSpineE2E, ANoticeSentToTheSpineReachesSelf) {
  const std::int64_t spine = boot_spine();
  ASSERT_TRUE(serving::runs_loop(spine, serving::Loop::SpineWrapper, "ops"));
  RunOptions opts;
  opts.input = "hello spine";
  ASSERT_EQ(run_kiv({"send", "ops", "bob"}, opts).exit_code, 0);
  opts.input = "PSYCHE_DEAD: carol-psyche";
  ASSERT_EQ(run_kiv({"send", "ops", "ops-touch"}, opts).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !spooled("carol").empty(); }, 20s)) << log_text();
  EXPECT_EQ(spooled("carol")[0].body, revive_text("carol"));
  EXPECT_TRUE(log_has("message without a dead-psyche notice passed over: <EVENT type=\"msg\" from=\"bob\">hello spine</EVENT>"))
      << log_text();
}

}  // namespace
}  // namespace kiv::test
