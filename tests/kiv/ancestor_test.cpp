#include "kiv/ancestor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "common/platform/process.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::resume {
namespace {

namespace fs = std::filesystem;

// When started as a probe, this binary answers one question before any test
// runs: what the ancestor search gives here, and which processes lie above it.
const bool kProbe = [] {
  if (std::getenv("KIV_ANCESTOR_PROBE") == nullptr) return false;
  const auto result = find_claude_ancestor_pid();
  std::string out = "RESULT=" + (result ? std::to_string(*result) : std::string("none"));
  out += "\nCHAIN=";
  std::uint32_t pid = platform::current_pid();
  for (int i = 0; i < 16; ++i) {
    const auto parent = platform::parent_pid_of(pid);
    if (!parent || *parent == 0) break;
    out += std::to_string(*parent) + ",";
    pid = *parent;
  }
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(IsClaudeName, PrefixAfterLowerCasingOfAnyName) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"claude"}, true},
      {{"Claude.exe"}, true},
      {{"CLAUDE.EXE"}, true},
      {{"claude-code"}, true},
      {{"claude-1.2.3"}, true},
      {{"claud.exe"}, false},
      {{"my-claude"}, false},
      {{" claude"}, false},
      {{}, false},
      {{"node", "claude", "2.0.14"}, true},   // command line names it
      {{"2.0.14", "node", "claude"}, true},   // executable names it
      {{"node", "sh", "bash"}, false},
  };
  for (const auto& [names, expected] : cases) {
    std::string shown;
    for (const auto& n : names) shown += n + " ";
    EXPECT_EQ(is_claude_name(names), expected) << shown;
  }
}

// A process table for the walk: pid -> (parent, name).
ProcessLookup table(std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> t) {
  return [t = std::move(t)](std::uint32_t pid) -> std::optional<ProcessFacts> {
    const auto it = t.find(pid);
    if (it == t.end()) return std::nullopt;
    return ProcessFacts{it->second.first, {it->second.second}};
  };
}

// A chain self=100 -> 101 -> ... with a Claude process at the given ancestor
// position (1 = the parent), topped by pid 1 (parent 0).
ProcessLookup chain_with_claude_at(int position, int length = 14) {
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> t;
  for (int i = 0; i <= length; ++i) {
    const auto pid = static_cast<std::uint32_t>(100 + i);
    const std::uint32_t parent = i == length ? 1 : pid + 1;
    t[pid] = {parent, i == position ? "Claude.exe" : "sh"};
  }
  t[1] = {0, "init"};
  return table(std::move(t));
}

TEST(FindClaudeAncestor, NearestOfTheFirstTenAncestors) {
  EXPECT_EQ(find_claude_ancestor_in(100, chain_with_claude_at(1)), 101u);
  EXPECT_EQ(find_claude_ancestor_in(100, chain_with_claude_at(2)), 102u);
  EXPECT_EQ(find_claude_ancestor_in(100, chain_with_claude_at(10)), 110u);
  // The 11th ancestor is not looked at: the direct parent stands in.
  EXPECT_EQ(find_claude_ancestor_in(100, chain_with_claude_at(11)), 101u);
  // The process itself does not count, only its ancestors.
  EXPECT_EQ(find_claude_ancestor_in(100, chain_with_claude_at(0)), 101u);
  // Two Claude processes: the nearer one.
  auto two = table({{100, {101, "kiv"}}, {101, {102, "claude"}}, {102, {0, "claude"}}});
  EXPECT_EQ(find_claude_ancestor_in(100, two), 101u);
}

TEST(FindClaudeAncestor, EarlyEndsAndMissingProcesses) {
  // Own process unknown, or its parent id 0: no result at all.
  EXPECT_EQ(find_claude_ancestor_in(100, table({})), std::nullopt);
  EXPECT_EQ(find_claude_ancestor_in(100, table({{100, {0, "kiv"}}})), std::nullopt);
  // Parent gone: the direct parent is still the answer.
  EXPECT_EQ(find_claude_ancestor_in(100, table({{100, {101, "kiv"}}})), 101u);
  // Reaching init ends the walk.
  EXPECT_EQ(find_claude_ancestor_in(100, table({{100, {1, "kiv"}}, {1, {0, "init"}}})), 1u);
  // A Claude process as init is still found.
  EXPECT_EQ(find_claude_ancestor_in(100, table({{100, {50, "sh"}}, {50, {1, "sh"}},
                                                {1, {0, "claude"}}})),
            1u);
}

TEST(FindClaudeAncestor, LoopsEndTheWalk) {
  int lookups = 0;
  auto cycle = table({{100, {101, "kiv"}}, {101, {102, "sh"}}, {102, {100, "sh"}}});
  auto counting = [&](std::uint32_t pid) {
    ++lookups;
    return cycle(pid);
  };
  EXPECT_EQ(find_claude_ancestor_in(100, counting), 101u);
  EXPECT_LT(lookups, 2 * (kMaxAncestorHops + 1));
  // A process that is its own parent.
  EXPECT_EQ(find_claude_ancestor_in(100, table({{100, {100, "kiv"}}})), 100u);
}

