#include "live/git_history.hpp"

#include <system_error>

#include "common/kivery.hpp"
#include "common/utf8.hpp"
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

// The id's files that exist, context file first.
std::vector<std::string> context_file_names(const fs::path& dir, const std::string& id) {
  std::vector<std::string> names;
  for (const std::string& name : {id + ".md", id + "-memformat.xml", id + ".log"}) {
    if (entry_exists(dir / name)) names.push_back(name);
  }
  return names;
}

// `git init` when the directory has no ".git" (a file or a directory).
Status init_when_needed(const fs::path& dir) {
  if (entry_exists(dir / ".git")) return {};
  return step(dir, {"init", "-q"});
}

// `git [identity] commit <options...> -m <message>`.
Status commit(const fs::path& dir, std::vector<std::string> options, std::string_view message) {
  // The identity options come before the sub-command word.
  std::vector<std::string> args = identity_fallback(dir);
  args.emplace_back("commit");
  args.emplace_back("-q");
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("-m");
  args.emplace_back(message);
  auto run = run_git(dir, args);
  if (!run) return run.error();
  if (run->exit_code != 0) {
    return Error{"git commit failed (exit " + std::to_string(run->exit_code) + "): " +
                 std::string(ustr::trim_ws(run->err))};
  }
  return {};
}

// init and add, each failure ignored; the context file is always named.
void stage_ignoring_failures(const fs::path& dir, const std::string& id) {
  (void)init_when_needed(dir);
  (void)step(dir, {"add", "--", id + ".md"});
  for (const std::string& name : {id + "-memformat.xml", id + ".log"}) {
    if (entry_exists(dir / name)) (void)step(dir, {"add", "--", name});
  }
}

}  // namespace

Result<GitRun> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  // git reads its repository as code (config, hooks): nobody else may have
  // changed any of it. And it runs no hooks at all, nor a file system
  // monitor, nor looks for a repository above the folder.
  // A ".git" file would send git to a repository elsewhere.
  if (!kivery::require_private_tree(dir / ".git")) return Error{(dir / ".git").string() + " is not a directory"};
  std::vector<std::string> argv = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Under the login's umask (002 on many systems) git would make group-writable
  // folders and files in the data home; whatever it makes there is ours alone,
  // in a repository made before as well.
  win_spawn::TimedRun run;
  run.umask = 077;
  auto out = win_spawn::spawn_capture_timed(
      "git", argv, {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CEILING_DIRECTORIES", fs::absolute(dir).parent_path().string()}}, run);
  if (!out) return out.error();
  return GitRun{out->exit_code, std::move(out->stdout_bytes), std::move(out->stderr_bytes)};
}

bool git_available() {
  auto out = win_spawn::spawn_capture_no_inherit("git", {"--version"}, {{"GIT_TERMINAL_PROMPT", "0"}});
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
  if (auto st = init_when_needed(dir); !st) return st;
  for (const auto& name : context_file_names(dir, id)) {
    if (auto st = step(dir, {"add", "--", name}); !st) return st;
  }
  return commit(dir, {"--allow-empty"}, message);
}

std::string amendment_message(std::string_view self_id, std::uint32_t gen, std::uint64_t n) {
  return std::string(self_id) + " g" + std::to_string(gen) + " #" + std::to_string(n);
}

std::string generation_tag(std::string_view self_id, std::uint32_t gen) {
  return std::string(self_id) + "-gen-" + std::to_string(gen);
}

std::uint64_t amendment_number_from_log(std::string_view log_output) {
  const std::string text = utf8::to_valid(log_output);
  std::uint64_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++lines;
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines + 1;
}

void record_amendment(std::string_view self_id, std::uint32_t gen) {
  const fs::path dir = kivery::psyche_dir();
  const std::string id(self_id);
  stage_ignoring_failures(dir, id);

  const std::string grep = "--grep=" + id + " g" + std::to_string(gen) + " #";
  auto log = run_git(dir, {"log", "--oneline", grep});
  const std::uint64_t n = log ? amendment_number_from_log(log->out) : 1;
  (void)commit(dir, {"--allow-empty-message"}, amendment_message(id, gen, n));

  const std::string tag = generation_tag(id, gen);
  auto listed = run_git(dir, {"tag", "-l", tag});
  if (!listed || ustr::trim_ws(listed->out).empty()) (void)step(dir, {"tag", tag});
}

void record_change(std::string_view self_id, std::string_view message) {
  const fs::path dir = kivery::psyche_dir();
  const std::string id(self_id);
  stage_ignoring_failures(dir, id);
  (void)commit(dir, {}, message);
}

}  // namespace kiv::live::git_history
