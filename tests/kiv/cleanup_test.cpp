#include "kiv/cleanup.hpp"
#include "kiv/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::cleanup {
namespace {

using kiv::test::fatal_message;

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A child that waits until something ends it; reaped on destruction. By
// default it passes for the poll of `perch_id` ("kiv poll ID listen", by the
// look-alike named kiv); as a decoy it is a shell script that merely carries
// the perch id among its arguments.
class Sleeper {
 public:
  enum class Kind { Poll, Decoy };
  explicit Sleeper(const std::string& perch_id, Kind kind = Kind::Poll) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (kind == Kind::Poll) {
        ::execl(KIV_LOOK_ALIKE, "kiv", "poll", perch_id.c_str(), "listen", nullptr);
      } else {
        ::execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", perch_id.c_str(), nullptr);
      }
      ::_exit(127);
    }
    // Until the exec has happened the child still shows this test's own
    // arguments; wait for its own.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    const auto execed = [&] {
      const auto args = platform::process_args(pid_);
      return std::find(args.begin(), args.end(), perch_id) != args.end();
    };
    while (!execed() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Sleeper() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Waits up to 10 s for the child to end; the signal that ended it, or 0
  // when it is still running.
  int wait_for_signal() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  bool running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class CleanupSession : public test::TempHomeTest {
 protected:
  fs::path kivery = home.zem_home() / "kivery";

  void make_perch(const std::string& id, const std::string& session, PerchState state,
                  PidValue pid) {
    InfoJson rec = InfoJson::make(id, "listen", 1, session, state, std::nullopt, std::nullopt);
    rec.pid = std::move(pid);
    make_raw(id, rec.serialize());
  }
  void make_raw(const std::string& id, const std::string& info_json) {
    const fs::path dir = kivery / id;
    test::write_file(dir / "info.json", info_json);
    test::write_file(dir / "ready", "");
    test::write_file(dir / ".has-messages", "");
    test::write_file(dir / "spool.db", "spool");
    test::write_file(dir / "inbox" / "m.msg", "hi");
  }

  std::string run(const std::optional<std::string>& sid) {
    testing::internal::CaptureStderr();
    cleanup_session(sid);
    return testing::internal::GetCapturedStderr();
  }
};

TEST(CleanupText, StatusLineAndNeedleBytes) {
  EXPECT_EQ(cleaned_line("alpha"),
            "\x1b[36m\xE2\x9C\x96 CLEANED:alpha (session cleanup)\x1b[0m\n");
  EXPECT_EQ(session_needle("s-1"), "\"session_id\":\"s-1\"");
  EXPECT_EQ(session_needle(""), "\"session_id\":\"\"");
}

TEST_F(CleanupSession, TakesDownTheSessionsPerchesAndNothingElse) {
  Sleeper listener_proc("s-listener"), psyche_proc("s-psyche"), other_proc("o-listener");
  make_perch("s-listener", "S", PerchState::Listener, PidValue::number(listener_proc.pid()));
  make_perch("s-psyche", "S", PerchState::Psyche, PidValue::number(psyche_proc.pid()));
  make_perch("s-working", "S", PerchState::Working, PidValue::text("BUSY"));
  make_perch("s-live-busy", "S", PerchState::Live, PidValue::text("BUSY"));
  make_perch("o-listener", "other", PerchState::Listener, PidValue::number(other_proc.pid()));
  make_perch("o-psyche", "other", PerchState::Psyche, PidValue::text("BUSY"));
  // Contains the needle but is no record: removed as unparsable.
  make_raw("s-broken", "{\"session_id\":\"S\",\"state\":\"nonsense\"}");
  // Names the session, but with a blank after the colon: no match.
  make_raw("s-spaced", "{\"session_id\": \"S\"}");
  test::write_file(kivery / ".session-cache", "cache");
  test::write_file(kivery / ".registry", "not a perch");

  const std::string err = run(std::string("S"));

  // The listener perch: process ended, soft-stopped, record and spool kept.
  EXPECT_EQ(listener_proc.wait_for_signal(), SIGKILL);
  EXPECT_FALSE(fs::exists(kivery / "s-listener" / "ready"));
  EXPECT_FALSE(fs::exists(kivery / "s-listener" / ".has-messages"));
  EXPECT_FALSE(fs::exists(kivery / "s-listener" / "inbox" / "m.msg"));
  EXPECT_TRUE(fs::exists(kivery / "s-listener" / "info.json"));
  EXPECT_TRUE(fs::exists(kivery / "s-listener" / "spool.db"));
  EXPECT_FALSE(fs::exists(kivery / "s-live-busy" / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "s-live-busy" / "info.json"));

  // Working and unparsable perches are removed whole.
  EXPECT_FALSE(fs::exists(kivery / "s-working"));
  EXPECT_FALSE(fs::exists(kivery / "s-broken"));

  // The psyche of the session and everything of other sessions is untouched.
  EXPECT_TRUE(psyche_proc.running());
  EXPECT_TRUE(other_proc.running());
  for (const char* id : {"s-psyche", "o-listener", "o-psyche", "s-spaced"}) {
    EXPECT_TRUE(fs::exists(kivery / id / "ready")) << id;
    EXPECT_TRUE(fs::exists(kivery / id / "inbox" / "m.msg")) << id;
  }

  EXPECT_FALSE(fs::exists(kivery / ".session-cache"));
  EXPECT_TRUE(fs::exists(kivery / ".registry"));

  // One status line per cleaned perch, in listing order (not fixed here).
  std::multiset<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.insert(err.substr(start, nl - start + 1));
  }
  EXPECT_EQ(start, err.size()) << "unterminated output: " << err;
  EXPECT_EQ(lines, (std::multiset<std::string>{cleaned_line("s-listener"),
                                                cleaned_line("s-working"),
                                                cleaned_line("s-live-busy"),
                                                cleaned_line("s-broken")}));
}

