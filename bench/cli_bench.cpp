// Command-line cost: parsing a typical command line in-process (beside the
// cost of building the tree alone), and a whole `kiv --version` process
// beside C++ programs that do nothing (this benchmark binary started in its
// do-nothing mode, and /bin/true).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/command_def.hpp"
#include "cli/records.hpp"

extern char** environ;

namespace {

constexpr const char* kNoopFlag = "--do-nothing";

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

// Baseline: the tree alone, which every parse builds afresh.
void BM_BuildCommandTree(benchmark::State& state) {
  for (auto _ : state) {
    auto root = kiv::cli::root_command();
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_BuildCommandTree);

// Baseline: copying the argument list, the least any parse does.
void BM_CopyArguments(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> copy = kTypical;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyArguments);

void run_process(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("child failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void BM_ProcessKivVersion(benchmark::State& state) { run_process(state, KIV_BINARY, {"--version"}); }
BENCHMARK(BM_ProcessKivVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: a C++ program that does nothing (this binary, returning at once).
void BM_ProcessCppNoop(benchmark::State& state) { run_process(state, self_exe(), {kNoopFlag}); }
BENCHMARK(BM_ProcessCppNoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the smallest process start the system offers.
void BM_ProcessBinTrue(benchmark::State& state) { run_process(state, "/bin/true", {}); }
BENCHMARK(BM_ProcessBinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kNoopFlag) == 0) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
