#include "live/git_history.hpp"

#include <system_error>

#include "common/kivery.hpp"
#include "common/win_spawn.hpp"
#include "kiv/ustr.hpp"

namespace kiv::live::git_history {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Status step(const fs::path& dir, const std::vector<std::string>& args) {
  auto run = run_git(dir, args);
  if (!run) return run.error();
  if (run->exit_code != 0) {
    return Error{"git " + args.front() + " failed (exit " + std::to_string(run->exit_code) + "): " +
                 std::string(ustr::trim_ws(run->err))};
  }
  return {};
}

}  // namespace

Result<GitRun> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = win_spawn::spawn_capture_no_inherit("git", argv, {{"GIT_TERMINAL_PROMPT", "0"}});
  if (!out) return out.error();
  return GitRun{out->exit_code, std::move(out->stdout_bytes), std::move(out->stderr_bytes)};
}

bool git_available() {
  auto out = win_spawn::spawn_capture_no_inherit("git", {"git", "--version"}, {{"GIT_TERMINAL_PROMPT", "0"}});
  return out && out->exit_code == 0;
}

std::vector<std::string> identity_fallback(const fs::path& dir) {
  auto email = run_git(dir, {"config", "user.email"});
  if (email && email->exit_code == 0 && !ustr::trim_ws(email->out).empty()) return {};
  return {"-c", "user.name=kiv", "-c", "user.email=kiv@localhost"};
}

Status commit_context_files(std::string_view self_id, std::string_view message) {
  const fs::path dir = kivery::psyche_dir();
  const std::string id(self_id);
  if (!entry_exists(dir / ".git")) {
    if (auto st = step(dir, {"init", "-q"}); !st) return st;
  }
  for (const std::string& name : {id + ".md", id + "-memformat.xml", id + ".log"}) {
    if (!entry_exists(dir / name)) continue;
    if (auto st = step(dir, {"add", "--", name}); !st) return st;
  }
  std::vector<std::string> args = identity_fallback(dir);
  for (const char* a : {"commit", "-q", "--allow-empty", "-m"}) args.emplace_back(a);
  args.emplace_back(message);
  // The identity options come before the sub-command word.
  auto run = run_git(dir, args);
  if (!run) return run.error();
  if (run->exit_code != 0) {
    return Error{"git commit failed (exit " + std::to_string(run->exit_code) + "): " +
                 std::string(ustr::trim_ws(run->err))};
  }
  return {};
}

}  // namespace kiv::live::git_history
