// The git history of the psyche directory: every change to a psyche's context
// files is a commit. git is an outside program; when it is missing or fails,
// callers log it and go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::live::git_history {

struct GitRun {
  std::int32_t exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `git -C <dir> <args...>` with no terminal prompts and umask 077, and
// waits for it. git runs no hooks and no file system monitor, and takes no
// repository above `dir`; `dir`/.git must first pass
// kivery::require_private_tree (else its fatal error). An error when git
// could not be started, or is not started because `dir`/.git is no
// directory.
Result<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `git --version` in the current directory ends with 0.
bool git_available();

// The "-c user.name=kiv -c user.email=kiv@localhost" arguments to put before a
// commit when the user has no git identity of their own; empty otherwise.
std::vector<std::string> identity_fallback(const std::filesystem::path& dir);

// In the psyche directory: `git init` when there is no ".git", `git add` of
// the id's files that exist (<id>.md, <id>-memformat.xml, <id>.log), then
// `git commit --allow-empty -m <message>`. The error names the step that
// failed with git's own words.
Status commit_context_files(std::string_view self_id, std::string_view message);

// The commit message of the n-th amendment of a generation: "<id> g<gen> #<n>".
std::string amendment_message(std::string_view self_id, std::uint32_t gen, std::uint64_t n);
// The tag of a generation: "<id>-gen-<gen>".
std::string generation_tag(std::string_view self_id, std::uint32_t gen);

// The amendment number from the output of `git log --oneline`: 1 plus its
// lines (a last line without a line feed counts; an empty output gives 1).
std::uint64_t amendment_number_from_log(std::string_view log_output);

// The numbered commit of an amendment, in the psyche directory: `git init`
// when there is no ".git", `git add` of <id>.md and of <id>-memformat.xml and
// <id>.log when they exist, the number from `git log --oneline
// --grep=<id> g<gen> #`, `git commit --allow-empty-message -m <id> g<gen> #<n>`,
// then the generation's tag unless `git tag -l` already lists it. Failures of
// single steps are ignored, as the history is a record and never a reason to
// fail the change itself.
void record_amendment(std::string_view self_id, std::uint32_t gen);

// The same init and add steps, then `git commit -m <message>`: a change to
// the context recorded under its own message. Step failures are ignored.
void record_change(std::string_view self_id, std::string_view message);

}  // namespace kiv::live::git_history
