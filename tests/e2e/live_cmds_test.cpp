// The live-agent commands run as a user runs them: start, revive, stop, list
// and list-psyches, with their records, files, printed lines and errors. A
// running psyche wrapper is played by a stand-in process whose command line
// looks like one, so that these tests do not depend on the wrapper's loop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/serving.hpp"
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

// A process that passes for the psyche wrapper of `id`: the look-alike named
// kiv in a session of its own with the arguments "_psyche-wrapper <id> ...",
// with a child in its process group. Both are killed in the destructor.
class StandInWrapper {
 public:
  // With `ignore_term`, the stand-in and its child ignore SIGTERM.
  StandInWrapper(const std::string& id, const fs::path& child_pid_file, bool ignore_term = false) {
    // The look-alike runs under /usr/bin/setsid, so it leads a new session and process group whose
    // id equals its own pid. The destructor and the tests rely on that when they signal the whole
    // group through -pid. KIV_LOOK_ALIKE_CHILD names the file the child's pid is read from below.
    // KIV_LOOK_ALIKE_IGNORE_TERM gets the value "1" only when ignore_term is set, and std::nullopt
    // otherwise.
    child_ = std::make_unique<Child>(
        "/usr/bin/setsid",
        std::vector<std::string>{KIV_LOOK_ALIKE, "_psyche-wrapper", id, "1200", "0", id + "-psyche-1-00-00"},
        std::map<std::string, std::optional<std::string>>{
            {"KIV_LOOK_ALIKE_CHILD", child_pid_file.string()},
            {"KIV_LOOK_ALIKE_IGNORE_TERM", ignore_term ? std::optional<std::string>("1") : std::nullopt}});
    // The look-alike needs time to exec and to write its child's pid file, so reading the file
    // before both hold would race. A timeout here only records a failure, so the read below still
    // runs.
    EXPECT_TRUE(wait_until([&] { return live::is_psyche_wrapper_of(pid(), id) && fs::exists(child_pid_file); }));
    // The child's pid is kept so tests can check through sleep_pid() that the whole group ended,
    // and so the destructor can also kill it by its own pid.
    sleep_pid_ = std::stoi(read_file(child_pid_file));
  }
  // SIGKILL to -pid() ends every process still in the group the look-alike leads. The child is
  // then killed by its own pid as well. The > 0 guard keeps -1 or 0 away from kill, where -1 would
  // signal every process the user may signal and 0 would signal the test's own group.
  ~StandInWrapper() {
    ::kill(-pid(), SIGKILL);
    if (sleep_pid_ > 0) ::kill(sleep_pid_, SIGKILL);
  }
  pid_t pid() const { return child_->pid(); }
  // Lets a test watch the child after the look-alike itself has ended, through
  // platform::process_answers.
  pid_t sleep_pid() const { return sleep_pid_; }
  // True once the stand-in has ended (reaped here, so it is not left a zombie).
  bool ended() { return child_->wait_exit(std::chrono::milliseconds(0)).has_value(); }

 private:
  // Owns the spawned look-alike; pid() and ended() both go through it.
  std::unique_ptr<Child> child_;
  // Stays -1 until the constructor reads the child pid file; the destructor skips the direct kill
  // while it is not positive.
  pid_t sleep_pid_ = -1;
};

