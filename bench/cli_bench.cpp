// Command-line cost: parsing a typical command line in-process (beside
// copying the argument list), and a whole `kiv --version` process
// beside a statically linked C++ program that does nothing and /bin/true.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/records.hpp"

extern char** environ;

namespace {


const std::vector<std::string> kTypical = {"kiv", "poll", "p", "listen", "--psyche", "--pulse-interval",
                                           "1200", "--once"};

void BM_ParseTypicalCommandLine(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kiv::cli::Cli::parse_command_line(kTypical);
    benchmark::DoNotOptimize(r);
    if (!r.ok()) state.SkipWithError("parse failed");
  }
}
BENCHMARK(BM_ParseTypicalCommandLine);

void BM_ParseLiveSignoff(benchmark::State& state) {
  const std::vector<std::string> args = {"kiv", "live", "signoff", "agent-1", "yes", "-m", "bye for now"};
  for (auto _ : state) {
    auto r = kiv::cli::Cli::parse_command_line(args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseLiveSignoff);

// Baseline: copying the argument list, the least any parse does.
void BM_CopyArguments(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> copy = kTypical;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyArguments);


void BM_ProcessKivVersion(benchmark::State& state) { kiv::bench::run_process(state, KIV_BINARY, {"--version"}); }
BENCHMARK(BM_ProcessKivVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: a C++ program that does nothing, linked as kiv is.
void BM_ProcessCppNoop(benchmark::State& state) { kiv::bench::run_process(state, kiv::bench::noop_program(), {}); }
BENCHMARK(BM_ProcessCppNoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the smallest process start the system offers.
void BM_ProcessBinTrue(benchmark::State& state) { kiv::bench::run_process(state, "/bin/true", {}); }
BENCHMARK(BM_ProcessBinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
