// Contention on one spool: SENDERS senders store PER messages each, every
// message from a fresh process (as `kiv send` does), while a reader that
// peeks and marks the spool, as a poll does, is killed with SIGKILL KILLS
// times at random moments and started again. Prints
//   sends N, failed F, waits: <ms range> n ...
// (a histogram of how long each store took, in half seconds) and each
// failure with the time it took, and exits 1 when a send failed.
//
// usage: kiv_spool_contention [SENDERS [PER [KILLS]]]   (default 20 300 200)
// Runs in a fresh temporary data home.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/spool.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kiv;

// One store, timed; the result goes to `out` as "<ms> <0|1> <error>".
[[noreturn]] void store_one(const fs::path& root, int out) {
  const auto start = Clock::now();
  const auto st = spool::spool_message("p", "s", "body", root);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const std::string line = std::to_string(ms) + (st ? " 0\n" : " 1 " + st.error().message + "\n");
  (void)!::write(out, line.data(), line.size());
  _exit(0);
}

[[noreturn]] void sender(const fs::path& root, int per, int out) {
  for (int i = 0; i < per; ++i) {
    const pid_t child = ::fork();
    if (child == 0) store_one(root, out);
    ::waitpid(child, nullptr, 0);
  }
  _exit(0);
}

[[noreturn]] void reader(const fs::path& root) {
  spool::Reader r("p", root);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (;;) {
    if (auto rows = r.peek_non_deferred(INT64_MIN, 512, true); rows && !rows->empty()) {
      std::vector<std::int64_t> ids;
      for (const auto& row : *rows) ids.push_back(row.id);
      (void)r.mark_delivered(ids);
    }
    ::usleep(rng() % 2000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int senders = argc > 1 ? std::atoi(argv[1]) : 20;
  const int per = argc > 2 ? std::atoi(argv[2]) : 300;
  const int kills = argc > 3 ? std::atoi(argv[3]) : 200;
  char tmpl[] = "/tmp/kiv-contention.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const fs::path home = tmpl;
  ::setenv("ZEM_HOME", (home / "zem").c_str(), 1);
  const fs::path root = home / "zem" / "kivery";
  if (!spool::spool_message("p", "s", "first", root)) return 2;

  int results[2];
  if (::pipe(results) != 0) return 2;
  std::vector<pid_t> pids;
  for (int s = 0; s < senders; ++s) {
    const pid_t pid = ::fork();
    if (pid == 0) sender(root, per, results[1]);
    pids.push_back(pid);
  }
  ::close(results[1]);
  const pid_t killer = ::fork();
  if (killer == 0) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int k = 0; k < kills; ++k) {
      const pid_t r = ::fork();
      if (r == 0) reader(root);
      ::usleep(1000 + rng() % 60000);
      ::kill(r, SIGKILL);
      ::waitpid(r, nullptr, 0);
    }
    _exit(0);
  }

  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  ::waitpid(killer, nullptr, 0);

  std::map<long, int> waits;
  int sends = 0;
  int failed = 0;
  std::string failures;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const long ms = std::atol(line.c_str());
    ++sends;
    ++waits[ms / 500 * 500];
    const auto space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, 1, "1") == 0) {
      ++failed;
      failures += "  failed after " + line + "\n";
    }
  }
  std::printf("sends %d, failed %d, waits:", sends, failed);
  for (const auto& [from, n] : waits) std::printf(" %ld-%ld ms %d;", from, from + 499, n);
  std::printf("\n%s", failures.c_str());
  fs::remove_all(home);
  return failed == 0 && sends == senders * per ? 0 : 1;
}
