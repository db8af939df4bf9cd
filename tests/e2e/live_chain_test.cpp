// A live agent from start to signoff as Self runs it, with the stand-in
// client first on PATH: `live start` → the psyche's fresh session → Self's
// poll → `live commune` → the psyche's REPLY on Self's poll → `live signoff` →
// the psyche's last invocation → the wrapper ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "live/psyche_files.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class LiveChainE2E : public TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(standin() / "answers");
    home.set_env("KIV_STANDIN_DIR", standin().string());
    const char* path = std::getenv("PATH");
    home.set_env("PATH", std::string(KIV_TEST_SCRIPTS) + ":" + (path ? path : "/usr/bin:/bin"));
    home.set_env("KIV_SESSION_ID", "sess-chain");
    home.set_env("KIV_CLIENT_TIMEOUT", std::nullopt);
  }

  // The poll is stopped first. The wrapper gets SIGTERM only while its pid still belongs to
  // alice's psyche wrapper, so a pid that was reused is never signalled; after 15 seconds it gets
  // SIGKILL.
  void TearDown() override {
    if (self_poll_) {
      self_poll_->send_signal(SIGTERM);
      (void)self_poll_->wait_exit(10s);
    }
    if (wrapper_pid_ > 0 && live::is_psyche_wrapper_of(wrapper_pid_, "alice")) {
      ::kill(wrapper_pid_, SIGTERM);
      if (!wait_until([&] { return !platform::process_answers(wrapper_pid_); }, 15s)) {
        ::kill(wrapper_pid_, SIGKILL);
      }
    }
  }

  fs::path standin() const { return home.root() / "standin"; }
  fs::path call(int n) const { return standin() / ("call-" + std::to_string(n)); }
  bool wait_call(int n) const {
    return wait_until([&] { return fs::exists(call(n) / "recorded"); }, 20s);
  }
  // Empty when there is no log yet, so failure messages can still stream it.
  std::string log_text() const {
    const fs::path p = home.zem_home() / "logs" / "psyche-alice.log";
    return fs::exists(p) ? read_file(p) : "";
  }

  // Null until the test starts Self's poll. wrapper_pid_ stays -1 until parsed, and TearDown skips
  // the wrapper while it is not positive.
  std::unique_ptr<Child> self_poll_;
  std::int64_t wrapper_pid_ = -1;
};

// Only calls 2 and 3 get answer files. Call 1, the fresh session, needs no answer for the chain to
// go on.
TEST_F(LiveChainE2E, StartCommuneReplySignoff) {
  write_file(standin() / "answers" / "2.answer", "On it.\n<REPLY>I hear you: keep the parser small</REPLY>\n");
  write_file(standin() / "answers" / "3.answer", "<NOTIFY>saved my notes</NOTIFY>");

  auto started = run_kiv({"live", "start", "alice"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // For example, "LIVE_STARTED:alice (psyche wrapper pid 4321, period 1200s)" captures 4321.
  const std::regex first(R"(LIVE_STARTED:alice \(psyche wrapper pid ([0-9]+), period 1200s\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, first)) << started.out;
  // Stored before any later assertion can fail, so that TearDown still stops the wrapper.
  wrapper_pid_ = std::stoll(m[1]);
  EXPECT_TRUE(contains(started.out, "Listen (Monitor tool, persistent): "));

  // The psyche's fresh session, started in the background.
  ASSERT_TRUE(wait_call(1)) << log_text();
  EXPECT_TRUE(contains(read_file(call(1) / "args"), "--session-id\n"));
  EXPECT_TRUE(contains(read_file(call(1) / "stdin"), "background companion of the live agent Self \"alice\""));

  // Self listens the way the start told it to.
  self_poll_ = start_kiv({"poll", "alice", "listen", "--live"});
  const pid_t self_pid = self_poll_->pid();
  // Commune waits until the registry maps alice to this poll's pid, so the psyche's reply has a
  // listener to reach.
  ASSERT_TRUE(wait_until([&] {
    return registry::lookup_pid("alice", kivery::kivery_dir()) == static_cast<std::uint32_t>(self_pid);
  }));

  RunOptions body;
  body.input = "working on the parser; keep me honest\n";
  auto communed = run_kiv({"live", "commune", "alice"}, body);
  ASSERT_EQ(communed.exit_code, 0) << communed.err;

  ASSERT_TRUE(wait_call(2)) << log_text();
  const std::string input = read_file(call(2) / "stdin");
  EXPECT_TRUE(contains(input, "<EVENT type=\"msg\" from=\"\">COMMUNE (")) << input;
  EXPECT_TRUE(contains(input, "): working on the parser; keep me honest</EVENT>")) << input;

  auto line = self_poll_->read_line(20s);
  ASSERT_TRUE(line.has_value()) << log_text();
  // Only the REPLY's content reaches Self, as a message from alice-psyche. The "On it." line
  // outside the tag does not.
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"alice-psyche\">I hear you: keep the parser small</EVENT>");

  auto signed_off = run_kiv({"live", "signoff", "alice", "-m", "done for today"});
  ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_TRUE(contains(signed_off.out, "SIGNED_OFF:alice (psyche notified: yes)")) << signed_off.out;

  ASSERT_TRUE(wait_call(3)) << log_text();
  const std::string last = read_file(call(3) / "stdin");
  EXPECT_TRUE(contains(last, "init_signoff")) << last;
  EXPECT_TRUE(contains(last, "done for today")) << last;
  EXPECT_TRUE(contains(last, "last invocation of this generation")) << last;
  // After its third call the wrapper exits by itself, and it takes no fourth call. It removes the
  // psyche's ready file and its own pid file.
  EXPECT_TRUE(wait_until([&] { return !platform::process_answers(wrapper_pid_); }, 20s)) << log_text();
  EXPECT_FALSE(fs::exists(call(4)));
  EXPECT_FALSE(fs::exists(kivery::ready_file("alice-psyche")));
  EXPECT_FALSE(fs::exists(live::psyche_wrapper_pid_file("alice")));
  // 14 is the length of "saved my notes", the NOTIFY from the third answer.
  EXPECT_TRUE(contains(log_text(), "[MARKER] NOTIFY to alice: 14 chars"));
}

}  // namespace
}  // namespace kiv::test
