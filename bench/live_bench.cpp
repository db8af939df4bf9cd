// One commune round trip of a live agent, whole process, beside its bare
// baseline in the same run:
//  - `kiv live commune` → the psyche wrapper's inner poll → the stand-in
//    client (tests/scripts/claude, a shell script that answers with a REPLY
//    marker) → the REPLY delivered to Self → the event line on Self's poll;
//  - the same chain of messaging hops with bare `kiv send` calls: a send to a
//    listening poll standing in for the psyche, its event line read, then a
//    send to Self's poll and its event line read;
//  - the stand-in client run alone, the part a real client replaces.
// Each commune is sent once the psyche's inner poll listens again (untimed
// wait), as when communes come minutes apart. The difference is the
// wrapper's own cost: the client process and the marker delivery. Each case
// reports the median and 90th percentile in ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::bench;
using Clock = std::chrono::steady_clock;

fs::path g_home;

int run(const std::vector<std::string>& args, const std::string& input = "") {
  return wait_proc(spawn(args, input, false).pid);
}

void BM_CommuneRoundTrip(benchmark::State& state) {
  if (run({KIV_BINARY, "live", "start", "benchy"}) != 0) {
    state.SkipWithError("live start failed");
    return;
  }
  // The fresh session's call first, so that the loop measures turns only.
  const auto ready_deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(g_home / "standin" / "call-1" / "recorded")) {
    if (Clock::now() > ready_deadline) {
      state.SkipWithError("the psyche's fresh session never ran");
      run({KIV_BINARY, "live", "stop", "benchy"});
      return;
    }
    usleep(5000);
  }
  {
    RunningPoll self({"poll", "benchy", "listen", "--live"}, "benchy");
    LineReader lines(self.proc.out);
    Timings t;
    std::optional<std::uint32_t> last_psyche_poll;
    for (auto _ : state) {
      // Untimed: the psyche's next inner poll listens again, as it does when
      // a commune comes minutes after the last one.
      state.PauseTiming();
      const auto listen_deadline = Clock::now() + std::chrono::seconds(20);
      for (;;) {
        auto pid = registry::lookup_pid("benchy-psyche", kivery::kivery_dir());
        if (pid && pid != last_psyche_poll) {
          last_psyche_poll = pid;
          break;
        }
        if (Clock::now() > listen_deadline) break;
        usleep(2000);
      }
      state.ResumeTiming();
      const auto start = Clock::now();
      const int code = run({KIV_BINARY, "live", "commune", "benchy"}, "status update\n");
      if (code != 0 || !lines.next()) {
        state.SkipWithError("commune round trip failed");
        break;
      }
      const auto took = Clock::now() - start;
      state.SetIterationTime(std::chrono::duration<double>(took).count());
      t.add(took);
    }
    t.report(state);
  }
  run({KIV_BINARY, "live", "stop", "benchy"});
}

void BM_BareSendChain(benchmark::State& state) {
  RunningPoll psyche("bare-psyche");
  RunningPoll self("bare-self");
  LineReader psyche_lines(psyche.proc.out);
  LineReader self_lines(self.proc.out);
  Timings t;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (run({KIV_BINARY, "send", "bare-psyche"}, "status update\n") != 0 || !psyche_lines.next() ||
        run({KIV_BINARY, "send", "bare-self", "bare-psyche"}, "reply\n") != 0 || !self_lines.next()) {
      state.SkipWithError("send chain failed");
      break;
    }
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    t.add(took);
  }
  t.report(state);
}

// The stand-in client alone, as the wrapper runs it for one turn: the part of
// the round trip that a real client replaces.
void BM_StandInClientAlone(benchmark::State& state) {
  const std::string claude = std::string(KIV_TEST_SCRIPTS) + "/claude";
  Timings t;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (run({claude, "-p", "--resume", "00000000-0000-4000-8000-000000000000"},
            "<EVENT type=\"msg\" from=\"\">COMMUNE (now): status update</EVENT>\n") != 0) {
      state.SkipWithError("stand-in failed");
      break;
    }
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    t.add(took);
  }
  t.report(state);
}

BENCHMARK(BM_CommuneRoundTrip)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSendChain)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInClientAlone)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kiv-live-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_home = tmpl;
  fs::create_directories(g_home / "standin" / "answers");
  fs::create_directories(g_home / "work");
  std::ofstream(g_home / "standin" / "answers" / "answer") << "<REPLY>noted</REPLY>\n";
  // The stand-in client of the tests, first on PATH: never the real one.
  const fs::path scripts = KIV_TEST_SCRIPTS;
  const char* path = std::getenv("PATH");
  setenv("PATH", (scripts.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("KIV_STANDIN_DIR", (g_home / "standin").c_str(), 1);
  setenv("ZEM_HOME", (g_home / "zem").c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (g_home / "claude").c_str(), 1);
  setenv("HOME", (g_home / "work").c_str(), 1);
  setenv("KIV_SESSION_ID", "bench-session", 1);
  unsetenv("KIV_UNDER_WRAPPER");
  unsetenv("ZEM_WRAPPER_HANDOFF");
  if (chdir((g_home / "work").c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
