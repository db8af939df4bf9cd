// The store's costs beside bare baselines measured in the same run:
//  - spool_message against a bare SQLite insert with the same open, pragmas
//    and close;
//  - one frame through Listener (connect, send_frame, blocking_until, receipt)
//    against a bare loopback connect-write-accept-read;
//  - the same-user owner lookup against the two address calls it starts with;
//  - a registry lookup (read-only, nothing written) after N registrations and
//    removals, against the stated way: open, both pragmas, CREATE TABLE IF
//    NOT EXISTS, select, close.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/platform/sock_diag.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using namespace std::chrono_literals;

fs::path g_home;

const std::string kBody = "__REPLY_TO__:agent-a\na message of an ordinary length, one line\n";

void BM_SpoolMessage(benchmark::State& state) {
  fs::path root = kivery::kivery_dir();
  for (auto _ : state) {
    auto s = spool::spool_message("bench-spool", "agent-a", kBody, root);
    if (!s) state.SkipWithError(s.error().message.c_str());
  }
}

void BM_BareSqliteInsert(benchmark::State& state) {
  fs::path dir = g_home / "bare";
  fs::create_directories(dir);
  {
    auto db = sqlite::Db::open(dir / "spool.db", spool::kOpenFlags);
    (void)db->exec(std::string(spool::kCreateTable).c_str());
  }
  for (auto _ : state) {
    if (!kiv::bench::bare_sqlite_insert(dir / "spool.db", "agent-a", kBody)) {
      state.SkipWithError("insert failed");
    }
  }
}

void BM_ListenerFrame(benchmark::State& state) {
  auto l = listener::Listener::bind_with_timeout("bench-listener", 500ms);
  if (!l) {
    state.SkipWithError(l.error().message.c_str());
    return;
  }
  sockaddr_in addr = l->local_addr();
  for (auto _ : state) {
    // Loopback connects complete in the kernel's queue and a short frame fits
    // the socket buffer, so one thread can play both sides.
    auto c = listener::connect_loopback(addr);
    if (!c || !listener::write_frame(c->get(), kBody)) {
      state.SkipWithError("send failed");
      break;
    }
    auto text = l->blocking_until(listener::Clock::now() + 2s);
    if (!text || listener::await_receipt(c->get(), 2s) != listener::Receipt::Taken) {
      state.SkipWithError("frame not taken");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
}

struct BareListener {
  int fd = -1;
  sockaddr_in addr{};
  BareListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 128);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~BareListener() { ::close(fd); }
};

void BM_BareLoopbackFrame(benchmark::State& state) {
  BareListener l;
  std::string frame = std::string("\0\0\0", 3) + static_cast<char>(kBody.size()) + kBody;
  std::string buf(frame.size(), '\0');
  for (auto _ : state) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr);
    ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
    int s = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t k = ::read(s, buf.data() + got, buf.size() - got);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    ::close(s);
    char x;
    ::recv(c, &x, 1, 0);  // the receiver's close, as the kiv sender waits for it
    ::close(c);
    if (got != buf.size()) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
}

struct Pair {
  BareListener l;
  int client = -1, server = -1;
  Pair() {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr);
    server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Pair() {
    ::close(client);
    ::close(server);
  }
};

void BM_SameUserLookup(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    bool same = platform::peer_is_same_user(p.server);
    if (!same) {
      state.SkipWithError("lookup did not find our own user");
      break;
    }
    benchmark::DoNotOptimize(same);
  }
}

void BM_AddressCallsOnly(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    sockaddr_in a{}, b{};
    socklen_t len = sizeof a;
    ::getsockname(p.server, reinterpret_cast<sockaddr*>(&a), &len);
    len = sizeof b;
    ::getpeername(p.server, reinterpret_cast<sockaddr*>(&b), &len);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// A registry in its own directory holding "target" after `churn` other
// perches registered and went again (their rows fill the WAL until the
// automatic checkpoint).
fs::path registry_with_churn(std::int64_t churn) {
  fs::path dir = g_home / ("registry-" + std::to_string(churn));
  fs::create_directories(dir);
  sockaddr_in addr = *registry::parse_socket_address("127.0.0.1:4000")->ipv4();
  for (std::int64_t i = 0; i < churn; ++i) {
    const std::string id = "churn-" + std::to_string(i);
    (void)registry::register_agent(id, addr, dir);
    (void)registry::remove_agent(id, dir);
  }
  (void)registry::register_agent("target", addr, dir);
  return dir;
}

void BM_RegistryLookup(benchmark::State& state) {
  const fs::path dir = registry_with_churn(state.range(0));
  for (auto _ : state) {
    auto address = registry::lookup_address("target", dir);
    if (!address) {
      state.SkipWithError("lookup found nothing");
      break;
    }
    benchmark::DoNotOptimize(address);
  }
}

void BM_StatedRegistryLookup(benchmark::State& state) {
  const fs::path dir = registry_with_churn(state.range(0));
  for (auto _ : state) {
    auto db = sqlite::Db::open(dir / ".registry", 0x8046);
    (void)db->exec("PRAGMA journal_mode = WAL");
    (void)db->exec("PRAGMA busy_timeout = 5000");
    (void)db->exec(std::string(registry::kCreateTable).c_str());
    auto st = db->prepare("SELECT address FROM agents WHERE id = ?1");
    (void)st->bind_text(1, "target");
    if (st->step() != sqlite::Stmt::Step::Row) {
      state.SkipWithError("lookup found nothing");
      break;
    }
    benchmark::DoNotOptimize(st->column_raw(0));
  }
}

// Fixed iteration counts: every frame leaves one TIME-WAIT entry behind, and
// an unbounded run would use up the ephemeral ports.
BENCHMARK(BM_SpoolMessage)->Iterations(500)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSqliteInsert)->Iterations(500)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListenerFrame)->Iterations(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLoopbackFrame)->Iterations(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameUserLookup)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressCallsOnly)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryLookup)->Arg(0)->Arg(200)->Iterations(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatedRegistryLookup)->Arg(0)->Arg(200)->Iterations(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_home = tmpl;
  ::setenv("ZEM_HOME", (g_home / "zem").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
