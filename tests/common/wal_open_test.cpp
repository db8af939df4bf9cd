// Several processes that open a new registry or spool at the same moment:
// switching a fresh database to WAL must not fail any of them with
// "database is locked".
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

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

}  // namespace
}  // namespace kiv
