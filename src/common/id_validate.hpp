// The agent id rule: 1 to 64 characters from [A-Za-z0-9_-].
//
// An agent id names perch directories, psyche files and command-line
// arguments, so it is checked before anything is built from it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::id_validate {

// The error of a rejected id. It owns a copy of the id exactly as given.
class InvalidAgentId {
 public:
  explicit InvalidAgentId(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // "invalid agent_id '{}': must match [A-Za-z0-9_-]{1,64}", the id unchanged.
  std::string message() const;

 private:
  std::string id_;
};

// Success, or the error holding the rejected id. Prints nothing.
// (Result<void> carries only text; this form keeps the id for callers.)
class [[nodiscard]] AgentIdCheck {
 public:
  AgentIdCheck() = default;
  explicit AgentIdCheck(InvalidAgentId e) : error_(std::move(e)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const InvalidAgentId& error() const { return error_; }
  // The same outcome as a Status whose message is the display text.
  Status status() const { return ok_ ? Status{} : Status{Error{error_.message()}}; }

 private:
  InvalidAgentId error_{std::string()};
  bool ok_ = true;
};

AgentIdCheck validate_agent_id(std::string_view id);

// Convenience: true when validate_agent_id accepts the id.
bool is_valid_agent_id(std::string_view id);

}  // namespace kiv::id_validate

namespace kiv {
using id_validate::InvalidAgentId;
using id_validate::validate_agent_id;
}  // namespace kiv
