// `live psyche-download [SELF_ID]`, `live context-save SELF_ID [SUMMARY...]`,
// `live clear-psyche [SELF_ID]` and `live amend-signoff SELF_ID [MESSAGE...]`:
// the psyche's stored context, read whole, added to, cleared and amended.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fdio.hpp"
#include "common/id_validate.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"
#include "kiv/session.hpp"
#include "live/context.hpp"
#include "live/handlers.hpp"

namespace kiv::live::cmd {

namespace {

// Writes the message and a line feed to standard error and gives exit status 1, whether or not
// that write succeeded.
int fail(const std::string& message) {
  const std::string line = message + "\n";
  fdio::write_all(STDERR_FILENO, line);
  return 1;
}

// Exit status 0 only when the whole line reached standard output.
int say(const std::string& line) { return fdio::write_all(STDOUT_FILENO, line + "\n") ? 0 : 1; }

// The words joined by single blanks; with no words, standard input (UTF-8).
Result<std::string> words_or_stdin(const std::vector<std::string>& words) {
  if (!words.empty()) {
    std::string joined;
    // Words are joined by single blanks: {"a", "b"} gives "a b".
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    return joined;
  }
  auto text = fdio::read_message_input(STDIN_FILENO);
  if (!text) return Error{"cannot read standard input: " + text.error().message};
  // Standard input is read only when no words were given, and it must be valid UTF-8.
  if (!utf8::is_valid(*text)) return Error{"standard input is not valid UTF-8"};
  return text;
}

// The given id once checked; without one, the one live perch of this
// session (the session-id rule).
Result<std::string> self_id_or_session(const std::optional<std::string>& given) {
  if (given) {
    if (auto check = validate_agent_id(*given); !check) return Error{check.error().message()};
    return *given;
  }
  const std::string sid = session::resolve_session_id(std::nullopt);
  std::vector<std::string> live;
  // A perch counts when it is Live, its session id matches the resolved one and its id passes the
  // agent id rule; sorting keeps the list in the error below in a stable order.
  for (const auto& [id, record] : kivery::enumerate_perches()) {
    if (record.state == PerchState::Live && record.session_id == sid && id_validate::is_valid_agent_id(id)) {
      live.push_back(id);
    }
  }
  std::sort(live.begin(), live.end());
  if (live.empty()) return Error{"NO_PERCH: no live perch belongs to this session (give SELF_ID)"};
  // Two or more matches are refused rather than guessed: {"a", "b"} gives "NO_PERCH: several live
  // perches belong to this session (a, b); give SELF_ID".
  if (live.size() > 1) {
    std::string names;
    for (const auto& id : live) names += (names.empty() ? "" : ", ") + id;
    return Error{"NO_PERCH: several live perches belong to this session (" + names + "); give SELF_ID"};
  }
  return live.front();
}

// A required id goes through the same check as a given optional one; the session lookup is never
// reached, because the optional is always set.
Result<std::string> checked_id(const std::string& id) { return self_id_or_session(id); }

}  // namespace

int run_psyche_download(const cli::LiveCommands::PsycheDownload& cmd) {
  auto id = self_id_or_session(cmd.self_id);
  if (!id) return fail(id.error().message);
  auto payload = context::download_payload(*id);
  // No payload means neither file was readable UTF-8.
  if (!payload) return fail("NO_PSYCHE_STATE:" + *id);
  return fdio::write_all(STDOUT_FILENO, *payload) ? 0 : 1;
}

int run_context_save(const cli::LiveCommands::ContextSave& cmd) {
  auto id = checked_id(cmd.self_id);
  if (!id) return fail(id.error().message);
  auto summary = words_or_stdin(cmd.summary);
  if (!summary) return fail(summary.error().message);
  auto path = context::save_context(*id, *summary);
  if (!path) return fail(path.error().message);
  return say("CONTEXT_SAVED:" + *id + " (" + path->string() + ")");
}

int run_clear_psyche(const cli::LiveCommands::ClearPsyche& cmd) {
  auto id = self_id_or_session(cmd.self_id);
  if (!id) return fail(id.error().message);
  auto outcome = context::clear_psyche(*id);
  if (!outcome) return fail(outcome.error().message);
  // Having nothing to clear is an error exit, with the same tag as a download that finds nothing.
  if (*outcome == context::ClearOutcome::NothingToClear) return fail("NO_PSYCHE_STATE:" + *id);
  return say("PSYCHE_CLEARED:" + *id);
}

int run_amend_signoff(const cli::LiveCommands::AmendSignoff& cmd) {
  auto id = checked_id(cmd.self_id);
  if (!id) return fail(id.error().message);
  auto body = words_or_stdin(cmd.message);
  if (!body) return fail(body.error().message);
  auto outcome = context::amend_signoff_result(*id, *body);
  if (!outcome) return fail(outcome.error().message);
  // AMENDED is printed first because the file was written; a warning that failed then goes to
  // standard error and makes the exit status 1.
  const int said = say("AMENDED:" + *id);
  if (outcome->warning_failed) return fail(*outcome->warning_failed);
  return said;
}

}  // namespace kiv::live::cmd
