// The removal of perches as the commands do it: a subagent's stop while
// senders keep sending to it, a planted link where removed perches go, and
// removals at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class RemovalE2E : public TempHomeTest {
 protected:
  static RunResult hook(const std::string& command, const std::string& input) {
    RunOptions opts;
    opts.input = input;
    return run_kiv({command}, opts);
  }
  // The bodies waiting in the spool of `id`; none when it has no perch.
  static std::multiset<std::string> bodies(const std::string& id) {
    std::multiset<std::string> out;
    if (!fs::exists(kivery::kivery_dir() / id)) return out;
    auto rows = spool::peek_all(id, kivery::kivery_dir());
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : *rows) out.insert(r.body);
    }
    return out;
  }
  // Documents of the user's own outside the data home.
  fs::path documents() const { return home.root() / "Documents"; }
  void expect_documents_whole() const {
    EXPECT_EQ(read_file(documents() / "keep.txt"), "mine");
    EXPECT_EQ(read_file(documents() / "sub" / "deep.txt"), "mine too");
  }
};

// `kiv send` processes keep sending to a subagent's perch while its
// SubagentStop moves many waiting messages to the lead: each send that says
// SPOOLED has its message in the lead's spool or in a spool at the worker's
// name made after the stop; a send that lost the race says NO_PERCH.
TEST_F(RemovalE2E, EveryMessageASendReportsSpooledOutlivesTheSubagentStop) {
  write_perch("lead", perch_record("lead", "S", PerchState::Listener));
  ASSERT_EQ(hook("hook-subagent-start", subagent_start_json("S", "a")).exit_code, 0);
  constexpr int kWaiting = 400;
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(spool::spool_message("lead-w1", "x", "w" + std::to_string(i), kivery::kivery_dir()).ok());
  }
  constexpr int kSenders = 3;
  constexpr int kAfterStop = 5;
  std::atomic<int> sending{0};
  std::atomic<bool> stopped{false};
  std::vector<std::vector<std::string>> spooled(kSenders);
  std::vector<std::string> odd(kSenders);
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      int after = 0;
      for (int i = 0; after < kAfterStop; ++i) {
        if (stopped) ++after;
        const std::string body = "s" + std::to_string(k) + "-m" + std::to_string(i);
        RunOptions opts;
        opts.input = body + "\n";
        const auto r = run_kiv({"send", "lead-w1", "x"}, opts);
        if (r.exit_code == 0 && r.out == "SPOOLED:lead-w1\n") {
          spooled[k].push_back(body);
        } else if (r.exit_code != 1 || r.err.rfind("NO_PERCH:lead-w1 has no perch", 0) != 0) {
          if (odd[k].empty()) odd[k] = std::to_string(r.exit_code) + " " + r.out + r.err;
        }
        if (i == 3) ++sending;
      }
    });
  }
  const bool all_sending = wait_until([&] { return sending == kSenders; }, std::chrono::seconds(20));
  const auto stop = hook("hook-subagent-stop", subagent_stop_json("S", "a"));
  stopped = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(all_sending);
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");

  auto found = bodies("lead");
  for (const auto& b : bodies("lead-w1")) found.insert(b);
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(found.count("w" + std::to_string(i)), 1u) << i;
  std::size_t lost = 0;
  std::size_t total = 0;
  for (int k = 0; k < kSenders; ++k) {
    EXPECT_EQ(odd[k], "");
    for (const auto& b : spooled[k]) {
      ++total;
      if (found.count(b) != 1) ++lost;
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << total << " reported SPOOLED";
}

// A link where removed perches go is never followed, whichever command
// meets it: the hook stays silent, `cleanup-session` refuses, `doctor`
// reports it; what the link points to stays whole, and so does the perch.
TEST_F(RemovalE2E, ALinkWhereRemovedPerchesGoIsNeverFollowed) {
  write_file(documents() / "keep.txt", "mine");
  write_file(documents() / "sub" / "deep.txt", "mine too");
  write_perch("lead", perch_record("lead", "S", PerchState::Listener));
  ASSERT_EQ(hook("hook-subagent-start", subagent_start_json("S", "a1")).exit_code, 0);
  fs::create_symlink(documents(), kivery::kivery_dir() / ".removed");
  const std::string refusal =
      "UNSAFE_DATA_HOME: " + (kivery::kivery_dir() / ".removed").string() + " is a symbolic link";

  const auto stop = hook("hook-subagent-stop", subagent_stop_json("S", "a1"));
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out + stop.err, "");
  expect_documents_whole();
  EXPECT_TRUE(fs::exists(kivery::kivery_dir() / "lead-w1" / "info.json"));

  RunOptions opts;
  opts.env["KIV_SESSION_ID"] = "S";
  const auto cleanup = run_kiv({"cleanup-session", "S"}, opts);
  EXPECT_EQ(cleanup.exit_code, 1);
  EXPECT_NE(cleanup.err.find(refusal), std::string::npos) << cleanup.err;
  expect_documents_whole();
  EXPECT_TRUE(fs::exists(kivery::kivery_dir() / "lead-w1" / "info.json"));

  write_file(kivery::kivery_dir() / "x-ring-999999999" / "f", "left by a ring");
  const auto doctor = run_kiv({"doctor", "--fix"});
  EXPECT_NE(doctor.out.find("PROBLEM: " + refusal), std::string::npos) << doctor.out;
  expect_documents_whole();
  EXPECT_TRUE(fs::exists(kivery::kivery_dir() / "x-ring-999999999" / "f"));
}

// Two `doctor --fix` at once remove the same dead ring perches: neither
// reports a removal that failed, and nothing is left.
TEST_F(RemovalE2E, DoctorsAtOnceRemoveWithoutFalseFailures) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  constexpr int kPerches = 40;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kPerches; ++i) {
      const fs::path dir = kivery::kivery_dir() / ("p" + std::to_string(i) + "-ring-" + std::to_string(dead));
      for (int f = 0; f < 30; ++f) write_file(dir / ("f" + std::to_string(f)), "x");
    }
    RunResult a;
    RunResult b;
    std::thread first([&] { a = run_kiv({"doctor", "--fix"}); });
    std::thread second([&] { b = run_kiv({"doctor", "--fix"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.out.find("cannot remove"), std::string::npos) << a.out;
    EXPECT_EQ(b.out.find("cannot remove"), std::string::npos) << b.out;
    for (const auto& e : fs::directory_iterator(kivery::kivery_dir())) {
      EXPECT_EQ(e.path().filename().string().find("-ring-"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(fs::is_empty(kivery::kivery_dir() / ".removed"));
  }
}

}  // namespace
}  // namespace kiv::test
