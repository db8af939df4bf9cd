#include "kiv/ancestor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "common/platform/process.hpp"

namespace kiv::resume {

namespace {

constexpr std::string_view kClaude = "claude";

// The text after the last '/', or the whole text.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a small /proc file whole; none when it cannot be opened.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() >= 65536) break;  // argv[0] lies at the start; enough
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_claude_name(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.size() < kClaude.size()) continue;
    // Full Unicode lower-casing maps no non-ASCII character onto one of the
    // letters of "claude" (only the Kelvin sign and dotted capital I lower to
    // ASCII, giving "k" and "i"), so comparing the first six bytes ASCII-
    // folded gives the same answer.
    bool match = true;
    for (std::size_t i = 0; i < kClaude.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kClaude[i]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

std::optional<std::uint32_t> find_claude_ancestor_in(std::uint32_t self,
                                                     const ProcessLookup& lookup) {
  std::unordered_set<std::uint32_t> visited;
  std::optional<std::uint32_t> direct_parent;
  std::uint32_t current = self;
  for (int hop = 1;; ++hop) {
    if (!visited.insert(current).second) break;
    const auto facts = lookup(current);
    if (!facts) break;
    const std::uint32_t parent = facts->parent_pid;
    if (parent == 0) break;
    if (hop == 1) direct_parent = parent;
    if (const auto parent_facts = lookup(parent)) {
      if (is_claude_name(parent_facts->names)) return parent;
    }
    current = parent;
    if (hop >= kMaxAncestorHops) break;
  }
  return direct_parent;
}

std::optional<ProcessFacts> read_process_facts(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto parent = platform::parent_pid_of(pid);
  if (!parent) return std::nullopt;
  ProcessFacts facts;
  facts.parent_pid = *parent;
  if (auto comm = platform::process_name(pid)) facts.names.push_back(std::move(*comm));
  const std::string base = "/proc/" + std::to_string(pid);
  if (auto cmdline = read_proc_file(base + "/cmdline"); cmdline && !cmdline->empty()) {
    // argv[0] runs to the first NUL.
    const std::string_view argv0(cmdline->c_str());
    if (!argv0.empty()) facts.names.push_back(last_component(argv0));
  }
  char target[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view exe(target, static_cast<std::size_t>(n));
    // A replaced executable reads as "/path (deleted)"; the name is the same.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.remove_suffix(kDeleted.size());
    }
    facts.names.push_back(last_component(exe));
  }
  return facts;
}

std::optional<std::uint32_t> find_claude_ancestor_pid() {
  return find_claude_ancestor_in(platform::current_pid(), read_process_facts);
}

}  // namespace kiv::resume
