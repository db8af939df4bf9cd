/*
 * Checks agent ids byte by byte against an ASCII set and a length limit, and wraps a refusal in an
 * error that keeps the rejected id.
 */
#include "common/id_validate.hpp"

namespace kiv::id_validate {

std::string InvalidAgentId::message() const {
  std::string out = "invalid agent_id '";
  out += id_;
  out += "': must match [A-Za-z0-9_-]{1,64}";
  return out;
}

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Bytes at or above 0x80 never pass, so any non-ASCII id is refused.
  for (unsigned char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

AgentIdCheck validate_agent_id(std::string_view id) {
  if (is_valid_agent_id(id)) return AgentIdCheck{};
  return AgentIdCheck{InvalidAgentId{std::string(id)}};
}

}  // namespace kiv::id_validate
