/*
 * Picks the session id a command works for: an explicit value first, then non-empty environment
 * variables, then a freshly generated id. The clean-up variant differs only in how it treats an
 * empty KIV_SESSION_ID.
 */
#include "kiv/session.hpp"

#include <cstdlib>

#include "common/kivery.hpp"
#include "common/utf8.hpp"

namespace kiv::session {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string resolve_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto v = env_value("KIV_SESSION_ID"); v && !v->empty()) return *v;
  if (auto v = env_value("CLAUDE_CODE_SESSION_ID"); v && !v->empty()) return *v;
  return kivery::generate_session_id();
}

std::string resolve_cleanup_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  // Unlike resolve_session_id, this has no emptiness test, so a set but empty KIV_SESSION_ID
  // returns the empty id.
  if (auto v = env_value("KIV_SESSION_ID")) return *v;
  return resolve_session_id(std::nullopt);
}

}  // namespace kiv::session