TEST_F(CleanupSession, AProcessThatNoLongerServesThePerchIsLeftRunning) {
  // The record outlived its poll, and the system gave the pid to a program
  // that has nothing to do with the perch: another perch's poll, or a script
  // that only carries the perch id among its arguments.
  Sleeper other_poll("some-other-perch");
  Sleeper script("s-stale", Sleeper::Kind::Decoy);
  for (const Sleeper* stranger : {&other_poll, &script}) {
    make_perch("s-stale", "S", PerchState::Listener, PidValue::number(stranger->pid()));
    const std::string err = run(std::string("S"));
    EXPECT_FALSE(fs::exists(kivery / "s-stale" / "ready"));
    EXPECT_EQ(err, cleaned_line("s-stale"));
  }
  EXPECT_TRUE(other_poll.running());
  EXPECT_TRUE(script.running());
}

TEST_F(CleanupSession, ALinkedOrSharedPerchDirectoryIsNotTouched) {
  const fs::path elsewhere = home.root() / "elsewhere";
  test::write_file(elsewhere / "keep" / "info.json",
                   InfoJson::make("keep", "listen", 1, "S", PerchState::Listener, std::nullopt,
                                  std::nullopt)
                       .serialize());
  test::write_file(elsewhere / "keep" / "ready", "");
  test::write_file(elsewhere / "work" / "info.json",
                   InfoJson::make("work", "listen", 1, "S", PerchState::Working, std::nullopt,
                                  std::nullopt)
                       .serialize());
  test::write_file(elsewhere / "work" / "data", "precious");
  fs::create_directories(kivery);
  fs::create_directory_symlink(elsewhere / "keep", kivery / "keep");
  fs::create_directory_symlink(elsewhere / "work", kivery / "work");
  // In place, but writable by others.
  make_perch("shared", "S", PerchState::Listener, PidValue::text("BUSY"));
  ::chmod((kivery / "shared").c_str(), 0777);

  const std::string err = run(std::string("S"));

  // Links are not followed: what lies behind them stays as it was.
  EXPECT_TRUE(fs::exists(elsewhere / "keep" / "ready"));
  EXPECT_EQ(test::read_file(elsewhere / "work" / "data"), "precious");
  EXPECT_TRUE(fs::exists(kivery / "shared" / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "shared" / "inbox" / "m.msg"));
  EXPECT_EQ(err, "");
}

