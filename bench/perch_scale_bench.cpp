// What each idle perch adds to `kiv list` and to the PreToolUse hook
// (`kiv hook-check`). Perches of ended subagents pile up in the kivery
// directory over weeks, and both commands look at every one of them.
//
// Two data homes, side by side: one with 1 idle perch and one with 10,000.
// An idle perch is what an ended subagent leaves: a working perch record
// (pid "BUSY", no `ready`) and a spool whose one message was delivered long
// ago. Both homes also hold the hook session's own perch, with nothing
// waiting. The cost per added perch is the difference of the medians over
// the 9,999 perches added, in CPU time (what the command costs the machine)
// and in wall time (which also holds the waits for a processor on a busy
// machine).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

constexpr int kFew = 1;
constexpr int kMany = 10000;

// A listing opens a spool written more recently than this again each time.
constexpr auto kSettle = std::chrono::nanoseconds(spool::kQuietSettleNs) + std::chrono::milliseconds(500);

fs::path g_root;
fs::path g_input;

fs::path home_of(int perches) { return g_root / ("home-" + std::to_string(perches)); }
fs::path kivery_of(int perches) { return home_of(perches) / "kivery"; }

void use_home(const fs::path& home) { ::setenv("ZEM_HOME", home.c_str(), 1); }

void write_record(const fs::path& dir, const std::string& id, PerchState state, const std::string& session) {
  InfoJson r;
  r.kiv_id = id;
  r.started = "2026-05-13 10:00:00 PDT";
  r.mode = state == PerchState::Working ? "working" : "listen";
  r.pid = PidValue::text("BUSY");
  r.session_id = session;
  r.state = state;
  if (state == PerchState::Working) {
    r.parent_id = "owner";
    r.agent_id = "agent-" + id;
  }
  fs::create_directories(dir);
  std::ofstream(dir / "info.json") << r.serialize();
}

// A spool whose one message was delivered: spool.db with its -wal and -shm.
fs::path make_template_spool() {
  use_home(g_root / "template");
  const fs::path kivery = kivery::kivery_dir();
  (void)spool::spool_message("t", "owner", "done long ago", kivery);
  (void)spool::drain_all("t", kivery);
  return kivery / "t";
}

void make_home(int idle, const fs::path& template_dir) {
  use_home(home_of(idle));
  const fs::path kivery = kivery::kivery_dir();
  write_record(kivery / "mine", "mine", PerchState::Listener, "bench-session");
  for (int i = 1; i <= idle; ++i) {
    const std::string id = "owner-w" + std::to_string(i);
    const fs::path dir = kivery / id;
    write_record(dir, id, PerchState::Working, "ended-session");
    for (const char* f : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
      fs::copy_file(template_dir / f, dir / f);
    }
  }
}

// One whole process in the data home with `perches` idle perches.
std::optional<bench::ProcessTimes> run_in(int perches, const std::vector<std::string>& args,
                                          const std::string& input) {
  use_home(home_of(perches));
  return bench::run_timed(KIV_BINARY, args, input);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case {
  const char* command;  // and its name
  int perches;
  std::vector<double> wall, cpu;
};

// Wall and CPU time per added perch, from the medians with 1 and with 10,000.
void print_per_perch(const Case& few, const Case& many, const char* target_us) {
  const auto per_perch_us = [](double few_ms, double many_ms) { return (many_ms - few_ms) * 1000.0 / (kMany - kFew); };
  const double wall_few = median(few.wall), wall_many = median(many.wall);
  const double cpu_few = median(few.cpu), cpu_many = median(many.cpu);
  std::printf("  %-10s wall %8.3f ms with %d, %9.3f ms with %d: %8.2f us per perch\n", few.command, wall_few, kFew,
              wall_many, kMany, per_perch_us(wall_few, wall_many));
  std::printf("  %-10s CPU  %8.3f ms with %d, %9.3f ms with %d: %8.2f us per perch  (target <= %s us)\n", "",
              cpu_few, kFew, cpu_many, kMany, per_perch_us(cpu_few, cpu_many), target_us);
}

double cpu_now_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The least one look per perch can cost on this machine now: the median CPU
// time per entry of a bare loop over `dir` that reads each entry and stats
// one file inside it relative to the open directory.
double bare_look_per_entry_us(const fs::path& dir) {
  std::vector<double> per_entry;
  for (int round = 0; round < 9; ++round) {
    const double start = cpu_now_us();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    int entries = 0;
    char rel[600];
    struct stat st {};
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++entries;
      std::snprintf(rel, sizeof rel, "%s/.has-messages", e->d_name);
      benchmark::DoNotOptimize(::fstatat(::dirfd(d), rel, &st, 0));
    }
    ::closedir(d);
    per_entry.push_back((cpu_now_us() - start) / std::max(entries, 1));
  }
  return median(per_entry);
}

// Every case once per round, in turn, so that a machine whose speed drifts
// slows every case alike.
void BM_ListAndHookPerIdlePerch(benchmark::State& state) {
  const std::string input = g_input.string();
  std::vector<Case> cases{{"list", kFew}, {"list", kMany}, {"hook-check", kFew}, {"hook-check", kMany}};
  for (auto _ : state) {
    for (auto& c : cases) {
      const bool hook = std::string_view(c.command) == "hook-check";
      const auto run = run_in(c.perches, {c.command}, hook ? input : "/dev/null");
      if (!run) {
        state.SkipWithError(c.command);
        return;
      }
      c.wall.push_back(run->wall_ms);
      c.cpu.push_back(run->cpu_ms);
    }
  }
  std::printf("\ncost per added idle perch, medians of %zu side-by-side rounds:\n", cases[0].wall.size());
  print_per_perch(cases[0], cases[1], "50");
  print_per_perch(cases[2], cases[3], "2");
  std::printf("  baseline: a bare readdir and one fstatat of <entry>/.has-messages per entry, in this process:\n"
              "             CPU  %.2f us per entry\n",
              bare_look_per_entry_us(kivery_of(kMany)));
}
BENCHMARK(BM_ListAndHookPerIdlePerch)->UseRealTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char tmpl[] = "/tmp/kiv-perch-scale-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  g_input = g_root / "pre_tool_use.json";
  std::ofstream(g_input) << R"({"session_id":"bench-session","transcript_path":"/t/bench-session.jsonl",)"
                            R"("cwd":"/home/dev/project","permission_mode":"default","hook_event_name":"PreToolUse",)"
                            R"("tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"toolu_01"})";
  const fs::path template_dir = make_template_spool();
  make_home(kFew, template_dir);
  make_home(kMany, template_dir);
  // The perches have been idle for a while when they are listed, as they
  // would be after their subagents ended; a first listing has seen them.
  std::this_thread::sleep_for(kSettle);
  (void)run_in(kFew, {"list"}, "/dev/null");
  (void)run_in(kMany, {"list"}, "/dev/null");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
