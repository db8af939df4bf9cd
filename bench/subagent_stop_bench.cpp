// What a subagent's stop costs as messages wait for it: `kiv
// hook-subagent-stop` over a working perch with 20 and with 2,000 waiting
// messages, which all go to its lead before the perch is removed. The hook
// runs under Claude Code's time limit, so the two should stay close.
//
// Side by side in each round, each in a home of its own: the working perch
// is made anew with its messages (untimed), then the hook runs as a process.
// KIV_BENCH_KIV names another kiv build to measure (an older one, for a
// comparison); the default is this build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

constexpr int kFew = 20;
constexpr int kMany = 2000;

fs::path g_root;
std::string g_kiv = KIV_BINARY;

fs::path home_for(int waiting) { return g_root / ("home-" + std::to_string(waiting)); }

void write_record(const fs::path& kivery, const std::string& id, PerchState state) {
  InfoJson r;
  r.kiv_id = id;
  r.started = "2026-05-13 10:00:00 PDT";
  r.mode = state == PerchState::Working ? "working" : "listen";
  r.pid = PidValue::text("BUSY");
  r.session_id = "bench-session";
  r.state = state;
  if (state == PerchState::Working) {
    r.parent_id = "lead";
    r.agent_id = "agent";
  }
  fs::create_directories(kivery / id);
  if (!kivery::atomic_write_string(kivery / id / "info.json", r.serialize())) std::abort();
}

// A home whose working perch lead-w1 holds `waiting` messages, its lead
// none; the messages are stored in one transaction.
void prepare(int waiting) {
  ::setenv("ZEM_HOME", home_for(waiting).c_str(), 1);
  const fs::path kivery = kivery::kivery_dir();
  fs::remove_all(kivery / "lead");
  write_record(kivery, "lead", PerchState::Listener);
  write_record(kivery, "lead-w1", PerchState::Working);
  auto db = spool::open_spool("lead-w1", kivery);
  if (!db || !db->exec("BEGIN IMMEDIATE")) std::abort();
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('bench', ?1, ?2, 0, 0)");
  if (!st) std::abort();
  for (int i = 0; i < waiting; ++i) {
    const std::string body = "message " + std::to_string(i) + " for the subagent";
    if (!st->bind_text(1, body) || !st->bind_int64(2, time::now_epoch()) || !st->run() || !st->reset()) std::abort();
  }
  if (!db->exec("COMMIT")) std::abort();
}

bool stop_once(int waiting) {
  ::setenv("ZEM_HOME", home_for(waiting).c_str(), 1);
  const std::string input =
      R"({"session_id":"bench-session","hook_event_name":"SubagentStop","stop_hook_active":false,)"
      R"("agent_id":"agent","agent_type":"Explore"})";
  const auto proc = bench::spawn({g_kiv, "hook-subagent-stop"}, input, false);
  if (bench::wait_proc(proc.pid) != 0) return false;
  // Done only when every message reached the lead and the worker is gone.
  const fs::path kivery = kivery::kivery_dir();
  auto moved = spool::pending_count("lead", kivery);
  return moved && *moved == static_cast<std::uint64_t>(waiting) && !fs::exists(kivery / "lead-w1");
}

void BM_SubagentStop(benchmark::State& state) {
  std::vector<bench::ProcessCase> cases;
  for (const int waiting : {kFew, kMany}) {
    cases.push_back({std::to_string(waiting), "SubagentStop, " + std::to_string(waiting) + " waiting",
                     [waiting] { return stop_once(waiting); }, [waiting] { prepare(waiting); }});
  }
  const auto medians = bench::run_side_by_side(state, "kiv hook-subagent-stop", cases);
  bench::print_ratio(medians, "2,000 waiting against 20 waiting", std::to_string(kMany).c_str(),
                     std::to_string(kFew).c_str(), "at most 5x");
}
BENCHMARK(BM_SubagentStop)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* other = std::getenv("KIV_BENCH_KIV"); other != nullptr && *other != '\0') g_kiv = other;
  char tmpl[] = "/tmp/kiv-subagent-stop-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_root = tmpl;
  std::printf("measuring %s\n", g_kiv.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
