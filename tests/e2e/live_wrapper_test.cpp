// The psyche wrapper as a real process: `_psyche-wrapper` started the way
// `live start` starts it, with the stand-in client (tests/scripts/claude and
// ccs) first on PATH. Each test ends its wrapper (and any successor) by pid.
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/agent_ids.hpp"
#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "live/git_history.hpp"
#include "live/psyche_files.hpp"
#include "live/wrapper/claude.hpp"
#include "support/child.hpp"
#include "support/lock_holder.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class LiveWrapperE2E : public TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(standin());
    fs::create_directories(standin() / "answers");
    home.set_env("KIV_STANDIN_DIR", standin().string());
    const char* path = std::getenv("PATH");
    home.set_env("PATH", std::string(KIV_TEST_SCRIPTS) + ":" + (path ? path : "/usr/bin:/bin"));
    // A session id of the test's own must never reach the psyche's client.
    home.set_env("KIV_SESSION_ID", "self-session-not-for-the-psyche");
    home.set_env("KIV_CLIENT_TIMEOUT", std::nullopt);
    home.set_env("KIV_ECHO_WINDOW", std::nullopt);

    auto self = perch_record("alice", "sess-alice", PerchState::Live);
    self.parent_pid = static_cast<std::uint32_t>(::getpid());  // the "Claude Code" that owns Self
    self.cwd = home.work_dir().string();
    write_perch("alice", self);
    write_perch("alice-psyche", perch_record("alice-psyche", "sess-alice", PerchState::Psyche));
    write_file(kivery::ready_file("alice-psyche"), "");
    write_perch("bob", perch_record("bob", "sess-bob", PerchState::Listener));
  }

  void TearDown() override {
    if (wrapper_) end_child(*wrapper_);
    end_leftovers();
    // A successor of a hand-over is not our child: end it through the pid file.
    if (auto pid = live::read_wrapper_pid("alice"); pid && live::is_psyche_wrapper_of(*pid, "alice")) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
      if (!wait_until([&] { return !platform::process_answers(*pid); }, 15s)) {
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
  }

  // The command line of a "stopper" leftover before it becomes a sleep.
  inline static const std::string kStopperArgs{"sh\0-c\0trap 'read -r _ _ _ _ g _", 30};
  // What stand-in calls left running (answers/N.leftover): killed by pid,
  // while the pid still names the leftover's sleep (or its shell).
  void end_leftovers() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(standin(), ec)) {
      const fs::path pid_file = e.path() / "leftover";
      if (!fs::exists(pid_file)) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
      // Gone meanwhile when its command line cannot be read.
      const auto args = kiv::fileio::read_all("/proc/" + std::to_string(pid) + "/cmdline");
      if (args && (args->starts_with(std::string("sleep\0", 6)) || args->starts_with(kStopperArgs))) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  static void end_child(Child& c) {
    c.send_signal(SIGTERM);
    if (!c.wait_exit(15s)) c.send_signal(SIGKILL);
  }

  fs::path standin() const { return home.root() / "standin"; }
  fs::path call(int n) const { return standin() / ("call-" + std::to_string(n)); }
  bool wait_call(int n, std::chrono::milliseconds timeout = 20s) const {
    return wait_until([&] { return fs::exists(call(n) / "recorded"); }, timeout);
  }
  std::string call_file(int n, const std::string& name) const { return read_file(call(n) / name); }
  void answer(const std::string& which, const std::string& text) {
    write_file(standin() / "answers" / which, text);
  }

  fs::path log_path() const { return home.zem_home() / "logs" / "psyche-alice.log"; }
  std::string log_text() const { return fs::exists(log_path()) ? read_file(log_path()) : ""; }
  bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 20s) const {
    return wait_until([&] { return contains(log_text(), needle); }, timeout);
  }
  // The log's texts, without their time stamps.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(log_text())) {
      EXPECT_EQ(line.size() >= 21 && line[10] == 'T' && line[19] == 'Z' && line[20] == ' ', true) << line;
      out.push_back(line.size() > 21 ? line.substr(21) : "");
    }
    return out;
  }

  Child& start_wrapper(std::uint64_t period) {
    wrapper_ = start_kiv({"_psyche-wrapper", "alice", std::to_string(period), "0", "alice-psyche-1-02-03"});
    EXPECT_TRUE(live::write_wrapper_pid("alice", wrapper_->pid()).ok());
    return *wrapper_;
  }

  RunResult send(const std::string& target, const std::string& body, std::optional<std::string> from) {
    std::vector<std::string> args{"send", target};
    if (from) args.push_back(*from);
    RunOptions opts;
    opts.input = body;
    return run_kiv(args, opts);
  }

  std::vector<spool::SpoolEntry> spooled(const std::string& id) const {
    auto all = spool::peek_all(id, kivery::kivery_dir());
    return all.ok() ? *all : std::vector<spool::SpoolEntry>{};
  }
  bool wait_spooled(const std::string& id, const std::string& from, const std::string& body) const {
    return wait_until([&] {
      for (const auto& e : spooled(id)) {
        if (e.from_id == from && e.body == body) return true;
      }
      return false;
    });
  }

  void write_manifest(const fs::path& install) {
    write_file(home.root() / "claude" / "plugins" / "installed_plugins.json",
               "{\"plugins\": {\"zem@tamrek\": [{\"installPath\": \"" + install.string() + "\"}]}}");
  }

  // The bin/kiv of the n-th install a test makes.
  fs::path install_exe(int n) const { return home.root() / ("install-" + std::to_string(n)) / "bin" / "kiv"; }

  // Makes the n-th install's bin/kiv from `content` (none: a copy of kiv)
  // with `mode`, names it in the manifest, and gives its path.
  fs::path place_install(int n, const std::optional<std::string>& content, fs::perms mode) {
    const fs::path exe = install_exe(n);
    if (content) {
      // A script runs as /dev/fd/N, not under its own name: "$0" in it
      // stands for the path it lies at, for the files it keeps beside itself.
      std::string text = *content;
      for (std::size_t at = 0; (at = text.find("$0", at)) != std::string::npos; at += exe.string().size()) {
        text.replace(at, 2, exe.string());
      }
      write_file(exe, text);
    } else {
      fs::create_directories(exe.parent_path());
      fs::copy_file(KIV_BINARY, exe);
    }
    fs::permissions(exe, mode, fs::perm_options::replace);
    write_manifest(exe.parent_path().parent_path());
    return exe;
  }

  fs::path in_hand() const { return kivery::perch_dir("alice-psyche") / "input-in-hand"; }
  std::vector<fs::path> set_aside_inputs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(kivery::perch_dir("alice-psyche"))) {
      if (e.path().filename().string().starts_with("input-unanswered-")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // How many REPLYs to `target` the log says were dropped for the hourly bound.
  std::size_t dropped_replies(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& t : log_texts()) {
      n += t == "[MARKER] REPLY to " + target + " dropped: that psyche had 10 REPLYs within the last hour";
    }
    return n;
  }
  // Kills the wrapper outright and reaps it.
  void kill_wrapper() {
    wrapper_->send_signal(SIGKILL);
    ASSERT_TRUE(wrapper_->wait_exit(10s).has_value());
  }
  pid_t start_run_with_a_deaf_leftover();
  pid_t leave_client_group_behind();
  pid_t hold_guard_in_its_grace();

  std::unique_ptr<Child> wrapper_;
};


