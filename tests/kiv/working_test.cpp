#include "kiv/working.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/sqlite_db.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::working {
namespace {

using test::perch_record;
using test::write_file;
using test::write_perch;

TEST(WorkerNumber, OnlyTheParentsOwnWorkerIds) {
  const struct {
    const char* id;
    const char* parent;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"p-w1", "p", 1},       {"p-w12", "p", 12},   {"p-w-w3", "p-w", 3},  {"p-w", "p", std::nullopt},
      {"p-wx", "p", std::nullopt}, {"q-w1", "p", std::nullopt}, {"p-w1a", "p", std::nullopt},
      {"pp-w1", "p", std::nullopt}, {"p-w01", "p", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(worker_number(c.id, c.parent), c.n) << c.id;
}

class WorkingTest : public test::TempHomeTest {};

TEST_F(WorkingTest, TheOwnerIsAnOnlinePerchOfTheSessionBeforeOthers) {
  const auto kivery = kivery::kivery_dir();
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);

  write_perch("a-offline", perch_record("a-offline", "s", PerchState::Listener,
                                        static_cast<std::uint32_t>(child)));
  write_file(kivery::ready_file("a-offline"), "");
  write_perch("z-online", perch_record("z-online", "s", PerchState::Live));
  write_file(kivery::ready_file("z-online"), "");
  write_perch("b-psyche", perch_record("b-psyche", "s", PerchState::Psyche));
  write_perch("c-w1", perch_record("c-w1", "s", PerchState::Listener));  // a worker id
  write_perch("d-other", perch_record("d-other", "t", PerchState::Listener));
  EXPECT_EQ(owner_perch(kivery, "s"), std::optional<std::string>("z-online"));
  // Without any online one, the smallest id.
  ::unlink(kivery::ready_file("z-online").c_str());
  EXPECT_EQ(owner_perch(kivery, "s"), std::optional<std::string>("a-offline"));
  EXPECT_EQ(owner_perch(kivery, "none"), std::nullopt);
}

TEST_F(WorkingTest, AStartTakesTheFirstFreeNumberAndRefusesBadAgentIds) {
  const auto kivery = kivery::kivery_dir();
  write_perch("p", perch_record("p", "s", PerchState::Listener));
  // A directory left by a message to a finished worker holds its number.
  fs::create_directories(kivery / "p-w1");
  hooks::HookInput in;
  in.session_id = "s";
  in.agent_id = "agent-x";
  in.cwd = "/w";
  auto started = start_working_perch(kivery, in, 4242u);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(started->perch_id, "p-w2");
  EXPECT_TRUE(started->created);
  auto rec = read_perch_record(kivery / "p-w2");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->parent_pid, std::optional<std::uint32_t>(4242u));
  EXPECT_EQ(rec->cwd, std::optional<std::string>("/w"));
  EXPECT_EQ(rec->mode, "working");

  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(kMaxAgentIdLen + 1, 'a'))}) {
    in.agent_id = bad;
    EXPECT_FALSE(start_working_perch(kivery, in, std::nullopt).ok());
  }
  EXPECT_FALSE(fs::exists(kivery / "p-w3"));
}


