// Cost of the PreToolUse hook, which Claude Code runs before every tool
// call: a whole `kiv hook-check` process with nothing waiting, beside a C++
// program that does nothing (linked as kiv is)
// and /bin/true, in the same run. For scale, also the hook with no data home
// at all and the hook that hands over one waiting message. The idle hook,
// which runs at every idle prompt, is measured against the same baselines.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;


// A private data home with a few perches of other sessions and one of ours,
// none with anything waiting, and the hook input on file.
struct Scene {
  fs::path root;
  fs::path input;

  Scene() {
    char tmpl[] = "/tmp/kiv-hooks-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("ZEM_HOME", (root / "zem").c_str(), 1);
    for (int i = 0; i < 8; ++i) write_perch("other-" + std::to_string(i), "session-" + std::to_string(i));
    write_perch("mine", "bench-session");
    input = root / "pre_tool_use.json";
    std::ofstream(input)
        << R"({"session_id":"bench-session","transcript_path":"/t/bench-session.jsonl",)"
           R"("cwd":"/home/dev/project","permission_mode":"default","hook_event_name":"PreToolUse",)"
           R"("tool_name":"Bash","tool_input":{"command":"ls -la","description":"List"},)"
           R"("tool_use_id":"toolu_01"})";
  }
  ~Scene() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void write_perch(const std::string& id, const std::string& session) {
    kiv::InfoJson r;
    r.kiv_id = id;
    r.started = "2026-05-13 10:00:00 PDT";
    r.mode = "listen";
    r.pid = kiv::PidValue::text("BUSY");
    r.session_id = session;
    fs::create_directories(kiv::kivery::perch_dir(id));
    std::ofstream(kiv::kivery::info_path(id)) << r.serialize();
  }
};

Scene& scene() {
  static Scene s;
  return s;
}


void BM_HookCheckNothingWaiting(benchmark::State& state) {
  kiv::bench::run_process(state, KIV_BINARY, {"hook-check"}, scene().input.string());
}
BENCHMARK(BM_HookCheckNothingWaiting)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: a C++ program that does nothing, linked as kiv is.
void BM_ProcessCppNoop(benchmark::State& state) {
  kiv::bench::run_process(state, kiv::bench::noop_program(), {}, scene().input.string());
}
BENCHMARK(BM_ProcessCppNoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the smallest process start the system offers.
void BM_ProcessBinTrue(benchmark::State& state) {
  kiv::bench::run_process(state, "/bin/true", {}, scene().input.string());
}
BENCHMARK(BM_ProcessBinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void spool_one() {
  (void)kiv::spool::spool_message("mine", "bench", "hello", kiv::kivery::kivery_dir());
}

// For scale: the hook that opens the spool and hands one message over.
void BM_HookCheckOneWaiting(benchmark::State& state) {
  kiv::bench::run_process(state, KIV_BINARY, {"hook-check"}, scene().input.string(), spool_one);
}
BENCHMARK(BM_HookCheckOneWaiting)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The idle hook (Notification, idle_prompt): a live Self of its own session
// whose psyche is ready, and its input on file.
struct IdleScene {
  fs::path input;

  IdleScene() {
    const fs::path root = scene().root;
    kiv::InfoJson self;
    self.kiv_id = "self";
    self.started = "2026-05-13 10:00:00 PDT";
    self.mode = "listen";
    self.pid = kiv::PidValue::text("BUSY");
    self.session_id = "idle-session";
    self.state = kiv::PerchState::Live;
    fs::create_directories(kiv::kivery::perch_dir("self"));
    std::ofstream(kiv::kivery::info_path("self")) << self.serialize();
    fs::create_directories(kiv::kivery::perch_dir("self-psyche"));
    std::ofstream(kiv::kivery::ready_file("self-psyche"));
    input = root / "idle.json";
    std::ofstream(input)
        << R"({"session_id":"idle-session","transcript_path":"/t/idle-session.jsonl",)"
           R"("cwd":"/home/dev/project","hook_event_name":"Notification",)"
           R"("message":"Claude is waiting for your input","notification_type":"idle_prompt"})";
  }
};

IdleScene& idle_scene() {
  static IdleScene s;
  return s;
}

void disarm() { fs::remove(kiv::kivery::perch_dir("self-psyche") / ".more-done"); }

// Every idle notification after the first finds the sentinel armed.
void BM_HookIdleAlreadyArmed(benchmark::State& state) {
  kiv::bench::run_process(state, KIV_BINARY, {"hook-idle"}, idle_scene().input.string());
}
BENCHMARK(BM_HookIdleAlreadyArmed)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first idle notification after an echo commune creates the sentinel.
void BM_HookIdleArms(benchmark::State& state) {
  kiv::bench::run_process(state, KIV_BINARY, {"hook-idle"}, idle_scene().input.string(), disarm);
}
BENCHMARK(BM_HookIdleArms)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  scene();
  idle_scene();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
