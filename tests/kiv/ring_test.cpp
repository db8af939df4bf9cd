/*
 * Tests ring, which spools a message to a perch and then waits for a reply on a temporary reply
 * perch named from the caller's id and its process id. ring returns 1 with NO_REPLY on stderr when
 * nothing comes within the wait. It returns 0 and prints the reply event when a reply arrives,
 * even one spooled to the temporary perch. Both tests check that the temporary perch's directory
 * is gone afterwards.
 */
#include "kiv/ring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/temp_home.hpp"

namespace kiv::ring {
namespace {

using namespace std::chrono_literals;
using test::TempHomeTest;
namespace fs = std::filesystem;

class RingTest : public TempHomeTest {};

TEST_F(RingTest, ReplyPerchIds) {
  // With no own id the reply perch is "ring-<pid>", with one it is "<id>-ring-<pid>"; neither form
  // counts as a worker perch.
  EXPECT_EQ(reply_perch_id(std::nullopt, 42), "ring-42");
  EXPECT_EQ(reply_perch_id(std::string("me"), 7), "me-ring-7");
  EXPECT_FALSE(kivery::is_worker_perch(reply_perch_id(std::string("me"), 7)));
}

TEST_F(RingTest, RingPerchPidReadsBackTheReplyPerchId) {
  EXPECT_EQ(ring_perch_pid(reply_perch_id(std::nullopt, 42)), 42u);
  // The pid is read from the final "ring-" number, up to 4294967295. Leading zeros, overflow,
  // trailing text, a missing dash and the empty string give nullopt.
  EXPECT_EQ(ring_perch_pid(reply_perch_id(std::string("me-ring-3"), 4294967295u)), 4294967295u);
  const char* not_ring[] = {"ring-",  "ring-x1", "ring-01",  "ring-4294967296", "spring-5",
                            "ring5",  "me-ring", "ring-1-a", "ring-12345678901", ""};
  for (const char* id : not_ring) EXPECT_EQ(ring_perch_pid(id), std::nullopt) << id;
}

TEST_F(RingTest, NoReplyWithinTheWait) {
  std::ostringstream out, err;
  // The ping stays spooled for "silent" with the temporary id as sender, even after the reply
  // perch is torn down.
  EXPECT_EQ(run("silent", std::string("me"), "anyone?", 300ms, out, err), 1);
  EXPECT_EQ(out.str(), "");
  const std::string temp = reply_perch_id(std::string("me"), ::getpid());
  EXPECT_EQ(err.str(), "SPOOLED:silent (waiting for a reply on " + temp +
                           ")\nNO_REPLY:silent did not reply within 300 ms\n");
  EXPECT_FALSE(fs::exists(kivery::perch_dir(temp)));
  EXPECT_FALSE(registry::lookup_address(temp, kivery::kivery_dir()).has_value());
  auto rows = spool::peek_all("silent", kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, temp);
}

TEST_F(RingTest, ASpooledReplyCountsToo) {
  // A reply that could not reach the listener waits in the temporary
  // perch's spool; ring takes it from there.
  std::ostringstream out, err;
  // ring runs on another thread so the test can answer it. The wait on busy's .has-messages marker
  // shows the ping was spooled, and the 15 s deadline stays under ring's 20 s wait.
  auto ring = std::async(std::launch::async, [&] {
    return run("busy", std::nullopt, "ping", 20s, out, err);
  });
  const std::string temp = reply_perch_id(std::nullopt, ::getpid());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(kivery::perch_dir("busy") / ".has-messages") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(spool::spool_message(temp, "busy", "pong", kivery::kivery_dir()).ok());
  EXPECT_EQ(ring.get(), 0);
  EXPECT_EQ(out.str(), "<EVENT type=\"msg\" from=\"busy\">pong</EVENT>\n");
  EXPECT_FALSE(fs::exists(kivery::perch_dir(temp)));
}

}  // namespace
}  // namespace kiv::ring
