// The command tree as constant data: every argument's shown names follow
// from its id, and matching a command line against the tree costs no heap
// beyond the parse result it hands back.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "cli/command_def.hpp"
#include "cli/parser.hpp"

// Every allocation of this test program goes through here, so that a test
// can count the ones a piece of code makes.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The replaced operator new takes its memory from malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace kiv::cli {
namespace {

// --- the names an argument shows ---

std::string upper(std::string_view id) {
  std::string out(id);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string dashed(std::string_view id) {
  std::string out(id);
  for (auto& c : out) c = c == '_' ? '-' : c;
  return out;
}

// One line per entry of the tree below `cmd` that breaks a naming rule:
// a value name other than the id in upper case, a long name other than the
// id with "-" for "_", a positional with a long name, a flag with a value
// name, or an id given twice on one level. `visited` collects "PATH ID" of
// every argument seen.
void naming_faults(const CommandDef& cmd, const std::string& path, std::vector<std::string>& faults,
                   std::set<std::string>& visited) {
  std::set<std::string_view> ids;
  for (const auto& a : cmd.args) {
    const std::string where = path + " " + std::string(a.id);
    visited.insert(where);
    if (!ids.insert(a.id).second) faults.push_back(where + ": id given twice");
    if (a.positional && !a.long_name.empty()) faults.push_back(where + ": positional with a long name");
    if (!a.positional && a.long_name != dashed(a.id)) {
      faults.push_back(where + ": long name '" + std::string(a.long_name) + "'");
    }
    const bool shows_value = a.positional || a.takes_value();
    if (shows_value && a.value_name != upper(a.id)) {
      faults.push_back(where + ": value name '" + std::string(a.value_name) + "'");
    }
    if (!shows_value && !a.value_name.empty()) faults.push_back(where + ": flag with a value name");
  }
  for (const auto& sub : cmd.subcommands) naming_faults(sub, path + " " + std::string(sub.name), faults, visited);
}

TEST(TreeNames, EveryArgumentShowsNamesDerivedFromItsId) {
  const CommandDef& root = root_command();
  std::vector<std::string> faults;
  std::set<std::string> visited;
  naming_faults(root, std::string(root.name), faults, visited);
  EXPECT_EQ(faults, std::vector<std::string>{});
  // The walk reaches both levels and every kind of argument.
  for (const char* entry : {"kiv setup mode", "kiv poll pulse_interval", "kiv poll once", "kiv send reply_to",
                            "kiv new-alarm message_file", "kiv _psyche-wrapper session_name",
                            "kiv live signoff message", "kiv live fork new_id", "kiv live pick-spec resolve"}) {
    EXPECT_EQ(visited.count(entry), 1u) << entry;
  }
}

// A small tree with one drifted entry of each sort shows that the walk
// catches them, on either level.
constexpr ArgDef kDriftedArgs[] = {
    {.id = "self_id", .positional = true, .value_name = "SELFID"},
    {.id = "pulse_interval", .long_name = "pulse_interval", .value_name = "PULSE_INTERVAL", .kind = ValueKind::U64},
    {.id = "dry_run", .long_name = "dry-run", .value_name = "DRY_RUN", .kind = ValueKind::Flag},
    {.id = "self_id", .positional = true, .long_name = "self-id", .value_name = "SELF_ID"},
};
constexpr ArgDef kSoundArgs[] = {
    {.id = "session_id", .long_name = "session-id", .value_name = "SESSION_ID"},
    {.id = "all", .long_name = "all", .kind = ValueKind::Flag},
};
constexpr CommandDef kFixtureWords[] = {
    {.name = "drifted", .args = kDriftedArgs},
    {.name = "sound", .args = kSoundArgs},
};
constexpr CommandDef kFixtureRoot{.name = "t", .subcommands = kFixtureWords};

TEST(TreeNames, TheWalkReportsEachDriftedEntry) {
  std::vector<std::string> faults;
  std::set<std::string> visited;
  naming_faults(kFixtureRoot, "t", faults, visited);
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "t drifted self_id: value name 'SELFID'",
                        "t drifted pulse_interval: long name 'pulse_interval'",
                        "t drifted dry_run: flag with a value name",
                        "t drifted self_id: id given twice",
                        "t drifted self_id: positional with a long name",
                    }));
  EXPECT_EQ(visited.count("t sound session_id"), 1u);
}

// --- no heap for the tree or the matching ---

