// kiv's main job, whole process, beside bare baselines in the same run:
//  - side by side, round after round (one process of each case per round):
//    `kiv send` to a listening perch, from process start until the poll's
//    event line is read; the minimal client that writes the same frame to
//    the same port and waits for the close; the bare client that first looks
//    the address up in the registry, as every send must; `kiv send` to an absent perch
//    (spooled); a bare open+insert+close process; `kiv --version`; the
//    do-nothing program; /bin/true;
//  - 16 `kiv send` processes at a time into one poll against the minimal
//    client the same way, run for run (messages per second, every message
//    once);
//  - a poll stopped by SIGTERM in the middle of a 10,000-message drain
//    against an idle poll stopped the same way (signal to exit);
//  - in-process parts: one bare frame written to a poll (also with a deferred
//    message waiting in its spool), the sender's check
//    of a registered listener against the registry lookup every send makes,
//    a bare SQLite insert, a poll that starts on 10,000 spooled messages
//    against taking the same rows in-process (peek + mark).
// Whole-process cases report the median and 90th percentile of their runs in
// ms; the ratios to the baselines follow the table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::bench;
using Clock = std::chrono::steady_clock;

fs::path g_home;
// Median of each case by a short name, for the ratios after the table.
std::map<std::string, double> g_median;
void keep_median(const std::string& key, std::optional<double> median) {
  if (median) g_median[key] = *median;
}

