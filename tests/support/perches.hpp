// Perch records and hook inputs for tests of the hooks and the commands
// around them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"

namespace kiv::test {

// A record as a perch of `session` in `state` would hold it (text pid "BUSY"
// unless `pid` is given).
InfoJson perch_record(const std::string& id, const std::string& session, PerchState state,
                      std::optional<std::uint32_t> pid = std::nullopt);

// Creates the perch directory under the kivery directory and writes the record.
void write_perch(const std::string& id, const InfoJson& record);

// A perch folder made by make_refused_perches(), and the refusal kiv gives it
// ("<path> is <why>"); none for one that kiv accepts.
struct PerchFolder {
  std::string id;
  std::optional<std::string> refusal;
};
// Makes, beside a private perch, the perch folders of records that kiv must
// refuse: one a group of others may write, one anyone may write, a link to
// a perch elsewhere (under `elsewhere`), and as root one of another user; and
// one that only the user's own private group may also write, which kiv
// accepts. A kind this user cannot make here is left out.
std::vector<PerchFolder> make_refused_perches(const std::filesystem::path& elsewhere);

// Moves the perch folder `perch_dir` aside for restoring in a child process
// that then exits, as a stop killed right after that step leaves it: the
// folder stays in `.removed` with its restore mark. Fails the test when the
// move failed.
void leave_aside_as_a_killed_stop(const std::filesystem::path& perch_dir);

// Hook inputs in the shapes Claude Code sends.
std::string pre_tool_use_json(const std::string& session,
                              const std::optional<std::string>& agent_id = std::nullopt);
std::string user_prompt_json(const std::string& session, const std::string& prompt);
std::string subagent_start_json(const std::string& session, const std::string& agent_id,
                                const std::string& agent_type = "Explore");
std::string subagent_stop_json(const std::string& session, const std::string& agent_id,
                               const std::string& agent_type = "Explore");

}  // namespace kiv::test
