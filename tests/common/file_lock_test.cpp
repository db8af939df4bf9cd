#include "common/file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/lock_holder.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::file_lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::test::LockHolder;
using kiv::test::TempHomeTest;

class FileLockTest : public TempHomeTest {
 protected:
  fs::path lock_file() const { return home.root() / "data.lock"; }
};

volatile std::sig_atomic_t g_set = 0;
volatile std::sig_atomic_t g_unset = 0;

TEST_F(FileLockTest, AWaitEndsAsItsPatienceSays) {
  // Another process keeps the lock, or a loop's stop flag is up: the wait
  // ends with the reason, and its text names the lock.
  struct Case {
    const char* name;
    bool held;
    Patience patience;
    std::optional<LockFailure> failure;  // none: the lock is taken
  };
  const std::vector<Case> cases = {
      {"free", false, {0ms}, std::nullopt},
      {"free, stop flag up", false, {1h, &g_set}, std::nullopt},
      {"held past the patience", true, {50ms}, LockFailure::Busy},
      {"held past the patience, stop flag down", true, {50ms, &g_unset}, LockFailure::Busy},
      // An hour's patience: only the stop flag ends this wait.
      {"held, stop flag up", true, {1h, &g_set}, LockFailure::Stopped},
  };
  g_set = 1;
  for (const auto& c : cases) {
    std::optional<LockHolder> holder;
    if (c.held) holder.emplace(lock_file());
    LockFailure why = LockFailure::Other;
    auto lock = FileLock::acquire(lock_file(), c.patience, &why);
    if (!c.failure) {
      EXPECT_TRUE(lock.ok()) << c.name << ": " << lock.error().message;
      continue;
    }
    ASSERT_FALSE(lock.ok()) << c.name;
    EXPECT_EQ(why, *c.failure) << c.name;
    EXPECT_NE(lock.error().message.find(lock_file().string()), std::string::npos)
        << c.name << ": " << lock.error().message;
  }
}

TEST_F(FileLockTest, TheHolderGoneTheLockIsTaken) {
  LockHolder holder(lock_file());
  LockFailure why = LockFailure::Other;
  auto busy = FileLock::acquire(lock_file(), {10ms}, &why);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(why, LockFailure::Busy);
  EXPECT_NE(busy.error().message.find("held by another process"), std::string::npos) << busy.error().message;
  holder.release();
  auto taken = FileLock::acquire(lock_file(), {kCommandPatience});
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  // And it is ours now: nobody else gets it.
  EXPECT_FALSE(FileLock::try_acquire(lock_file()).has_value());
}

volatile std::sig_atomic_t g_stop = 0;
void on_alarm(int) { g_stop = 1; }

TEST_F(FileLockTest, AStopSignalDuringTheWaitEndsIt) {
  // The way a loop is stopped: a signal handler raises the flag while the
  // wait is under way, and the wait gives way although its limit is far off.
  LockHolder holder(lock_file());
  const fs::path path = lock_file();
  const bool ended = kiv::test::returns_within(
      [&] {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, nullptr);
        const itimerval soon{{0, 0}, {0, 100'000}};
        ::setitimer(ITIMER_REAL, &soon, nullptr);
        LockFailure why = LockFailure::Other;
        auto lock = FileLock::acquire(path, {1h, &g_stop}, &why);
        if (lock.ok() || why != LockFailure::Stopped) throw std::runtime_error("not stopped");
      },
      60s);
  EXPECT_TRUE(ended);
}

TEST_F(FileLockTest, ADamagedLockFileIsToldApartFromABusyOne) {
  fs::create_directory(lock_file());
  LockFailure why = LockFailure::Other;
  auto lock = FileLock::acquire(lock_file(), {kCommandPatience}, &why);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(why, LockFailure::Damaged);
  EXPECT_TRUE(fs::is_directory(lock_file()));
}

}  // namespace
}  // namespace kiv::file_lock