// A process that runs until it is ended, with `arg` among its arguments:
// with `as_poll` it passes for the poll of perch `arg` ("kiv poll ARG
// listen", by the look-alike named kiv), else it is a shell script.
class Stranger {
 public:
  Stranger(const std::string& arg, bool as_poll) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (as_poll) {
        ::execl(KIV_LOOK_ALIKE, "kiv", "poll", arg.c_str(), "listen", nullptr);
      } else {
        ::execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", arg.c_str(), nullptr);
      }
      ::_exit(127);
    }
    // Until the exec the child shows this test's arguments; wait for its own.
    EXPECT_TRUE(test_wait([&] {
      const auto args = platform::process_args(pid_);
      return std::find(args.begin(), args.end(), arg) != args.end();
    }));
  }
  ~Stranger() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Reaps it (it must have ended or be ending); the signal that ended it, or 0.
  int reap() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether it still runs (not yet ended by a signal).
  bool alive() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  template <typename F>
  static bool test_wait(F&& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      ::usleep(2000);
    }
    return false;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(WorkingTest, SubagentStopEndsOnlyAProcessThatServesThePerch) {
  const auto kivery = kivery::kivery_dir();
  write_perch("p", perch_record("p", "s", PerchState::Listener));
  struct Case {
    const char* perch;
    const char* agent;
    const char* shown_arg;  // what the process has on its command line
    bool as_poll;           // a kiv poll of that argument, else a script
    bool ended;
  };
  const Case cases[] = {
      {"p-w1", "a1", "p-w1", true, true},                // its own poll
      {"p-w2", "a2", "something-else", true, false},     // a reused pid: another perch's poll
      {"p-w3", "a3", "p-w3", false, false},              // a script that only carries the id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perch);
    Stranger proc(c.shown_arg, c.as_poll);
    InfoJson rec = perch_record(c.perch, "s", PerchState::Working, proc.pid());
    rec.parent_id = "p";
    rec.agent_id = c.agent;
    write_perch(c.perch, rec);
    hooks::HookInput in;
    in.session_id = "s";
    in.agent_id = c.agent;
    EXPECT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{c.perch});
    EXPECT_FALSE(fs::exists(kivery / c.perch));
    if (c.ended) {
      EXPECT_EQ(proc.reap(), SIGKILL);
    } else {
      EXPECT_TRUE(proc.alive());
    }
  }
}

// A lead perch "p" and the working perch "p-w1" of agent "a1", with
// `count` messages waiting for the worker.
class SubagentStopTest : public WorkingTest {
 protected:
  void SetUp() override {
    WorkingTest::SetUp();
    kivery = kivery::kivery_dir();
    write_perch("p", perch_record("p", "s", PerchState::Listener));
    InfoJson rec = perch_record("p-w1", "s", PerchState::Working);
    rec.parent_id = "p";
    rec.agent_id = "a1";
    write_perch("p-w1", rec);
    in.session_id = "s";
    in.agent_id = "a1";
  }
  void spool_for_worker(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(spool::spool_message("p-w1", "bob", "m" + std::to_string(i), kivery).ok());
    }
  }
  // The bodies waiting for the lead, in spool order.
  std::vector<std::string> lead_bodies() {
    std::vector<std::string> bodies;
    auto rows = spool::peek_all("p", kivery);
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  // Marks everything waiting for the lead delivered.
  void clear_lead() {
    const auto rows = spool::peek_all("p", kivery);
    ASSERT_TRUE(rows.ok());
    std::vector<std::int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    ASSERT_TRUE(spool::mark_delivered("p", ids, kivery).ok());
  }

  fs::path kivery;
  hooks::HookInput in;
};

// A stop ended by SIGKILL at any moment of its move: the next stop finishes
// it, every message reaches the lead in order, and each kill doubles at
// most the one message it caught between its two spools.
TEST_F(SubagentStopTest, AStopKilledAnywhereLosesNothingAndDoublesAtMostOne) {
  constexpr int kMessages = 150;
  // How long a whole move takes here, to spread the kills over it.
  spool_for_worker(kMessages);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{"p-w1"});
  const auto whole = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(lead_bodies().size(), static_cast<std::size_t>(kMessages));

  for (const double at : {0.05, 0.3, 0.55, 0.8}) {
    SCOPED_TRACE(at);
    clear_lead();
    InfoJson rec = perch_record("p-w1", "s", PerchState::Working);
    rec.parent_id = "p";
    rec.agent_id = "a1";
    write_perch("p-w1", rec);
    spool_for_worker(kMessages);

    const pid_t child = ::fork();
    if (child == 0) {
      (void)stop_working_perches(kivery, in);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole * at));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    (void)stop_working_perches(kivery, in);
    EXPECT_FALSE(fs::exists(kivery / "p-w1"));
    const auto bodies = lead_bodies();
    std::map<std::string, int> seen;
    std::vector<std::string> first_seen;
    for (const auto& b : bodies) {
      if (seen[b]++ == 0) first_seen.push_back(b);
    }
    ASSERT_EQ(first_seen.size(), static_cast<std::size_t>(kMessages)) << "a message was lost";
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(first_seen[i], "m" + std::to_string(i));
    EXPECT_LE(bodies.size(), static_cast<std::size_t>(kMessages) + 1) << "more than the one in flight doubled";
  }
}

