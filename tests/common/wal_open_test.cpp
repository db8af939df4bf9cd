// Several processes that open a new registry or spool at the same moment:
// switching a fresh database to WAL must not fail any of them with
// "database is locked". Nor may a writer's checkpoint make the writers
// behind it wait past their time-out.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class WalOpen : public test::TempHomeTest {};

// Runs `body` in `n` children at once, `rounds` times over fresh
// directories; the number of children that reported a failure.
template <typename Body>
int failures_in_race(int rounds, int n, Body body) {
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto dir = std::filesystem::current_path() / ("r" + std::to_string(round));
    std::filesystem::create_directories(dir);
    std::vector<pid_t> kids;
    for (int k = 0; k < n; ++k) {
      const pid_t pid = fork();
      if (pid == 0) _exit(body(dir, k) ? 0 : 1);
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
  }
  return failures;
}

TEST_F(WalOpen, ConcurrentFirstOpensOfTheRegistryAllSucceed) {
  const int failures = failures_in_race(40, 6, [](const std::filesystem::path& dir, int k) {
    for (int i = 0; i < 3; ++i) {
      if (k == 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (!registry::register_agent("x", addr, dir)) return false;
      } else if (!registry::open_registry(dir)) {
        return false;
      }
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
}

TEST_F(WalOpen, ConcurrentFirstSpoolWritesAllSucceed) {
  const int failures = failures_in_race(40, 6, [](const std::filesystem::path& dir, int k) {
    return static_cast<bool>(spool::spool_message("p", "s" + std::to_string(k), "body", dir));
  });
  EXPECT_EQ(failures, 0);
  auto n = spool::pending_count("p", std::filesystem::current_path() / "r0");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
}

// A reader holds an old snapshot of the spool (a slow reader, one stopped
// by the scheduler) while several senders store messages big enough that
// each commit checkpoints the WAL. A checkpoint cannot pass such a reader;
// one that waited for it would hold the write lock all the while, and the
// senders queued behind it would run out of their time-out one after the
// other. Every send must be stored.
TEST_F(WalOpen, SendsBehindACheckpointThatMeetsAReaderAreStored) {
  const auto root = kivery::kivery_dir();
  ASSERT_TRUE(spool::spool_message("p", "", "first", root).ok());
  auto reader = sqlite::Db::open(spool::spool_path("p", root), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->exec("BEGIN").ok());
  auto held = reader->prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->step(), sqlite::Stmt::Step::Row);  // the snapshot stays until the end

  // Each body fills more pages than a commit may leave in the WAL.
  const std::string send = "head -c 100000 /dev/zero | tr '\\0' x | '" KIV_BINARY "' send p";
  std::vector<std::unique_ptr<test::Child>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(std::make_unique<test::Child>("/bin/sh", std::vector<std::string>{"-c", send}));
  for (auto& sender : senders) {
    const auto code = sender->wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << sender->err();
  }
  held = sqlite::Stmt();
  ASSERT_TRUE(reader->exec("COMMIT").ok());
  EXPECT_EQ(*spool::pending_count("p", root), 4u);
}

}  // namespace
}  // namespace kiv
