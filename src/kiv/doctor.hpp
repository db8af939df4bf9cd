// `doctor [--fix]`: health checks of the data home and what lies in it.
//
// Checks, in this order: the data home (exists, is writable), the agents
// registry (rows whose process is gone), temporary ring perches whose ring
// process is gone, perches marked ready whose process
// is gone (or whose record is unreadable), spools that fail SQLite's quick
// check or hold messages that cannot be read (set aside by a reader, or
// still waiting), alarm files that cannot be read as a JSON array, and git
// on PATH.
// One line per finding: "OK: ...", "PROBLEM: ...", and with --fix
// "FIXED: ..." for a dead registry row or ring perch removed, a dead perch
// soft-stopped, a damaged registry replaced by a new one or a damaged
// spool's readable rows saved into a fresh spool (the damaged files are
// moved aside), or a spool's unreadable messages exported, byte for byte,
// to <perch dir>/set-aside/<id>.txt.
// A last line sums up. Exit 1 while a problem remains, else 0.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kiv::doctor {

enum class Level { Ok, Problem, Fixed };

struct Finding {
  Level level = Level::Ok;
  std::string text;
};

// The line of a finding: "OK: text", "PROBLEM: text" or "FIXED: text".
std::string line_of(const Finding& f);

// Runs every check; with `fix` repairs what it can (a repaired problem is
// reported as Fixed instead of Problem).
std::vector<Finding> run_checks(bool fix);

// The first executable regular file named `name` in the directories of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The command: prints the findings and the summary; the exit status.
int run(bool fix, std::ostream& out);

}  // namespace kiv::doctor