// Senders keep storing for the worker while its stop moves many waiting
// messages: every message a store reports done ends in the lead's spool, or
// in a spool made at the worker's name after the stop; none goes with the
// removed perch.
TEST_F(SubagentStopTest, NothingStoredWhileTheStopRunsIsLost) {
  constexpr int kWaiting = 400;
  constexpr int kSenders = 4;
  constexpr int kAfterStop = 20;  // stores each sender makes once the stop is done
  spool_for_worker(kWaiting);
  std::atomic<int> storing{0};
  std::atomic<bool> stopped{false};
  std::vector<std::vector<std::string>> stored(kSenders);
  std::vector<std::string> failures(kSenders);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      int after = 0;
      for (int i = 0; after < kAfterStop; ++i) {
        if (stopped) ++after;
        const std::string body = "s" + std::to_string(t) + "-" + std::to_string(i);
        const auto st = spool::spool_message("p-w1", "bob", body, kivery);
        if (st.ok()) {
          stored[t].push_back(body);
        } else if (!spool::perch_gone(st.error()) && failures[t].empty()) {
          failures[t] = st.error().message;
        }
        if (i == 5) ++storing;
      }
    });
  }
  const bool all_storing = test::wait_until([&] { return storing == kSenders; });
  const auto removed = stop_working_perches(kivery, in);
  stopped = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(all_storing);
  EXPECT_EQ(removed, std::vector<std::string>{"p-w1"});

  std::multiset<std::string> found;
  for (const auto& b : lead_bodies()) found.insert(b);
  if (fs::exists(kivery / "p-w1")) {
    const auto rows = spool::peek_all("p-w1", kivery);
    ASSERT_TRUE(rows.ok());
    for (const auto& e : *rows) found.insert(e.body);
  }
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(found.count("m" + std::to_string(i)), 1u) << i;
  std::size_t lost = 0;
  std::size_t total = 0;
  for (int t = 0; t < kSenders; ++t) {
    EXPECT_EQ(failures[t], "");
    for (const auto& b : stored[t]) {
      ++total;
      if (found.count(b) != 1) ++lost;
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << total << " stored";
  EXPECT_EQ(found.size(), total + kWaiting);
  EXPECT_TRUE(fs::is_empty(kivery / ".removed"));
}

// An owner whose spool takes nothing: the worker's perch stays with its
// messages, and a later stop moves them once the owner takes them again.
// What a hook of the worker handed out and never marked is marked, not moved.
TEST_F(SubagentStopTest, WhatCannotMoveStaysAndWhatWasHandedOutIsNotMoved) {
  spool_for_worker(3);
  {
    spool::PrintRecord record("p-w1", kivery);
    ASSERT_TRUE(record.note(1));
  }
  fs::create_directories(home.root() / "elsewhere");
  fs::create_symlink(home.root() / "elsewhere" / "spool.db", kivery / "p" / "spool.db");
  try {
    EXPECT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{});
  } catch (const FatalError&) {
    // A refused link may also end the stop: the same for what waits.
  }
  EXPECT_TRUE(fs::exists(kivery / "p-w1"));
  EXPECT_EQ(spool::pending_count("p-w1", kivery).value(), 2u);
  EXPECT_TRUE(fs::is_empty(home.root() / "elsewhere"));

  fs::remove(kivery / "p" / "spool.db");
  EXPECT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{"p-w1"});
  EXPECT_EQ(lead_bodies(), (std::vector<std::string>{"m1", "m2"}));
}


