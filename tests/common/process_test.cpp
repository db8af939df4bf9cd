#include "common/platform/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/fileio.hpp"
#include "common/time.hpp"
#include "support/temp_home.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

char proc_state(pid_t pid) {
  auto text = fileio::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return '?';
  auto close = text->rfind(')');
  return close == std::string::npos || close + 2 >= text->size() ? '?' : (*text)[close + 2];
}

// A child that sleeps until it is signalled; reaped by the destructor if the
// test has not reaped it itself.
struct SleepingChild {
  pid_t pid = -1;
  explicit SleepingChild(const char* name = nullptr) {
    pid = ::fork();
    if (pid == 0) {
      if (name != nullptr) ::prctl(PR_SET_NAME, name, 0, 0, 0);
      for (;;) ::pause();
    }
  }
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~SleepingChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
};

TEST(ProcessAnswers, LivingChildAnswersZombieAndReapedDoNot) {
  SleepingChild child;
  ASSERT_GT(child.pid, 0);
  EXPECT_TRUE(process_answers(child.pid));
  EXPECT_TRUE(process_answers(current_pid()));

  pid_t quick = ::fork();
  ASSERT_GE(quick, 0);
  if (quick == 0) ::_exit(0);
  // Not reaped yet: the child lingers as a zombie and must not count.
  ASSERT_TRUE(wait_until([&] { return proc_state(quick) == 'Z'; }));
  EXPECT_FALSE(process_answers(quick));
  int status = 0;
  ASSERT_EQ(::waitpid(quick, &status, 0), quick);
  EXPECT_FALSE(process_answers(quick));
}

TEST(ProcessAnswers, IdsThatNameNoSingleProcess) {
  const std::int64_t ids[] = {0,
                              -1,
                              -static_cast<std::int64_t>(current_pid()),
                              static_cast<std::int64_t>(INT_MAX) + 1,
                              4294967295LL,
                              INT64_MIN,
                              INT64_MAX};
  for (std::int64_t id : ids) {
    EXPECT_FALSE(process_answers(id)) << id;
  }
}

TEST(TerminateProcess, KillsAndTermsAChild) {
  SleepingChild a;
  ASSERT_TRUE(terminate_process(a.pid));
  int status = a.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  SleepingChild b;
  ASSERT_TRUE(signal_terminate(b.pid));
  status = b.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Runs `body` as pid 1 of a fresh pid namespace, where even a kill(-1, ...)
// can reach only the processes the body starts itself. Returns the body's
// exit code, or -1 when namespaces are not available here.
int run_in_pid_namespace(const std::function<int()>& body) {
  pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
    pid_t init = ::fork();
    if (init < 0) ::_exit(78);
    if (init == 0) {
      // Its own session and process group too, so that a signal to "my
      // group" stays inside the namespace.
      ::setsid();
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 79);
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (!WIFEXITED(status)) return 80;
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

TEST(TerminateProcess, GroupAndBroadcastIdsAreNeverSignalled) {
  const int rc = run_in_pid_namespace([] {
    pid_t victim = ::fork();
    if (victim == 0) {
      for (;;) ::pause();
    }
    // Each of these, passed on to kill(), would reach the victim: 0 and
    // negative ids address groups or everybody, and 4294967295 becomes -1 as
    // a pid_t.
    const std::int64_t ids[] = {0, -1, -static_cast<std::int64_t>(victim), 4294967295LL,
                                static_cast<std::int64_t>(INT_MAX) + 1, INT64_MIN};
    int refused = 0;
    for (std::int64_t id : ids) {
      refused += terminate_process(id) ? 0 : 1;
      refused += signal_terminate(id) ? 0 : 1;
    }
    int status = 0;
    const bool victim_alive = ::waitpid(victim, &status, WNOHANG) == 0;
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &status, 0);
    if (!victim_alive) return 1;
    return refused == 2 * static_cast<int>(std::size(ids)) ? 0 : 2;
  });
  if (rc == -1) GTEST_SKIP() << "pid namespaces are not available";
  EXPECT_EQ(rc, 0) << "1: a process was signalled; 2: a call reported success";
}

TEST(ProcessInfo, ParentAndNameOfAChild) {
  {
    // A name with ") " inside: the parent id must be read after the last ')'.
    SleepingChild child("kiv) 1 (x");
    ASSERT_TRUE(wait_until([&] { return process_name(child.pid) == "kiv) 1 (x"; }));
    EXPECT_EQ(parent_pid_of(child.pid), current_pid());
  }
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(parent_pid_of(current_pid()), static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(process_name(0), std::nullopt);
  EXPECT_EQ(parent_pid_of(0), std::nullopt);
  EXPECT_EQ(parent_pid_of(4294967295u), std::nullopt);
  EXPECT_EQ(process_name(4294967295u), std::nullopt);
}

TEST(ProcessInfo, CurrentExeIsThisTestBinary) {
  auto exe = current_exe();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "test_common_process");
}

class FileBirthTime : public test::TempHomeTest {};

TEST_F(FileBirthTime, BirthOrModificationTime) {
  const auto file = home.root() / "sentinel";
  EXPECT_EQ(file_birth_time(file), std::nullopt);

  const std::int64_t before = time::now_epoch();
  test::write_file(file, "");
  const std::int64_t after = time::now_epoch();
  auto t = file_birth_time(file);
  ASSERT_TRUE(t);
  EXPECT_GE(t->epoch, before - 1);
  EXPECT_LE(t->epoch, after + 1);

  // Move the modification time a day back: a true birth time stays, the
  // stand-in follows it.
  struct timespec times[2] = {{before - 86400, 0}, {before - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto again = file_birth_time(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->is_birth, t->is_birth);
  if (again->is_birth) {
    EXPECT_EQ(again->epoch, t->epoch);
  } else {
    EXPECT_EQ(again->epoch, before - 86400);
  }
}

}  // namespace
}  // namespace kiv::platform