TEST_F(LiveWrapperE2E, FreshSessionThenAMessageAndTheMarkersOfItsAnswer) {
  answer("2.answer", "Thinking...\n<REPLY>got it</REPLY>\n<NOTIFY>heads up</NOTIFY>\n<MOOD>calm</MOOD>\n");
  start_wrapper(1200);

  ASSERT_TRUE(wait_call(1)) << log_text();
  EXPECT_EQ(call_file(1, "name"), "claude\n");
  const auto init_args = lines_of(call_file(1, "args"));
  ASSERT_EQ(init_args.size(), 5u);
  EXPECT_EQ(init_args[0], "-p");
  EXPECT_EQ(init_args[1], "--session-id");
  EXPECT_EQ(init_args[3], "--permission-mode");
  EXPECT_EQ(init_args[4], "acceptEdits");
  const std::string uuid = init_args[2];
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(call_file(1, "cwd"), fs::canonical(home.zem_home() / "psyches" / "tracked").string() + "\n");
  EXPECT_EQ(call_file(1, "env"), "KIV_ECHO_COMMUNE=1\nKIV_SESSION_ID=<unset>\n");
  EXPECT_EQ(call_file(1, "stdin"), live::wrapper::claude::builtin_instructions("alice", 1));

  // The generation moved on and was recorded.
  auto status = live::read_psyche_status("alice");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->generation, 1u);
  EXPECT_EQ(status->session_name, "alice-psyche-1-02-03");
  EXPECT_TRUE(status->last_started.ends_with("Z"));
  if (live::git_history::git_available()) {
    auto subjects = live::git_history::run_git(home.zem_home() / "psyches" / "tracked", {"log", "--format=%s"});
    ASSERT_TRUE(subjects.ok());
    EXPECT_EQ(subjects->out, "alice g1 start\n");
  }

  auto sent = send("alice-psyche", "hello psyche", "bob");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(wait_call(2)) << log_text();
  EXPECT_EQ(lines_of(call_file(2, "args")),
            (std::vector<std::string>{"-p", "--resume", uuid, "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(call_file(2, "stdin"), "<EVENT type=\"msg\" from=\"bob\">hello psyche</EVENT>\n");
  EXPECT_EQ(call_file(2, "env"), "KIV_ECHO_COMMUNE=1\nKIV_SESSION_ID=<unset>\n");

  EXPECT_TRUE(wait_spooled("bob", "alice-psyche", "got it")) << log_text();
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "heads up")) << log_text();
  ASSERT_TRUE(wait_log("[MARKER] unknown marker type: MOOD"));
  const auto texts = log_texts();
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("wrapper started gen=0 session=alice-psyche-1-02-03 handoff_hydrated=false"));
  EXPECT_TRUE(has("poll iteration 1 starting"));
  EXPECT_TRUE(has("ready file exists: true"));
  EXPECT_TRUE(has("poll exited code=0 stderr="));
  EXPECT_TRUE(has("poll returned " + std::to_string(call_file(2, "stdin").size()) + " bytes"));
  EXPECT_TRUE(has("[MARKER] REPLY to bob: 6 chars"));
  EXPECT_TRUE(has("[MARKER] NOTIFY to alice: 8 chars"));
  EXPECT_FALSE(fs::exists(call(3)));
}

TEST_F(LiveWrapperE2E, ReplyToAMessageWithoutSenderGoesToSelf) {
  answer("2.answer", "<REPLY>noted</REPLY>");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "COMMUNE (2026-05-13 10:00:00 PDT): working on the parser", std::nullopt).exit_code,
            0);
  ASSERT_TRUE(wait_call(2));
  EXPECT_TRUE(contains(call_file(2, "stdin"), "from=\"\">COMMUNE (2026-05-13 10:00:00 PDT): working on the parser"));
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "noted")) << log_text();
}

TEST_F(LiveWrapperE2E, QuietPeriodGivesAPulseTriggerWithThePassiveContext) {
  const std::int64_t due = std::time(nullptr) + 3600;
  fs::create_directories(home.zem_home() / "pulses");
  write_file(home.zem_home() / "pulses" / "alice.json",
             "[{\"epoch\": " + std::to_string(due) + ", \"message\": \"stand-up\"}]");
  answer("2.answer", "<NOTIFY>time to stretch</NOTIFY>");
  start_wrapper(1);

  ASSERT_TRUE(wait_call(2)) << log_text();
  const std::string block = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " + std::to_string(due) +
                            ": \"stand-up\"\nFile path: " + (home.zem_home() / "pulses" / "alice.json").string() +
                            "\n[/PASSIVE_CONTEXT]\n";
  EXPECT_TRUE(call_file(1, "stdin").ends_with(block)) << "the fresh session sees it too";
  const std::string pulse = call_file(2, "stdin");
  EXPECT_TRUE(pulse.starts_with("PULSE_TRIGGER")) << pulse;
  EXPECT_TRUE(pulse.ends_with(block)) << pulse;
  EXPECT_EQ(lines_of(call_file(2, "args"))[1], "--resume");
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "time to stretch")) << log_text();
}

TEST_F(LiveWrapperE2E, SignoffNoticeGetsTheFinalCallAndEndsTheWrapper) {
  answer("2.answer", "<NOTIFY>context saved, bye</NOTIFY>");
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  const std::string notice = "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13 10:00:00 PDT\">Signoff initiated by Self</EVENT>";
  ASSERT_EQ(send("alice-psyche", notice, std::nullopt).exit_code, 0);

  auto code = w.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(wait_call(2));
  const std::string input = call_file(2, "stdin");
  EXPECT_TRUE(contains(input, "init_signoff"));
  EXPECT_TRUE(contains(input, "Signoff initiated by Self"));
  EXPECT_TRUE(contains(input, "last invocation of this generation"));
  EXPECT_TRUE(contains(input, "alice.md"));
  EXPECT_FALSE(fs::exists(call(3)));
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "context saved, bye"));
  // Cleaned up: the psyche stops receiving, its record stays, our pid file goes.
  EXPECT_FALSE(fs::exists(kivery::ready_file("alice-psyche")));
  EXPECT_TRUE(fs::exists(kivery::info_path("alice-psyche")));
  EXPECT_FALSE(fs::exists(live::psyche_wrapper_pid_file("alice")));
}

TEST_F(LiveWrapperE2E, StaleSignoffFromAnEarlierGenerationIsDrainedNotObeyed) {
  ASSERT_TRUE(spool::spool_message("alice-psyche", "",
                                   "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>",
                                   kivery::kivery_dir())
                  .ok());
  {
    auto db = spool::open_spool("alice-psyche", kivery::kivery_dir());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("UPDATE messages SET created_at = created_at - 3600").ok());
  }
  start_wrapper(1200);
  ASSERT_TRUE(wait_log("drained 1 stale init_signoff message(s)"));
  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  ASSERT_EQ(send("alice-psyche", "still there?", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2));
  EXPECT_EQ(call_file(2, "stdin"), "<EVENT type=\"msg\" from=\"bob\">still there?</EVENT>\n");
}

TEST_F(LiveWrapperE2E, AStopEndsAWaitForALockThatAnotherProcessKeeps) {
  // The context lock and the psyche's take lock are kept elsewhere for good
  // (stopped, or stuck on a full disk): a stop signal ends each wait at once,
  // and the step that needed the lock is left for the next start.
  struct Case {
    const char* name;
    fs::path lock;
    std::string started;  // logged before the wait
    std::string skipped;  // logged when the stop ends it
  };
  const std::vector<Case> cases = {
      {"context lock", kivery::locks_dir() / "alice.md.lock", "init_session: fresh session gen=",
       "init_session: git commit skipped: stopped while waiting for the lock "},
      {"take lock", spool::take_lock_path("alice-psyche", kivery::kivery_dir()), "init_session: session ",
       "stale init_signoff drain skipped: stopped while waiting for the lock "},
  };
  for (const auto& c : cases) {
    fs::remove(log_path());
    LockHolder holder(c.lock);
    Child& w = start_wrapper(1200);
    ASSERT_TRUE(wait_log(c.started)) << c.name << ": " << log_text();
    w.send_signal(SIGTERM);
    const auto code = w.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_EQ(*code, 0) << c.name;
    EXPECT_TRUE(contains(log_text(), c.skipped + c.lock.string())) << c.name << ": " << log_text();
    EXPECT_TRUE(contains(log_text(), "wrapper stopped by signal 15")) << c.name;
    wrapper_.reset();
    write_file(kivery::ready_file("alice-psyche"), "");
  }
}

TEST_F(LiveWrapperE2E, ANewInstallThatCannotServeLeavesTheWrapperServing) {
  // New installs that cannot take over, one after another: each is logged
  // once, the wrapper goes on answering, and its inner polls defer at most
  // once to each, before the wrapper has tried it (three deferring polls in
  // a row used to end the loop).
  struct Broken {
    const char* what;
    const char* content;  // none: a copy of kiv itself
    fs::perms mode;
    std::string why;
  };
  const std::vector<Broken> cases = {
      {"is empty", "", fs::perms::owner_all, "it could not be started: Exec format error; it is tried again later"},
      {"dies at once", "#!/bin/sh\nexit 1\n", fs::perms::owner_all,
       "--version exited with code 1; it is tried again later"},
      {"may be rewritten by anyone", nullptr, fs::perms::all, "others may write "},
  };
  Child* w = nullptr;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path exe =
        place_install(n, c.content ? std::optional<std::string>(c.content) : std::nullopt, c.mode);
    if (w == nullptr) {
      w = &start_wrapper(1200);
      ASSERT_TRUE(wait_call(1)) << log_text();
    }
    // Looked at by the turn after the one that waits now.
    const std::string body = "message " + std::to_string(++n);
    answer(std::to_string(n + 1) + ".answer", "<REPLY>answer " + std::to_string(n) + "</REPLY>");
    ASSERT_EQ(send("alice-psyche", body, "bob").exit_code, 0);
    ASSERT_TRUE(wait_spooled("bob", "alice-psyche", "answer " + std::to_string(n))) << log_text();
    std::string said = "HANDOFF wrapper: the new install " + exe.string() + " is not taken: " + c.why;
    if (said.ends_with("others may write ")) said += exe.string();
    ASSERT_TRUE(wait_log(said)) << log_text();
    EXPECT_TRUE(platform::process_answers(w->pid()));
  }
  const std::string log = log_text();
  std::size_t deferrals = 0;
  for (const auto& line : log_texts()) deferrals += line.starts_with("poll signaled HANDOFF_DEFER");
  EXPECT_LE(deferrals, cases.size()) << log;
  EXPECT_FALSE(contains(log, "too many times in a row")) << log;
  EXPECT_FALSE(fs::exists(kivery::perch_dir("alice-psyche") / "wrapper-state.json")) << "no hand-over was tried";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string exe = install_exe(static_cast<int>(i)).string();
    std::size_t count = 0;
    for (const auto& line : log_texts()) count += line.starts_with("HANDOFF wrapper: the new install " + exe + " ");
    EXPECT_EQ(count, 1u) << exe << "\n" << log;
  }

  // The last one made private: the waiting inner poll defers to it, and the
  // wrapper hands over.
  const fs::path last = install_exe(static_cast<int>(cases.size()) - 1);
  fs::permissions(last, fs::perms::owner_all, fs::perm_options::replace);
  auto code = w->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(wait_log("HANDOFF wrapper (from defer): target=" + last.string())) << log_text();
  auto successor = live::read_wrapper_pid("alice");
  ASSERT_TRUE(successor.has_value());
  EXPECT_TRUE(live::is_psyche_wrapper_of(*successor, "alice"));
}