// The bodies waiting in the worker's own spool, in spool order.
std::vector<std::string> worker_bodies(const fs::path& kivery) {
  std::vector<std::string> bodies;
  auto rows = spool::peek_all("p-w1", kivery);
  EXPECT_TRUE(rows.ok());
  if (rows.ok()) {
    for (const auto& r : *rows) bodies.push_back(r.body);
  }
  return bodies;
}

// The stop cannot move the worker's messages (a hook of the worker holds
// its take lock), and a send meanwhile makes the worker's name anew: the
// worker is back at its name, record and all, with every message, the late
// one too, and nothing is left aside; the next stop moves them all.
TEST_F(SubagentStopTest, APerchPutBackWhoseNameWasTakenKeepsEveryMessage) {
  spool_for_worker(3);
  auto held = file_lock::FileLock::try_acquire(spool::take_lock_path("p-w1", kivery));
  ASSERT_TRUE(held);
  std::vector<std::string> removed{"not yet"};
  std::thread stop([&] { removed = stop_working_perches(kivery, in); });
  const bool aside = test::wait_until([&] { return !fs::exists(kivery / "p-w1"); });
  const Status late = spool::spool_message("p-w1", "carol", "late", kivery);
  stop.join();
  held.reset();
  ASSERT_TRUE(aside);
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_EQ(removed, std::vector<std::string>{});
  const auto rec = read_perch_record(kivery / "p-w1");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->agent_id, std::optional<std::string>("a1"));
  EXPECT_EQ(worker_bodies(kivery), (std::vector<std::string>{"m0", "m1", "m2", "late"}));
  EXPECT_TRUE(fs::is_empty(kivery / ".removed"));

  EXPECT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{"p-w1"});
  EXPECT_EQ(lead_bodies(), (std::vector<std::string>{"m0", "m1", "m2", "late"}));
}

// A stop that died while its messages moved, then one send to the worker
// before any other removal: the next stop brings the perch back and every
// message reaches the lead.
TEST_F(SubagentStopTest, AStopThatDiedThenASendLosesNothing) {
  spool_for_worker(3);
  kiv::test::leave_aside_as_a_killed_stop(kivery / "p-w1");
  if (HasFatalFailure()) return;
  ASSERT_FALSE(fs::exists(kivery / "p-w1"));
  ASSERT_TRUE(spool::spool_message("p-w1", "carol", "late", kivery).ok());

  EXPECT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{"p-w1"});
  EXPECT_EQ(lead_bodies(), (std::vector<std::string>{"m0", "m1", "m2", "late"}));
  EXPECT_FALSE(fs::exists(kivery / "p-w1"));
  EXPECT_TRUE(fs::is_empty(kivery / ".removed"));
}

// A removal that finds the worker's name made anew by a late sender, with
// no record in it (a second stop of the same subagent): its message goes to
// the lead where one is known, and stays where none is; a folder with
// nothing waiting goes.
TEST_F(SubagentStopTest, ARemovalWithoutARecordNeverDeletesAWaitingMessage) {
  const struct {
    const char* what;
    bool late_message;
    std::optional<std::string> owner;
    bool removed;
    std::vector<std::string> lead;
  } cases[] = {
      {"no owner", true, std::nullopt, false, {}},
      {"the lead", true, "p", true, {"late"}},
      {"nothing waits", false, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_lead();
    fs::remove_all(kivery / "p-w1");
    if (c.late_message) {
      ASSERT_TRUE(spool::spool_message("p-w1", "carol", "late", kivery).ok());
    } else {
      ASSERT_TRUE(spool::pending_count("p-w1", kivery).ok());  // an empty spool
    }
    EXPECT_EQ(remove_working_perch(kivery, "p-w1", c.owner), c.removed);
    EXPECT_EQ(lead_bodies(), c.lead);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(kivery / "p-w1"));
    } else {
      EXPECT_EQ(worker_bodies(kivery), std::vector<std::string>{"late"});
    }
    EXPECT_TRUE(fs::is_empty(kivery / ".removed"));
  }
}

