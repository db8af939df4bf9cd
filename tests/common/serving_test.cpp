#include "common/serving.hpp"

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/command_def.hpp"
#include "common/exe_mark.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::serving {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::start_look_alike;
using test::wait_until;

TEST(LoopOfArgs, ReadsTheIdWhereKivsParserFindsIt) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::optional<Loop> loop;       // none: no loop
    std::string id;
  };
  const Case cases[] = {
      {{"poll", "alice", "listen", "--live"}, Loop::Poll, "alice"},
      {{"poll", "alice-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"}, Loop::Poll,
       "alice-psyche"},
      // Options before the id, with their values given apart or joined.
      {{"poll", "--live", "--session-id", "bob", "alice"}, Loop::Poll, "alice"},
      {{"poll", "--timeout", "500", "--pulse-interval=5", "alice"}, Loop::Poll, "alice"},
      {{"poll", "--session-id=bob", "alice"}, Loop::Poll, "alice"},
      {{"poll", "--", "-odd"}, Loop::Poll, "-odd"},
      {{"_psyche-wrapper", "alice", "1200", "0", "alice-psyche-9-05-07"}, Loop::PsycheWrapper, "alice"},
      {{"_spine-wrapper", "ops", "ops-touch"}, Loop::SpineWrapper, "ops"},
      {{"_touch-wrapper", "ops", "ops-touch"}, Loop::TouchWrapper, "ops-touch"},
      // No loop: other words, a missing id, a word that is not first.
      {{"send", "alice"}, std::nullopt, ""},
      {{"stop", "alice"}, std::nullopt, ""},
      {{"poll"}, std::nullopt, ""},
      {{"poll", "--session-id", "alice"}, std::nullopt, ""},
      {{"_touch-wrapper", "ops"}, std::nullopt, ""},
      {{"-c", "sleep 30", "poll", "alice"}, std::nullopt, ""},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto served = loop_of_args(c.args);
    ASSERT_EQ(served.has_value(), c.loop.has_value());
    if (!served) continue;
    EXPECT_EQ(served->loop, *c.loop);
    EXPECT_EQ(served->id, c.id);
  }
}

TEST(LoopOfArgs, KnowsEveryOptionOfPollThatTakesAValue) {
  // The skip list must follow the command tree, or an option value would be
  // taken for the perch id.
  const cli::CommandDef* poll = cli::root_command().find_subcommand("poll");
  ASSERT_NE(poll, nullptr);
  std::set<std::string> in_tree;
  for (const auto& a : poll->args) {
    if (!a.positional && a.takes_value()) in_tree.insert("--" + std::string(a.long_name));
  }
  std::set<std::string> skipped;
  for (auto name : poll_value_options()) skipped.insert(std::string(name));
  EXPECT_EQ(skipped, in_tree);
  EXPECT_EQ(poll->positional(0)->id, "id");
}

class ExeMark : public test::TempHomeTest {};

TEST_F(ExeMark, OnlyAnImageThatCarriesItWhateverItsName) {
  const fs::path dir = home.root();
  fs::copy_file(KIV_LOOK_ALIKE, dir / "zkiv");
  test::write_file(dir / "script.sh", "#!/bin/sh\nsleep 1\n");
  test::write_file(dir / "empty", "");
  // The first part of a marked image: its headers without the notes.
  test::write_file(dir / "cut", test::read_file(KIV_LOOK_ALIKE).substr(0, 200));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path file;
    bool marked;
  };
  const Case cases[] = {
      {KIV_LOOK_ALIKE, true},
      {dir / "zkiv", true},
      {KIV_UNMARKED_LOOK_ALIKE, false},  // named kiv, built without the mark
      {"/proc/self/exe", false},          // this test links all of kiv but its main file
      {"/usr/bin/python3", false},
      {dir / "script.sh", false},
      {dir / "empty", false},
      {dir / "cut", false},
      {dir / "fifo", false},  // never waited on
      {dir, false},
      {dir / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_mark::carries_mark(c.file), c.marked) << c.file;
}

// The data home exists, as it does wherever a loop of it runs.
class Serving : public test::TempHomeTest {
 protected:
  Serving() { kivery::zem_home(); }
};

TEST_F(Serving, ALoopOfKivIsOursAndNothingElse) {
  auto poll = start_look_alike({"poll", "alice", "listen", "--live"});
  auto wrapper = start_look_alike({"_psyche-wrapper", "alice", "1200", "0", "alice-psyche-1-00-00"});
  auto touch = start_look_alike({"_touch-wrapper", "ops", "ops-touch"});

  EXPECT_TRUE(serves_perch(poll->pid(), "alice"));
  EXPECT_TRUE(runs_loop(poll->pid(), Loop::Poll, "alice"));
  EXPECT_TRUE(runs_loop(wrapper->pid(), Loop::PsycheWrapper, "alice"));
  EXPECT_TRUE(serves_perch(touch->pid(), "ops-touch"));
  EXPECT_TRUE(runs_loop(touch->pid(), Loop::TouchWrapper, "ops-touch"));

  EXPECT_FALSE(serves_perch(poll->pid(), "alic"));
  EXPECT_FALSE(serves_perch(poll->pid(), "bob"));
  EXPECT_FALSE(runs_loop(poll->pid(), Loop::PsycheWrapper, "alice"));
  // A wrapper serves its agent; it holds no perch of that name.
  EXPECT_FALSE(serves_perch(wrapper->pid(), "alice"));
  EXPECT_FALSE(serves_perch(touch->pid(), "ops"));
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(loop_of(pid)) << pid;
  }
  // Never this process itself, whatever it runs.
  EXPECT_FALSE(loop_of(::getpid()));

  const pid_t gone = poll->pid();
  poll->send_signal(SIGKILL);
  ASSERT_TRUE(poll->wait_exit());
  EXPECT_FALSE(serves_perch(gone, "alice"));
}

