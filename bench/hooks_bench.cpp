// Cost of the PreToolUse hook, which Claude Code runs before every tool
// call: whole `kiv hook-check` processes with nothing waiting and with one
// message waiting, side by side with a C++ program that does nothing (linked
// as kiv is) and /bin/true, with the ratios to the do-nothing program. The
// idle hook, which runs at every idle prompt, is measured on its own.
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


void spool_one() {
  (void)kiv::spool::spool_message("mine", "bench", "hello", kiv::kivery::kivery_dir());
}

// The hook with nothing waiting and the hook that opens the spool and hands
// one message over, side by side with a C++ program that does nothing
// (linked as kiv is) and /bin/true, the smallest process start there is.
void BM_HookCheckSideBySide(benchmark::State& state) {
  const std::string input = scene().input.string();
  std::vector<kiv::bench::ProcessCase> cases{
      {"noop", "do-nothing program", [&] { return kiv::bench::run_quietly(kiv::bench::noop_program(), {}, input); }},
      {"noop_cxx", "C++ do-nothing program (one std::string)",
       [&] { return kiv::bench::run_quietly(kiv::bench::noop_cxx_program(), {}, input); }},
      {"true", "/bin/true", [&] { return kiv::bench::run_quietly("/bin/true", {}, input); }},
      {"nothing", "hook-check, nothing waiting", [&] { return kiv::bench::run_quietly(KIV_BINARY, {"hook-check"}, input); }},
      {"one", "hook-check, one message waiting",
       [&] { return kiv::bench::run_quietly(KIV_BINARY, {"hook-check"}, input); }, spool_one},
  };
  const auto medians = kiv::bench::run_side_by_side(state, "PreToolUse hook", cases);
  // Every message spooled before a run must have been handed over.
  const auto left = kiv::spool::pending_count("mine", kiv::kivery::kivery_dir());
  if (!left || *left != 0) state.SkipWithError("hook-check left a message in the spool");
  std::printf("\nratios (medians of the side-by-side rounds above):\n");
  kiv::bench::print_ratio(medians, "hook-check, one message / do-nothing", "one", "noop", "<= 2.0x");
  kiv::bench::print_ratio(medians, "hook-check, nothing waiting / C++ do-nothing", "nothing", "noop_cxx", "<= 1.15x");
  kiv::bench::print_ratio(medians, "hook-check, nothing waiting / do-nothing", "nothing", "noop", "for scale");
}
BENCHMARK(BM_HookCheckSideBySide)->UseRealTime()->Iterations(300)->Unit(benchmark::kMillisecond);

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
