#include "common/serving.hpp"

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/command_def.hpp"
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

TEST(KivExecutable, OnlyAFileNamedKiv) {
  EXPECT_TRUE(is_kiv_executable("/opt/zem/bin/kiv"));
  EXPECT_TRUE(is_kiv_executable("/opt/zem/bin/kiv (deleted)"));
  EXPECT_TRUE(is_kiv_executable("kiv"));
  for (const char* other : {"/usr/bin/python3", "/tmp/kiv-copy", "/tmp/kiv.old", "/tmp/xkiv", "/kiv/sh", ""}) {
    EXPECT_FALSE(is_kiv_executable(other)) << other;
  }
}

class Serving : public test::TempHomeTest {};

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
  // A script with the perch id among its arguments, even in kiv's own form,
  // and a copy of a kiv executable under another name.
  const auto decoys = test::start_poll_decoys(home.root(), "alice");
  for (const Child* decoy : {decoys.script.get(), decoys.renamed.get()}) {
    EXPECT_FALSE(loop_of(decoy->pid()));
    EXPECT_FALSE(serves_perch(decoy->pid(), "alice"));
  }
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

TEST_F(Serving, HoldersAreTheServingPollsOfTheRecordAndTheRegistryRow) {
  const auto kivery = kivery::kivery_dir();
  auto recorded = start_look_alike({"poll", "alice", "listen"});
  auto registered = start_look_alike({"poll", "alice", "listen", "--live"});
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
  set(recorded->pid(), registered->pid());
  EXPECT_EQ(perch_holders("alice"), (std::vector<std::int64_t>{recorded->pid(), registered->pid()}));
  set(std::nullopt, registered->pid());
  EXPECT_EQ(perch_holders("alice"), (std::vector<std::int64_t>{registered->pid()}));
  set(recorded->pid(), recorded->pid());
  EXPECT_EQ(perch_holders("alice"), (std::vector<std::int64_t>{recorded->pid()}));
  set(decoy.pid(), decoy.pid());
  EXPECT_TRUE(perch_holders("alice").empty());
  EXPECT_TRUE(perch_holders("nobody-here").empty());
}

}  // namespace
}  // namespace kiv::serving