template <typename F>
long allocations_of(F&& f) {
  const long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

TEST(TreeCost, TheRootIsStaticData) {
  const CommandDef* first = nullptr;
  const long n = allocations_of([&] { first = &root_command(); });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(&root_command(), first);
  ASSERT_NE(first->find_subcommand("live"), nullptr);
  EXPECT_EQ(first->find_subcommand("live")->find_subcommand("fork")->args[1].value_name, "NEW_ID");
}

// The parse result a line should give, built by hand: the same ids defined,
// the same values added and the same words chosen.
struct Level {
  const CommandDef* cmd;
  std::string word;                                          // empty for the root
  std::vector<std::pair<std::string, ArgValue>> values;      // in the order the parser adds them
};

ParseResult build_by_hand(const std::vector<Level>& levels, std::size_t at = 0) {
  ParseResult r;
  for (const auto& a : levels[at].cmd->args) r.define(a.id, a.kind);
  for (const auto& [id, v] : levels[at].values) r.add_value(id, v);
  if (at + 1 < levels.size()) r.set_subcommand(levels[at + 1].word, build_by_hand(levels, at + 1));
  return r;
}

struct CostCase {
  std::vector<std::string> args;
  std::vector<Level> levels;
};

TEST(TreeCost, MatchingAllocatesNoMoreThanTheResultItBuilds) {
  const CommandDef& root = root_command();
  const CommandDef* live = root.find_subcommand("live");
  using V = std::vector<std::pair<std::string, ArgValue>>;
  const std::vector<CostCase> cases = {
      {{"send", "bob", "alice"},
       {{&root, "", {}},
        {root.find_subcommand("send"), "send",
         V{{"target", std::string("bob")}, {"from", std::string("alice")}, {"deferred", false}}}}},
      {{"deliver", "bob", "--deferred"},
       {{&root, "", {}},
        {root.find_subcommand("send"), "send", V{{"target", std::string("bob")}, {"deferred", true}}}}},
      {{"poll", "bob", "--once", "--timeout=20", "--session-id", "s-1"},
       {{&root, "", {}},
        {root.find_subcommand("poll"), "poll",
         V{{"id", std::string("bob")},
           {"once", true},
           {"timeout", std::uint64_t{20}},
           {"session_id", std::string("s-1")},
           {"mode", std::string("listen")},
           {"setup", false},
           {"live", false},
           {"psyche", false}}}}},
      {{"live", "signoff", "agent-1", "yes", "-m", "bye"},
       {{&root, "", {}},
        {live, "live", {}},
        {live->find_subcommand("signoff"), "signoff",
         V{{"id", std::string("agent-1")}, {"has_psyche", std::string("yes")}, {"message", std::string("bye")}}}}},
      {{"live", "context-save", "agent-1", "a", "b", "c"},
       {{&root, "", {}},
        {live, "live", {}},
        {live->find_subcommand("context-save"), "context-save",
         V{{"self_id", std::string("agent-1")},
           {"summary", std::string("a")},
           {"summary", std::string("b")},
           {"summary", std::string("c")}}}}},
      {{"_psyche-wrapper", "agent-1", "300", "7", "psyche-session"},
       {{&root, "", {}},
        {root.find_subcommand("_psyche-wrapper"), "_psyche-wrapper",
         V{{"self_id", std::string("agent-1")},
           {"period", std::uint64_t{300}},
           {"gen", std::uint32_t{7}},
           {"session_name", std::string("psyche-session")}}}}},
  };
  const ParseOptions options;
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    // Warm-up: whatever the first call of anything sets up once is not the
    // matching's cost.
    (void)match_args(root, c.args, options);
    (void)build_by_hand(c.levels);

    bool matched = false;
    const long by_parser = allocations_of([&] {
      auto r = match_args(root, c.args, options);
      matched = r.ok();
    });
    ASSERT_TRUE(matched);
    const long by_hand = allocations_of([&] { (void)build_by_hand(c.levels); });
    EXPECT_EQ(by_parser, by_hand);
  }
}

// A level holds as many arguments as the tree was checked against, and no
// more: one beyond that is a defect of the program, never a silent loss.
TEST(ParseResultCapacityDeathTest, HoldsItsSlotsAndStopsBeyondThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto id_of = [](std::size_t i) { return "arg_" + std::to_string(i); };
  ParseResult full;
  for (std::size_t i = 0; i < ParseResult::kMaxArgs; ++i) full.define(id_of(i), ValueKind::U64);
  for (std::size_t i = 0; i < ParseResult::kMaxArgs; ++i) full.add_value(id_of(i), std::uint64_t{i});
  for (std::size_t i = 0; i < ParseResult::kMaxArgs; ++i) EXPECT_EQ(full.take_u64(id_of(i)), i);
  // Defining an id again with its own kind takes no new slot.
  full.define(id_of(0), ValueKind::U64);
  EXPECT_DEATH(full.define("one_more", ValueKind::Text),
               "more than " + std::to_string(ParseResult::kMaxArgs) + " arguments on one level");
}

}  // namespace
}  // namespace kiv::cli