// Every running process that is the psyche wrapper of `id` in this test's
// data home (whatever the pid file says). Tests that run beside this one
// have wrappers of the same ids in data homes of their own.
std::vector<pid_t> wrappers_of(const std::string& id) {
  const char* home = std::getenv("ZEM_HOME");
  // The data home of this test is told apart by the ZEM_HOME entry in each process's environment.
  // With ZEM_HOME unset, ours is just "ZEM_HOME=", and only processes whose ZEM_HOME is empty
  // match.
  const std::string ours = std::string("ZEM_HOME=") + (home ? home : "");
  std::vector<pid_t> found;
  std::error_code ec;
  // The error_code overloads end the scan quietly on a failed open or step instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names under /proc are processes, so entries such as self are skipped before
    // std::stoi could throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // The command-line check against the wrapper loop and this id comes first; only processes that
    // pass it have their environment read.
    if (!serving::runs_loop(pid, serving::Loop::PsycheWrapper, id)) continue;
    const std::string environ = read_file(it->path() / "environ");
    // environ is a run of NUL-terminated NAME=value entries, so the match must cover a whole
    // entry: either the first one, or one with NULs on both sides. With ours "ZEM_HOME=/tmp/h", an
    // entry "ZEM_HOME=/tmp/h2" fails both tests, so a home whose path merely begins with ours is
    // not taken for it.
    if (environ.starts_with(ours + '\0') || environ.find('\0' + ours + '\0') != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// Each test gets its own temporary home from TempHomeTest. This fixture adds the live-agent
// environment, plus the paths and helpers the tests below share.
class LiveCmds : public TempHomeTest {
 protected:
  LiveCmds() {
    // The data home exists, as it does wherever a wrapper of it runs.
    ::kiv::kivery::zem_home();
    // make_live writes this session id into records. Commands run without an id (commune,
    // pulse-wait, reboot) are then expected to find the session's perch through it.
    home.set_env("KIV_SESSION_ID", "sess-live-1");
    // The stand-in client, so that a start finds a client on PATH.
    home.set_env("KIV_STANDIN_DIR", (home.root() / "standin").string());
    // The test scripts folder goes first, so the client there is found before any on the inherited
    // PATH. If PATH is unset, /usr/bin:/bin follows it.
    const char* path = std::getenv("PATH");
    home.set_env("PATH", std::string(KIV_TEST_SCRIPTS) + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // Ends every real wrapper that a start of these tests left running, with
  // or without its pid file.
  ~LiveCmds() override {
    // running_loops may list wrappers of other data homes run by tests beside this one. A pid is
    // killed only when wrappers_of, which checks ZEM_HOME, also finds it. -own signals the
    // wrapper's whole process group.
    for (const auto& [pid, served] : serving::running_loops(serving::Loop::PsycheWrapper)) {
      for (const pid_t own : wrappers_of(served.id)) {
        if (own == pid) ::kill(-own, SIGKILL);
      }
    }
  }

  // These paths follow where the commands keep their data: perches under kivery/<id>, the wrapper
  // pid file as a hidden file beside them, and logs under logs.
  fs::path kivery() const { return home.zem_home() / "kivery"; }
  fs::path perch(const std::string& id) const { return kivery() / id; }
  // For id "alice" this is kivery/.psyche-wrapper-alice.pid, which the tests expect to hold the
  // wrapper's pid as bare decimal text.
  fs::path pid_file(const std::string& id) const { return kivery() / (".psyche-wrapper-" + id + ".pid"); }
  fs::path logs() const { return home.zem_home() / "logs"; }
  // Canonical, because the listen line a start prints names the binary by its resolved absolute
  // path, and expected_start_out must match it byte for byte.
  std::string exe() const { return fs::canonical(KIV_BINARY).string(); }

  // Feeds input on stdin. Tests that need other options, such as an environment override, call
  // run_kiv directly.
  RunResult kiv(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions opts;
    opts.input = input;
    return run_kiv(args, opts);
  }

  // What a start leaves behind, without a wrapper: Self's record (state
  // live, this session), the psyche's record and its ready file. Tests that
  // play the wrapper themselves start from here, so that no real wrapper
  // competes with them for the psyche's messages.
  void make_live(const std::string& id) const {
    // Self's record carries this fixture's session id, so commands that look up the session's live
    // perch find this id.
    write_perch(id, perch_record(id, "sess-live-1", PerchState::Live));
    write_perch(id + "-psyche", perch_record(id + "-psyche", "sess-live-1", PerchState::Psyche));
    // The tests below treat this empty ready file as the psyche being online: it decides the
    // list's online column and commune's delivered-or-spooled outcome.
    write_file(perch(id + "-psyche") / "ready", "");
  }

  InfoJson record(const std::string& id) const {
    // On a failed parse this records which id failed and returns a default InfoJson. The caller's
    // field checks then fail instead of the test crashing on a dereference.
    auto r = InfoJson::deserialize(read_file(perch(id) / "info.json"));
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? *r : InfoJson{};
  }

  // The pid is spliced in from the pid file, which must therefore hold bare digits. With verb
  // LIVE_STARTED, id bob, a pid file of 4321 and period 45, the first line is "LIVE_STARTED:bob
  // (psyche wrapper pid 4321, period 45s)". The second is the Listen line naming exe() with "poll
  // bob listen --live".
  std::string expected_start_out(const std::string& verb, const std::string& id, std::uint64_t period) const {
    return verb + ":" + id + " (psyche wrapper pid " + read_file(pid_file(id)) + ", period " +
           std::to_string(period) + "s)\nListen (Monitor tool, persistent): " + exe() + " poll " + id +
           " listen --live\n";
  }
};

// ---- live start ---------------------------------------------------------------

TEST_F(LiveCmds, StartPreparesBothPerchesAndPrintsTheListenLine) {
  // A real start that spawns a real wrapper, which the fixture's destructor ends.
  auto r = kiv({"live", "start", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(pid_file("alice")));
  // regex_match must cover the whole file: a positive decimal with no leading zero and no trailing
  // newline. That is what lets expected_start_out splice the file in as it stands.
  EXPECT_TRUE(std::regex_match(read_file(pid_file("alice")), std::regex("[1-9][0-9]*")));
  EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "alice", 1200));

  const InfoJson self = record("alice");
  EXPECT_EQ(self.kiv_id, "alice");
  EXPECT_EQ(self.state, PerchState::Live);
  // A start writes the text BUSY here. Other tests wait with is_number() for Self's own poll to
  // put a number in its place.
  EXPECT_EQ(self.pid, PidValue::text("BUSY"));
  EXPECT_EQ(self.session_id, "sess-live-1");
  EXPECT_EQ(self.parent_pid, static_cast<std::uint32_t>(::getpid()));  // no Claude ancestor: the direct parent
  EXPECT_EQ(self.cwd, home.work_dir().string());
  EXPECT_EQ(record("alice-psyche").state, PerchState::Psyche);
  EXPECT_TRUE(fs::exists(perch("alice-psyche") / "ready"));
  EXPECT_FALSE(fs::exists(perch("alice") / "ready")) << "Self's own poll marks Self ready";

  // The start records the agent in the working directory's .claude/LIVE_AGENT_IDS.json. Version 2
  // holds a list of objects, each with an id and a last_active stamp in UTC (trailing Z), and
  // last_used names the most recent id.
  const auto ids = nlohmann::json::parse(read_file(home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(ids["version"], 2);
  ASSERT_EQ(ids["ids"].size(), 1u);
  EXPECT_EQ(ids["ids"][0]["id"], "alice");
  EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(ids["last_used"], "alice");
}

TEST_F(LiveCmds, StartTakesThePeriodOption) {
  // A period given on the command line reaches the printed line as "period 45s" in place of the
  // 1200 seen without the option.
  auto r = kiv({"live", "start", "bob", "--period", "45"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "bob", 45));
}

TEST_F(LiveCmds, StartMovesTheOldWrapperLogToTheArchive) {
  write_file(logs() / "psyche-alice.log", "2026-01-01T00:00:00Z old line one\n2026-01-01T00:00:01Z old line two\n");
  // The inode is taken before the start so the check below can prove the archived file is this
  // same file.
  struct stat old_log {};
  ASSERT_EQ(::stat((logs() / "psyche-alice.log").c_str(), &old_log), 0);
  auto r = kiv({"live", "start", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<fs::path> archived;
  // Exactly one entry: archiving must leave no copies or extra files in the archive folder.
  for (const auto& e : fs::directory_iterator(logs() / "archive")) archived.push_back(e.path());
  ASSERT_EQ(archived.size(), 1u);
  // The archived name is psyche-<id>- followed by an 8-digit and a 6-digit stamp joined by T,
  // ending in Z and .log.
  EXPECT_TRUE(std::regex_match(archived[0].filename().string(),
                               std::regex("psyche-alice-[0-9]{8}T[0-9]{6}Z\\.log")))
      << archived[0];
  EXPECT_EQ(read_file(archived[0]),
            "2026-01-01T00:00:00Z old line one\n2026-01-01T00:00:01Z old line two\n");
  // Moved, not copied: a log of any size is archived at once and takes no
  // room twice.
  struct stat moved {};
  ASSERT_EQ(::stat(archived[0].c_str(), &moved), 0);
  // A rename within one filesystem keeps the inode, while a copy would get a new one.
  EXPECT_EQ(moved.st_ino, old_log.st_ino);
  // The new wrapper may have written its own first lines since.
  EXPECT_EQ(read_file(logs() / "psyche-alice.log").find("old line"), std::string::npos);
}

TEST_F(LiveCmds, StartSaysWhenTheOldWrapperLogCannotBeArchivedAndStartsAnyway) {
  const std::string old = "2026-01-01T00:00:00Z old line\n";
  write_file(logs() / "psyche-alice.log", old);
  // A plain file named archive keeps the archive folder from being created, so the move must fail.
  write_file(logs() / "archive", "a file where the archive folder belongs");
  auto r = kiv({"live", "start", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "alice", 1200));
  // Only the head is fixed. After the path and ": " comes the system's error text, which is not
  // checked.
  const std::string head = "WARNING: the old psyche log was not archived and stays in place: " +
                           (logs() / "archive").string() + ": ";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  // Exactly one line on stderr: the warning and nothing else.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // starts_with, because the new wrapper may already have appended lines to the log that stayed in
  // place.
  EXPECT_TRUE(read_file(logs() / "psyche-alice.log").starts_with(old));
  // The blocking file is neither replaced nor written to.
  EXPECT_EQ(read_file(logs() / "archive"), "a file where the archive folder belongs");
}

TEST_F(LiveCmds, StartRefusesWhileAWrapperOfTheAgentRuns) {
  // The pid file names a process that passes the wrapper check for alice, so the start must take
  // alice as already running.
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  auto r = run_kiv({"live", "start", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ALREADY_LIVE:alice (wrapper pid " + std::to_string(wrapper.pid()) + ")\n");
  // The refusal comes before Self's perch, the psyche's perch or the .claude ids file is created.
  EXPECT_FALSE(fs::exists(perch("alice"))) << "a refused start writes nothing";
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude"));
  EXPECT_FALSE(wrapper.ended());
}

TEST_F(LiveCmds, StartAndReviveRefuseAZeroPeriod) {
  // A zero period is refused the same way by both verbs, before any process runs or any file is
  // written.
  for (const char* verb : {"start", "revive"}) {
    auto r = run_kiv({"live", verb, "alice", "--period", "0"});
    EXPECT_EQ(r.exit_code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "INVALID_PERIOD:alice (the pulse period must be at least 1 second)\n") << verb;
    EXPECT_FALSE(fs::exists(perch("alice"))) << "a refused start writes nothing";
    EXPECT_FALSE(fs::exists(pid_file("alice")));
  }
  // A revive that is refused leaves the running agent alone.
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // The same refusal holds while a wrapper runs: the revive must not end it first.
  EXPECT_EQ(run_kiv({"live", "revive", "alice", "--period", "0"}).exit_code, 1);
  EXPECT_FALSE(wrapper.ended());
}

TEST_F(LiveCmds, StartIgnoresAPidFileNamingSomeOtherProcess) {
  // The test process is alive but no wrapper; a wrapper of another agent is
  // no wrapper of this one either.
  StandInWrapper other("bob", home.root() / "sleep.pid");
  // In round one the pid file holds this test process's pid, alive but no wrapper; in round two it
  // holds bob's wrapper, a wrapper but not alice's. Each round starts alice and checks that the
  // pid file names a new process. It then stops alice so the next round begins with no agent
  // running.
  for (pid_t stale : {::getpid(), other.pid()}) {
    write_file(pid_file("alice"), std::to_string(stale));
    auto r = kiv({"live", "start", "alice"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(pid_file("alice")), std::to_string(stale));
    auto stop = run_kiv({"live", "stop", "alice"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
  }
  // bob's wrapper survived both of alice's starts and stops.
  EXPECT_FALSE(other.ended());
}

// Runs every command line at the same moment, each in a process of its own:
// the threads wait at a latch and then all start their child at once.
std::vector<RunResult> run_kiv_together(const std::vector<std::vector<std::string>>& commands) {
  // Sized up front so each thread writes only its own slot and the vector never reallocates while
  // threads are writing.
  std::vector<RunResult> results(commands.size());
  // The latch counts one arrival per command, and each thread blocks until every thread has
  // arrived, so no child is spawned before all the threads exist. With no commands, no thread
  // starts and an empty vector comes back.
  std::latch go(static_cast<std::ptrdiff_t>(commands.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // i is captured by value because the loop variable changes before the thread runs. The other
    // captures are by reference and stay valid until the joins below.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[i] = run_kiv(commands[i]);
    });
  }
  // Joining before the return keeps results, go and commands alive for as long as any thread uses
  // them.
  for (auto& t : threads) t.join();
  return results;
}

TEST_F(LiveCmds, StartsReleasedTogetherStartOneWrapper) {
  // Six identical starts race for one agent.
  const std::vector<std::vector<std::string>> starts(6, {"live", "start", "alice"});
  const auto results = run_kiv_together(starts);

  ASSERT_TRUE(fs::exists(pid_file("alice")));
  const std::string wrapper_pid = read_file(pid_file("alice"));
  int started = 0;
  for (const auto& r : results) {
    if (r.exit_code == 0) {
      ++started;
      // The winner's output names the pid in the pid file, which every loser's refusal must name
      // as well.
      EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "alice", 1200));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "ALREADY_LIVE:alice (wrapper pid " + wrapper_pid + ")\n");
    }
  }
  // Exactly one start wins whatever the interleaving; every other one gets ALREADY_LIVE.
  EXPECT_EQ(started, 1);
  // Checked through /proc too: one wrapper of alice runs in this home, and it is the one the pid
  // file names.
  EXPECT_EQ(wrappers_of("alice"), std::vector<pid_t>{std::stoi(wrapper_pid)});
  // A refused start moves no log: the winner's wrapper keeps its own.
  EXPECT_FALSE(fs::exists(logs() / "archive") && !fs::is_empty(logs() / "archive"));
}

TEST_F(LiveCmds, StartReviveForkAndRebootAtOnceLeaveOneWrapper) {
  // The fork line below names base, so a base.md is written under psyches/tracked first.
  write_file(home.zem_home() / "psyches" / "tracked" / "base.md", "# base\n");
  // alice is already running before the race, so the revives and the reboot have a wrapper to
  // replace and the starts have one to be refused by.
  ASSERT_EQ(kiv({"live", "start", "alice"}).exit_code, 0);
  const auto results = run_kiv_together({{"live", "revive", "alice"},
                                         {"live", "start", "alice"},
                                         {"reboot", "alice"},
                                         {"live", "fork", "base", "alice"},
                                         {"live", "revive", "alice"},
                                         {"live", "start", "alice"}});
  // No command may end with a usage error, a crash, or any code other than 0 or 1.
  for (const auto& r : results) EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
  // Every one of them either started a wrapper or was refused while another
  // one ran; the wrappers of all but the last are gone.
  EXPECT_TRUE(wait_until([&] { return wrappers_of("alice").size() == 1; }))
      << wrappers_of("alice").size() << " wrappers";
  // The one survivor is the wrapper the pid file names.
  EXPECT_EQ(wrappers_of("alice"), std::vector<pid_t>{std::stoi(read_file(pid_file("alice")))});
  // results[3] is the fork. With alice already in place, it is refused with COLLISION.
  EXPECT_TRUE(results[3].err.starts_with("COLLISION:alice")) << results[3].err;
}

TEST_F(LiveCmds, StartEndsAPollOfSelfLeftFromAnEarlierStart) {
  // The wrapper died (kill -9) while Self's poll went on listening.
  ASSERT_EQ(kiv({"live", "start", "mia"}).exit_code, 0);
  // Self's poll runs in the background while the test goes on.
  auto poll = start_kiv({"poll", "mia", "listen", "--live"});
  // Ready alone is not enough. The record's pid turning numeric shows the poll has taken the
  // record over from the start's BUSY.
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch("mia") / "ready") && record("mia").pid.is_number(); }));
  const pid_t first = std::stoi(read_file(pid_file("mia")));
  // The wrapper leads its own process group, so -first ends it and everything in its group, while
  // Self's poll runs on.
  ASSERT_EQ(::kill(-first, SIGKILL), 0);
  // The test waits until /proc shows no wrapper, so the next start cannot find the dead one.
  ASSERT_TRUE(wait_until([&] { return wrappers_of("mia").empty(); }));

  auto again = kiv({"live", "start", "mia"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The second start must end the orphaned poll; wait_exit returns a value only once it has
  // exited.
  EXPECT_TRUE(poll->wait_exit().has_value()) << "the old poll no longer listens unseen";
  // The record is back to the BUSY text a start writes.
  EXPECT_EQ(record("mia").pid, PidValue::text("BUSY"));
  auto stop = kiv({"live", "stop", "mia"});
  EXPECT_EQ(stop.out, "LIVE_STOPPED:mia\n");
  // With the wrapper and the poll stopped nobody listens, so a send is spooled rather than
  // delivered.
  EXPECT_EQ(kiv({"send", "mia", "bob"}, "anyone?\n").out, "SPOOLED:mia\n");
}

TEST_F(LiveCmds, StopAndSignoffFindSelfsPollByItsRegistryRow) {
  // The record says "BUSY" (as an older start wrote it over the running
  // poll); only the registry row still names the poll.
  for (const std::vector<std::string>& ending :
       {std::vector<std::string>{"live", "stop", "mia"}, std::vector<std::string>{"live", "signoff", "mia"}}) {
    // Names the ending in the failure messages of each round.
    SCOPED_TRACE(ending[1]);
    // Each round rebuilds the records, because the previous round's ending changed them.
    make_live("mia");
    auto poll = start_kiv({"poll", "mia", "listen", "--live"});
    // The record and ready come before the listener: wait for its row too.
    ASSERT_TRUE(wait_until([&] {
      return fs::exists(perch("mia") / "ready") && record("mia").pid.is_number() &&
             registry::lookup_pid("mia", kivery()) == static_cast<std::uint32_t>(poll->pid());
    }));
    // Overwriting the pid with BUSY leaves the registry row as the only thing that names the poll.
    InfoJson busy = record("mia");
    busy.pid = PidValue::text("BUSY");
    write_perch("mia", busy);
    // DELIVERED shows the poll still listens before the ending runs.
    ASSERT_EQ(kiv({"send", "mia", "bob"}, "still there?\n").out, "DELIVERED:mia\n");

    auto r = kiv(ending);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(poll->wait_exit().has_value()) << "the poll the registry names is ended";
    // After the ending nobody takes the message, so it is spooled.
    EXPECT_EQ(kiv({"send", "mia", "bob"}, "anyone?\n").out, "SPOOLED:mia\n");
  }
}

TEST_F(LiveCmds, StopsEndNoProcessThatOnlyLooksLikeSelfsPoll) {
  // Each decoy carries Self's id among its arguments and is named in Self's
  // record; none is a kiv poll of this user, so every way of stopping Self
  // must leave it running.
  const auto decoys = start_poll_decoys(home.root(), "alice");
  const std::vector<std::vector<std::string>> endings = {{"stop", "alice"},
                                                         {"live", "stop", "alice"},
                                                         {"live", "signoff", "alice"},
                                                         {"reboot", "alice"},
                                                         {"cleanup-session", "sess-live-1"}};
  // Every decoy is tried against every ending, five endings per decoy.
  for (Child* decoy : decoys.all()) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(ending[0] + " " + ending[1]);
      // Each round starts from fresh records, because an ending changes them.
      make_live("alice");
      // Self's record names the decoy's pid, so the endings find a live process there and must
      // still check what it runs.
      write_perch("alice", perch_record("alice", "sess-live-1", PerchState::Live,
                                        static_cast<std::uint32_t>(decoy->pid())));
      auto r = kiv(ending);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // A zero timeout only checks whether the decoy has exited, without waiting.
      EXPECT_FALSE(decoy->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the decoy was ended";
    }
  }
  // The real poll of Self is what they end.
  make_live("alice");
  // A real poll follows, to show that the same endings do end the genuine one.
  auto poll = start_kiv({"poll", "alice", "listen", "--live"});
  ASSERT_TRUE(wait_until([&] {
    // The poll rewrites the record in place: a look may find it half written.
    auto r = InfoJson::deserialize(read_file(perch("alice") / "info.json"));
    // record() is not used here, because it would record a failure on a half-written file instead
    // of just trying again.
    return r.ok() && r->pid == PidValue::number(poll->pid());
  }));
  // The plain stop prints STOPPED rather than LIVE_STOPPED.
  EXPECT_EQ(kiv({"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_TRUE(poll->wait_exit().has_value());
}

TEST_F(LiveCmds, StartWarnsWhenThePsychesClientIsNotOnPath) {
  // No claude on this PATH; the start itself still succeeds.
  const fs::path empty_bin = home.root() / "empty-bin";
  fs::create_directories(empty_bin);
  RunOptions opts;
  // opts.env changes the environment of this one run only; the fixture's PATH still holds for the
  // revive below.
  opts.env["PATH"] = empty_bin.string();
  auto r = run_kiv({"live", "start", "alice"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_start_out("LIVE_STARTED", "alice", 1200));
  // The warning is the only line on stderr, and the start still prints its normal output and exits
  // 0.
  EXPECT_EQ(r.err,
            "WARNING: claude (the psyche's Claude Code client) is not on PATH; the psyche cannot answer until it "
            "is\n");
  // With the client on PATH (the fixture's), nothing is said.
  auto revived = kiv({"live", "revive", "alice"});
  EXPECT_EQ(revived.exit_code, 0) << revived.err;
  // With the fixture's PATH, the client is found and stderr stays empty.
  EXPECT_EQ(revived.err, "");
}

TEST_F(LiveCmds, StartAndReviveRefuseAClientTimeoutTheWrapperCannotUse) {
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // Zero, letters, a negative, a unit suffix, a leading space and a number too large are all
  // refused alike.
  for (const char* value : {"0", "abc", "-5", "10s", " 30", "99999999999"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"live", "start", "bob"}, std::vector<std::string>{"live", "revive", "alice"}}) {
      // Names the verb and value in failure messages.
      SCOPED_TRACE(args[1] + " with KIV_CLIENT_TIMEOUT=" + value);
      RunOptions opts;
      opts.env["KIV_CLIENT_TIMEOUT"] = value;
      // Both the start of bob, with nothing running, and the revive of alice, whose wrapper runs,
      // must refuse before acting.
      auto r = run_kiv(args, opts);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      // The message repeats the id and quotes the raw value, and names 600 as the default when the
      // variable is unset.
      EXPECT_EQ(r.err, "INVALID_CLIENT_TIMEOUT:" + args[2] + " (KIV_CLIENT_TIMEOUT='" + value +
                           "' is no whole number of seconds of at least 1; unset it for the default of 600)\n");
    }
  }
  EXPECT_FALSE(wrapper.ended()) << "a refused revive leaves the running agent alone";
  // None of the refused starts of bob left a perch behind.
  EXPECT_FALSE(fs::exists(perch("bob")));
  RunOptions fine;
  fine.env["KIV_CLIENT_TIMEOUT"] = "30";
  // A whole number of at least 1 passes, and the start goes ahead.
  EXPECT_EQ(run_kiv({"live", "start", "bob"}, fine).exit_code, 0);
}

TEST_F(LiveCmds, StartRefusesThePerchOfARunningAgentsPsycheSpineOrTouch) {
  // alice's records are written first, so alice-psyche is known as alice's psyche perch.
  make_live("alice");
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // A look-alike serving the spine loop for ops, with ops-touch as its last argument; its pid goes
  // into .spine-ops.pid in the kivery.
  auto spine = start_look_alike({"_spine-wrapper", "ops", "ops-touch"});
  write_file(kivery() / ".spine-ops.pid", std::to_string(spine->pid()));
  auto touch = start_look_alike({"_touch-wrapper", "ops", "ops-touch"});
  // A touch perch record naming a running touch-wrapper look-alike.
  write_perch("ops-touch", perch_record("ops-touch", "x", PerchState::Touch, static_cast<std::uint32_t>(touch->pid())));

  struct Case {
    const char* id;
    std::string err;
  };
  // Each refusal names the owner and the commands to use instead. The psyche perch points to live
  // revive or stop of its agent, and the spine's two perches point to stop and then boot-spine.
  const Case cases[] = {
      {"alice-psyche",
       "COMPANION_PERCH:alice-psyche is the psyche perch of agent alice (use `live revive alice` or `live stop "
       "alice`)\n"},
      {"ops", "COMPANION_PERCH:ops is the perch of spine ops (use `kiv stop ops`, then `live boot-spine ops`)\n"},
      {"ops-touch",
       "COMPANION_PERCH:ops-touch is the touch perch of spine ops (use `kiv stop ops`, then `live boot-spine "
       "ops`)\n"},
  };
  for (const auto& c : cases) {
    for (const char* verb : {"start", "revive"}) {
      SCOPED_TRACE(std::string(verb) + " " + c.id);
      // Both verbs are checked against each perch, six calls in all.
      auto r = kiv({"live", verb, c.id});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The refusals changed neither record's state.
  EXPECT_EQ(record("alice-psyche").state, PerchState::Psyche);
  EXPECT_EQ(record("ops-touch").state, PerchState::Touch);
  // No pid file for a wrapper of alice-psyche was created.
  EXPECT_FALSE(fs::exists(pid_file("alice-psyche")));
  EXPECT_FALSE(wrapper.ended());
  // The spine and touch look-alikes are still running.
  EXPECT_FALSE(spine->wait_exit(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(touch->wait_exit(std::chrono::milliseconds(0)).has_value());
}

TEST_F(LiveCmds, NoStartTakesTheSelfPerchOfARunningAgentAsItsPsychePerch) {
  // Agent alice-psyche runs: its wrapper, or only its Self's poll. Its Self
  // perch is the perch that alice's psyche would take.
  const std::string refusal =
      "COMPANION_PERCH:alice-psyche is the Self perch of agent alice-psyche; agent alice would take it as its "
      "psyche perch (use `live stop alice-psyche` first)\n";
  // A real agent named alice-psyche. Its Self perch, alice-psyche, is the same directory alice's
  // psyche would use.
  ASSERT_EQ(kiv({"live", "start", "alice-psyche"}).exit_code, 0);
  const pid_t wrapper = std::stoi(read_file(pid_file("alice-psyche")));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"live", "start", "alice"},
                                               std::vector<std::string>{"live", "revive", "alice"}}) {
    SCOPED_TRACE(args[1]);
    // run_kiv, since nothing is fed on stdin.
    auto r = run_kiv(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
  }
  // No Self perch was made for alice.
  EXPECT_FALSE(fs::exists(perch("alice")));
  // alice-psyche's perch keeps its Live state instead of being turned into a psyche perch.
  EXPECT_EQ(record("alice-psyche").state, PerchState::Live);
  EXPECT_TRUE(wrappers_of("alice").empty());
  // alice-psyche's wrapper is the same pid as before the refused calls.
  EXPECT_EQ(wrappers_of("alice-psyche"), std::vector<pid_t>{wrapper});
  // Once alice-psyche is stopped, alice may start.
  EXPECT_EQ(run_kiv({"live", "stop", "alice-psyche"}).out, "LIVE_STOPPED:alice-psyche\n");
  // The test waits until alice-psyche's wrapper is gone from /proc, so alice's start cannot still
  // see it.
  EXPECT_TRUE(wait_until([&] { return wrappers_of("alice-psyche").empty(); }));
  // Once nothing holds the perch, alice starts; the fixture's destructor ends its wrapper.
  EXPECT_EQ(kiv({"live", "start", "alice"}).exit_code, 0);

  // Self's poll of an agent whose wrapper is gone holds the perch as well.
  make_live("bob-psyche");
  // Agent bob-psyche has records but no wrapper, so only Self's poll holds the perch.
  auto poll = start_kiv({"poll", "bob-psyche", "listen", "--live"});
  // The registry row naming the poll is what shows the poll holds the perch.
  ASSERT_TRUE(wait_until([&] {
    return registry::lookup_pid("bob-psyche", kivery()) == static_cast<std::uint32_t>(poll->pid());
  }));
  auto r = run_kiv({"live", "start", "bob"});
  EXPECT_EQ(r.exit_code, 1);
  // regex_replace swaps every alice in the refusal for bob. The expected text becomes
  // "COMPANION_PERCH:bob-psyche is the Self perch of agent bob-psyche; agent bob would take it as
  // its psyche perch (use `live stop bob-psyche` first)".
  EXPECT_EQ(r.err, std::regex_replace(refusal, std::regex("alice"), "bob"));
  EXPECT_FALSE(poll->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the refused start ended the poll";
  // Nothing else here stops the poll, so the test ends it itself.
  poll->send_signal(SIGTERM);
  EXPECT_TRUE(poll->wait_exit().has_value());
}

TEST_F(LiveCmds, AnAgentAndTheOneNamedAfterItsPsycheStartedTogetherStartOne) {
  // Three rounds give the race more than one chance to go the wrong way.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto results = run_kiv_together({{"live", "start", "alice"}, {"live", "start", "alice-psyche"}});
    int started = 0;
    for (const auto& r : results) {
      if (r.exit_code == 0) {
        ++started;
      } else {
        // rfind at position 0 is a prefix test: the loser's error must begin with the
        // COMPANION_PERCH head, whichever of the two lost.
        EXPECT_EQ(r.err.rfind("COMPANION_PERCH:alice-psyche is the ", 0), 0u) << r.err;
      }
    }
    EXPECT_EQ(started, 1);
    // Across both ids, exactly one wrapper runs in this home.
    EXPECT_EQ(wrappers_of("alice").size() + wrappers_of("alice-psyche").size(), 1u);
    // stop --all resets both agents. The ASSERT below keeps the next round from starting while a
    // wrapper is still going away.
    EXPECT_EQ(run_kiv({"live", "stop", "--all"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return wrappers_of("alice").empty() && wrappers_of("alice-psyche").empty(); }));
  }
}

TEST_F(LiveCmds, EveryRunningWrapperShowsAndStopsWhateverItsRecordsSay) {
  // Wrappers of agents that have no records at all.
  StandInWrapper carol("carol", home.root() / "carol-sleep.pid");
  StandInWrapper dave("dave", home.root() / "dave-sleep.pid");
  // Each WRAPPER cell is the pid followed by " (alive)".
  const std::string c = std::to_string(carol.pid()) + " (alive)";
  const std::string d = std::to_string(dave.pid()) + " (alive)";
  // The WRAPPER column is as wide as its longest cell, and cell() pads every entry, header
  // included, to that width. With cells "1234 (alive)" and "56789 (alive)", the width is 13, so
  // the first gets one trailing space. "WRAPPER" gets six spaces; since any cell is at least 9
  // characters, width minus 7 never underflows.
  const std::size_t width = std::max(c.size(), d.size());
  const auto cell = [&](const std::string& w) { return w + std::string(width - w.size(), ' '); };
  auto list = run_kiv({"live", "list"});
  EXPECT_EQ(list.exit_code, 0);
  // With no records, both perches show offline, and GEN and LAST_STARTED show "-". The agents are
  // found only through their running wrappers.
  EXPECT_EQ(list.out, "ID     SELF     PSYCHE   " + cell("WRAPPER") + "  GEN  LAST_STARTED\n" +
                          "carol  offline  offline  " + cell(c) + "  -    -\n" +
                          "dave   offline  offline  " + cell(d) + "  -    -\n");
  auto psyches = run_kiv({"live", "list-psyches"});
  // The psyche list names each psyche perch as <id>-psyche beside its Self id.
  EXPECT_EQ(psyches.out, "PSYCHE        SELF   ONLINE   " + cell("WRAPPER") + "  GEN  LAST_STARTED\n" +
                             "carol-psyche  carol  offline  " + cell(c) + "  -    -\n" +
                             "dave-psyche   dave   offline  " + cell(d) + "  -    -\n");

  // Stopping carol must end only carol's wrapper.
  auto stop = run_kiv({"live", "stop", "carol"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "LIVE_STOPPED:carol\n");
  EXPECT_TRUE(wait_until([&] { return carol.ended(); }));
  EXPECT_FALSE(dave.ended());
  auto all = run_kiv({"live", "stop", "--all"});
  // --all finds only dave, since carol is already stopped.
  EXPECT_EQ(all.out, "LIVE_STOPPED:dave\n");
  EXPECT_TRUE(wait_until([&] { return dave.ended(); }));
}

TEST_F(LiveCmds, AWrapperWhosePidFileIsLostIsStillFoundByStartListAndStop) {
  // A real process that must be left alone when the pid file names it.
  Child unrelated("/bin/sleep", {"120"});
  struct Case {
    const char* what;
    bool remove;  // else overwritten with the unrelated process's pid
    std::vector<std::string> stop;
  };
  // Two ways of losing the pid file, each ended by a stop by id and by --all.
  const Case cases[] = {
      {"removed", true, {"live", "stop", "alice"}},
      {"overwritten", false, {"live", "stop", "alice"}},
      {"removed, stop --all", true, {"live", "stop", "--all"}},
      {"overwritten, stop --all", false, {"live", "stop", "--all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a real wrapper of alice and stops it below before the next case.
    ASSERT_EQ(kiv({"live", "start", "alice"}).exit_code, 0);
    const pid_t wrapper = std::stoi(read_file(pid_file("alice")));
    // After this the pid file is either missing or names the sleep process, never alice's wrapper.
    if (c.remove) {
      fs::remove(pid_file("alice"));
    } else {
      write_file(pid_file("alice"), std::to_string(unrelated.pid()));
    }
    // The second start must still find the wrapper by scanning processes, and must name its real
    // pid.
    auto again = run_kiv({"live", "start", "alice"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "ALREADY_LIVE:alice (wrapper pid " + std::to_string(wrapper) + ")\n");
    EXPECT_EQ(wrappers_of("alice"), std::vector<pid_t>{wrapper});

    const std::string list = run_kiv({"live", "list"}).out;
    // The list row must show the real wrapper as alive; the psyche column may hold any word.
    EXPECT_TRUE(std::regex_search(list, std::regex("\nalice +offline +\\w+ +" + std::to_string(wrapper) +
                                                   " \\(alive\\) ")))
        << list;

    auto stop = run_kiv(c.stop);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "LIVE_STOPPED:alice\n");
    EXPECT_TRUE(wait_until([&] { return wrappers_of("alice").empty(); }));
    // The unrelated process named by the pid file is not killed.
    EXPECT_FALSE(unrelated.wait_exit(std::chrono::milliseconds(0)).has_value()) << "the unrelated process was ended";
  }
}

TEST_F(LiveCmds, StartThatCannotWriteARecordStartsNoWrapper) {
  struct Case {
    const char* blocked;  // a plain file where this perch directory belongs
    const char* reason;
  };
  const Case cases[] = {
      {"alice", "cannot write Self's perch record: "},
      {"alice-psyche", "cannot write the psyche's perch record: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    // Cleared each case, since the previous case left its blocking file behind.
    fs::remove_all(kivery());
    // A plain file where a perch directory belongs makes that record impossible to write.
    write_file(perch(c.blocked), "not a directory");
    auto r = run_kiv({"live", "start", "alice"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The message is fixed up to the reason; the system's error text follows.
    EXPECT_TRUE(r.err.starts_with(std::string("LIVE_START_FAILED:alice ") + c.reason)) << r.err;
    // The record write fails before any wrapper starts, so there is no pid file and the psyche is
    // not marked ready.
    EXPECT_FALSE(fs::exists(pid_file("alice")));
    EXPECT_FALSE(fs::exists(perch("alice-psyche") / "ready"));
  }
}

TEST_F(LiveCmds, InvalidIdsAreRefusedBeforeAnyFileIsTouched) {
  // 65 characters, one more than the 64 allowed.
  const std::string too_long(65, 'a');
  // The list holds const char* values, too_long's included through c_str(); each becomes a
  // std::string copy for the loop. The last id has bytes outside [A-Za-z0-9_-].
  for (const std::string id : {"a/b", "..", "al ice", "x:y", too_long.c_str(), "caf\xc3\xa9"}) {
    for (const char* verb : {"start", "revive", "stop"}) {
      SCOPED_TRACE(std::string(verb) + " " + id);
      auto r = run_kiv({"live", verb, id});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      // Every verb gives the same message, which quotes the id as given.
      EXPECT_EQ(r.err, "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}\n");
    }
  }
  // The kivery may exist but must stay empty, and the .claude folder must not be created.
  EXPECT_FALSE(fs::exists(kivery()) && !fs::is_empty(kivery()));
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude"));
}

// ---- live stop and revive -----------------------------------------------------

TEST_F(LiveCmds, StopEndsTheWrapperGroupSelfsPollAndBothPerches) {
  // A real Self poll, then a look-alike wrapper named by the pid file, so the stop has all three
  // (group, poll, perches) to end.
  make_live("alice");
  auto poll = start_kiv({"poll", "alice", "listen", "--live"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch("alice") / "ready") && record("alice").pid.is_number(); }));
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));

  auto r = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "LIVE_STOPPED:alice\n");
  EXPECT_EQ(r.err, "");

  // The look-alike's own exit is seen through ended(), which also reaps it.
  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
  // The child is not reaped by this test, so process_answers is polled on its pid instead.
  EXPECT_TRUE(wait_until([&] { return !platform::process_answers(wrapper.sleep_pid()); }))
      << "the wrapper's whole process group ends";
  EXPECT_TRUE(poll->wait_exit().has_value()) << "Self's poll ends as `stop` ends it";
  EXPECT_FALSE(fs::exists(pid_file("alice")));
  EXPECT_FALSE(fs::exists(perch("alice-psyche") / "ready"));
  // Both ready files go, Self's and the psyche's, while Self's record stays.
  EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
  EXPECT_TRUE(fs::exists(perch("alice") / "info.json")) << "a soft stop keeps the record";
}

TEST_F(LiveCmds, AStopOfThePsychePerchLeavesNothingServingIt) {
  // A real agent: its wrapper holds the psyche perch through an inner poll,
  // which it starts again whenever one ends, and Self's own poll runs
  // beside. Once a stop has said STOPPED for the psyche perch, nothing may
  // take its messages.
  const std::pair<std::vector<std::string>, std::string> stops[] = {
      {{"stop", "--all"}, "STOPPED:alice\nSTOPPED:alice-psyche\n"},
      {{"stop", "alice-psyche"}, "STOPPED:alice-psyche\n"},
  };
  // Each way of stopping gets a fresh real agent and Self poll, and the round ends the poll
  // itself, so every round starts clean.
  for (const auto& [stop, out] : stops) {
    SCOPED_TRACE(stop[1]);
    ASSERT_EQ(kiv({"live", "start", "alice"}).exit_code, 0);
    const pid_t wrapper = std::stoi(read_file(pid_file("alice")));
    auto self = start_kiv({"poll", "alice", "listen", "--live"});
    ASSERT_TRUE(wait_until([&] {
      // The inner poll runs in the session of the wrapper's own.
      const auto inner = registry::lookup_pid("alice-psyche", kivery());
      // The inner poll's session id must equal the wrapper's pid, which shows it runs under the
      // wrapper. Self's row must name the test's own poll.
      return inner && ::getsid(static_cast<pid_t>(*inner)) == wrapper &&
             registry::lookup_pid("alice", kivery()) == static_cast<std::uint32_t>(self->pid());
    })) << "the agent does not listen";

    auto r = run_kiv(stop);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    // /proc shows no wrapper of alice left in this home.
    EXPECT_EQ(wrappers_of("alice"), std::vector<pid_t>{}) << "the wrapper goes on serving the psyche perch";
    // No process holds the psyche perch any longer.
    EXPECT_EQ(serving::perch_holders("alice-psyche"), std::vector<std::int64_t>{});
    EXPECT_FALSE(fs::exists(perch("alice-psyche") / "ready"));
    // A message to the psyche is spooled, not taken.
    EXPECT_EQ(kiv({"send", "alice-psyche", "bob"}, "hi\n").out, "SPOOLED:alice-psyche\n");
    // `stop alice-psyche` leaves Self's poll to this test.
    self->send_signal(SIGTERM);
    // The poll exited on the SIGTERM just sent.
    EXPECT_TRUE(self->wait_exit().has_value());
  }
}

TEST_F(LiveCmds, StopKillsAWrapperGroupThatIgnoresSigterm) {
  make_live("alice");
  // The look-alike and its child both ignore SIGTERM, so only a stronger signal can end them.
  StandInWrapper wrapper("alice", home.root() / "sleep.pid", /*ignore_term=*/true);
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  auto r = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "LIVE_STOPPED:alice\n");
  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
  // The child is gone too, so the whole group was ended.
  EXPECT_TRUE(wait_until([&] { return !platform::process_answers(wrapper.sleep_pid()); }));
}

TEST_F(LiveCmds, StopLeavesAProcessAloneThatIsNoWrapperOfTheAgent) {
  make_live("alice");
  StandInWrapper other("bob", home.root() / "sleep.pid");
  // alice's pid file names bob's wrapper.
  write_file(pid_file("alice"), std::to_string(other.pid()));
  auto r = run_kiv({"live", "stop", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(other.ended());
  // The child of bob's wrapper still answers, so bob's group was not touched.
  EXPECT_TRUE(platform::process_answers(other.sleep_pid()));
}

TEST_F(LiveCmds, StopErrors) {
  // carol's record is a listener, not a live agent.
  write_perch("carol", perch_record("carol", "s", PerchState::Listener));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Argument errors exit 2 with a usage text. An unknown or non-live agent exits 1 with NOT_LIVE,
  // whether its perch is missing or of another kind.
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
    // The last argument identifies the case in a failure.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LiveCmds, StopAllStopsEveryLiveAgentAndNothingElse) {
  // zed is started before amy.
  for (const char* id : {"zed", "amy"}) ASSERT_EQ(kiv({"live", "start", id}).exit_code, 0);
  write_perch("carol", perch_record("carol", "s", PerchState::Listener));
  write_file(perch("carol") / "ready", "");

  auto r = run_kiv({"live", "stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The stops come out as amy then zed, not in start order.
  EXPECT_EQ(r.out, "LIVE_STOPPED:amy\nLIVE_STOPPED:zed\n");
  EXPECT_FALSE(fs::exists(perch("amy-psyche") / "ready"));
  EXPECT_FALSE(fs::exists(perch("zed-psyche") / "ready"));
  // carol, a listener, keeps its ready file.
  EXPECT_TRUE(fs::exists(perch("carol") / "ready"));

  // A second --all, with nothing live left, still exits 0.
  auto none = run_kiv({"live", "stop", "--all"});
  EXPECT_EQ(none.exit_code, 0);
}

TEST_F(LiveCmds, ReviveEndsTheRunningWrapperAndStartsAgain) {
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // The revive ends the running look-alike and starts a real wrapper with a 60-second period.
  auto r = kiv({"live", "revive", "alice", "--period", "60"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
  // The pid file now names a different process.
  EXPECT_NE(read_file(pid_file("alice")), std::to_string(wrapper.pid()));
  EXPECT_EQ(r.out, expected_start_out("LIVE_REVIVED", "alice", 60));
  EXPECT_TRUE(fs::exists(perch("alice-psyche") / "ready"));
  EXPECT_EQ(record("alice").state, PerchState::Live);

  // Nothing running is no error for a revive.
  auto again = kiv({"live", "revive", "bob"});
  // A revive of an agent with nothing running acts as a start, but prints LIVE_REVIVED.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, expected_start_out("LIVE_REVIVED", "bob", 1200));
  const auto ids = nlohmann::json::parse(read_file(home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json"));
  // The ids file now lists both agents, and last_used moves to bob.
  EXPECT_EQ(ids["last_used"], "bob");
  EXPECT_EQ(ids["ids"].size(), 2u);
}

// ---- live list, live list-psyches ---------------------------------------------

TEST_F(LiveCmds, ListsShowLiveAgentsAndPsyches) {
  // With nothing live, both lists print the same single line.
  for (const char* verb : {"list", "list-psyches"}) {
    auto empty = run_kiv({"live", verb});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "No live agents.\n");
  }
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  // These records carry session s, not this fixture's session; the lists show them anyway.
  write_perch("alice", perch_record("alice", "s", PerchState::Live));
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  write_file(perch("alice-psyche") / "ready", "");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // Generation 3, the psyche session name and a start timestamp, which the lists show under GEN
  // and LAST_STARTED.
  ASSERT_TRUE(live::write_psyche_status("alice", {3, "alice-psyche-3-14-30", "2026-12-14T18:00:53Z"}).ok());
  // carol, a listener, must appear in neither list.
  write_perch("carol", perch_record("carol", "s", PerchState::Listener));

  const std::string w = std::to_string(wrapper.pid()) + " (alive)";
  // The header pads WRAPPER (7 characters) to the width of the single cell w. With pid 4321, w is
  // "4321 (alive)", 12 characters, so five spaces follow WRAPPER.
  const std::string pad(w.size() - 7, ' ');
  auto list = run_kiv({"live", "list"});
  EXPECT_EQ(list.exit_code, 0);
  // Self shows offline because no ready file was written for alice; the psyche shows online from
  // its ready file.
  EXPECT_EQ(list.out, "ID     SELF     PSYCHE  WRAPPER" + pad + "  GEN  LAST_STARTED\n" +
                          "alice  offline  online  " + w + "  3    2026-12-14T18:00:53Z\n");
  auto psyches = run_kiv({"live", "list-psyches"});
  EXPECT_EQ(psyches.exit_code, 0);
  EXPECT_EQ(psyches.out, "PSYCHE        SELF   ONLINE  WRAPPER" + pad + "  GEN  LAST_STARTED\n" +
                             "alice-psyche  alice  online  " + w + "  3    2026-12-14T18:00:53Z\n");
}

// ---- live commune -------------------------------------------------------------

TEST_F(LiveCmds, CommuneFindsTheSessionsAgentAndReachesThePsyche) {
  make_live("alice");
  // Another session's live agent is not this session's.
  write_perch("aaron", perch_record("aaron", "other-session", PerchState::Live));

  // No id is given, so commune must pick the live perch whose record has this session. aaron's
  // record belongs to another session.
  auto r = kiv({"live", "commune"}, "  the plan changed\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "COMMUNE:alice-psyche delivered\n");
  EXPECT_EQ(r.err, "");
  // Nobody listens for the psyche yet: the delivery left it in the spool.
  auto rows = spool::peek_all("alice-psyche", kivery());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // The spooled row has an empty from_id.
  EXPECT_EQ((*rows)[0].from_id, "");
  // The body is wrapped as "COMMUNE (...): text". Per the ends_with check, the input's leading
  // spaces and trailing newline are gone.
  EXPECT_TRUE((*rows)[0].body.starts_with("COMMUNE (")) << (*rows)[0].body;
  EXPECT_TRUE((*rows)[0].body.ends_with("): the plan changed")) << (*rows)[0].body;
  // A successful commune leaves this marker file on Self's perch.
  EXPECT_TRUE(fs::exists(perch("alice") / ".last-commune-epoch"));

  // Without the psyche's ready file the text is spooled on purpose.
  fs::remove(perch("alice-psyche") / "ready");
  // With an explicit id no session lookup is needed, and input without a trailing newline is taken
  // as it is.
  auto spooled = kiv({"live", "commune", "alice"}, "second");
  EXPECT_EQ(spooled.exit_code, 0) << spooled.err;
  EXPECT_EQ(spooled.out, "COMMUNE:alice-psyche spooled\n");
}

TEST_F(LiveCmds, CommuneErrors) {
  // Only alice-psyche has a record, so bob's psyche has no perch.
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The body checks come first: bytes the expected error calls not UTF-8, whitespace only, and
  // empty. Then come a missing psyche perch, an invalid id, and no id with no live perch in this
  // session.
  const Case cases[] = {
      {{"live", "commune", "alice"}, "caf\xe9\n", "COMMUNE-ERROR: body is not UTF-8\n"},
      {{"live", "commune", "alice"}, " \n\t\n", "COMMUNE-ERROR: empty commune body\n"},
      {{"live", "commune", "alice"}, "", "COMMUNE-ERROR: empty commune body\n"},
      {{"live", "commune", "bob"}, "hi", "NO_PERCH:bob-psyche has no perch (start a live session first)\n"},
      {{"live", "commune", "../x"}, "hi", "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
      {{"live", "commune"}, "hi",
       "NO_LIVE_PERCH: no live perch belongs to this session (give the agent ID, or run `live start ID` "
       "first)\n"},
  };
  for (const auto& c : cases) {
    // Names the id and input of each case in failure messages.
    SCOPED_TRACE(c.args.back() + " / " + c.input);
    auto r = kiv(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  auto rows = spool::peek_all("alice-psyche", kivery());
  // The spool may be absent (not ok) or empty; either means nothing was stored.
  EXPECT_TRUE(!rows.ok() || rows->empty()) << "nothing was sent";
  // None of these failures writes the .claude ids file.
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude"));
}

// The psyche's spool cannot be written (a folder in its place): no command
// reports the text as sent; each says why, as a send does, and exits 1.
TEST_F(LiveCmds, ATextThePsycheCouldNotBeGivenIsAFailure) {
  // The same SEND_FAILED line is expected from commune, with or without ready, and from signoff.
  const std::string failed =
      "SEND_FAILED: alice-psyche did not take the message and its spool could not be written: unable to open "
      "database file; the message was not stored\n";
  struct Case {
    std::vector<std::string> args;
    bool ready;
    std::string out;
  };
  // signoff still prints SIGNED_OFF with "notified: no" on stdout, yet exits 1 with the same
  // error. commune prints nothing on stdout.
  const Case cases[] = {
      {{"live", "commune", "alice"}, true, ""},
      {{"live", "commune", "alice"}, false, ""},
      {{"live", "signoff", "alice", "yes"}, true, "SIGNED_OFF:alice (psyche notified: no)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.ready ? " with ready" : " without ready"));
    make_live("alice");
    if (!c.ready) fs::remove(perch("alice-psyche") / "ready");
    // A directory sits where the spool database file belongs, so the spool cannot be opened.
    fs::create_directories(perch("alice-psyche") / "spool.db");
    auto r = kiv(c.args, "hello");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, failed);
    // A failed delivery leaves no commune marker behind.
    EXPECT_FALSE(fs::exists(perch("alice") / ".last-commune-epoch"));
    // Removed so the next case starts with a free spool path.
    fs::remove_all(perch("alice-psyche") / "spool.db");
  }
}

// ---- live signoff, signoff, stash -------------------------------------------

TEST_F(LiveCmds, SignoffNotifiesThePsycheAndEndsSelfsPoll) {
  make_live("alice");
  auto poll = start_kiv({"poll", "alice", "listen", "--live"});
  // Waits until the poll has taken over the record, so the signoff has a running poll to end.
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch("alice") / "ready") && record("alice").pid.is_number(); }));

  // The message holds <, > and &, which must reach the psyche's event unescaped.
  auto r = kiv({"live", "signoff", "alice", "-m", "wrap up <now> & rest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SIGNED_OFF:alice (psyche notified: yes)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(poll->wait_exit(), -1) << "Self's poll is killed";
  // Self's ready file goes along with the poll.
  EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
  auto rows = spool::peek_all("alice-psyche", kivery());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // The event's timestamp is checked only as non-empty. The message follows FINAL COMMUNE, joined
  // by <br> marks.
  EXPECT_TRUE(std::regex_match((*rows)[0].body,
                               std::regex("<EVENT type=\"init_signoff\" timestamp=\"[^\"]+\">Signoff initiated by "
                                          "Self<br><br>FINAL COMMUNE:<br>wrap up <now> & rest</EVENT>")))
      << (*rows)[0].body;
  EXPECT_TRUE(fs::exists(perch("alice-psyche") / "ready")) << "the psyche's perch is left to its wrapper";
}

TEST_F(LiveCmds, SignoffWordsAndTheirOutcomes) {
  struct Case {
    std::vector<std::string> args;
    bool psyche_ready;  // the psyche's ready file before the call
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string usage_tail = "\n\nFor more information, try '--help'.\n";
  // Without a HAS_PSYCHE word the psyche is notified, but only if its ready file exists; solo has
  // no psyche record, so it is never notified. The deprecated names print their DEPRECATED line
  // first, even before a usage error.
  const Case cases[] = {
      {{"live", "signoff", "alice"}, true, 0, "SIGNED_OFF:alice (psyche notified: yes)\n", ""},
      {{"live", "signoff", "alice"}, false, 0, "SIGNED_OFF:alice (psyche notified: no)\n", ""},
      {{"live", "signoff", "alice", "no"}, true, 0, "SIGNED_OFF:alice (psyche notified: no)\n", ""},
      {{"live", "signoff", "alice", "1"}, true, 0, "SIGNED_OFF:alice (psyche notified: yes)\n", ""},
      {{"live", "signoff", "solo"}, true, 0, "SIGNED_OFF:solo (psyche notified: no)\n", ""},
      {{"live", "signoff", "alice", "maybe"}, true, 2, "",
       "error: invalid value 'maybe' for '[HAS_PSYCHE]': expected true, yes, 1, false, no or 0\n\n"
       "Usage: kiv live signoff [OPTIONS] <ID> [HAS_PSYCHE]" + usage_tail},
      {{"live", "signoff", "a:b"}, true, 1, "", "invalid agent_id 'a:b': must match [A-Za-z0-9_-]{1,64}\n"},
      {{"signoff", "alice", "yes"}, true, 0, "SIGNED_OFF:alice (psyche notified: yes)\n",
       "DEPRECATED: `kiv signoff` is deprecated; use `kiv live signoff` instead\n"},
      {{"stash", "alice"}, true, 0, "SIGNED_OFF:alice (psyche notified: yes)\n",
       "DEPRECATED: `kiv stash` is deprecated; use `kiv live signoff` instead\n"},
      {{"stash", "alice", "true"}, false, 0, "SIGNED_OFF:alice (psyche notified: no)\n",
       "DEPRECATED: `kiv stash` is deprecated; use `kiv live signoff` instead\n"},
      {{"stash", "alice", "x"}, true, 2, "",
       "DEPRECATED: `kiv stash` is deprecated; use `kiv live signoff` instead\n"
       "error: invalid value 'x' for '[HAS_PSYCHE]': expected true, yes, 1, false, no or 0\n\n"
       "Usage: kiv stash <ID> [HAS_PSYCHE]" + usage_tail},
  };
  // Records for alice, for its psyche, and for solo, which has no psyche.
  write_perch("alice", perch_record("alice", "s", PerchState::Live));
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  write_perch("solo", perch_record("solo", "s", PerchState::Live));
  for (const auto& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    SCOPED_TRACE(words);
    // The spool is removed before each case so the count below concerns this call alone.
    fs::remove(perch("alice-psyche") / "spool.db");
    if (c.psyche_ready) {
      write_file(perch("alice-psyche") / "ready", "");
    } else {
      fs::remove(perch("alice-psyche") / "ready");
    }
    auto r = kiv(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto rows = spool::peek_all("alice-psyche", kivery());
    const bool notified = c.out.find("notified: yes") != std::string::npos;
    // One spooled row when the output says "notified: yes", none otherwise; a spool that cannot be
    // read counts as none.
    EXPECT_EQ(rows.ok() ? rows->size() : 0u, notified ? 1u : 0u);
  }
}

// ---- live pulse-wait ----------------------------------------------------------

TEST_F(LiveCmds, PulseWaitWaitsOnceOnTheSessionsLivePerch) {
  // No record belongs to this session yet, so pulse-wait has nothing to wait on.
  auto none = kiv({"live", "pulse-wait", "1"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "NO_LIVE_PERCH: no live perch belongs to this session (give the agent ID, or run `live start ID` "
            "first)\n");

  // A live record in this session gives pulse-wait its perch.
  write_perch("alice", perch_record("alice", "sess-live-1", PerchState::Live));
  // With nothing sent, a 1-second wait ends with a PULSE_TRIGGER line.
  auto quiet = kiv({"live", "pulse-wait", "1"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.starts_with("PULSE_TRIGGER")) << quiet.out;
  // The wait leaves the record's state Live.
  EXPECT_EQ(record("alice").state, PerchState::Live);

  ASSERT_EQ(kiv({"send", "alice", "bob"}, "one\n").exit_code, 0);
  ASSERT_EQ(kiv({"send", "alice", "bob"}, "two\n").exit_code, 0);
  // Two messages are waiting; the call prints only the first as an event and ends well within its
  // 600-second limit.
  auto woken = kiv({"live", "pulse-wait", "600"});
  EXPECT_EQ(woken.exit_code, 0) << woken.err;
  EXPECT_EQ(woken.out, "<EVENT type=\"msg\" from=\"bob\">one</EVENT>\n") << "one event, then it ends";
}

// ---- reboot -------------------------------------------------------------------

TEST_F(LiveCmds, RebootRevivesALiveAgent) {
  make_live("alice");
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // First with an id, then without one, when the session's perch is alice's. Both print
  // LIVE_REVIVED; the second replaces the wrapper the first started.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reboot", "alice"}, std::vector<std::string>{"reboot"}}) {
    auto r = kiv(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected_start_out("LIVE_REVIVED", "alice", 1200));
  }
  // The look-alike from before the first reboot has ended.
  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
}

TEST_F(LiveCmds, RebootStopsAListenerAndPrintsItsPollLine) {
  // A plain listener poll, without --live.
  auto poll = start_kiv({"poll", "carol"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(perch("carol") / "ready") && record("carol").pid.is_number(); }));
  // No id is given, so reboot must find carol's perch as this session's.
  auto r = kiv({"reboot"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // For a listener, reboot stops the poll and prints the line to listen again, without --live.
  EXPECT_EQ(r.out, "STOPPED:carol\nListen (Monitor tool, persistent): " + exe() + " poll carol listen\n");
  EXPECT_TRUE(poll->wait_exit().has_value());
  EXPECT_FALSE(fs::exists(perch("carol") / "ready"));
}

TEST_F(LiveCmds, RebootOfAPsychePerchRevivesItsAgent) {
  make_live("alice");
  StandInWrapper wrapper("alice", home.root() / "sleep.pid");
  write_file(pid_file("alice"), std::to_string(wrapper.pid()));
  // The psyche perch's id leads reboot to its agent, alice.
  auto r = kiv({"reboot", "alice-psyche"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_start_out("LIVE_REVIVED", "alice", 1200));
  // The output names only alice's listen line.
  EXPECT_EQ(r.out.find("poll alice-psyche"), std::string::npos) << "no second listener is advised";
  EXPECT_TRUE(wait_until([&] { return wrapper.ended(); }));
  EXPECT_EQ(wrappers_of("alice"), std::vector<pid_t>{std::stoi(read_file(pid_file("alice")))});
  // The psyche perch keeps its Psyche state.
  EXPECT_EQ(record("alice-psyche").state, PerchState::Psyche);
}

TEST_F(LiveCmds, RebootTakesAPerchWithoutARecordForWhatItsLoopsServe) {
  // The record is gone, but a loop of this home serves the perch: an
  // agent's wrapper (its Self perch, or its psyche perch), or a spine.
  for (const std::string id : {"alice", "alice-psyche"}) {
    // Names the perch whose record was removed.
    SCOPED_TRACE(id);
    make_live("alice");
    // Each round uses its own child pid file.
    StandInWrapper wrapper("alice", home.root() / ("sleep-" + id + ".pid"));
    write_file(pid_file("alice"), std::to_string(wrapper.pid()));
    // Only this round's record is removed; reboot must go by the wrapper running for alice.
    fs::remove(perch(id) / "info.json");
    auto r = kiv({"reboot", id});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected_start_out("LIVE_REVIVED", "alice", 1200));
    EXPECT_TRUE(wait_until([&] { return wrapper.ended(); })) << "the old wrapper was left running";
    // The real wrapper the reboot started is stopped before the next round.
    EXPECT_EQ(kiv({"live", "stop", "alice"}).exit_code, 0);
  }
  auto spine = start_look_alike({"_spine-wrapper", "ops", "ops-touch"});
  // Waits until the look-alike is recognized as the spine loop for ops; no record is ever written
  // for ops.
  ASSERT_TRUE(wait_until([&] { return serving::runs_loop(spine->pid(), serving::Loop::SpineWrapper, "ops"); }));
  auto r = kiv({"reboot", "ops"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "COMPANION_PERCH:ops is the perch of spine ops (use `kiv stop ops`, then `live boot-spine ops`)\n");
  // A zero-timeout check: the spine look-alike is still running.
  EXPECT_FALSE(spine->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the spine is left to itself";
}

TEST_F(LiveCmds, RebootRefusesTheSpinesPerches) {
  // Records only, no processes: the perch state alone leads to the refusal.
  write_perch("ops", perch_record("ops", "x", PerchState::Spine));
  write_perch("ops-touch", perch_record("ops-touch", "x", PerchState::Touch));
  for (const char* id : {"ops", "ops-touch"}) write_file(perch(id) / "ready", "");
  const std::pair<const char*, std::string> cases[] = {
      {"ops", "COMPANION_PERCH:ops is the perch of spine ops (use `kiv stop ops`, then `live boot-spine ops`)\n"},
      {"ops-touch",
       "COMPANION_PERCH:ops-touch is the touch perch of spine ops (use `kiv stop ops`, then `live boot-spine "
       "ops`)\n"},
  };
  for (const auto& [id, err] : cases) {
    auto r = kiv({"reboot", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(r.err, err);
    // The ready files stay in place.
    EXPECT_TRUE(fs::exists(perch(id) / "ready")) << id << " is left to its spine";
  }
}

TEST_F(LiveCmds, RebootErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown id is named in the error; with no id and no perch in this session, the error asks
  // for one.
  const Case cases[] = {
      {{"reboot", "nobody"}, "NO_PERCH:nobody has no perch\n"},
      {{"reboot"}, "NO_PERCH: no perch belongs to this session (give the perch ID)\n"},
  };
  for (const auto& c : cases) {
    auto r = kiv(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  auto bad = kiv({"reboot", "a/b"});
  EXPECT_EQ(bad.exit_code, 1);
  // A bad id here gives an INVALID_PERCH_ID tag, unlike the agent_id message of the live commands;
  // only the prefix is checked.
  EXPECT_TRUE(bad.err.starts_with("INVALID_PERCH_ID")) << bad.err;
}

// ---- the README's table -------------------------------------------------------

TEST(LiveCmdsReadme, TablesEveryTagTheLiveCommandsPrint) {
  // The repository root, two levels above the test scripts folder.
  const fs::path root = (fs::path(KIV_TEST_SCRIPTS) / ".." / "..").lexically_normal();
  const std::string readme = read_file(root / "README.md");
  ASSERT_FALSE(readme.empty());
  // Matches a double quote, an upper-case letter, at least three more upper-case letters,
  // underscores or hyphens, and a colon. In source text holding "NOT_LIVE:... it captures
  // NOT_LIVE. Shorter tags, and tags that do not follow a quote, are not found.
  const std::regex tag("\"([A-Z][A-Z_-]{3,}):");
  std::set<std::string> tags;
  // Only files directly in src/live, not in subfolders, and only .cpp and .hpp files.
  for (const auto& entry : fs::directory_iterator(root / "src" / "live")) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
    const std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), tag), end; it != end; ++it) tags.insert((*it)[1]);
  }
  // The scan finds the tags where the commands write them.
  for (const char* known : {"ALREADY_LIVE", "COMPANION_PERCH", "NOT_LIVE", "SIGNED_OFF", "NO_LIVE_PERCH"}) {
    // The count is at most 1 in a set; 0 here means the regex missed a tag the commands are known
    // to print.
    EXPECT_EQ(tags.count(known), 1u) << known;
  }
  // The two verbs of a start are passed as words of their own.
  tags.insert("LIVE_STARTED");
  tags.insert("LIVE_REVIVED");
  // Each tag must appear in the README between a backtick and a colon, as `NOT_LIVE: would.
  for (const auto& t : tags) EXPECT_NE(readme.find("`" + t + ":"), std::string::npos) << t << " is not in the README";
}

}  // namespace
}  // namespace kiv::test