// CPU time (user + system) a process has used so far, in ms.
double process_cpu_ms(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `rows` delivered rows in the perch's spool: the history a busy perch
// gathers, since delivered rows stay.
void add_delivered_history(const std::string& id, int rows) {
  if (rows == 0) return;
  auto db = spool::open_spool(id, kivery::kivery_dir());
  (void)db->exec("BEGIN");
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES (?1, ?2, ?3, 0, 1, 0)");
  for (int i = 0; i < rows; ++i) {
    (void)st->reset();
    (void)st->bind_text(1, "bench");
    (void)st->bind_text(2, "delivered message number " + std::to_string(i));
    (void)st->bind_int64(3, kiv::time::now_epoch());
    (void)st->run();
  }
  (void)db->exec("COMMIT");
}

// Arguments: whether a deferred message waits in the perch's spool (its
// marker then stands, and the poll may look at its spool before each
// delivery), and how many delivered rows the spool holds. Reports the
// poll's CPU per delivery beside the time to the event line.
void BM_BareFrameToListeningPerch(benchmark::State& state) {
  const bool deferred_waits = state.range(0) != 0;
  const int history = static_cast<int>(state.range(1));
  const std::string id = std::string(deferred_waits ? "bench-frame-deferred" : "bench-frame") + "-" +
                         std::to_string(history);
  add_delivered_history(id, history);
  if (deferred_waits) {
    if (auto s = spool::spool_message_deferred(id, "", "for the hooks", kivery::kivery_dir()); !s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
  }
  RunningPoll poll(id);
  LineReader lines(poll.proc.out);
  const auto addr = registry::parse_socket_address(*registry::lookup_address(id, kivery::kivery_dir()))->ipv4();
  Timings t;
  const double cpu_before = process_cpu_ms(poll.proc.pid);
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto sock = listener::connect_loopback(*addr);
    if (!sock) state.SkipWithError("connect failed");
    (void)listener::send_frame(sock->get(), "__REPLY_TO__:bench\na message of an ordinary length\n");
    if (!lines.next()) state.SkipWithError("no event line");
    const auto end = Clock::now();
    t.add(end - start);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    ++n;
  }
  const double cpu_per = (process_cpu_ms(poll.proc.pid) - cpu_before) / static_cast<double>(std::max<std::int64_t>(n, 1));
  state.counters["poll_cpu_ms"] = cpu_per;
  keep_median(std::string("frame_") + (deferred_waits ? "deferred_" : "none_") + std::to_string(history), t.report(state));
  g_median[std::string("frame_cpu_") + (deferred_waits ? "deferred_" : "none_") + std::to_string(history)] = cpu_per;
}

// What the stale-row check adds to each send to a listening perch.
void BM_ListenerCheck(benchmark::State& state) {
  RunningPoll poll("bench-check");
  const auto addr = registry::parse_socket_address(*registry::lookup_address("bench-check", kivery::kivery_dir()));
  const auto pid = static_cast<std::uint32_t>(poll.proc.pid);
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ours = platform::process_answers(pid) &&
                      listener::check_listener(addr->get(), pid) ==
                          listener::ListenerCheck::Ours;
    const auto end = Clock::now();
    if (!ours) state.SkipWithError("the poll's listener did not pass the check");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// Baseline: the registry lookup of the address, which every send makes.
void BM_RegistryLookup(benchmark::State& state) {
  RunningPoll poll("bench-lookup");
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto address = registry::lookup_address("bench-lookup", kivery::kivery_dir());
    const auto end = Clock::now();
    if (!address) state.SkipWithError("no row");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_BareSqliteInsert(benchmark::State& state) {
  const fs::path dir = g_home / "bare";
  fs::create_directories(dir);
  {
    auto db = sqlite::Db::open(dir / "spool.db", spool::kOpenFlags);
    (void)db->exec(std::string(spool::kCreateTable).c_str());
  }
  Timings t;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      if (!kiv::bench::bare_sqlite_insert(dir / "spool.db", "bench", "a message of an ordinary length")) {
        state.SkipWithError("insert failed");
      }
    }
    const auto end = Clock::now();
    t.add(end - start);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  t.report(state);
}


// ---- whole-process baselines ------------------------------------------------

std::string port_of(const std::string& id) {
  const auto address = registry::lookup_address(id, kivery::kivery_dir());
  if (!address) std::abort();
  return address->substr(address->rfind(':') + 1);
}

// Every whole-process case of a send and its baselines, side by side. A
// message case is timed until the poll's event line is read.
void BM_WholeProcessesSideBySide(benchmark::State& state) {
  RunningPoll poll("bench-tcp");
  LineReader lines(poll.proc.out);
  const std::string port = port_of("bench-tcp");
  const std::string registry_file = (kivery::kivery_dir() / ".registry").string();
  const std::string body = "a message of an ordinary length";
  const fs::path bare_dir = g_home / "bare-process";
  fs::create_directories(bare_dir);
  {
    auto db = sqlite::Db::open(bare_dir / "spool.db", spool::kOpenFlags);
    (void)db->exec("PRAGMA journal_mode = WAL");
    (void)db->exec(std::string(spool::kCreateTable).c_str());
  }
  const std::string bare_file = (bare_dir / "spool.db").string();
  auto exits_zero = [](const std::vector<std::string>& args, const std::string& input) {
    return wait_proc(spawn(args, input, false).pid) == 0;
  };
  auto line_follows = [&](const std::vector<std::string>& args, const std::string& input) {
    const Proc p = spawn(args, input, false);
    const bool got = lines.next();
    return wait_proc(p.pid) == 0 && got;
  };
  std::vector<ProcessCase> cases{
      {"noop", "do-nothing program", [&] { return exits_zero({kiv::bench::noop_program()}, ""); }, {}},
      {"true", "/bin/true", [&] { return exits_zero({"/bin/true"}, ""); }, {}},
      {"version", "kiv --version", [&] { return exits_zero({KIV_BINARY, "--version"}, ""); }, {}},
      {"frame_client", "minimal client, one frame",
       [&] { return line_follows({KIV_FRAME_CLIENT, port, "__REPLY_TO__:bench\n" + body + "\n"}, ""); }, {}},
      {"lookup_client", "bare lookup-and-frame client",
       [&] {
         return line_follows({KIV_LOOKUP_FRAME_CLIENT, registry_file, "bench-tcp", "__REPLY_TO__:bench\n" + body + "\n"},
                             "");
       },
       {}},
      {"send_tcp", "kiv send, listening perch",
       [&] { return line_follows({KIV_BINARY, "send", "bench-tcp", "bench"}, body + "\n"); }, {}},
      {"bare_insert", "bare open+insert+close",
       [&] { return exits_zero({KIV_BARE_INSERT, bare_file, body}, ""); }, {}},
      {"send_spooled", "kiv send, spooled",
       [&] { return exits_zero({KIV_BINARY, "send", "bench-away", "bench"}, body + "\n"); }, {}},
  };
  for (const auto& [key, median] : run_side_by_side(state, "whole processes", cases)) g_median[key] = median;
}
// ---- 16 senders at a time into one poll -------------------------------------

constexpr int kConcurrentSenders = 16;
constexpr int kConcurrentMessages = 640;

// Sends kConcurrentMessages numbered messages to `poll`, 16 processes in
// flight, and reads the poll's lines until every number has come; messages
// per second, or none when a sender failed or a number is missing or came
// twice.
template <typename Start>
std::optional<double> concurrent_run(RunningPoll& poll, Start start_one) {
  std::map<int, int> seen;
  std::thread reader([&] {
    LineReader lines(poll.proc.out);
    int got = 0;
    while (got < kConcurrentMessages && lines.next()) {
      const std::string& line = lines.last();
      const auto at = line.find("msg-");
      if (at != std::string::npos) ++seen[std::atoi(line.c_str() + at + 4)];
      ++got;
    }
  });
  const auto begin = Clock::now();
  std::vector<pid_t> running;
  int next = 0;
  bool failed = false;
  while (next < kConcurrentMessages || !running.empty()) {
    while (next < kConcurrentMessages && static_cast<int>(running.size()) < kConcurrentSenders) {
      running.push_back(start_one("msg-" + std::to_string(next++)));
    }
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0) break;
    auto it = std::find(running.begin(), running.end(), ended);
    if (it != running.end()) running.erase(it);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  reader.join();
  const auto end = Clock::now();
  bool whole = static_cast<int>(seen.size()) == kConcurrentMessages;
  for (const auto& [n, count] : seen) whole = whole && count == 1 && n >= 0 && n < kConcurrentMessages;
  if (failed || !whole) return std::nullopt;
  return kConcurrentMessages / std::chrono::duration<double>(end - begin).count();
}

// kiv and the minimal client take turns, run for run, for the same reason.
void BM_Concurrent16SideBySide(benchmark::State& state) {
  RunningPoll kiv_poll("bench-many");
  RunningPoll client_poll("bench-many-c");
  std::vector<double> kiv_rates, client_rates;
  for (auto _ : state) {
    const auto kiv_rate = concurrent_run(kiv_poll, [](const std::string& msg) {
      return spawn({KIV_BINARY, "send", "bench-many", "bench"}, msg, false).pid;
    });
    const std::string port = port_of("bench-many-c");
    const auto client_rate = concurrent_run(client_poll, [&](const std::string& msg) {
      return spawn({KIV_FRAME_CLIENT, port, "__REPLY_TO__:bench\n" + msg}, "", false).pid;
    });
    if (!kiv_rate || !client_rate) {
      state.SkipWithError("a sender failed, or a message was lost or doubled");
      break;
    }
    kiv_rates.push_back(*kiv_rate);
    client_rates.push_back(*client_rate);
  }
  for (auto* rates : {&kiv_rates, &client_rates}) std::sort(rates->begin(), rates->end());
  if (!kiv_rates.empty()) {
    state.counters["kiv_msgs_per_s"] = g_median["concurrent_kiv"] = kiv_rates[kiv_rates.size() / 2];
    state.counters["client_msgs_per_s"] = g_median["concurrent_client"] =
        client_rates[client_rates.size() / 2];
  }
}

// ---- stopping a poll ------------------------------------------------------

// Sends SIGTERM and reads the poll's output until it has exited; the time
// from the signal to the exit, and the number of lines read after the signal.
Clock::duration stop_and_reap(pid_t pid, int out, std::size_t* lines_after) {
  const auto start = Clock::now();
  kill(pid, SIGTERM);
  char buf[65536];
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    pollfd pfd{out, POLLIN, 0};
    if (::poll(&pfd, 1, 1) > 0) {
      const ssize_t k = read(out, buf, sizeof buf);
      if (k > 0 && lines_after != nullptr) *lines_after += static_cast<std::size_t>(std::count(buf, buf + k, '\n'));
    }
  }
  return Clock::now() - start;
}

void BM_PollStopIdle(benchmark::State& state) {
  Timings t;
  for (auto _ : state) {
    state.PauseTiming();
    RunningPoll poll("bench-stop-idle");
    state.ResumeTiming();
    const auto took = stop_and_reap(poll.proc.pid, poll.proc.out, nullptr);
    close(poll.proc.out);
    poll.proc.pid = -1;
    t.add(took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  keep_median("stop_idle", t.report(state));
}

constexpr int kDrainCount = 10000;

// Fills the perch's spool with kDrainCount rows in one transaction.
void fill_spool(const std::string& id) {
  auto db = spool::open_spool(id, kivery::kivery_dir());
  (void)db->exec("BEGIN");
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, 0)");
  for (int i = 0; i < kDrainCount; ++i) {
    (void)st->reset();
    (void)st->bind_text(1, "bench");
    (void)st->bind_text(2, "queued message number " + std::to_string(i));
    (void)st->bind_int64(3, kiv::time::now_epoch());
    (void)st->run();
  }
  (void)db->exec("COMMIT");
}

void BM_PollDrains10kAtStart(benchmark::State& state) {
  Timings t;
  for (auto _ : state) {
    fill_spool("bench-drain");
    const auto start = Clock::now();
    Proc p = spawn({KIV_BINARY, "poll", "bench-drain"}, "", true);
    LineReader lines(p.out);
    for (int i = 0; i < kDrainCount; ++i) {
      if (!lines.next()) {
        state.SkipWithError("poll printed too few lines");
        break;
      }
    }
    const auto end = Clock::now();
    kill(p.pid, SIGTERM);
    wait_proc(p.pid);
    close(p.out);
    t.add(end - start);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  t.report(state);
}

void BM_InProcessTake10k(benchmark::State& state) {
  Timings t;
  const fs::path root = kivery::kivery_dir();
  for (auto _ : state) {
    fill_spool("bench-take");
    const auto start = Clock::now();
    auto rows = spool::peek_non_deferred("bench-take", root);
    std::vector<std::int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    (void)spool::mark_delivered("bench-take", ids, root);
    const auto end = Clock::now();
    if (ids.size() != kDrainCount) state.SkipWithError("wrong row count");
    t.add(end - start);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  t.report(state);
}

// SIGTERM once 1,000 lines of a 10,000-message drain are read: the time to
// the poll's exit; what it printed plus what still waits must be all of it.
void BM_PollStopMidDrain(benchmark::State& state) {
  Timings t;
  for (auto _ : state) {
    state.PauseTiming();
    // What an earlier run left is taken first, so that each run starts on
    // exactly kDrainCount waiting rows.
    (void)spool::drain_all("bench-stop", kivery::kivery_dir());
    fill_spool("bench-stop");
    Proc p = spawn({KIV_BINARY, "poll", "bench-stop"}, "", true);
    LineReader lines(p.out);
    std::size_t before = 0;
    while (before < 1000 && lines.next()) ++before;
    before += lines.buffered_lines();
    state.ResumeTiming();
    std::size_t after = 0;
    const auto took = stop_and_reap(p.pid, p.out, &after);
    close(p.out);
    const auto left = spool::pending_count("bench-stop", kivery::kivery_dir());
    if (!left || before + after + *left != static_cast<std::size_t>(kDrainCount) ||
        before + after >= static_cast<std::size_t>(kDrainCount)) {
      state.SkipWithError("the stop lost or doubled a message, or came after the drain");
    }
    t.add(took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  keep_median("stop_mid_drain", t.report(state));
}

BENCHMARK(BM_WholeProcessesSideBySide)->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Concurrent16SideBySide)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollStopIdle)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollStopMidDrain)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFrameToListeningPerch)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 50000})
    ->Args({1, 50000})
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenerCheck)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryLookup)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSqliteInsert)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollDrains10kAtStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessTake10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Each figure beside its baseline and the target it is held to.
void print_ratios() {
  auto ratio = [](const char* what, const char* num, const char* den, const char* target) {
    print_ratio(g_median, what, num, den, target);
  };
  std::printf("\nratios (medians of the side-by-side rounds above):\n");
  ratio("send to a listening perch / do-nothing", "send_tcp", "noop", "<= 1.3x");
  ratio("send to a listening perch / bare lookup-and-frame client", "send_tcp", "lookup_client", "<= 1.15x");
  ratio("send to a listening perch / minimal client (no lookup)", "send_tcp", "frame_client", "for scale");
  ratio("spooled send / bare open+insert+close", "send_spooled", "bare_insert", "<= 1.0x");
  ratio("16 concurrent sends / minimal client (rate)", "concurrent_kiv", "concurrent_client", ">= 0.9x");
  ratio("delivery, deferred row waiting / none (50,000 delivered rows)", "frame_deferred_50000", "frame_none_50000",
        "<= 1.2x");
  ratio("poll CPU per delivery, deferred row waiting / none (50,000 delivered rows)", "frame_cpu_deferred_50000",
        "frame_cpu_none_50000", "<= 1.2x");
  ratio("delivery, deferred row waiting / none (empty history)", "frame_deferred_0", "frame_none_0", "for scale");
  if (g_median.count("stop_mid_drain")) {
    std::printf("%-44s %8.3f ms (idle poll %.3f ms; target <= 20 ms)\n", "poll stop mid-drain",
                g_median.at("stop_mid_drain"), g_median.count("stop_idle") ? g_median.at("stop_idle") : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kiv-road-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_home = tmpl;
  setenv("ZEM_HOME", (g_home / "zem").c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (g_home / "claude").c_str(), 1);
  unsetenv("KIV_UNDER_WRAPPER");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
