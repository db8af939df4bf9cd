// The agent picker's spec: repository prefixes, candidate order, the history
// kinds (auto, pick, prompt-new) and the resolve object for typed names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/kivery.hpp"
#include "live/pick_spec.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace ps = live::pick_spec;
using ps::Candidate;
using ps::ojson;

// The multibyte separator the spec places between a name and its description in option lists.
const std::string kDash = "\xE2\x80\x94";

// Keys come back in the object's iteration order, so the tests that compare them also check the
// order the spec writes them in.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> labels_of(const ojson& spec) {
  std::vector<std::string> labels;
  for (const auto& o : spec.at("options")) labels.push_back(o.at("label").get<std::string>());
  return labels;
}

// repo_prefix keeps only the bytes A-Z, a-z, 0-9, '_' and '-', dropping every other byte,
// multibyte letters included, then cuts to 52. It gives nullopt when nothing remains. For a
// bug-handler starter, 52 + 1 + 11 = 64 characters, the id limit.
TEST(RepoPrefix, KeepsOnlyIdCharactersAndAtMost52) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string base;
    std::optional<std::string> prefix;
  } cases[] = {
      {"shop", "shop"},
      {"old site (2)", "oldsite2"},
      {"my_repo-v2.0", "my_repo-v20"},
      {"caf\xC3\xA9-bar", "caf-bar"},  // the accented letter is dropped
      {"...", std::nullopt},
      {"", std::nullopt},
      {"\xC3\xA9\xC3\xA9", std::nullopt},
      {sixty, std::string(52, 'a')},
      {std::string(52, 'b'), std::string(52, 'b')},
      {std::string(53, 'c'), std::string(52, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(ps::repo_prefix(c.base), c.prefix) << c.base;
}

// Sorts by time, newest first, and breaks ties by comparing ids byte by byte. In byte order '-' <
// '9' < 'A' < '_' < 'z', and a prefix comes before its longer forms. A time of 0 sorts last, and
// duplicates stay in the list.
TEST(SortCandidates, LatestFirstThenIdsInByteOrder) {
  struct Case {
    const char* what;
    std::vector<Candidate> in;
    std::vector<std::string> order;
  } cases[] = {
      {"latest first", {{"a", 10}, {"b", 30}, {"c", 20}}, {"b", "c", "a"}},
      {"equal times: byte order",
       {{"zed", 5}, {"_u", 5}, {"Alpha", 5}, {"9x", 5}, {"-dash", 5}},
       {"-dash", "9x", "Alpha", "_u", "zed"}},
      {"a prefix first", {{"abc", 1}, {"ab", 1}, {"abcd", 1}}, {"ab", "abc", "abcd"}},
      {"unparsed time sorts last", {{"old", 0}, {"new", 100}}, {"new", "old"}},
      {"same id twice kept", {{"x", 3}, {"x", 3}, {"y", 4}}, {"y", "x", "x"}},
  };
  for (auto& c : cases) {
    auto list = c.in;
    ps::sort_candidates(list);
    std::vector<std::string> ids;
    for (const auto& cand : list) ids.push_back(cand.id);
    EXPECT_EQ(ids, c.order) << c.what;
  }
}

// With no candidate the kind is prompt-new, and only three starters become options: bug-handler,
// executor and planner. The body_addendum lists every STARTER_POOL row, so runner and tester show
// up only there.
TEST(HistorySpec, NoCandidateOffersTheStarterRoles) {
  const ojson spec = ps::history_spec({}, 1000, std::string("shop"));
  EXPECT_EQ(keys_of(spec), (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
  EXPECT_EQ(spec["kind"], "prompt-new");
  EXPECT_EQ(spec["header"], "Agent");
  EXPECT_EQ(spec["question"], "No agents in this repo's history yet. Pick a starter or type your own.");
  EXPECT_EQ(labels_of(spec), (std::vector<std::string>{"shop-bug-handler", "shop-executor", "shop-planner"}));
  EXPECT_EQ(keys_of(spec["options"][0]), (std::vector<std::string>{"label", "description"}));
  EXPECT_EQ(spec["options"][2]["description"], "starter: planning and design");
  std::string expected =
      "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
      "Full starter pool:";
  for (const auto& row : ps::STARTER_POOL) {
    expected += "\n- shop-" + std::string(row.name) + " " + kDash + " " + std::string(row.description);
  }
  expected += "\n\n(Or type any other ID " + kDash + " must match [A-Za-z0-9_-]{1,64}.)";
  EXPECT_EQ(spec["body_addendum"], expected);
  EXPECT_NE(expected.find("- shop-runner " + kDash + " starter: build/CI runs"), std::string::npos);

  // Without a prefix the labels and pool lines are the bare starter names.
  const ojson bare = ps::history_spec({}, 1000, std::nullopt);
  EXPECT_EQ(labels_of(bare), (std::vector<std::string>{"bug-handler", "executor", "planner"}));
  EXPECT_NE(bare["body_addendum"].get<std::string>().find("\n- tester " + kDash + " starter: test authoring\n"),
            std::string::npos);
}

// A single candidate gives an object with only kind and id; render() writes it compactly, with no
// spaces.
TEST(HistorySpec, OneCandidateIsAutoWithOnlyKindAndId) {
  const ojson spec = ps::history_spec({{"alice", 5}}, 1000, std::string("shop"));
  EXPECT_EQ(ps::render(spec), R"({"kind":"auto","id":"alice"})");
}

// Options stop at the three newest, but the addendum lists all five. Ages are whole units rounded
// down: 8 days is 1w, and time 0 is 1.7e9 s, about 53.9 years, shown as 53y. The prefix is ignored
// whenever there are candidates to pick from.
TEST(HistorySpec, SeveralCandidatesArePickedFromWithTheirAges) {
  const std::int64_t now = 1'700'000'000;  // 2023-11-14
  std::vector<Candidate> five{{"e", now - 3 * 3600}, {"d", now - 86400},   {"c", now - 5 * 86400},
                              {"b", now - 8 * 86400}, {"a", 0}};
  const ojson spec = ps::history_spec(five, now, std::string("ignored"));
  EXPECT_EQ(keys_of(spec), (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
  EXPECT_EQ(spec["kind"], "pick");
  EXPECT_EQ(spec["question"], "Which agent to launch?");
  EXPECT_EQ(labels_of(spec), (std::vector<std::string>{"e", "d", "c"}));
  EXPECT_EQ(spec["options"][0]["description"], "3h ago");
  EXPECT_EQ(spec["options"][1]["description"], "1d ago");
  EXPECT_EQ(spec["options"][2]["description"], "5d ago");
  EXPECT_EQ(spec["body_addendum"],
            "All known agents in this repo:\n- e " + kDash + " 3h ago\n- d " + kDash + " 1d ago\n- c " + kDash +
                " 5d ago\n- b " + kDash + " 1w ago\n- a " + kDash + " 53y ago\n\n(Or type a different name as 'Other'.)");

  // A time after now counts as no time at all; two candidates give two options.
  const ojson two = ps::history_spec({{"x", now + 500}, {"x", now - 30}}, now, std::nullopt);
  // The same id twice gives two options, and a time after now shows as 0s.
  EXPECT_EQ(labels_of(two), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(two["options"][0]["description"], "0s ago");
  EXPECT_EQ(two["options"][1]["description"], "30s ago");
}

TEST(HistorySpec, RenderedCompactWithUtf8AsItIs) {
  const ojson spec = ps::history_spec({{"a", 1}, {"b", 1}}, 1, std::nullopt);
  const std::string text = ps::render(spec);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_NE(text.find("- a " + kDash + " 0s ago"), std::string::npos);
  EXPECT_EQ(ojson::parse(text), spec);
}

class PickSpecHome : public TempHomeTest {
 protected:
  // A perch of `id` whose record names `kiv_id`; online when `online`.
  void perch(const std::string& dir, const std::string& kiv_id, bool online,
             std::optional<std::string> cwd = std::nullopt) {
    // The record carries this test process's pid, so the perch looks owned by a running process.
    InfoJson r = perch_record(kiv_id, "s1", PerchState::Live, static_cast<std::uint32_t>(::getpid()));
    r.cwd = std::move(cwd);
    write_perch(dir, r);
    // The ready file is what marks the perch as online.
    if (online) write_file(kivery::ready_file(dir), "");
  }
  void history(const std::vector<std::pair<std::string, std::string>>& entries) {
    agent_ids::AgentIdsState state;
    for (const auto& [id, when] : entries) state.ids.push_back({id, when});
    // Writes to the relative history path, so the current directory decides which repo the history
    // belongs to.
    ASSERT_TRUE(agent_ids::write_to(agent_ids::AGENT_IDS_RELATIVE_PATH, state));
  }
};

// build_spec drops ids whose perch is online. An id with no perch is still offered, even one that
// is not a valid id, and an id listed twice still counts twice.
TEST_F(PickSpecHome, OnlinePerchesAreNotOffered) {
  const std::string when = agent_ids::current_iso_utc();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> online;
    std::string kind;
  } cases[] = {
      {"no file", {}, {}, "prompt-new"},
      {"the only agent is online", {{"solo", when}}, {"solo"}, "prompt-new"},
      {"one offline beside online ones", {{"on1", when}, {"off", when}, {"on2", when}}, {"on1", "on2"}, "auto"},
      {"two offline", {{"a", when}, {"b", when}}, {}, "pick"},
      {"an id that names no perch is offered", {{"bad id/x", when}}, {}, "auto"},
      {"a listed-twice id", {{"dup", when}, {"dup", when}}, {}, "pick"},
  };
  for (const auto& c : cases) {
    // Clears perches and the relative .claude directory, so each case sees only its own history
    // and perches.
    std::filesystem::remove_all(kivery::kivery_dir());
    std::filesystem::remove_all(".claude");
    if (!c.entries.empty()) history(c.entries);
    for (const auto& id : c.online) perch(id, id, true);
    const ojson spec = ps::build_spec(std::nullopt);
    EXPECT_EQ(spec["kind"], c.kind) << c.what;
    if (c.kind == "auto") {
      // For auto, the expected id is the first history entry that has no online perch.
      const auto offline = std::find_if(c.entries.begin(), c.entries.end(), [&](const auto& e) {
        return std::find(c.online.begin(), c.online.end(), e.first) == c.online.end();
      });
      EXPECT_EQ(spec["id"], offline->first) << c.what;
    }
  }
}

// The starter prefix comes from the last component of the current directory put through
// repo_prefix. "..dots.." becomes "dots", and "..." leaves nothing, so the labels are bare.
TEST_F(PickSpecHome, StarterLabelsTakeTheCurrentDirectorysName) {
  struct Case {
    std::string dir;
    std::vector<std::string> labels;
  } cases[] = {
      {"shop", {"shop-bug-handler", "shop-executor", "shop-planner"}},
      {"old site (2)", {"oldsite2-bug-handler", "oldsite2-executor", "oldsite2-planner"}},
      {"..dots..", {"dots-bug-handler", "dots-executor", "dots-planner"}},
      {"...", {"bug-handler", "executor", "planner"}},
  };
  for (const auto& c : cases) {
    const auto dir = home.root() / "projects" / c.dir;
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    EXPECT_EQ(labels_of(ps::build_spec(std::nullopt)), c.labels) << c.dir;
  }
}

TEST(PathHelpers, SamePathAndLastComponent) {
  // same_path ignores doubled and trailing separators but keeps case, and an absolute path never
  // equals a relative one.
  EXPECT_TRUE(ps::same_path("/a/b", "/a/b"));
  EXPECT_TRUE(ps::same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(ps::same_path("/a/b", "/a/B"));
  EXPECT_FALSE(ps::same_path("/a/b", "a/b"));
  EXPECT_FALSE(ps::same_path("/a/b/c", "/a/b"));
  struct Case {
    std::string path;
    std::optional<std::string> last;
  } cases[] = {
      {"/home/dev/proj-b", "proj-b"}, {"/home/dev/proj-b/", "proj-b"}, {"proj", "proj"},
      {"/", std::nullopt},            {"", std::nullopt},              {"/home/dev/..", std::nullopt},
      {"/home/dev/.", "dev"},        {"//", std::nullopt},            {"///", std::nullopt},
      {"//srv//proj/", "proj"},
  };
  // last_component skips trailing separators and steps out of "." to the parent's name. It gives
  // nullopt for the root, the empty string and a path ending in "..".
  for (const auto& c : cases) EXPECT_EQ(ps::last_component(c.path), c.last) << c.path;
}

// An invalid name gets an error key right after name, false flags and an empty other_repos, and
// nothing is created under zem_home.
TEST_F(PickSpecHome, ResolveOfAnInvalidNameReadsNothing) {
  for (const std::string& name : std::vector<std::string>{"", "../alice", "a b", std::string(65, 'x'), "caf\xC3\xA9"}) {
    const ojson spec = ps::resolve_spec(name, home.work_dir());
    EXPECT_EQ(keys_of(spec),
              (std::vector<std::string>{"kind", "name", "error", "in_this_repo_history", "live", "other_repos"}))
        << name;
    EXPECT_EQ(spec["kind"], "resolve");
    EXPECT_EQ(spec["name"], name);
    EXPECT_EQ(spec["error"], "invalid id: invalid agent_id '" + name + "': must match [A-Za-z0-9_-]{1,64}");
    EXPECT_EQ(spec["in_this_repo_history"], false);
    EXPECT_EQ(spec["live"], false);
    EXPECT_EQ(spec["other_repos"], ojson::array());
  }
  EXPECT_FALSE(std::filesystem::exists(home.zem_home()));
}

TEST_F(PickSpecHome, ResolveTellsHistoryLivenessAndOtherProjects) {
  const std::string here = home.work_dir().string();
  const std::string proj_b = (home.root() / "proj-b").string();
  std::filesystem::create_directories(proj_b);
  using Perch = std::tuple<std::string, std::string, bool, std::optional<std::string>>;  // dir, kiv_id, online, cwd
  struct Case {
    const char* what;
    bool in_history;
    std::vector<Perch> perches;
    bool live;
    std::vector<std::string> other_repos;
  } cases[] = {
      {"in history, no perch", true, {}, false, {}},
      {"online here", true, {{"alice", "alice", true, here}}, true, {}},
      {"online here, doubled and trailing separators", true,
       {{"alice", "alice", true, here + "//"}}, true, {}},
      {"online in proj-b", false, {{"alice", "alice", true, proj_b}}, true, {"proj-b"}},
      {"offline in proj-b", false, {{"alice", "alice", false, proj_b}}, false, {"proj-b"}},
      {"proj-b gone from disk", false, {{"alice", "alice", false, proj_b + "-gone"}}, false, {"proj-b-gone"}},
      {"no cwd, not in history: once", false,
       {{"alice", "alice", false, std::nullopt}, {"alice2", "alice", false, std::nullopt}},
       false,
       {"<unknown>"}},
      {"no cwd, in history", true, {{"alice", "alice", true, std::nullopt}}, true, {}},
      {"same last name twice: once", false,
       {{"alice", "alice", false, "/x/one/proj"}, {"alice2", "alice", false, "/y/two/proj"}},
       false,
       {"proj"}},
      {"worker perch ignored", false, {{"alice-w2", "alice", true, proj_b}}, false, {}},
      {"letter case differs", false, {{"Alice", "Alice", true, proj_b}}, false, {}},
      {"record names another agent", false, {{"alice", "bob", true, proj_b}}, false, {}},
      {"root cwd adds nothing", false, {{"alice", "alice", true, "/"}}, true, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(kivery::kivery_dir());
    std::filesystem::remove_all(".claude");
    if (c.in_history) {
      // alice is in this repo's history only in the cases that say so; bob is always there, so the
      // history file exists in every case.
      history({{"bob", "2026-01-01T00:00:00Z"}, {"alice", "2026-01-01T00:00:00Z"}});
    } else {
      history({{"bob", "2026-01-01T00:00:00Z"}});
    }
    for (const auto& [dir, kiv_id, online, cwd] : c.perches) perch(dir, kiv_id, online, cwd);
    const ojson spec = ps::resolve_spec("alice", home.work_dir());
    // A valid name gives no error key, so five keys remain, in this order.
    EXPECT_EQ(keys_of(spec),
              (std::vector<std::string>{"kind", "name", "in_this_repo_history", "live", "other_repos"}))
        << c.what;
    EXPECT_EQ(spec["name"], "alice");
    EXPECT_EQ(spec["in_this_repo_history"], c.in_history) << c.what;
    EXPECT_EQ(spec["live"], c.live) << c.what;
    // live is true for an online perch in any directory whose directory and recorded id are
    // exactly "alice". other_repos takes the cwd's last component, with no check that it exists on
    // disk. Names appear once, "<unknown>" is used when there is no cwd and no history entry, and
    // this directory and the root add nothing.
    EXPECT_EQ(spec["other_repos"].get<std::vector<std::string>>(), c.other_repos) << c.what;
  }
}

// A cwd that is a symlink to the work directory counts as this directory, so it is live here and
// no other repo is named.
TEST_F(PickSpecHome, ResolveSeesThroughALinkToThisDirectory) {
  const auto link = home.root() / "link-to-work";
  std::filesystem::create_directory_symlink(home.work_dir(), link);
  perch("alice", "alice", true, link.string());
  const ojson spec = ps::resolve_spec("alice", home.work_dir());
  EXPECT_EQ(spec["live"], true);
  EXPECT_EQ(spec["other_repos"], ojson::array());
}

}  // namespace
}  // namespace kiv::test
