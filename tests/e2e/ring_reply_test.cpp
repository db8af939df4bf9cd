// `ring` and `reply` as an agent runs them: body on standard input, the
// reply (ring) as an event line on standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "kiv/deliver.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The fixture's one helper polls a spool, letting a test act as the target of a ring running in
// another thread.
class RingReplyE2E : public TempHomeTest {
 protected:
  // The first message waiting for `id`, once one arrives (up to 15 s).
  static std::optional<spool::SpoolEntry> wait_for_message(const std::string& id) {
    // Checks every 20 ms until the deadline. The spool file is tested first, so peek_all is not
    // asked about a perch that has no spool yet.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(kivery::perch_dir(id) / "spool.db")) {
        auto rows = spool::peek_all(id, kivery::kivery_dir());
        if (rows.ok() && !rows->empty()) return rows->front();
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(RingReplyE2E, RingSendsWaitsAndPrintsTheReply) {
  // ring blocks until a reply arrives, so it runs asynchronously while the test plays the target.
  auto ring = std::async(std::launch::async, [] {
    RunOptions opts;
    opts.input = "are you there?\n";
    return run_kiv({"ring", "target", "me"}, opts);
  });
  auto asked = wait_for_message("target");
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->body, "are you there?");
  const std::string reply_to = asked->from_id;
  // The reply address starts with the sender id followed by "-ring-", and it must already be
  // registered while ring waits.
  EXPECT_EQ(reply_to.rfind("me-ring-", 0), 0u) << reply_to;
  EXPECT_TRUE(registry::lookup_address(reply_to, kivery::kivery_dir()).has_value());

  // Delivering straight to the waiting ring must report Delivered. ring then prints the body as an
  // EVENT, with the quotes kept as they are.
  EXPECT_EQ(send::deliver_body_outcome(reply_to, "target", "yes, \"here\""),
            send::Outcome::Delivered);
  auto r = ring.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"target\">yes, \"here\"</EVENT>\n");
  EXPECT_EQ(r.err, "SPOOLED:target (waiting for a reply on " + reply_to + ")\n");
  // The temporary perch is gone, its registry row too.
  EXPECT_FALSE(fs::exists(kivery::perch_dir(reply_to)));
  EXPECT_FALSE(registry::lookup_address(reply_to, kivery::kivery_dir()).has_value());
}

TEST_F(RingReplyE2E, TheSessionsHooksLeaveRingsReplyToRing) {
  // The temporary perch carries the session's id; a PreToolUse hook of that
  // session must not take the reply that ring waits for.
  const std::map<std::string, std::optional<std::string>> env{{"KIV_SESSION_ID", "s-ring"}};
  auto ring = std::async(std::launch::async, [&] {
    RunOptions opts;
    opts.input = "ping\n";
    opts.env = env;
    return run_kiv({"ring", "target", "me"}, opts);
  });
  auto asked = wait_for_message("target");
  ASSERT_TRUE(asked.has_value());
  const std::string reply_to = asked->from_id;
  // pong is spooled before the hook runs, so a hook that drained the session's messages would take
  // it from ring.
  ASSERT_TRUE(spool::spool_message(reply_to, "target", "pong", kivery::kivery_dir()).ok());

  RunOptions hook_opts;
  hook_opts.input = R"({"session_id":"s-ring","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                    R"("tool_input":{"command":"ls"}})";
  auto hook = run_kiv({"hook-check"}, hook_opts);
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");

  auto r = ring.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"target\">pong</EVENT>\n");
}

TEST_F(RingReplyE2E, AnInterruptedRingRemovesItsPerch) {
  // Each signal gets its own round, and each round ends by draining quiet, so the next
  // wait_for_message sees only that round's message.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto ring = std::async(std::launch::async, [] {
      RunOptions opts;
      opts.input = "hello?";
      // ask with no sender gives a reply id of "ring-" plus digits, which stoi reads as the pid
      // the signal is sent to.
      return run_kiv({"ask", "quiet"}, opts);
    });
    auto asked = wait_for_message("quiet");
    ASSERT_TRUE(asked.has_value());
    const std::string reply_to = asked->from_id;
    ASSERT_EQ(reply_to.rfind("ring-", 0), 0u);
    const pid_t pid = std::stoi(reply_to.substr(5));
    ASSERT_EQ(::kill(pid, sig), 0);
    auto r = ring.get();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // find, not equality, because stderr may hold other lines before the NO_REPLY line.
    EXPECT_NE(r.err.find("NO_REPLY:quiet did not reply within 600 seconds (interrupted)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(kivery::perch_dir(reply_to)));
    ASSERT_TRUE(spool::drain_all("quiet", kivery::kivery_dir()).ok());
  }
}

// A target with a slash, a sender with a colon and an empty body are each refused with their own
// prefix, and no perch for t is created.
TEST_F(RingReplyE2E, RingRefusesBadTargetsAndBodies) {
  RunOptions with_body;
  with_body.input = "x";
  auto r = run_kiv({"ring", "a/b"}, with_body);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("INVALID_PERCH_ID: 'a/b'", 0), 0u) << r.err;
  r = run_kiv({"ring", "t", "bad:from"}, with_body);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("INVALID_SENDER: 'bad:from'", 0), 0u) << r.err;
  r = run_kiv({"ring", "t"}, RunOptions{});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("EMPTY_BODY:", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(kivery::perch_dir("t")));
}

TEST_F(RingReplyE2E, RingThatCanNeitherDeliverNorSpoolSaysWhyAndRemovesItsPerch) {
  // With a directory where spool.db should be, SQLite cannot open the spool, so its "unable to
  // open database file" text appears in the message.
  fs::create_directories(kivery::perch_dir("hal") / "spool.db");  // a directory where the file should be
  RunOptions with_body;
  with_body.input = "open the pod bay doors";
  auto r = run_kiv({"ring", "hal"}, with_body);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "SEND_FAILED: hal did not take the message and its spool could not be written: unable "
            "to open database file; the message was not stored\n");
  // The failed ring must leave no perch whose name contains "ring-".
  for (const auto& e : fs::directory_iterator(kivery::kivery_dir())) {
    EXPECT_EQ(e.path().filename().string().find("ring-"), std::string::npos) << e.path();
  }
}

// reply prints a deprecation line that names the equivalent send, then spools exactly as send
// does.
TEST_F(RingReplyE2E, ReplyWarnsThenSendsAsSendWould) {
  RunOptions opts;
  opts.input = "got it\n";
  auto r = run_kiv({"reply", "bob", "me"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "SPOOLED:bob\n");
  EXPECT_EQ(r.err.rfind("DEPRECATED: `reply` is deprecated; use `send --reply-to` instead: "
                        "send bob --reply-to me\n",
                        0),
            0u)
      << r.err;
  auto rows = spool::peek_all("bob", kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "me");
  EXPECT_EQ((*rows)[0].body, "got it");

  // The same outcome as send for the same input, a missing body included.
  for (const auto& input : {std::string("x"), std::string("")}) {
    RunOptions o;
    o.input = input;
    auto rep = run_kiv({"reply", "carol"}, o);
    auto snd = run_kiv({"send", "carol"}, o);
    EXPECT_EQ(rep.exit_code, snd.exit_code);
    EXPECT_EQ(rep.out, snd.out);
    // stderr is compared after its first newline, which drops the one-line deprecation notice; for
    // "x" and for an empty body the rest must equal send's stderr.
    EXPECT_EQ(rep.err.substr(rep.err.find('\n') + 1), snd.err);
  }
}

}  // namespace
}  // namespace kiv::test
