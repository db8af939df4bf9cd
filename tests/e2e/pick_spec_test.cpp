// `kiv live pick-spec` run in a project directory: one compact JSON object
// and a line feed for each kind, keys in their fixed order.
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Byte sequence the addenda put between each label and its description; being non-ASCII, it also
// lets the dump comparison in pick_spec show that the output does not escape such text.
const std::string kDash = "\xE2\x80\x94";

// Keys in the order the object keeps them; with ordered_json that is the order they had in the
// command's output, so the tests can check key order.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

class PickSpecE2E : public TempHomeTest {
 protected:
  // Makes `name` under the test root the current directory.
  fs::path enter_project(const std::string& name) {
    const fs::path dir = home.root() / "projects" / name;
    fs::create_directories(dir);
    fs::current_path(dir);
    return dir;
  }
  // Agents last active the given number of seconds ago, in file order.
  void history(const std::vector<std::pair<std::string, std::int64_t>>& ages) {
    // Every age is subtracted from one reading of the clock, so "3h ago" and similar labels come
    // out the same however slowly the test runs.
    const std::int64_t now = time::now_epoch();
    agent_ids::AgentIdsState state;
    for (const auto& [id, age] : ages) state.ids.push_back({id, agent_ids::format_iso_utc(now - age)});
    // A relative path resolves against the current directory, so the history belongs to the
    // project entered last.
    ASSERT_TRUE(agent_ids::write_to(agent_ids::AGENT_IDS_RELATIVE_PATH, state));
  }
  void online_perch(const std::string& id, const std::optional<std::string>& cwd) {
    // The test's own pid gives the perch a process that exists; together with the ready file, the
    // tests below treat such an agent as online.
    InfoJson r = perch_record(id, "s1", PerchState::Live, static_cast<std::uint32_t>(::getpid()));
    r.cwd = cwd;
    write_perch(id, r);
    write_file(kivery::ready_file(id), "");
  }
  // Runs the command and checks the output's form; the parsed object.
  ojson pick_spec(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"live", "pick-spec"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_kiv(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The first line feed being the last character proves the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    const ojson spec = ojson::parse(r.out);
    // Compact, and non-ASCII text written as it is.
    EXPECT_EQ(r.out, spec.dump(-1, ' ', false) + "\n");
    return spec;
  }
};

TEST_F(PickSpecE2E, PromptNewInAProjectWithoutHistory) {
  // The starter labels below show this name turned into "oldsite2": lowercased, with the space and
  // parentheses dropped.
  enter_project("old site (2)");
  const ojson spec = pick_spec();
  ASSERT_EQ(keys_of(spec), (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
  ojson options = ojson::array();
  for (const auto& [label, description] :
       std::vector<std::pair<std::string, std::string>>{{"oldsite2-bug-handler", "starter: bug investigation specialist"},
                                                        {"oldsite2-executor", "starter: task execution"},
                                                        {"oldsite2-planner", "starter: planning and design"}}) {
    ojson o;
    o["label"] = label;
    o["description"] = description;
    options.push_back(o);
  }
  EXPECT_EQ(spec["kind"], "prompt-new");
  EXPECT_EQ(spec["options"], options);
  const std::string addendum = spec["body_addendum"];
  // rfind from position 0 returning 0 is a prefix test; only the start and the end of the starter
  // pool are checked.
  EXPECT_EQ(addendum.rfind("No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
                           "Full starter pool:\n- oldsite2-bug-handler " + kDash + " starter: bug investigation specialist\n",
                           0),
            0u);
  EXPECT_NE(addendum.find("\n- oldsite2-runner " + kDash + " starter: build/CI runs\n\n(Or type any other ID " + kDash +
                          " must match [A-Za-z0-9_-]{1,64}.)"),
            std::string::npos);
}

TEST_F(PickSpecE2E, AutoWhenOneAgentIsNotOnline) {
  enter_project("shop");
  // "busy" is online and "idle" is not, so exactly one agent is free and the kind is auto with
  // that id.
  history({{"busy", 60}, {"idle", 7200}});
  online_perch("busy", std::nullopt);
  const ojson spec = pick_spec();
  EXPECT_EQ(keys_of(spec), (std::vector<std::string>{"kind", "id"}));
  EXPECT_EQ(spec["kind"], "auto");
  EXPECT_EQ(spec["id"], "idle");
}

TEST_F(PickSpecE2E, PickOffersTheThreeLatest) {
  enter_project("shop");
  // The file order differs from recency: the options are sorted newest first and cut to three,
  // while the addendum lists all four. Twenty days shows as "2w ago", so 20 / 7 rounds down to 2.
  history({{"old", 5 * 86400}, {"mid", 86400}, {"new", 3 * 3600}, {"oldest", 20 * 86400}});
  const ojson spec = pick_spec();
  ASSERT_EQ(keys_of(spec), (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
  EXPECT_EQ(spec["kind"], "pick");
  EXPECT_EQ(spec["header"], "Agent");
  EXPECT_EQ(spec["question"], "Which agent to launch?");
  const ojson expected_options = ojson::parse(
      R"([{"label":"new","description":"3h ago"},{"label":"mid","description":"1d ago"},)"
      R"({"label":"old","description":"5d ago"}])");
  EXPECT_EQ(spec["options"], expected_options);
  EXPECT_EQ(keys_of(spec["options"][0]), (std::vector<std::string>{"label", "description"}));
  EXPECT_EQ(spec["body_addendum"], "All known agents in this repo:\n- new " + kDash + " 3h ago\n- mid " + kDash +
                                       " 1d ago\n- old " + kDash + " 5d ago\n- oldest " + kDash +
                                       " 2w ago\n\n(Or type a different name as 'Other'.)");
}

TEST_F(PickSpecE2E, ResolveNamesOtherProjects) {
  const fs::path proj_b = enter_project("proj-b");
  enter_project("shop");
  history({{"carol", 60}});
  // alice is online in proj-b but absent from this project's history, so other_repos names that
  // directory's last component. carol is online here, so her list is empty.
  online_perch("alice", proj_b.string());
  online_perch("carol", fs::current_path().string());

  const ojson alice = pick_spec({"--resolve", "alice"});
  EXPECT_EQ(alice, ojson::parse(R"({"kind":"resolve","name":"alice","in_this_repo_history":false,)"
                                R"("live":true,"other_repos":["proj-b"]})"));
  EXPECT_EQ(keys_of(alice),
            (std::vector<std::string>{"kind", "name", "in_this_repo_history", "live", "other_repos"}));

  const ojson carol = pick_spec({"--resolve", "carol"});
  EXPECT_EQ(carol, ojson::parse(R"({"kind":"resolve","name":"carol","in_this_repo_history":true,)"
                                R"("live":true,"other_repos":[]})"));

  // An invalid id still gives a resolve object with exit status 0, with the error placed right
  // after the name.
  const ojson bad = pick_spec({"--resolve", "../etc"});
  EXPECT_EQ(keys_of(bad),
            (std::vector<std::string>{"kind", "name", "error", "in_this_repo_history", "live", "other_repos"}));
  EXPECT_EQ(bad["error"], "invalid id: invalid agent_id '../etc': must match [A-Za-z0-9_-]{1,64}");
  EXPECT_EQ(bad["live"], false);
}

}  // namespace
}  // namespace kiv::test