TEST_F(LiveWrapperE2E, ASuccessorThatDoesNotTakeOverLeavesTheWrapperServing) {
  // Installs that answer as kiv, but whose wrapper dies at once or hangs
  // before it takes the hand-off state: the old wrapper carries on, ends a
  // hung successor, and its inner polls go on serving instead of deferring.
  struct Successor {
    const char* what;
    const char* then;  // what the install does when started as a wrapper
  };
  const Successor cases[] = {
      {"dies at once", "exit 1"},
      {"hangs", "exec sleep 300"},
  };
  Child* w = nullptr;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path exe = place_install(n,
                                       std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'kiv 9.9.9'; exit 0; fi\n") +
                                           "echo $$ > \"$0.pid\"\n" + c.then + "\n",
                                       fs::perms::owner_all);
    if (w == nullptr) w = &start_wrapper(1200);
    ASSERT_TRUE(wait_log("HANDOFF wrapper: the new wrapper pid=", 30s)) << log_text();
    ASSERT_TRUE(wait_log(" of " + exe.string() + " did not take over; it is tried again later", 30s)) << log_text();
    // The successor that was started is gone, whatever it did.
    ASSERT_TRUE(fs::exists(exe.string() + ".pid"));
    const std::int64_t successor = std::stoll(read_file(exe.string() + ".pid"));
    EXPECT_TRUE(test::wait_until([&] { return !platform::process_answers(successor); })) << successor;

    const std::string body = "message " + std::to_string(++n);
    answer(std::to_string(n + 1) + ".answer", "<REPLY>answer " + std::to_string(n) + "</REPLY>");
    ASSERT_EQ(send("alice-psyche", body, "bob").exit_code, 0);
    ASSERT_TRUE(wait_spooled("bob", "alice-psyche", "answer " + std::to_string(n))) << log_text();
    EXPECT_TRUE(platform::process_answers(w->pid()));
    EXPECT_EQ(live::read_wrapper_pid("alice"), std::optional<std::int64_t>(w->pid()));
  }
  // Each was tried once: while it rests, neither the wrapper nor its inner
  // polls go back to it.
  for (int i = 0; i < n; ++i) {
    const std::string exe = install_exe(i).string();
    std::size_t tries = 0;
    for (const auto& line : log_texts()) tries += contains(line, " of " + exe + " did not take over");
    EXPECT_EQ(tries, 1u) << exe << "\n" << log_text();
  }
  EXPECT_FALSE(fs::exists(kivery::perch_dir("alice-psyche") / "wrapper-state.json"));
}

TEST_F(LiveWrapperE2E, AFlakyOrHangingInstallIsProbedOnceAndNeverEndsTheWrapper) {
  // Installs whose --version (each run counted in <bin/kiv>.runs) fails now
  // and then, or hangs: the wrapper probes each once and lets it rest, its
  // inner polls neither probe it nor defer to it, and turn after turn the
  // wrapper keeps answering (three deferring polls in a row used to end it).
  struct Flawed {
    const char* what;
    const char* on_version;  // what the script does for --version, after counting the run
  };
  const Flawed cases[] = {
      {"hangs", "exec sleep 30"},
      {"passes every other run", "if [ $(($(wc -l < \"$0.runs\") % 2)) -eq 1 ]; then exit 1; fi\necho 'kiv 9.9.9'"},
  };
  Child* w = nullptr;
  int n = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path exe = place_install(static_cast<int>(i),
                                       std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then\necho run >> \"$0.runs\"\n") +
                                           cases[i].on_version + "\nexit 0\nfi\nexit 1\n",
                                       fs::perms::owner_all);
    if (w == nullptr) {
      w = &start_wrapper(1200);
      ASSERT_TRUE(wait_call(1)) << log_text();
    }
    for (int turn = 0; turn < 3; ++turn) {
      const std::string body = "message " + std::to_string(++n);
      answer(std::to_string(n + 1) + ".answer", "<REPLY>answer " + std::to_string(n) + "</REPLY>");
      ASSERT_EQ(send("alice-psyche", body, "bob").exit_code, 0);
      ASSERT_TRUE(wait_spooled("bob", "alice-psyche", "answer " + std::to_string(n))) << log_text();
    }
    EXPECT_EQ(read_file(exe.string() + ".runs"), "run\n") << log_text();
    EXPECT_TRUE(platform::process_answers(w->pid()));
  }
  EXPECT_FALSE(contains(log_text(), "too many times in a row")) << log_text();
}

TEST_F(LiveWrapperE2E, AProbeThatFailedInAnotherProcessHoldsForTheWrapperToo) {
  // A stream poll of the same data home probes a failing install first: the
  // wrapper finds it resting and does not run it again.
  const fs::path exe = place_install(0, "#!/bin/sh\necho run >> \"$0.runs\"\nexit 1\n", fs::perms::owner_all);
  auto poll = start_kiv({"poll", "elsewhere"});
  ASSERT_TRUE(wait_until([&] {
    return contains(poll->err(), "the new install " + exe.string() + " is not taken: --version exited with code 1");
  })) << poll->err();
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_call(1)) << log_text();
  answer("2.answer", "<REPLY>answered</REPLY>");
  ASSERT_EQ(send("alice-psyche", "after the check", "bob").exit_code, 0);
  ASSERT_TRUE(wait_spooled("bob", "alice-psyche", "answered")) << log_text();
  EXPECT_EQ(read_file(exe.string() + ".runs"), "run\n");
  EXPECT_FALSE(contains(log_text(), exe.string())) << log_text();
  EXPECT_TRUE(platform::process_answers(w.pid()));
  end_child(*poll);
}