// Moved messages keep what they were: sender, time and deferred mark, and
// bodies that are not UTF-8 byte for byte, whether a reader of the worker
// set them aside already or they still wait.
TEST_F(SubagentStopTest, MovedMessagesKeepTheirTimeDeferredMarkAndBytes) {
  const auto insert = [&](const char* from, std::string_view body, std::int64_t at, int deferred) {
    auto db = spool::open_spool("p-w1", kivery);
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("INSERT INTO messages (from_id, body, created_at, deferred) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, from).ok());
    ASSERT_TRUE(st->bind_text(2, body).ok());
    ASSERT_TRUE(st->bind_int64(3, at).ok());
    ASSERT_TRUE(st->bind_int64(4, deferred).ok());
    ASSERT_TRUE(st->run().ok());
  };
  const std::string set_aside_body = "aside \xC3(";
  const std::string waiting_body = "waits \xFF\xFE";
  insert("amy", set_aside_body, 1000, 0);
  ASSERT_TRUE(spool::peek_all("p-w1", kivery).ok());  // a reader sets it aside
  insert("bob", "later", 2000, 1);
  insert("eve", waiting_body, 3000, 0);

  ASSERT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{"p-w1"});
  auto db = sqlite::Db::open(spool::spool_path("p", kivery), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok());
  auto st = db->prepare(
      "SELECT from_id, CAST(body AS BLOB), created_at, deferred FROM messages WHERE delivered = 0 ORDER BY id");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> rows;
  while (st->step() == sqlite::Stmt::Step::Row) {
    rows.push_back(std::string(st->column_raw(0)) + "|" + std::string(st->column_raw(1)) + "|" +
                   std::to_string(st->column_int64(2).value_or(-1)) + "|" +
                   std::to_string(st->column_int64(3).value_or(-1)));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"bob|later|2000|1", "eve|" + waiting_body + "|3000|0",
                                            "amy|" + set_aside_body + "|1000|0"}));
}


// A stop killed after its messages arrived in the lead's spool and before
// they were marked in the worker's: the next stop finishes that move
// without doubling a message, and moves what came after it.
TEST_F(SubagentStopTest, AMoveCutShortBetweenTheTwoSpoolsIsFinishedWithoutDoubling) {
  spool_for_worker(3);
  const auto exec = [&](const std::string& perch, const char* sql) {
    auto db = spool::open_spool(perch, kivery);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  };
  // What such a stop leaves: the move noted in the worker's spool, its rows
  // and its token in the lead's.
  exec("p-w1", "CREATE TABLE moving_out (token TEXT NOT NULL, last_row INTEGER NOT NULL, last_aside INTEGER NOT NULL)");
  exec("p-w1", "INSERT INTO moving_out VALUES ('cut-short', 3, 0)");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(spool::spool_message("p", "bob", "m" + std::to_string(i), kivery).ok());
  }
  exec("p", "CREATE TABLE moved_in (token TEXT PRIMARY KEY)");
  exec("p", "INSERT INTO moved_in VALUES ('cut-short')");
  ASSERT_TRUE(spool::spool_message("p-w1", "bob", "after", kivery).ok());

  EXPECT_EQ(stop_working_perches(kivery, in), std::vector<std::string>{"p-w1"});
  EXPECT_EQ(lead_bodies(), (std::vector<std::string>{"m0", "m1", "m2", "after"}));
}

}  // namespace
}  // namespace kiv::working
