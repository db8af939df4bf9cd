#include "support/perches.hpp"

#include <nlohmann/json.hpp>

#include "common/kivery.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {

namespace {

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
  j["agent_transcript_path"] = "/home/u/.claude/projects/-work/subagents/agent-" + agent_id + ".jsonl";
  return j.dump();
}

}  // namespace kiv::test