TEST_F(LiveWrapperE2E, ALauncherInstallIsHandedOverToOnce) {
  // bin/kiv is a script that runs a kiv build elsewhere: the successor runs
  // that build and must not hand over to bin/kiv again, nor its inner polls
  // defer to it.
  const fs::path build = home.root() / "build" / "kiv";
  fs::create_directories(build.parent_path());
  fs::copy_file(KIV_BINARY, build);
  fs::permissions(build, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path exe = place_install(
      0, "#!/bin/sh\necho run >> \"$0.runs\"\nexec '" + build.string() + "' \"$@\"\n", fs::perms::owner_all);

  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  auto code = w.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  auto successor = live::read_wrapper_pid("alice");
  ASSERT_TRUE(successor.has_value());
  EXPECT_EQ(platform::process_exe(*successor), build);
  ASSERT_TRUE(wait_log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json")) << log_text();

  // Serving: a message reaches the session through the successor's inner
  // poll, which runs only after the successor's own check.
  ASSERT_EQ(send("alice-psyche", "after the update", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  std::size_t hand_overs = 0;
  for (const auto& line : log_texts()) hand_overs += line.starts_with("HANDOFF wrapper: new pid=");
  EXPECT_EQ(hand_overs, 1u) << log_text();
  EXPECT_FALSE(contains(log_text(), "HANDOFF_DEFER")) << log_text();
  EXPECT_EQ(read_file(exe.string() + ".runs"), "run\nrun\n") << "its probe and its start";
  EXPECT_EQ(live::read_wrapper_pid("alice"), successor);
}

// A process of ours that waits to be killed, started with pid `pid` (which
// must be free); killed and reaped when this goes. None where choosing the
// pid of a new process is not allowed (it takes CAP_SYS_ADMIN or
// CAP_CHECKPOINT_RESTORE in our pid namespace, which a container often lacks).
class ProcessWithPid {
 public:
  explicit ProcessWithPid(pid_t pid) {
    if (pid <= 0) return;
    pid_t chosen[] = {pid};
    struct clone_args args {};
    args.set_tid = reinterpret_cast<std::uint64_t>(chosen);
    args.set_tid_size = 1;
    args.exit_signal = SIGCHLD;
    const long got = ::syscall(SYS_clone3, &args, sizeof args);
    if (got == 0) {
      for (;;) ::pause();
    }
    pid_ = got > 0 ? static_cast<pid_t>(got) : -1;
  }
  ~ProcessWithPid() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessWithPid(const ProcessWithPid&) = delete;
  ProcessWithPid& operator=(const ProcessWithPid&) = delete;
  bool started() const { return pid_ > 0; }
  bool signalled() const { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(LiveWrapperE2E, ASuccessorThatHasEndedIsNeverSignalled) {
  // The successor ends without taking over, and its pid is used again by
  // another process before the wrapper looks: that process is left alone.
  // Orphans of the wrapper's children come to this process, so that the
  // test, not the system, reaps the successor when it ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerReaper {
    ~NoLongerReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_longer_reaper;
  const fs::path exe = place_install(0,
                                     "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'kiv 9.9.9'; exit 0; fi\n"
                                     "echo $$ > \"$0.pid\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.05; done\nexit 1\n",
                                     fs::perms::owner_all);
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_until([&] { return fs::exists(exe.string() + ".pid") && read_file(exe.string() + ".pid").ends_with("\n"); }, 30s))
      << log_text();
  const pid_t successor = static_cast<pid_t>(std::stol(read_file(exe.string() + ".pid")));

  // The wrapper held while the successor ends and its pid goes to another.
  w.send_signal(SIGSTOP);
  write_file(exe.string() + ".go", "");
  const bool reaped = ::waitpid(successor, nullptr, 0) == successor;
  const ProcessWithPid other(reaped ? successor : 0);
  w.send_signal(SIGCONT);
  ASSERT_TRUE(reaped);
  if (!other.started()) GTEST_SKIP() << "this machine does not let a process choose the pid of a new one";

  EXPECT_TRUE(wait_log(" of " + exe.string() + " did not take over; it is tried again later", 30s)) << log_text();
  EXPECT_TRUE(platform::process_answers(w.pid()));
  EXPECT_FALSE(other.signalled()) << "the process that took the pid was signalled";
}

TEST_F(LiveWrapperE2E, HandOverKeepsTheSessionAndRewritesThePidFile) {
  const fs::path install = home.root() / "install";
  fs::create_directories(install / "bin");
  fs::copy_file(KIV_BINARY, install / "bin" / "kiv");
  fs::permissions(install / "bin" / "kiv", fs::perms::owner_all);
  write_manifest(install);

  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  const std::string uuid = lines_of(call_file(1, "args"))[2];
  auto code = w.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);

  auto successor = live::read_wrapper_pid("alice");
  ASSERT_TRUE(successor.has_value());
  EXPECT_NE(*successor, w.pid());
  EXPECT_TRUE(live::is_psyche_wrapper_of(*successor, "alice"));
  ASSERT_TRUE(wait_log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json")) << log_text();
  EXPECT_TRUE(contains(log_text(), "wrapper started gen=1 session=alice-psyche-1-02-03 handoff_hydrated=true"));
  EXPECT_TRUE(contains(log_text(), "HANDOFF wrapper: new pid=" + std::to_string(*successor) + ", exiting"));
  EXPECT_TRUE(fs::exists(kivery::ready_file("alice-psyche"))) << "no clean-up at a hand-over";

  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  ASSERT_EQ(send("alice-psyche", "after the update", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  EXPECT_EQ(lines_of(call_file(2, "args")),
            (std::vector<std::string>{"-p", "--resume", uuid, "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(live::read_psyche_status("alice")->generation, 1u) << "no new generation";
}

TEST_F(LiveWrapperE2E, UnansweredPulseRecoversWithCcsAndKeepsIt) {
  answer("2.exit", "1");
  answer("2.stderr", "session busy");
  answer("3.exit", "1");
  answer("4.answer", "<NOTIFY>recovered</NOTIFY>");
  start_wrapper(1);

  ASSERT_TRUE(wait_call(5)) << log_text();
  EXPECT_EQ(call_file(2, "name"), "claude\n");
  EXPECT_EQ(call_file(3, "name"), "claude\n");
  EXPECT_EQ(call_file(4, "name"), "ccs\n");
  EXPECT_EQ(call_file(5, "name"), "ccs\n");
  EXPECT_TRUE(call_file(3, "stdin").starts_with("PULSE_TRIGGER"));
  EXPECT_TRUE(call_file(4, "stdin").starts_with("PULSE_TRIGGER"));
  EXPECT_EQ(lines_of(call_file(4, "args"))[1], "--resume");
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "recovered"));
  EXPECT_TRUE(contains(log_text(), "client claude gave no answer: exit=1 stderr=session busy"));
}

TEST_F(LiveWrapperE2E, ClientPastItsTimeLimitCountsAsNoAnswer) {
  home.set_env("KIV_CLIENT_TIMEOUT", "1");
  answer("2.sleep", "300");
  start_wrapper(1);
  ASSERT_TRUE(wait_call(3, 30s)) << log_text();
  EXPECT_TRUE(contains(log_text(), "client claude ended after its time limit of 1s; no answer"));
  EXPECT_TRUE(contains(log_text(), "pulse trigger unanswered: recovery tier 1 (claude)"));
}

TEST_F(LiveWrapperE2E, MissingClientIsLoggedAndTheMessageKept) {
  home.set_env("PATH", "/usr/bin:/bin");
  start_wrapper(1200);
  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  EXPECT_TRUE(contains(log_text(), "client claude not found on PATH (/usr/bin:/bin)")) << log_text();
  ASSERT_EQ(send("alice-psyche", "is anyone there", "bob").exit_code, 0);
  const std::string event = "<EVENT type=\"msg\" from=\"bob\">is anyone there</EVENT>\n";
  ASSERT_TRUE(wait_log("client input of " + std::to_string(event.size()) + " bytes kept in ")) << log_text();
  const auto aside = set_aside_inputs();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(contains(log_text(), aside[0].string() + " (no answer)"));
  EXPECT_EQ(read_file(aside[0]), event);
  EXPECT_FALSE(fs::exists(in_hand())) << "set aside, not left for a successor";
  ASSERT_TRUE(wait_log("poll iteration 2 starting")) << "the loop goes on";
}

TEST_F(LiveWrapperE2E, RemovedReadyFileEndsTheLoopWithCleanup) {
  Child& w = start_wrapper(1);
  ASSERT_TRUE(wait_call(1));
  fs::remove(kivery::ready_file("alice-psyche"));
  auto code = w.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(live::psyche_wrapper_pid_file("alice")));
}

TEST_F(LiveWrapperE2E, SelfGoneIsConfirmedAsOrphan) {
  start_wrapper(1);
  ASSERT_TRUE(wait_call(1));
  fs::remove(kivery::info_path("alice"));
  auto code = wrapper_->wait_exit(40s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(contains(log_text(), "orphan confirmed, breaking inner-poll loop"));
  EXPECT_FALSE(fs::exists(kivery::ready_file("alice-psyche")));
}

TEST_F(LiveWrapperE2E, StopSignalEndsTheInnerPollAndCleansUp) {
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  w.send_signal(SIGTERM);
  auto code = w.wait_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(contains(log_text(), "wrapper stopped by signal 15"));
  EXPECT_FALSE(fs::exists(kivery::ready_file("alice-psyche")));
}

TEST_F(LiveWrapperE2E, EchoCommuneHandsSelfsRecentTranscriptToThePsyche) {
  home.set_env("KIV_ECHO_WINDOW", "0");
  const std::int64_t now = std::time(nullptr);
  kivery::write_last_commune_epoch("alice", now - 100);
  // Claude Code's transcript lines: a user's content is a text, an
  // assistant's a list of blocks.
  auto transcript_line = [](const std::string& type, std::int64_t at, const std::string& text) {
    nlohmann::json content = text;
    if (type == "assistant") content = nlohmann::json::array({{{"type", "text"}, {"text", text}}});
    nlohmann::json j = {{"type", type},
                        {"message", {{"role", type}, {"content", content}}},
                        {"timestamp", agent_ids::format_iso_utc(at)}};
    return j.dump() + "\n";
  };
  const fs::path transcript = home.root() / "claude" / "projects" /
                              kivery::encode_project_path(home.work_dir()) / "sess-alice.jsonl";
  fs::create_directories(transcript.parent_path());
  write_file(transcript, transcript_line("user", now - 200, "before the last commune") +
                             transcript_line("user", now - 50, "please refactor the parser") +
                             transcript_line("assistant", now - 40, "refactored it"));
  // Self goes idle: the idle hook arms the sentinel.
  const fs::path sentinel = kivery::perch_dir("alice-psyche") / ".more-done";
  home.set_env("KIV_ECHO_COMMUNE", std::nullopt);
  RunOptions idle;
  idle.input = R"({"session_id":"sess-alice","hook_event_name":"Notification"})";
  ASSERT_EQ(run_kiv({"hook-idle"}, idle).exit_code, 0);
  ASSERT_TRUE(fs::exists(sentinel));
  start_wrapper(1200);

  ASSERT_TRUE(wait_call(2)) << log_text();
  EXPECT_TRUE(contains(log_text(), "echo commune due: firing for session sess-alice"));
  EXPECT_TRUE(contains(log_text(), "echo commune exited code=0"));
  EXPECT_FALSE(fs::exists(kivery::perch_dir("alice-psyche") / ".more-done"));
  const std::string input = call_file(2, "stdin");
  EXPECT_TRUE(contains(input, "ECHO_COMMUNE (")) << input;
  EXPECT_TRUE(contains(input, "please refactor the parser")) << input;
  EXPECT_TRUE(contains(input, "refactored it")) << input;
  EXPECT_FALSE(contains(input, "before the last commune")) << input;
  EXPECT_GT(std::stoll(read_file(kivery::last_commune_epoch_path("alice"))), now - 100);

  // Self works on and goes idle again: a fresh window, fired at the next turn
  // with only what is new since the first echo. The idle comes while the
  // wrapper waits in its next poll, past that turn's look at the sentinel:
  // an earlier one would be fired at once (the window is 0) and the
  // sentinel gone before it could be seen here.
  auto polls_begun = [&] {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find("ready file exists: true"); at != std::string::npos;
         at = log.find("ready file exists: true", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return polls_begun() >= 2; }, 20s)) << log_text();
  write_file(transcript, read_file(transcript) + transcript_line("user", now + 30, "now the lexer"));
  ASSERT_EQ(run_kiv({"hook-idle"}, idle).exit_code, 0);
  ASSERT_TRUE(fs::exists(sentinel)) << log_text();
  ASSERT_EQ(send("alice-psyche", "wake up", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(4)) << log_text();
  EXPECT_FALSE(fs::exists(sentinel));
  // The echo and the message come as two turns, in either order.
  std::string second = call_file(3, "stdin");
  if (!contains(second, "ECHO_COMMUNE (")) second = call_file(4, "stdin");
  EXPECT_TRUE(contains(second, "ECHO_COMMUNE (")) << second;
  EXPECT_TRUE(contains(second, "now the lexer")) << second;
  EXPECT_FALSE(contains(second, "refactored it")) << second;
}

// ---- faults --------------------------------------------------------------------

TEST_F(LiveWrapperE2E, MarkerContentThatIsNotUtf8GoesOutRepaired) {
  // A listening recipient: its listener refuses a frame that is not UTF-8.
  write_perch("bob", perch_record("bob", "sess-bob", PerchState::Listener));
  auto bob = start_kiv({"poll", "bob"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(kivery::ready_file("bob")); }));
  answer("2.answer", "<REPLY>caf\xff\xfe ok</REPLY>\n<NOTIFY>half \xc3</NOTIFY>");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "how is it going", "bob").exit_code, 0);
  auto line = bob->read_line(20s);
  ASSERT_TRUE(line.has_value()) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"alice-psyche\">caf\xef\xbf\xbd\xef\xbf\xbd ok</EVENT>");
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "half \xef\xbf\xbd")) << log_text();
  EXPECT_TRUE(spooled("bob").empty()) << "nothing left in the recipient's spool";
  EXPECT_TRUE(contains(log_text(), "[MARKER] REPLY to bob: content was not UTF-8; its ill-formed bytes were "
                                   "replaced with U+FFFD"));
  EXPECT_TRUE(contains(log_text(), "[MARKER] NOTIFY to alice: content was not UTF-8"));
  bob->send_signal(SIGTERM);
  EXPECT_TRUE(bob->wait_exit(10s).has_value());
}

TEST_F(LiveWrapperE2E, FailedFirstLaunchIsLaunchedAgainWithTheInstructions) {
  answer("1.exit", "1");
  answer("1.stderr", "crashed");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  const std::string first_uuid = lines_of(call_file(1, "args"))[2];
  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  ASSERT_EQ(send("alice-psyche", "are you there", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  const auto args = lines_of(call_file(2, "args"));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "--session-id") << "no session to resume yet";
  EXPECT_NE(args[2], first_uuid) << "a session id of its own";
  const std::string event = "<EVENT type=\"msg\" from=\"bob\">are you there</EVENT>\n";
  EXPECT_EQ(call_file(2, "stdin"), live::wrapper::claude::builtin_instructions("alice", 1) + "\n" + event);
  ASSERT_TRUE(wait_log("session " + args[2] + " created")) << log_text();

  // Created now: the next message resumes it.
  ASSERT_EQ(send("alice-psyche", "still there", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(3)) << log_text();
  EXPECT_EQ(lines_of(call_file(3, "args")),
            (std::vector<std::string>{"-p", "--resume", args[2], "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(live::read_psyche_status("alice")->generation, 1u) << "one generation, launched twice";
}

TEST_F(LiveWrapperE2E, MessageInHandOutlivesAWrapperKilledDuringItsRun) {
  answer("2.sleep", "30");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "remember the milk", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  const std::string event = "<EVENT type=\"msg\" from=\"bob\">remember the milk</EVENT>\n";
  EXPECT_EQ(read_file(in_hand()), event) << "kept before the message was taken";
  kill_wrapper();

  // The next wrapper (as a revive starts it) hands it to its first run.
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(3)) << log_text();
  EXPECT_EQ(lines_of(call_file(3, "args"))[1], "--session-id");
  EXPECT_TRUE(call_file(3, "stdin").ends_with("\n" + event)) << call_file(3, "stdin");
  EXPECT_TRUE(call_file(3, "stdin").starts_with(live::wrapper::claude::builtin_instructions("alice", 1)));
  ASSERT_TRUE(wait_log("handing it to the first run")) << log_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(in_hand()); })) << "answered: settled";
  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  EXPECT_FALSE(fs::exists(call(4))) << "handed over once";
}

// ---- answers that cannot be stored at once ----------------------------------

// Self's spool cannot be written (a folder in its place) and nobody listens
// for Self: the NOTIFY is kept beside the message in hand, the log says why,
// the message is settled, and once the spool is back the answer reaches it
// exactly once, with no further message or pulse to prompt it.
TEST_F(LiveWrapperE2E, AnAnswerSelfsSpoolCannotTakeIsKeptAndStoredOnceItCan) {
  answer("2.answer", "<NOTIFY>the build is green</NOTIFY>");
  const fs::path self_spool = kivery::perch_dir("alice") / "spool.db";
  const fs::path kept = kivery::perch_dir("alice-psyche") / "answers-kept";
  fs::create_directories(self_spool / "x");
  start_wrapper(3600);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "how is the build?", "bob").exit_code, 0);
  ASSERT_TRUE(wait_log("[MARKER] NOTIFY to alice not stored: ")) << log_text();
  EXPECT_TRUE(wait_log("; kept in " + kept.string() + ", tried again every 3s")) << log_text();
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_NE(read_file(kept).find("the build is green"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(in_hand()); })) << "kept answers settle the message";

  fs::remove_all(self_spool);
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "the build is green")) << log_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(kept); })) << log_text();
  EXPECT_TRUE(wait_log("[MARKER] NOTIFY to alice: stored after ")) << log_text();
  const auto rows = spooled("alice");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const spool::SpoolEntry& e) { return e.body == "the build is green"; }),
            1);
  EXPECT_FALSE(fs::exists(call(3))) << "no other message or pulse was needed";
}