// A working perch of the session goes, but what waits in it goes to its
// lead first, whose spool the clean-up keeps; a `.removed` that is a link
// ends the clean-up before anything is removed through it.
TEST_F(CleanupSession, AWorkingPerchsMessagesGoToItsLead) {
  const auto write_record = [&](const std::string& id, PerchState state, std::optional<std::string> parent) {
    InfoJson rec = InfoJson::make(id, "listen", 1, "S", state, std::nullopt, std::nullopt);
    rec.pid = PidValue::text("BUSY");
    rec.parent_id = std::move(parent);
    test::write_file(kivery / id / "info.json", rec.serialize());
  };
  write_record("lead", PerchState::Listener, std::nullopt);
  write_record("lead-w1", PerchState::Working, "lead");
  ASSERT_TRUE(spool::spool_message("lead-w1", "bob", "for the worker", kivery).ok());

  const fs::path outside = home.root() / "Documents";
  test::write_file(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, kivery / ".removed");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fatal_message([&] { cleanup_session(std::string("S")); }),
            "UNSAFE_DATA_HOME: " + (kivery / ".removed").string() + " is a symbolic link");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "mine");
  EXPECT_EQ(spool::pending_count("lead-w1", kivery).value(), 1u);
  fs::remove(kivery / ".removed");

  // A file where removed perches go: the working perch stays whole, with
  // what waits in it, and the clean-up says so instead of CLEANED.
  test::write_file(kivery / ".removed", "not a folder");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cleanup_session(std::string("S")));
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("NOT_REMOVED:lead-w1 ("), std::string::npos) << refused;
  EXPECT_EQ(refused.find(cleaned_line("lead-w1")), std::string::npos) << refused;
  EXPECT_EQ(spool::pending_count("lead-w1", kivery).value(), 1u);
  fs::remove(kivery / ".removed");

  const std::string err = run(std::string("S"));
  EXPECT_TRUE(err == cleaned_line("lead") + cleaned_line("lead-w1") ||
              err == cleaned_line("lead-w1") + cleaned_line("lead"))
      << err;
  EXPECT_FALSE(fs::exists(kivery / "lead-w1"));
  const auto rows = spool::peek_all("lead", kivery);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().from_id, "bob");
  EXPECT_EQ(rows->front().body, "for the worker");
}

// A lead that the clean-up removes (its record cannot be read) takes no
// messages: its working perch stays, listed, with what waits in it, in
// whichever order the two are met.
TEST_F(CleanupSession, AWorkingPerchsMessagesNeverGoToALeadThatIsRemoved) {
  InfoJson rec = InfoJson::make("lead-w1", "listen", 1, "S", PerchState::Working, std::nullopt, std::nullopt);
  rec.pid = PidValue::text("BUSY");
  rec.parent_id = "lead";
  test::write_file(kivery / "lead-w1" / "info.json", rec.serialize());
  test::write_file(kivery / "lead" / "info.json", "{\"session_id\":\"S\", not json");
  ASSERT_TRUE(spool::spool_message("lead-w1", "bob", "for the worker", kivery).ok());

  const std::string err = run(std::string("S"));
  EXPECT_NE(err.find(cleaned_line("lead")), std::string::npos) << err;
  EXPECT_NE(err.find("NOT_REMOVED:lead-w1 ("), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(kivery / "lead"));
  EXPECT_TRUE(read_perch_record(kivery / "lead-w1").ok());
  EXPECT_EQ(spool::pending_count("lead-w1", kivery).value(), 1u);
}