TEST_F(Serving, DecoysThatCarryThePerchIdAreNotOurs) {
  // A script with the perch id among its arguments, a program named kiv
  // that is not kiv, and a script run under the name kiv whose command line
  // is exactly that of the poll.
  const auto decoys = test::start_poll_decoys(home.root(), "alice");
  for (const Child* decoy : decoys.all()) {
    EXPECT_FALSE(loop_of(decoy->pid())) << platform::process_exe(decoy->pid());
    EXPECT_FALSE(serves_perch(decoy->pid(), "alice"));
  }
}

TEST_F(Serving, KivUnderAnyFileNameIsOurs) {
  // A copy under another name, and one whose file is gone since it started.
  const fs::path copy = home.root() / "zkiv";
  fs::copy_file(KIV_LOOK_ALIKE, copy);
  Child renamed(copy.string(), {"poll", "z1", "listen"});
  const fs::path gone = home.root() / "gone" / "kiv";
  fs::create_directories(gone.parent_path());
  fs::copy_file(KIV_LOOK_ALIKE, gone);
  Child removed(gone.string(), {"poll", "z2", "listen"});
  ASSERT_TRUE(wait_until([&] {
    return platform::process_args(renamed.pid()).size() == 4 && platform::process_args(removed.pid()).size() == 4;
  }));
  fs::remove(gone);
  EXPECT_TRUE(serves_perch(renamed.pid(), "z1"));
  EXPECT_TRUE(serves_perch(removed.pid(), "z2"));
}

