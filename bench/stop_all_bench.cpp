// What `kiv stop --all` costs as a data home grows: over idle perches on a
// machine that runs many other processes (each process is looked at when a
// stop searches for the loops that serve a perch), and over perches that
// each have a poll to end (every poll gets its SIGTERM and its time to end).
//
// Side by side in each round: a home with 1 idle perch and one with 60, with
// 1,000 other processes running; then a home with 40 perches, each served by
// a kiv poll started for the round. KIV_BENCH_KIV names another kiv build to
// measure (an older one, for a comparison); the default is this build.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

constexpr int kFewIdle = 1;
constexpr int kManyIdle = 60;
constexpr int kOtherProcesses = 1000;
constexpr int kServed = 40;

fs::path g_root;
std::string g_kiv = KIV_BINARY;

fs::path home_named(const std::string& name) { return g_root / name; }
void use_home(const fs::path& home) { ::setenv("ZEM_HOME", home.c_str(), 1); }

void write_idle_record(const fs::path& kivery, const std::string& id) {
  InfoJson r;
  r.kiv_id = id;
  r.started = "2026-05-13 10:00:00 PDT";
  r.mode = "listen";
  r.pid = PidValue::text("BUSY");
  r.session_id = "bench-session";
  r.state = PerchState::Listener;
  fs::create_directories(kivery / id);
  std::ofstream(kivery / id / "info.json") << r.serialize();
}

void make_idle_home(int perches) {
  const fs::path kivery = home_named("idle-" + std::to_string(perches)) / "kivery";
  for (int i = 1; i <= perches; ++i) write_idle_record(kivery, "idle" + std::to_string(i));
}

// Processes that only wait, as the rest of a busy machine: forked copies of
// this one, which are no loop of kiv's.
std::vector<pid_t> start_others(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void end_all(const std::vector<pid_t>& pids) {
  for (const pid_t p : pids) ::kill(p, SIGKILL);
  for (const pid_t p : pids) ::waitpid(p, nullptr, 0);
}

// `count` stream polls of the home, one per perch, each waited for until
// its registry row names it.
std::vector<pid_t> start_polls(const fs::path& home, int count) {
  use_home(home);
  std::vector<pid_t> pids;
  for (int i = 1; i <= count; ++i) {
    const std::string id = "served" + std::to_string(i);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      ::execl(g_kiv.c_str(), g_kiv.c_str(), "poll", id.c_str(), "listen", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  const fs::path kivery = home / "kivery";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 1; i <= count; ++i) {
    const std::string id = "served" + std::to_string(i);
    while (registry::lookup_pid(id, kivery) != static_cast<std::uint32_t>(pids[i - 1]) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return pids;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StopAll(benchmark::State& state) {
  std::vector<double> few_wall, many_wall, few_cpu, many_cpu, served_wall;
  const auto others = start_others(kOtherProcesses);
  for (auto _ : state) {
    for (const int perches : {kFewIdle, kManyIdle}) {
      use_home(home_named("idle-" + std::to_string(perches)));
      const auto run = bench::run_timed(g_kiv, {"stop", "--all"});
      if (!run) {
        state.SkipWithError("stop --all over idle perches failed");
        end_all(others);
        return;
      }
      (perches == kFewIdle ? few_wall : many_wall).push_back(run->wall_ms);
      (perches == kFewIdle ? few_cpu : many_cpu).push_back(run->cpu_ms);
    }
    const fs::path served = home_named("served");
    state.PauseTiming();
    const auto polls = start_polls(served, kServed);
    state.ResumeTiming();
    use_home(served);
    const auto run = bench::run_timed(g_kiv, {"stop", "--all"});
    end_all(polls);
    if (!run) {
      state.SkipWithError("stop --all over served perches failed");
      end_all(others);
      return;
    }
    served_wall.push_back(run->wall_ms);
  }
  end_all(others);
  std::printf("\nkiv stop --all (%s), medians of %zu rounds, %d other processes running:\n", g_kiv.c_str(),
              few_wall.size(), kOtherProcesses);
  std::printf("  %3d idle perch:    wall %9.1f ms, CPU %9.1f ms\n", kFewIdle, median(few_wall), median(few_cpu));
  std::printf("  %3d idle perches:  wall %9.1f ms, CPU %9.1f ms  (%.1fx the time for %d)\n", kManyIdle,
              median(many_wall), median(many_cpu), median(many_wall) / median(few_wall), kFewIdle);
  std::printf("  %3d served perches (a poll each): wall %9.1f ms\n", kServed, median(served_wall));
}
BENCHMARK(BM_StopAll)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const char* other = std::getenv("KIV_BENCH_KIV"); other != nullptr && *other != '\0') g_kiv = other;
  char tmpl[] = "/tmp/kiv-stop-all-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  make_idle_home(kFewIdle);
  make_idle_home(kManyIdle);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