// A stop of the working perch cut short while its messages moved, then one
// send to it: the clean-up puts the perch back first, so every message
// reaches its lead and nothing stays where removed perches go.
TEST_F(CleanupSession, APerchAStopLeftAsideReachesItsLeadWithALateMessage) {
  for (const auto& [id, state] : {std::pair{"lead", PerchState::Listener}, {"lead-w1", PerchState::Working}}) {
    InfoJson rec = InfoJson::make(id, "listen", 1, "S", state, std::nullopt, std::nullopt);
    rec.pid = PidValue::text("BUSY");
    if (state == PerchState::Working) rec.parent_id = "lead";
    test::write_file(kivery / id / "info.json", rec.serialize());
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(spool::spool_message("lead-w1", "bob", "m" + std::to_string(i), kivery).ok());
  }
  kiv::test::leave_aside_as_a_killed_stop(kivery / "lead-w1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(spool::spool_message("lead-w1", "carol", "late", kivery).ok());

  const std::string err = run(std::string("S"));
  EXPECT_TRUE(err == cleaned_line("lead") + cleaned_line("lead-w1") ||
              err == cleaned_line("lead-w1") + cleaned_line("lead"))
      << err;
  EXPECT_FALSE(fs::exists(kivery / "lead-w1"));
  EXPECT_TRUE(fs::is_empty(kivery / ".removed"));
  const auto rows = spool::peek_all("lead", kivery);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> bodies;
  for (const auto& r : *rows) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"m0", "m1", "m2", "late"}));
}

TEST_F(CleanupSession, SessionIdSources) {
  struct Case {
    const char* name;
    std::optional<std::string> arg;
    std::optional<std::string> kiv_env;
    std::optional<std::string> claude_env;
    std::vector<std::string> cleaned;  // perch ids expected in the output
  };
  const Case cases[] = {
      {"argument wins", "A", "B", "C", {"pa"}},
      {"empty argument matches empty ids", "", "B", "C", {"pempty"}},
      {"KIV_SESSION_ID", std::nullopt, "B", "C", {"pb"}},
      {"empty KIV_SESSION_ID", std::nullopt, "", "C", {"pempty"}},
      {"Claude Code's session id", std::nullopt, std::nullopt, "C", {"pc"}},
      {"empty Claude Code id is no id", std::nullopt, std::nullopt, "", {}},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kivery);
    make_perch("pa", "A", PerchState::Listener, PidValue::text("BUSY"));
    make_perch("pb", "B", PerchState::Listener, PidValue::text("BUSY"));
    make_perch("pc", "C", PerchState::Listener, PidValue::text("BUSY"));
    make_perch("pempty", "", PerchState::Listener, PidValue::text("BUSY"));
    test::write_file(kivery / ".session-cache", "");
    home.set_env("KIV_SESSION_ID", c.kiv_env);
    home.set_env("CLAUDE_CODE_SESSION_ID", c.claude_env);

    const std::string err = run(c.arg);

    std::string expected;
    for (const auto& id : c.cleaned) expected += cleaned_line(id);
    EXPECT_EQ(err, expected);
    EXPECT_FALSE(fs::exists(kivery / ".session-cache"));
    for (const char* id : {"pa", "pb", "pc", "pempty"}) {
      const bool cleaned = std::find(c.cleaned.begin(), c.cleaned.end(), id) != c.cleaned.end();
      EXPECT_EQ(fs::exists(kivery / id / "ready"), !cleaned) << id;
    }
  }
}

TEST_F(CleanupSession, GeneratedIdWhenNothingIsGiven) {
  const std::string a = session::resolve_session_id(std::nullopt);
  EXPECT_NE(a.find('-'), std::string::npos);
  EXPECT_EQ(a.substr(a.rfind('-') + 1), std::to_string(::getpid()));
}

TEST_F(CleanupSession, NoKiveryListingIsSilentAndExitIsZero) {
  // Nothing there yet: the kivery directory is created, nothing is printed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_cleanup_session(std::string("S")), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_directory(kivery));
}

TEST_F(CleanupSession, NeverEndsItself) {
  // The clean-up runs as "kiv cleanup-session S" and finds its own pid in the
  // record of perch "S": its command line serves that perch, so only the
  // check against its own pid keeps it alive.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(126);
    ::dup2(err[1], STDERR_FILENO);
    ::execl(KIV_BINARY, KIV_BINARY, "cleanup-session", "S", nullptr);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(err[1]);
  make_perch("S", "S", PerchState::Listener, PidValue::number(static_cast<std::uint32_t>(child)));
  make_perch("after", "S", PerchState::Listener, PidValue::text("BUSY"));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find(cleaned_line("S")), std::string::npos) << text;
  EXPECT_NE(text.find(cleaned_line("after")), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(kivery / "S" / "ready"));
}

}  // namespace
}  // namespace kiv::cleanup