TEST(ReadProcessFacts, OwnProcess) {
  const auto facts = read_process_facts(platform::current_pid());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->parent_pid, static_cast<std::uint32_t>(::getppid()));
  ASSERT_EQ(facts->names.size(), 3u);  // comm, argv[0], executable
  const std::string exe_name = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(facts->names[2], exe_name);
  EXPECT_EQ(facts->names[0], exe_name.substr(0, 15));  // comm holds 15 bytes
  EXPECT_EQ(read_process_facts(0), std::nullopt);
}

// Real process chains: a probe run of this binary below shell processes.
class AncestorChain : public test::TempHomeTest {
 protected:
  fs::path bin = home.root() / "bin";
  fs::path chain = bin / "chain.sh";
  std::string probe = fs::read_symlink("/proc/self/exe").string();

  void SetUp() override {
    fs::create_directories(bin);
    // chain.sh N CMD...: N nested shell processes, then CMD in place of the last.
    write_script(chain,
                 "#!/bin/sh\n"
                 "n=$1; shift\n"
                 "if [ \"$n\" -gt 0 ]; then \"$0\" $((n-1)) \"$@\"; exit $?; fi\n"
                 "exec \"$@\"\n");
  }

  void write_script(const fs::path& p, const std::string& text) {
    test::write_file(p, text);
    fs::permissions(p, fs::perms::owner_all);
  }

  // A script that runs the chain of `depth` shells and the probe below it.
  fs::path launcher(const std::string& name) {
    const fs::path p = bin / name;
    write_script(p, "#!/bin/sh\n\"$KIV_CHAIN\" \"$KIV_DEPTH\" \"$KIV_PROBE\"; exit $?\n");
    return p;
  }

  struct Answer {
    std::string result;
    std::vector<std::string> chain;  // parent first
  };
  Answer run(const std::string& program, const std::vector<std::string>& args, int depth = 0) {
    test::RunOptions opts;
    opts.env["KIV_ANCESTOR_PROBE"] = "1";
    opts.env["KIV_CHAIN"] = chain.string();
    opts.env["KIV_DEPTH"] = std::to_string(depth);
    opts.env["KIV_PROBE"] = probe;
    const auto r = test::run_program(program, args, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Answer a;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("RESULT=", 0) == 0) a.result = line.substr(7);
      if (line.rfind("CHAIN=", 0) == 0) {
        std::istringstream ids(line.substr(6));
        for (std::string id; std::getline(ids, id, ',');) a.chain.push_back(id);
      }
    }
    EXPECT_FALSE(a.result.empty()) << r.out << r.err;
    return a;
  }
};

TEST_F(AncestorChain, VersionNamedScriptTwoLevelsUp) {
  const auto a = run(launcher("claude-1.2.3").string(), {}, 1);
  ASSERT_GE(a.chain.size(), 2u);
  EXPECT_EQ(a.result, a.chain[1]);
}

TEST_F(AncestorChain, TenthAncestorFoundEleventhNot) {
  const auto found = run(launcher("claude-1.2.3").string(), {}, 9);
  ASSERT_GE(found.chain.size(), 10u);
  EXPECT_EQ(found.result, found.chain[9]);

  const auto missed = run(launcher("claude-1.2.3").string(), {}, 10);
  ASSERT_GE(missed.chain.size(), 11u);
  EXPECT_EQ(missed.result, missed.chain[0]);
}

TEST_F(AncestorChain, NoClaudeAmongTheTenGivesTheParent) {
  // Ten shells named chain.sh above the probe: whatever runs the tests is
  // out of reach, so the answer is the direct parent.
  const auto a = run(chain.string(), {"10", probe});
  ASSERT_GE(a.chain.size(), 10u);
  EXPECT_EQ(a.result, a.chain[0]);
  // A name that merely contains "claude" does not count.
  const auto b = run(launcher("my-claude").string(), {}, 9);
  EXPECT_EQ(b.result, b.chain[0]);
}

TEST_F(AncestorChain, SymlinkNamedClaude) {
  fs::create_symlink("/bin/sh", bin / "claude");
  const auto a = run((bin / "claude").string(), {chain.string(), "2", probe});
  ASSERT_GE(a.chain.size(), 2u);
  EXPECT_EQ(a.result, a.chain[1]);
}

TEST_F(AncestorChain, FirstArgumentNamesClaude) {
  // The shell's short name stays "sh"; only its argv[0] says claude.
  const auto a = run("/bin/bash", {"-c", "exec -a /opt/tools/claude /bin/sh \"$0\" 2 \"$1\"",
                                   chain.string(), probe});
  ASSERT_GE(a.chain.size(), 2u);
  EXPECT_EQ(a.result, a.chain[1]);
}

TEST_F(AncestorChain, ExecutableFileNamesClaude) {
  // Started through a link called "runner": short name and argv[0] say
  // runner, only the executable's own file is named claude-native.
  fs::copy_file(fs::canonical("/bin/sh"), bin / "claude-native");
  fs::permissions(bin / "claude-native", fs::perms::owner_all);
  fs::create_symlink(bin / "claude-native", bin / "runner");
  const auto a = run((bin / "runner").string(), {chain.string(), "2", probe});
  ASSERT_GE(a.chain.size(), 2u);
  EXPECT_EQ(a.result, a.chain[1]);
}

}  // namespace
}  // namespace kiv::resume