// Neither Self's spool nor the file that keeps answers can be written: the
// answer lives in the wrapper alone, so the message stays in hand and the
// next message waits in the psyche's spool until the answer is stored.
TEST_F(LiveWrapperE2E, AnAnswerThatCannotBeKeptHoldsTheMessageInHand) {
  answer("2.answer", "<NOTIFY>first answer</NOTIFY>");
  answer("3.answer", "<REPLY>second answer</REPLY>");
  const fs::path self_spool = kivery::perch_dir("alice") / "spool.db";
  const fs::path kept = kivery::perch_dir("alice-psyche") / "answers-kept";
  fs::create_directories(self_spool / "x");
  fs::create_directories(kept / "x");
  start_wrapper(3600);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "first question", "bob").exit_code, 0);
  ASSERT_TRUE(wait_log("[MARKER] NOTIFY to alice not stored: ")) << log_text();
  ASSERT_TRUE(wait_log("answers held in memory alone: the next message waits")) << log_text();
  EXPECT_TRUE(contains(log_text(), "; kept in memory only, tried again every 3s")) << log_text();
  EXPECT_EQ(read_file(in_hand()), "<EVENT type=\"msg\" from=\"bob\">first question</EVENT>\n");

  ASSERT_EQ(send("alice-psyche", "second question", "bob").exit_code, 0);
  // The wrapper holds before it polls again: the second message waits.
  EXPECT_EQ(spooled("alice-psyche").size(), 1u);
  EXPECT_FALSE(fs::exists(call(3)));

  fs::remove_all(self_spool);
  fs::remove_all(kept);
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "first answer")) << log_text();
  ASSERT_TRUE(wait_call(3)) << log_text();
  EXPECT_EQ(call_file(3, "stdin").rfind("<EVENT type=\"msg\" from=\"bob\">second question</EVENT>", 0), 0u);
  EXPECT_TRUE(wait_spooled("bob", "alice-psyche", "second answer")) << log_text();
  const auto rows = spooled("alice");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(in_hand()); }));
}

