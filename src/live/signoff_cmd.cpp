// `live signoff ID [HAS_PSYCHE] [-m MSG]`, and the deprecated top-level
// `signoff` and `stash`, which run the same signoff without a message.
#include <cstdio>
#include <optional>
#include <string>

#include "common/serving.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "live/cmd_output.hpp"
#include "live/handlers.hpp"
#include "live/psyche_files.hpp"
#include "live/signoff.hpp"

namespace kiv::live {

namespace {

// The command; `words` lead to it from the root (for its usage line).
int run_signoff_words(const std::vector<std::string>& words, const std::string& id,
                      const std::optional<std::string>& has_psyche_text, const std::optional<std::string>& message) {
  // The id is checked before the HAS_PSYCHE word is parsed, so a bad id ends the command before
  // any perch is looked at or touched.
  if (!checked_agent_id(id)) return 1;
  bool has_psyche = false;
  if (has_psyche_text) {
    auto parsed = signoff::parse_has_psyche(*has_psyche_text);
    if (!parsed) {
      return usage_error(words, "invalid value '" + *has_psyche_text +
                                    "' for '[HAS_PSYCHE]': expected true, yes, 1, false, no or 0");
    }
    has_psyche = *parsed;
  } else {
    // Without HAS_PSYCHE, the psyche counts as present when the perch psyche_id_of(id) exists;
    // signoff_result still sends the notice only if that psyche's ready file exists.
    has_psyche = send::perch_exists(psyche_id_of(id));
  }
  const auto outcome = signoff::signoff_result(id, has_psyche, message);
  if (outcome.notice_failed) say(stderr, *outcome.notice_failed);
  // Any process still serving Self's perch fails the command with one line each, and no SIGNED_OFF
  // line is printed.
  if (!outcome.left_running.empty()) {
    for (const auto& left : outcome.left_running) say(stderr, serving::still_served_text(id, left));
    return 1;
  }
  say(stdout, "SIGNED_OFF:" + id + " (psyche notified: " + (outcome.notified ? "yes" : "no") + ")");
  // A notice that failed was already said on stderr; the perch is still signed off and reported,
  // but the exit code is 1.
  return outcome.notice_failed ? 1 : 0;
}

int run_deprecated(const char* word, const std::string& id, const std::optional<std::string>& has_psyche) {
  say(stderr, std::string("DEPRECATED: `kiv ") + word + "` is deprecated; use `kiv live signoff` instead");
  // The deprecated words run the same signoff without a final commune message; passing {word} puts
  // the old command name in any usage line.
  return run_signoff_words({word}, id, has_psyche, std::nullopt);
}

}  // namespace

namespace cmd {

int run_signoff(const cli::LiveCommands::Signoff& cmd) {
  return run_signoff_words({"live", "signoff"}, cmd.id, cmd.has_psyche, cmd.message);
}

}  // namespace cmd

}  // namespace kiv::live

namespace kiv::cmd {

// Both old commands share one path and differ only in the word they report.
int run_signoff(const cli::Commands::Signoff& cmd) { return live::run_deprecated("signoff", cmd.id, cmd.has_psyche); }
int run_stash(const cli::Commands::Stash& cmd) { return live::run_deprecated("stash", cmd.id, cmd.has_psyche); }

}  // namespace kiv::cmd
