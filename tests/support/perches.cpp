/*
 * Builds perch records, perch folders of varied owner, group and mode, and JSON hook inputs for
 * tests. Records go through the kivery path helpers, so they land under whatever kivery directory
 * the current environment points to. make_refused_perches pairs each folder with the refusal text
 * expected for it. leave_aside_as_a_killed_stop does its move in a forked child that ends with
 * _exit, so the returned object's destructor never runs.
 */
#include "support/perches.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kivery.hpp"
#include "common/platform/accounts.hpp"
#include "support/groups.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {

namespace {

// Fields shared by every hook input; the transcript path follows the session, e.g. session "s1"
// gives .../-work/s1.jsonl.
nlohmann::ordered_json common_fields(const std::string& session, const std::string& event) {
  nlohmann::ordered_json j;
  j["session_id"] = session;
  j["transcript_path"] = "/home/u/.claude/projects/-work/" + session + ".jsonl";
  j["cwd"] = "/home/dev/project";
  j["permission_mode"] = "default";
  j["hook_event_name"] = event;
  return j;
}

}  // namespace

// Mode is always "listen"; with no pid the record carries the text pid "BUSY" instead of a number.
InfoJson perch_record(const std::string& id, const std::string& session, PerchState state,
                      std::optional<std::uint32_t> pid) {
  InfoJson r;
  r.kiv_id = id;
  r.started = "2026-05-13 10:00:00 PDT";
  r.mode = "listen";
  r.pid = pid ? PidValue::number(*pid) : PidValue::text("BUSY");
  r.session_id = session;
  r.state = state;
  return r;
}

void write_perch(const std::string& id, const InfoJson& record) {
  fs::create_directories(kivery::perch_dir(id));
  write_file(kivery::info_path(id), record.serialize());
}

// Each extra kind is made only where this user can make it: shared-group needs a non-private
// group, own-group needs a private effective group, and theirs needs root. Checks use EXPECT, so a
// failed step does not stop the remaining kinds from being made.
std::vector<PerchFolder> make_refused_perches(const fs::path& elsewhere) {
  const auto perch = [](const std::string& id) {
    // Made as kiv makes a perch folder, whatever the umask.
    EXPECT_FALSE(kivery::make_private_dirs(kivery::perch_dir(id)));
    write_perch(id, perch_record(id, "s", PerchState::Working));
    return kivery::perch_dir(id);
  };
  const auto refused = [](const fs::path& dir, const std::string& why) {
    // The id is the folder's last path component; the message reads "<dir> is <why>".
    return PerchFolder{dir.filename().string(), dir.string() + " is " + why};
  };
  const auto set_mode = [](const fs::path& dir, mode_t mode) { EXPECT_EQ(::chmod(dir.c_str(), mode), 0) << dir; };
  std::vector<PerchFolder> made;
  perch("private");
  made.push_back({"private", std::nullopt});
  if (const auto gid = shared_group()) {
    const fs::path dir = perch("shared-group");
    // An owner of -1 leaves the owner unchanged and sets only the group.
    EXPECT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), *gid), 0) << dir;
    set_mode(dir, 0770);
    made.push_back(refused(dir, "writable by group or others"));
  }
  if (platform::is_private_group(::geteuid(), ::getegid())) {
    const fs::path dir = perch("own-group");
    EXPECT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), ::getegid()), 0) << dir;
    set_mode(dir, 0770);
    made.push_back({"own-group", std::nullopt});
  }
  const fs::path open = perch("open-to-all");
  // 0757 lets others write while the group gets no write bit.
  set_mode(open, 0757);
  made.push_back(refused(open, "writable by group or others"));
  fs::create_directories(elsewhere);
  // The linked-to folder holds an ordinary record, so only the link itself sets this entry apart.
  write_file(elsewhere / "info.json", perch_record("linked", "s", PerchState::Working).serialize());
  const fs::path link = kivery::kivery_dir() / "linked";
  fs::create_directory_symlink(elsewhere, link);
  made.push_back(refused(link, "a symbolic link"));
  if (::geteuid() == 0) {
    const fs::path dir = perch("theirs");
    // Only root may hand the folder to another uid; the group is left as it is.
    EXPECT_EQ(::chown(dir.c_str(), 65534, static_cast<gid_t>(-1)), 0) << dir;
    made.push_back(refused(dir, "not owned by the current user"));
  }
  return made;
}

// The agent fields, with agent_type "Explore", are added only when agent_id is given.
std::string pre_tool_use_json(const std::string& session, const std::optional<std::string>& agent_id) {
  auto j = common_fields(session, "PreToolUse");
  j["tool_name"] = "Bash";
  j["tool_input"] = {{"command", "ls -la \"src\""}, {"description", "List files"}};
  j["tool_use_id"] = "toolu_01ABC";
  if (agent_id) {
    j["agent_id"] = *agent_id;
    j["agent_type"] = "Explore";
  }
  return j.dump();
}

std::string user_prompt_json(const std::string& session, const std::string& prompt) {
  auto j = common_fields(session, "UserPromptSubmit");
  j["prompt"] = prompt;
  return j.dump();
}

std::string subagent_start_json(const std::string& session, const std::string& agent_id,
                                const std::string& agent_type) {
  auto j = common_fields(session, "SubagentStart");
  j["agent_id"] = agent_id;
  j["agent_type"] = agent_type;
  return j.dump();
}

std::string subagent_stop_json(const std::string& session, const std::string& agent_id,
                               const std::string& agent_type) {
  auto j = common_fields(session, "SubagentStop");
  j["stop_hook_active"] = false;
  j["agent_id"] = agent_id;
  j["agent_type"] = agent_type;
  // The subagent transcript path follows the agent id, e.g. "a1" gives
  // .../subagents/agent-a1.jsonl.
  j["agent_transcript_path"] = "/home/u/.claude/projects/-work/subagents/agent-" + agent_id + ".jsonl";
  return j.dump();
}

void leave_aside_as_a_killed_stop(const std::filesystem::path& perch_dir) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::error_code ec;
    auto aside = kivery::RemovedPerch::move_aside(perch_dir, true, ec);
    ::_exit(aside ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Any status but a normal exit with 0, including death by a signal, fails the test.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace kiv::test