// The last answer of a signoff that can be neither stored nor kept keeps the
// wrapper until it is stored: the wrapper does not end with it in memory.
TEST_F(LiveWrapperE2E, ASignoffsLastAnswerIsStoredBeforeTheWrapperEnds) {
  answer("2.answer", "<NOTIFY>context saved, bye</NOTIFY>");
  const fs::path self_spool = kivery::perch_dir("alice") / "spool.db";
  const fs::path kept = kivery::perch_dir("alice-psyche") / "answers-kept";
  fs::create_directories(self_spool / "x");
  fs::create_directories(kept / "x");
  Child& w = start_wrapper(3600);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche",
                 "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13 10:00:00 PDT\">Signoff initiated by Self</EVENT>",
                 std::nullopt)
                .exit_code,
            0);
  ASSERT_TRUE(wait_log("answers held in memory alone")) << log_text();
  EXPECT_TRUE(platform::process_answers(static_cast<std::int64_t>(w.pid())));
  EXPECT_TRUE(fs::exists(kivery::ready_file("alice-psyche")));

  fs::remove_all(self_spool);
  fs::remove_all(kept);
  auto code = w.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  const auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "context saved, bye");
  EXPECT_FALSE(fs::exists(in_hand()));
}

// What an earlier wrapper kept is stored by the next one as it starts.
TEST_F(LiveWrapperE2E, AnswersKeptByAnEarlierWrapperAreStoredAtTheStart) {
  write_file(kivery::perch_dir("alice-psyche") / "answers-kept",
             R"([{"kind": "REPLY", "to": "bob", "body": "late reply"}, {"kind": "NOTIFY", "to": "alice", "body": "late note"}])");
  start_wrapper(3600);
  EXPECT_TRUE(wait_spooled("bob", "alice-psyche", "late reply")) << log_text();
  EXPECT_TRUE(wait_spooled("alice", "alice-psyche", "late note")) << log_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(kivery::perch_dir("alice-psyche") / "answers-kept"); }));
  EXPECT_EQ(spooled("bob").size(), 1u);
  EXPECT_EQ(spooled("alice").size(), 1u);
}

TEST_F(LiveWrapperE2E, OnlyAWrappersInnerPollKeepsTheMessageInHand) {
  struct Case {
    std::vector<std::string> args;
    bool under_wrapper;
    bool kept;
  };
  const std::vector<std::string> inner = {"poll", "alice-psyche", "listen", "--psyche", "--pulse-interval", "60",
                                          "--once"};
  const std::vector<Case> cases = {
      {inner, true, true},
      {inner, false, false},
      {{"poll", "alice-psyche", "listen", "--once"}, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(spool::spool_message("alice-psyche", "bob", "spooled for the psyche", kivery::kivery_dir()).ok());
    RunOptions opts;
    opts.env["KIV_UNDER_WRAPPER"] = c.under_wrapper ? std::optional<std::string>("1") : std::nullopt;
    auto r = run_kiv(c.args, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">spooled for the psyche</EVENT>\n");
    EXPECT_EQ(fs::exists(in_hand()), c.kept) << c.args.size() << " " << c.under_wrapper;
    if (c.kept) {
      EXPECT_EQ(read_file(in_hand()), r.out);
    }
    fs::remove(in_hand());
  }
}

TEST_F(LiveWrapperE2E, StopDuringARunKeepsTheMessageForTheNextWrapper) {
  answer("2.sleep", "30");
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "finish the report", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  w.send_signal(SIGTERM);
  ASSERT_TRUE(w.wait_exit(20s).has_value());
  EXPECT_TRUE(contains(log_text(), "client claude ended by stop signal 15; no answer")) << log_text();
  EXPECT_FALSE(contains(log_text(), "time limit")) << log_text();
  EXPECT_FALSE(contains(log_text(), "recovery")) << log_text();
  EXPECT_TRUE(contains(log_text(), "message in hand kept in " + in_hand().string() + " for the next wrapper"));
  const std::string event = "<EVENT type=\"msg\" from=\"bob\">finish the report</EVENT>\n";
  EXPECT_EQ(read_file(in_hand()), event);

  write_file(kivery::ready_file("alice-psyche"), "");  // as a start makes it
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(3)) << log_text();
  EXPECT_TRUE(call_file(3, "stdin").ends_with("\n" + event)) << call_file(3, "stdin");
}

TEST_F(LiveWrapperE2E, ClientThatFailsOnAMessageLeavesItSetAsideAndLogged) {
  answer("2.exit", "3");
  answer("2.stderr", "boom");
  answer("3.answer", "<REPLY>fine now</REPLY>");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "first try", "bob").exit_code, 0);
  const std::string event = "<EVENT type=\"msg\" from=\"bob\">first try</EVENT>\n";
  ASSERT_TRUE(wait_log("client input of " + std::to_string(event.size()) + " bytes kept in ")) << log_text();
  const auto aside = set_aside_inputs();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), event);
  EXPECT_TRUE(contains(log_text(), "client claude gave no answer: exit=3 stderr=boom"));

  ASSERT_EQ(send("alice-psyche", "second try", "bob").exit_code, 0);
  EXPECT_TRUE(wait_spooled("bob", "alice-psyche", "fine now")) << log_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(in_hand()); })) << "a finished run keeps nothing";
  EXPECT_EQ(set_aside_inputs().size(), 1u);
}

TEST_F(LiveWrapperE2E, LeftoverSignoffNoticeIsDroppedNotObeyed) {
  write_file(in_hand(), "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=\"init_signoff\" timestamp=\"t\"&gt;Signoff "
                        "initiated by Self&lt;/EVENT&gt;</EVENT>\n");
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_log("dropped a signoff notice left in hand by an earlier wrapper")) << log_text();
  ASSERT_TRUE(wait_log("poll iteration 1 starting"));
  EXPECT_FALSE(fs::exists(in_hand()));
  EXPECT_EQ(call_file(1, "stdin"), live::wrapper::claude::builtin_instructions("alice", 1));
  EXPECT_FALSE(w.wait_exit(0ms).has_value());
}

TEST_F(LiveWrapperE2E, MentioningTheSignoffEndsNothing) {
  Child& w = start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "fyi: the init_signoff docs moved", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  EXPECT_EQ(call_file(2, "stdin"), "<EVENT type=\"msg\" from=\"bob\">fyi: the init_signoff docs moved</EVENT>\n");
  // The same words without a sender, and the notice from a named sender.
  ASSERT_EQ(send("alice-psyche", "INIT_SIGNOFF please", std::nullopt).exit_code, 0);
  ASSERT_TRUE(wait_call(3)) << log_text();
  ASSERT_EQ(send("alice-psyche", "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>",
                 "bob")
                .exit_code,
            0);
  ASSERT_TRUE(wait_call(4)) << log_text();
  for (int n : {2, 3, 4}) {
    EXPECT_FALSE(contains(call_file(n, "stdin"), "last invocation of this generation")) << n;
  }
  EXPECT_FALSE(contains(log_text(), "signoff received"));
  EXPECT_FALSE(w.wait_exit(0ms).has_value()) << "the psyche lives on";
  EXPECT_TRUE(fs::exists(kivery::ready_file("alice-psyche")));
}

TEST_F(LiveWrapperE2E, PsycheNeverAnswersItself) {
  answer("answer", "<REPLY>and again</REPLY>");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "ping", "alice-psyche").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  ASSERT_TRUE(wait_log("[MARKER] REPLY to alice-psyche dropped: it would answer the psyche itself")) << log_text();
  // The next turn is the next message, not an answer of its own.
  ASSERT_EQ(send("alice-psyche", "hello", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(3)) << log_text();
  EXPECT_EQ(call_file(3, "stdin"), "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n");
  EXPECT_TRUE(wait_spooled("bob", "alice-psyche", "and again"));
}