TEST_F(Serving, OnlyALoopOfThisDataHomeIsOurs) {
  // This process's data home is root/zem. Each look-alike poll names its
  // home in its own environment, in the order and forms kiv reads its own.
  const std::string r = home.root().string();
  fs::create_directories(home.root() / "other");
  fs::create_symlink(home.zem_home(), home.root() / "zem-link");
  fs::create_directories(home.root() / "h" / ".local" / "share");
  fs::create_symlink(home.zem_home(), home.root() / "h" / ".local" / "share" / "zem");
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env no_home = {{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", std::nullopt},
                       {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
  const auto with = [&](Env env) {
    for (const auto& [name, value] : no_home) env.try_emplace(name, value);
    return env;
  };
  struct Case {
    std::string what;
    Env env;
    bool ours;
  };
  const Case cases[] = {
      {"the same ZEM_HOME", with({{"ZEM_HOME", r + "/zem"}}), true},
      {"ZEM_HOME through a link", with({{"ZEM_HOME", r + "/zem-link/"}}), true},
      {"ZEM_HOME relative to its working directory", with({{"ZEM_HOME", "../zem"}}), true},
      {"another ZEM_HOME", with({{"ZEM_HOME", r + "/other"}}), false},
      {"a ZEM_HOME that does not exist", with({{"ZEM_HOME", r + "/nowhere"}}), false},
      {"an empty ZEM_HOME, then LOCALAPPDATA", with({{"ZEM_HOME", ""}, {"LOCALAPPDATA", r}}), true},
      {"ZEM_HOME before LOCALAPPDATA", with({{"ZEM_HOME", r + "/other"}, {"LOCALAPPDATA", r}}), false},
      {"USERPROFILE", with({{"USERPROFILE", r}}), false},
      {"XDG_DATA_HOME", with({{"XDG_DATA_HOME", r}}), true},
      {"a relative XDG_DATA_HOME passed over for HOME", with({{"XDG_DATA_HOME", "x"}, {"HOME", r + "/h"}}), true},
      {"no home at all", no_home, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto poll = start_look_alike({"poll", "alice", "listen"}, c.env);
    EXPECT_EQ(serves_perch(poll->pid(), "alice"), c.ours);
    auto wrapper = start_look_alike({"_psyche-wrapper", "alice", "1200", "0", "alice-psyche-1-00-00"}, c.env);
    EXPECT_EQ(runs_loop(wrapper->pid(), Loop::PsycheWrapper, "alice"), c.ours);
  }
}

TEST_F(Serving, RunningLoopsAreFoundWithoutAnyRecord) {
  auto first = start_look_alike({"_psyche-wrapper", "alice", "1200", "0", "alice-psyche-1-00-00"});
  auto second = start_look_alike({"_psyche-wrapper", "bob", "1200", "0", "bob-psyche-1-00-00"});
  auto elsewhere = start_look_alike({"_psyche-wrapper", "carol", "1200", "0", "carol-psyche-1-00-00"},
                                    {{"ZEM_HOME", (home.root() / "other").string()}});
  auto poll = start_look_alike({"poll", "alice", "listen"});
  Child unmarked(KIV_UNMARKED_LOOK_ALIKE, {"_psyche-wrapper", "dave", "1200", "0", "dave-psyche-1-00-00"});
  ASSERT_TRUE(wait_until([&] { return platform::process_args(unmarked.pid()).size() == 6; }));
  std::vector<std::pair<std::int64_t, std::string>> found;
  for (const auto& [pid, served] : running_loops(Loop::PsycheWrapper)) found.emplace_back(pid, served.id);
  std::vector<std::pair<std::int64_t, std::string>> expected{{first->pid(), "alice"}, {second->pid(), "bob"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST_F(Serving, AnotherUsersKivIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The look-alike as user nobody, with the arguments of alice's poll, run
  // from a copy that nobody can reach: the build tree may lie in a directory
  // that only this user may enter.
  std::string shared = (fs::temp_directory_path() / "kiv-other-user-XXXXXX").string();
  ASSERT_NE(::mkdtemp(shared.data()), nullptr);
  const fs::path copy = fs::path(shared) / "kiv";
  fs::copy_file(KIV_LOOK_ALIKE, copy);
  fs::permissions(shared, fs::perms(0755));
  fs::permissions(copy, fs::perms(0755));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(copy.c_str(), "kiv", "poll", "alice", "listen", nullptr);
    ::_exit(127);
  }
  const auto reap = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(shared, ec);
  };
  const bool started = wait_until([&] { return platform::process_args(pid).size() == 4; });
  if (!started) reap();
  ASSERT_TRUE(started) << "the look-alike could not run as nobody";
  EXPECT_TRUE(platform::process_answers(pid));
  EXPECT_FALSE(platform::runs_as_current_user(pid));
  EXPECT_FALSE(serves_perch(pid, "alice"));
  reap();
}

TEST_F(Serving, HoldersAreEveryLoopThatServesThePerchTheRecordsFirst) {
  const auto kivery = kivery::kivery_dir();
  auto recorded = start_look_alike({"poll", "alice", "listen"});
  auto registered = start_look_alike({"poll", "alice", "listen", "--live"});
  // A poll of the perch that no record names, and loops that hold no perch
  // alice of this home.
  auto unnamed = start_look_alike({"poll", "--session-id", "s", "alice"});
  auto wrapper = start_look_alike({"_psyche-wrapper", "alice", "1200", "0", "alice-psyche-1-00-00"});
  auto elsewhere = start_look_alike({"poll", "alice", "listen"}, {{"ZEM_HOME", (home.root() / "other").string()}});
  auto bob = start_look_alike({"poll", "bob", "listen"});
  Child decoy("/usr/bin/perl", {"-e", "sleep 60", "alice"});
  const auto set = [&](std::optional<pid_t> in_record, std::optional<pid_t> in_row) {
    test::write_perch("alice", test::perch_record("alice", "s", PerchState::Live,
                                                  in_record ? std::optional<std::uint32_t>(*in_record)
                                                            : std::nullopt));
    (void)registry::remove_agent("alice", kivery);
    if (in_row) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      ASSERT_TRUE(registry::register_agent("alice", addr, kivery).ok());
      // register_agent records this process; the row of another poll is
      // what a start over it finds.
      auto db = registry::open_registry(kivery);
      ASSERT_TRUE(db.ok());
      const std::string sql = "UPDATE agents SET pid = " + std::to_string(*in_row);
      ASSERT_TRUE(db->exec(sql.c_str()).ok());
    }
  };
  // The polls that the record and the row name, then the others by pid.
  const auto holders = [&](std::vector<std::int64_t> named) {
    std::vector<std::int64_t> rest;
    for (const pid_t pid : {recorded->pid(), registered->pid(), unnamed->pid()}) {
      if (std::find(named.begin(), named.end(), pid) == named.end()) rest.push_back(pid);
    }
    std::sort(rest.begin(), rest.end());
    named.insert(named.end(), rest.begin(), rest.end());
    return named;
  };
  set(recorded->pid(), registered->pid());
  EXPECT_EQ(perch_holders("alice"), holders({recorded->pid(), registered->pid()}));
  set(std::nullopt, registered->pid());
  EXPECT_EQ(perch_holders("alice"), holders({registered->pid()}));
  set(recorded->pid(), recorded->pid());
  EXPECT_EQ(perch_holders("alice"), holders({recorded->pid()}));
  set(decoy.pid(), decoy.pid());
  EXPECT_EQ(perch_holders("alice"), holders({}));
  EXPECT_EQ(perch_holders("bob"), (std::vector<std::int64_t>{bob->pid()}));
  EXPECT_TRUE(perch_holders("nobody-here").empty());
}

}  // namespace
}  // namespace kiv::serving
