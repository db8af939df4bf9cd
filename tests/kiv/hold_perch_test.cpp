// The receive loop of kiv's background perches, run in-process: the perch is
// opened as a poll opens it, spooled messages come first, a message sender
// reaches it over TCP, and the loop ends when asked or when the perch is
// stopped, leaving the record as a poll's end leaves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "kiv/deliver.hpp"
#include "kiv/poll.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HoldPerch : public TempHomeTest {
 protected:
  poll::HoldOptions options(const std::string& id) {
    poll::HoldOptions o;
    o.id = id;
    o.state = PerchState::Spine;
    o.timeout_ms = 50;
    return o;
  }
};

TEST_F(HoldPerch, SpooledMessagesFirstThenDeliveriesUntilAskedToEnd) {
  home.set_env("KIV_SESSION_ID", "sess-of-the-starter");
  const auto root = kivery::kivery_dir();
  ASSERT_TRUE(spool::spool_message("ops", "bob", "first", root).ok());
  ASSERT_TRUE(spool::spool_message("ops", "", "second", root).ok());

  std::vector<std::string> lines;
  std::optional<InfoJson> record_while_held;
  std::optional<std::uint32_t> registered_pid;
  std::thread sender;
  poll::HoldHooks hooks;
  hooks.on_message = [&](const std::string& line) { lines.push_back(line); };
  hooks.keep_going = [&] {
    if (!record_while_held) {
      auto r = read_perch_record(kivery::perch_dir("ops"));
      if (r.ok()) record_while_held = *r;
      registered_pid = registry::lookup_pid("ops", kivery::kivery_dir());
    }
    // Once the spool is through, a sender reaches the listener.
    if (lines.size() == 2 && !sender.joinable()) {
      sender = std::thread([] { send::deliver_body("ops", "carol", "over tcp"); });
    }
    return lines.size() < 3;
  };
  const auto end = poll::hold_perch(options("ops"), hooks);
  if (sender.joinable()) sender.join();
  ASSERT_TRUE(end.ok()) << end.error().message;
  EXPECT_EQ(*end, poll::HoldEnd::Finished);
  EXPECT_EQ(lines, (std::vector<std::string>{"<EVENT type=\"msg\" from=\"bob\">first</EVENT>",
                                             "<EVENT type=\"msg\" from=\"\">second</EVENT>",
                                             "<EVENT type=\"msg\" from=\"carol\">over tcp</EVENT>"}));
  EXPECT_EQ(*spool::pending_count("ops", root), 0u);

  ASSERT_TRUE(record_while_held.has_value());
  EXPECT_EQ(record_while_held->state, PerchState::Spine);
  EXPECT_EQ(record_while_held->pid, PidValue::number(static_cast<std::uint32_t>(::getpid())));
  EXPECT_NE(record_while_held->session_id, "sess-of-the-starter");
  EXPECT_EQ(registered_pid, static_cast<std::uint32_t>(::getpid()));

  // Ended like a poll: registry row gone, record kept with pid "BUSY".
  EXPECT_EQ(registry::lookup_pid("ops", kivery::kivery_dir()), std::nullopt);
  auto after = read_perch_record(kivery::perch_dir("ops"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->pid, PidValue::text("BUSY"));
}

TEST_F(HoldPerch, ADeliveryIsHandledOnceWhileAnotherHolderKeepsTheTakeLock) {
  // A deferred message waits (the hooks' to hand over), so the perch's
  // marker stays; another holder then keeps the take lock past the sender's
  // wait. Nothing new waits in the spool, so the delivery is handled at once,
  // and once: not again from the spool once the lock is free.
  const auto root = kivery::kivery_dir();
  std::vector<std::string> lines;
  int turns = 0;
  int lock_fd = -1;
  std::atomic<bool> sent{false};
  send::Outcome outcome = send::Outcome::Failed;
  std::thread sender;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  poll::HoldHooks hooks;
  hooks.on_message = [&](const std::string& line) { lines.push_back(line); };
  hooks.keep_going = [&] {
    ++turns;
    if (turns == 1) {
      EXPECT_TRUE(spool::spool_message_deferred("ops", "", "for the hooks", root).ok());
    } else if (turns == 2) {
      // The first pass is behind: the marker is the loop's own.
      const fs::path lock = spool::take_lock_path("ops", root);
      lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_EQ(::flock(lock_fd, LOCK_EX), 0);
      sender = std::thread([&] {
        outcome = send::deliver_body_outcome("ops", "carol", "over tcp");
        sent = true;
      });
    } else if (sent && lock_fd >= 0) {
      ::close(lock_fd);
      lock_fd = -1;
      EXPECT_TRUE(spool::spool_message("ops", "", "after", root).ok());
    }
    const bool after_seen = !lines.empty() && lines.back().find(">after<") != std::string::npos;
    return !after_seen && std::chrono::steady_clock::now() < give_up;
  };
  const auto end = poll::hold_perch(options("ops"), hooks);
  if (sender.joinable()) sender.join();
  if (lock_fd >= 0) ::close(lock_fd);
  ASSERT_TRUE(end.ok()) << end.error().message;
  EXPECT_EQ(outcome, send::Outcome::Delivered);
  EXPECT_EQ(lines, (std::vector<std::string>{"<EVENT type=\"msg\" from=\"carol\">over tcp</EVENT>",
                                             "<EVENT type=\"msg\" from=\"\">after</EVENT>"}));
  EXPECT_EQ(*spool::pending_count("ops", root), 1u);  // the deferred one
}

TEST_F(HoldPerch, EndsWhenItsReadyFileIsRemoved) {
  int asked = 0;
  poll::HoldHooks hooks;
  hooks.on_message = [](const std::string&) {};
  hooks.keep_going = [&] {
    ++asked;
    EXPECT_TRUE(fs::exists(kivery::ready_file("ops")));
    fs::remove(kivery::ready_file("ops"));
    return true;
  };
  const auto end = poll::hold_perch(options("ops"), hooks);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, poll::HoldEnd::ReadyRemoved);
  EXPECT_EQ(asked, 1);
}

TEST_F(HoldPerch, APerchThatCannotBeOpenedIsAnError) {
  // The perch's directory cannot be made: a file stands in its place.
  fs::create_directories(kivery::kivery_dir());
  write_file(kivery::perch_dir("ops"), "not a directory");
  poll::HoldHooks hooks;
  hooks.on_message = [](const std::string&) {};
  hooks.keep_going = [] { return true; };
  const auto end = poll::hold_perch(options("ops"), hooks);
  EXPECT_FALSE(end.ok());
}

TEST(HoldEndText, NamesEachEnd) {
  EXPECT_EQ(poll::hold_end_text(poll::HoldEnd::Signal), "stop signal");
  EXPECT_EQ(poll::hold_end_text(poll::HoldEnd::ReadyRemoved), "ready file removed");
  EXPECT_EQ(poll::hold_end_text(poll::HoldEnd::Finished), "loop finished");
}

}  // namespace
}  // namespace kiv::test