TEST_F(LiveWrapperE2E, EveryReplyOfAnAnswerGoesOutWithinTheHourlyBound) {
  answer("answer", "<REPLY>one</REPLY> <REPLY>two</REPLY>");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "tell me twice", "bob").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return spooled("bob").size() == 2; })) << log_text();
  const auto to_bob = spooled("bob");
  EXPECT_EQ(to_bob[0].body, "one");
  EXPECT_EQ(to_bob[1].body, "two");
  EXPECT_FALSE(contains(log_text(), "dropped")) << log_text();

  // Another psyche that keeps talking gets 10 REPLYs within the hour: the
  // first five answers whole, then nothing.
  write_perch("carol-psyche", perch_record("carol-psyche", "sess-carol", PerchState::Psyche));
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(send("alice-psyche", "chat " + std::to_string(i), "carol-psyche").exit_code, 0);
  }
  ASSERT_TRUE(wait_until([&] { return dropped_replies("carol-psyche") == 4; }, 60s)) << log_text();
  std::size_t ones = 0;
  std::size_t twos = 0;
  for (const auto& e : spooled("carol-psyche")) {
    ones += e.from_id == "alice-psyche" && e.body == "one";
    twos += e.from_id == "alice-psyche" && e.body == "two";
  }
  EXPECT_EQ(ones, 5u);
  EXPECT_EQ(twos, 5u);
}

TEST_F(LiveWrapperE2E, HourlyReplyBoundOutlivesAKilledWrapper) {
  answer("answer", "<REPLY>pong</REPLY>");
  write_perch("carol-psyche", perch_record("carol-psyche", "sess-carol", PerchState::Psyche));
  auto pongs = [&] {
    std::size_t n = 0;
    for (const auto& e : spooled("carol-psyche")) n += e.from_id == "alice-psyche" && e.body == "pong";
    return n;
  };
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(send("alice-psyche", "ping " + std::to_string(i), "carol-psyche").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return pongs() == 6; })) << log_text();
  ASSERT_TRUE(wait_log("poll iteration 7 starting")) << log_text();
  kill_wrapper();

  // A new wrapper, as a revive starts it, for ten more messages within the hour.
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(8)) << log_text();
  for (int i = 6; i < 16; ++i) ASSERT_EQ(send("alice-psyche", "ping " + std::to_string(i), "carol-psyche").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return dropped_replies("carol-psyche") == 6; }, 60s)) << log_text();
  ASSERT_TRUE(wait_call(18)) << log_text();
  EXPECT_EQ(pongs(), 10u);
  EXPECT_FALSE(contains(log_text(), "reply record")) << log_text();
}

TEST_F(LiveWrapperE2E, KilledWrapperTakesItsClientsChildrenAlongAndListsOffline) {
  answer("2.sleep", "300");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1));
  ASSERT_EQ(send("alice-psyche", "think hard", "bob").exit_code, 0);
  ASSERT_TRUE(wait_call(2)) << log_text();
  const pid_t client = static_cast<pid_t>(std::stol(call_file(2, "pid")));
  const pid_t group = ::getpgid(client);
  ASSERT_GT(group, 0);
  ASSERT_TRUE(wait_until([&] { return running_in_group(group) >= 2; })) << "the client and its sleep";
  EXPECT_NE(group, ::getpgid(wrapper_->pid())) << "a group of the client's own";

  auto online = run_kiv({"live", "list"});
  EXPECT_TRUE(contains(online.out, "alice  offline  online  " + std::to_string(wrapper_->pid()) + " (alive)"))
      << online.out;
  kill_wrapper();
  EXPECT_TRUE(wait_until([&] { return running_in_group(group) == 0; })) << "the client's group outlived the wrapper";
  auto listed = run_kiv({"live", "list"});
  EXPECT_TRUE(contains(listed.out, "alice  offline  offline  " + std::to_string(wrapper_->pid()) + " (dead)"))
      << listed.out;
}

// A client that leaves a process in its group that shrugs off SIGTERM and
// holds none of its output; `live stop` while the client runs.
TEST_F(LiveWrapperE2E, LiveStopLeavesNoneOfTheClientsGroupBehind) {
  const pid_t guard = start_run_with_a_deaf_leftover();
  ASSERT_FALSE(HasFailure());
  auto stop = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(wrapper_->wait_exit(15s).has_value()) << log_text();
  EXPECT_TRUE(wait_until([&] { return running_in_group(guard) == 0; })) << "the client's group outlived the stop";
}

// Starts a wrapper whose second run is under way and has left a process
// deaf to SIGTERM in its group; returns the group, which the run's guard
// leads.
pid_t LiveWrapperE2E::start_run_with_a_deaf_leftover() {
  answer("2.leftover", "quiet\n");
  answer("2.sleep", "300");
  start_wrapper(1200);
  EXPECT_TRUE(wait_call(1)) << log_text();
  EXPECT_EQ(send("alice-psyche", "think it over", "bob").exit_code, 0);
  EXPECT_TRUE(wait_call(2)) << log_text();
  EXPECT_TRUE(wait_until([&] { return fs::exists(call(2) / "leftover"); }));
  const pid_t guard = ::getpgid(static_cast<pid_t>(std::stol(call_file(2, "pid"))));
  EXPECT_GT(guard, 0);
  EXPECT_NE(guard, ::getpgid(wrapper_->pid()));
  return guard;
}

// Such a run, whose wrapper and guard are then killed together by SIGKILL
// (stopped first, so that neither sees the other's end): nobody is left to
// end the run's group. The client gets the guard's death signal; its sleep
// and the leftover do not.
pid_t LiveWrapperE2E::leave_client_group_behind() {
  const pid_t guard = start_run_with_a_deaf_leftover();
  if (guard <= 1) return guard;  // never a signal to a group of ours, or to every process
  wrapper_->send_signal(SIGSTOP);
  ::kill(guard, SIGSTOP);
  ::kill(guard, SIGKILL);
  kill_wrapper();
  EXPECT_GE(running_in_group(guard), 1);
  return guard;
}

TEST_F(LiveWrapperE2E, ClientGroupOfAWrapperKilledWithItsGuardEndsAtTheNextStart) {
  const pid_t guard = leave_client_group_behind();
  ASSERT_FALSE(HasFailure());
  const pid_t old_wrapper = wrapper_->pid();
  // The agent's next wrapper, as a revive starts it.
  start_wrapper(1200);
  EXPECT_TRUE(wait_until([&] { return running_in_group(guard) == 0; })) << log_text();
  EXPECT_TRUE(wait_log("ended process group " + std::to_string(guard) + " of a client run left by wrapper pid " +
                       std::to_string(old_wrapper) + ", which died with the run's guard"))
      << log_text();
  // The message of the killed run is answered by the next one.
  ASSERT_TRUE(wait_call(3)) << log_text();
  EXPECT_TRUE(contains(call_file(3, "stdin"), "think it over"));
}

TEST_F(LiveWrapperE2E, ClientGroupOfAWrapperKilledWithItsGuardEndsAtLiveStop) {
  const pid_t guard = leave_client_group_behind();
  ASSERT_FALSE(HasFailure());
  auto stop = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(wait_until([&] { return running_in_group(guard) == 0; })) << "the client's group outlived the stop";
  EXPECT_FALSE(fs::exists(kivery::perch_dir("alice-psyche") / "client-group"));
}

// Starts a wrapper whose second run answers and leaves a process deaf to
// SIGTERM in its group that stops the run's guard when the guard's SIGTERM
// reaches it: the answer is in, and the guard is held in its grace, still
// ending the group. Returns the group, which the guard leads.
pid_t LiveWrapperE2E::hold_guard_in_its_grace() {
  answer("2.leftover", "stopper\n");
  answer("2.answer", "noted\n");
  start_wrapper(1200);
  EXPECT_TRUE(wait_call(1)) << log_text();
  EXPECT_EQ(send("alice-psyche", "think it over", "bob").exit_code, 0);
  EXPECT_TRUE(wait_call(2)) << log_text();
  EXPECT_TRUE(wait_until([&] { return fs::exists(call(2) / "leftover"); }));
  const pid_t leftover = static_cast<pid_t>(std::stol(call_file(2, "leftover")));
  const pid_t guard = ::getpgid(leftover);
  EXPECT_GT(guard, 1);
  EXPECT_NE(guard, ::getpgid(wrapper_->pid()));
  const auto stopped = [](pid_t pid) {
    const auto stat = kiv::fileio::read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'T';
  };
  EXPECT_TRUE(wait_until([&] { return stopped(guard); })) << log_text();
  EXPECT_GE(running_in_group(guard), 1) << "the leftover";
  return guard;
}

