// Shared pieces of the benchmarks: starting a whole process and waiting for
// it, the do-nothing baseline program, and the bare SQLite insert that the
// spool's figures are set beside.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "common/time.hpp"

extern char** environ;

namespace kiv::bench {

// The do-nothing C++ program built beside kiv with the same link.
inline const char* noop_program() { return KIV_NOOP_BINARY; }

// Runs `program args` once per iteration, standard input from `input`,
// standard output to /dev/null; `before_each` runs untimed before each start.
inline void run_process(benchmark::State& state, const std::string& program,
                        const std::vector<std::string>& args, const std::string& input = "/dev/null",
                        void (*before_each)() = nullptr) {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    if (before_each != nullptr) {
      state.PauseTiming();
      before_each();
      state.ResumeTiming();
    }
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

// One message stored the bare way: the spool's open flags and pragmas, one
// insert, close; no marker, no migrations. `db_file` must already hold the
// table. False when the insert failed.
inline bool bare_sqlite_insert(const std::filesystem::path& db_file, std::string_view from,
                               std::string_view body) {
  auto db = sqlite::Db::open(db_file, spool::kOpenFlags);
  if (!db) return false;
  (void)db->exec("PRAGMA journal_mode = WAL");
  (void)db->exec("PRAGMA busy_timeout = 5000");
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "VALUES (?1, ?2, ?3, ?4, 0)");
  if (!st) return false;
  (void)st->bind_text(1, from);
  (void)st->bind_text(2, body);
  (void)st->bind_int64(3, kiv::time::now_epoch());
  (void)st->bind_int64(4, 0);
  return st->run().ok();
}

}  // namespace kiv::bench