TEST_F(LiveWrapperE2E, AGuardKilledInItsGraceStillTakesItsGroupAlong) {
  const pid_t guard = hold_guard_in_its_grace();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(guard, 1);  // never a signal to every process
  ::kill(guard, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return running_in_group(guard) == 0; })) << "the leftover outlived its run";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(kivery::perch_dir("alice-psyche") / "client-group"); }));
  EXPECT_TRUE(platform::process_answers(wrapper_->pid())) << log_text();
}

TEST_F(LiveWrapperE2E, ClientGroupOfAWrapperKilledWithItsGuardInItsGraceEndsAtTheNextStart) {
  const pid_t guard = hold_guard_in_its_grace();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(guard, 1);
  const pid_t old_wrapper = wrapper_->pid();
  wrapper_->send_signal(SIGSTOP);
  ::kill(guard, SIGKILL);
  kill_wrapper();
  EXPECT_GE(running_in_group(guard), 1);
  EXPECT_TRUE(fs::exists(kivery::perch_dir("alice-psyche") / "client-group")) << "the run's record";
  start_wrapper(1200);
  EXPECT_TRUE(wait_until([&] { return running_in_group(guard) == 0; })) << log_text();
  EXPECT_TRUE(wait_log("ended process group " + std::to_string(guard) + " of a client run left by wrapper pid " +
                       std::to_string(old_wrapper) + ", which died with the run's guard"))
      << log_text();
}

// A record of a run whose group id now leads another group (a process of
// this user in a group and session of its own): `live stop` ends it only
// when its leader has the recorded start time.
TEST_F(LiveWrapperE2E, ClientGroupRecordEndsOnlyTheGroupWhoseLeaderHasTheRecordedStart) {
  struct Case {
    const char* name;
    int start_off;  // added to the leader's start time in the record
    bool with_start;
    bool ended;
    const char* said;
  };
  const Case cases[] = {
      {"another start time", 1, true, false, "its leader started at tick "},
      {"no start time", 0, false, false, "the record has no start time of the run"},
      {"the leader's start time", 0, true, true, "which died with the run's guard"},
  };
  const fs::path record = kivery::perch_dir("alice-psyche") / "client-group";
  for (const auto& c : cases) {
    auto other = std::make_unique<Child>("/usr/bin/setsid", std::vector<std::string>{"sleep", "300"});
    const pid_t pid = other->pid();
    ASSERT_TRUE(wait_until([&] { return ::getpgid(pid) == pid && ::getsid(pid) == pid; })) << c.name;
    ASSERT_TRUE(wait_until([&] { return platform::process_args(pid) == std::vector<std::string>{"sleep", "300"}; }));
    const auto started = platform::process_start_ticks(pid);
    ASSERT_TRUE(started.has_value());
    std::string text = std::to_string(pid) + " " + std::to_string(pid) + " " + std::to_string(dead_pid());
    if (c.with_start) text += " " + std::to_string(*started + static_cast<std::uint64_t>(c.start_off));
    write_file(record, text + "\n");
    const auto log_before = log_text().size();
    auto stop = run_kiv({"live", "stop", "alice"});
    EXPECT_EQ(stop.exit_code, 0) << c.name << stop.err;
    if (c.ended) {
      EXPECT_TRUE(wait_until([&] { return !platform::process_answers(pid); })) << c.name;
    } else {
      EXPECT_TRUE(platform::process_answers(pid)) << c.name << ": another group was ended";
    }
    const std::string logged = log_text().substr(log_before);
    EXPECT_TRUE(contains(logged, "process group " + std::to_string(pid))) << c.name << logged;
    EXPECT_TRUE(contains(logged, c.said)) << c.name << logged;
    EXPECT_FALSE(fs::exists(record)) << c.name;
  }
}

TEST_F(LiveWrapperE2E, LeftoverHoldingTheClientsOutputNeitherStallsTheRunNorLosesItsAnswer) {
  // Far beyond the waits below: a run that lasted until its limit would miss them.
  home.set_env("KIV_CLIENT_TIMEOUT", "120");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1)) << log_text();
  // One message after the other, each answered by a client that exits at
  // once and leaves a process holding its output: the second must not wait
  // on the first's leftover either.
  int n = 2;
  for (const std::string kind : {"session", "group"}) {
    const std::string notice = "answered despite a " + kind + " leftover";
    answer(std::to_string(n) + ".answer", "<NOTIFY>" + notice + "</NOTIFY>\n");
    answer(std::to_string(n) + ".leftover", kind + "\n");
    ASSERT_EQ(send("alice-psyche", "question with a " + kind + " leftover", "bob").exit_code, 0);
    EXPECT_TRUE(wait_spooled("alice", "alice-psyche", notice)) << kind << "\n" << log_text();
    EXPECT_TRUE(fs::exists(call(n) / "leftover")) << kind;
    EXPECT_TRUE(wait_until([&] { return !fs::exists(in_hand()); })) << kind << ": answered, settled";
    ++n;
  }
  EXPECT_TRUE(set_aside_inputs().empty());
  EXPECT_FALSE(contains(log_text(), "time limit")) << log_text();
}

// A client that answers and exits at once, leaving a process in its group
// that shrugs off SIGTERM, holding its output or not: the answer reaches its
// target while the guard is still ending the group (the leftover still
// runs), and the group is ended all the same.
TEST_F(LiveWrapperE2E, AnswerOfAClientWithALeftoverDeafToTermGoesOutBeforeTheGroupsEnd) {
  home.set_env("KIV_CLIENT_TIMEOUT", "120");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1)) << log_text();
  int n = 2;
  for (const std::string kind : {"quiet", "group"}) {
    const std::string notice = "answered beside a " + kind + " leftover";
    answer(std::to_string(n) + ".answer", "<NOTIFY>" + notice + "</NOTIFY>\n");
    answer(std::to_string(n) + ".leftover", kind + "\n");
    ASSERT_EQ(send("alice-psyche", "question for a " + kind + " leftover", "bob").exit_code, 0);
    ASSERT_TRUE(wait_spooled("alice", "alice-psyche", notice)) << kind << "\n" << log_text();
    ASSERT_TRUE(fs::exists(call(n) / "leftover")) << kind;
    const std::int64_t leftover = std::stoll(call_file(n, "leftover"));
    EXPECT_TRUE(platform::process_answers(leftover)) << kind << ": the answer waited for the group's end";
    EXPECT_TRUE(wait_until([&] { return !platform::process_answers(leftover); })) << kind << ": the group outlived the run";
    ++n;
  }
}

TEST_F(LiveWrapperE2E, RunCutOffFromOutsideHandsTheMessageToTheNextRun) {
  home.set_env("KIV_CLIENT_TIMEOUT", "120");
  // Two runs busy until their guard is killed, then one that answers.
  answer("2.sleep", "300");
  answer("3.sleep", "300");
  answer("4.answer", "<REPLY>done at last</REPLY>");
  start_wrapper(1200);
  ASSERT_TRUE(wait_call(1)) << log_text();
  ASSERT_EQ(send("alice-psyche", "do not drop me", "bob").exit_code, 0);
  const std::string event = "<EVENT type=\"msg\" from=\"bob\">do not drop me</EVENT>\n";
  std::vector<pid_t> groups;
  for (int n : {2, 3}) {
    ASSERT_TRUE(wait_call(n)) << log_text();
    EXPECT_EQ(call_file(n, "stdin"), event) << n;
    // The guard leads the client's group; the client's sleep holds the
    // pipes once the client itself is gone.
    const pid_t guard = ::getpgid(static_cast<pid_t>(std::stol(call_file(n, "pid"))));
    ASSERT_GT(guard, 0);
    ASSERT_NE(guard, wrapper_->pid());
    ASSERT_TRUE(wait_until([&] { return running_in_group(guard) >= 3; })) << "guard, client and its sleep";
    ::kill(guard, SIGKILL);
    groups.push_back(guard);
  }
  ASSERT_TRUE(wait_call(4)) << log_text();
  EXPECT_EQ(call_file(4, "stdin"), event);
  EXPECT_TRUE(wait_spooled("bob", "alice-psyche", "done at last")) << log_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(in_hand()); })) << "answered: settled";
  EXPECT_TRUE(set_aside_inputs().empty()) << "the client never failed on it";
  for (const pid_t group : groups) {
    EXPECT_TRUE(wait_until([&] { return running_in_group(group) == 0; })) << "the cut-off run's group ended";
  }
  EXPECT_FALSE(contains(log_text(), "time limit")) << log_text();
  EXPECT_FALSE(fs::exists(call(5))) << "answered once";
}

TEST_F(LiveWrapperE2E, InvalidIdTouchesNothing) {
  auto r = run_kiv({"_psyche-wrapper", "../evil", "1200", "0", "n"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid agent_id '../evil': must match [A-Za-z0-9_-]{1,64}\n");
  EXPECT_FALSE(fs::exists(home.zem_home() / "logs" / "psyche-..log"));
  EXPECT_FALSE(fs::exists(call(1)));
}

}  // namespace
}  // namespace kiv::test
