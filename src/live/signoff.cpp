#include "live/signoff.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "kiv/deliver.hpp"
#include "kiv/stop.hpp"
#include "live/psyche_files.hpp"

namespace kiv::live::signoff {

namespace {

namespace fs = std::filesystem;

// The fixed pieces of the notice, in their order.
constexpr std::string_view kOpening = "<EVENT type=\"init_signoff\" timestamp=\"";
constexpr std::string_view kBody = "\">Signoff initiated by Self";
constexpr std::string_view kFinalCommune = "<br><br>FINAL COMMUNE:<br>";
constexpr std::string_view kClosing = "</EVENT>";

}  // namespace

std::string init_signoff_payload(std::string_view time_text, const std::optional<std::string>& message) {
  std::string body(kOpening);
  body += time_text;
  body += kBody;
  if (message) {
    body += kFinalCommune;
    body += *message;
  }
  body += kClosing;
  return body;
}

bool is_signoff_notice(std::string_view text) {
  if (text.size() < kOpening.size() + kClosing.size() || !text.starts_with(kOpening) ||
      !text.ends_with(kClosing)) {
    return false;
  }
  text.remove_prefix(kOpening.size());
  text.remove_suffix(kClosing.size());
  const std::size_t time_end = text.find('"');
  if (time_end == std::string_view::npos) return false;
  text.remove_prefix(time_end);
  if (!text.starts_with(kBody)) return false;
  text.remove_prefix(kBody.size());
  return text.empty() || text.starts_with(kFinalCommune);
}

SignoffOutcome signoff_result(std::string_view agent_id, bool has_psyche, const std::optional<std::string>& message) {
  SignoffOutcome outcome;
  outcome.has_psyche = has_psyche;
  if (has_psyche) {
    const std::string psyche = psyche_id_of(agent_id);
    std::error_code ec;
    if (fs::exists(kivery::ready_file(psyche), ec) && !ec) {
      // The signoff goes on whatever became of the notice; a notice that
      // was neither taken nor stored is said, never counted as sent.
      outcome.notice_failed = send::deliver_or_failure(psyche, "", init_signoff_payload(time::now_pacific(), message));
      if (!outcome.notice_failed) {
        kivery::write_last_commune_epoch(agent_id, time::now_epoch_or_zero());
        outcome.notified = true;
      }
    }
  }
  const fs::path self_dir = kivery::perch_dir(agent_id);
  // Self's polls, found by its record, its registry row and a look at the
  // running processes; a recorded pid that now belongs to some other program
  // is left alone.
  outcome.left_running = serving::end_perch_servers(agent_id, serving::Ending::KillAtOnce);
  stop::soft_stop_perch(self_dir);
  outcome.stopped = true;
  return outcome;
}

std::optional<bool> parse_has_psyche(std::string_view text) {
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"true", true}, {"yes", true}, {"1", true}, {"false", false}, {"no", false}, {"0", false},
  };
  for (const auto& [word, value] : kWords) {
    if (text == word) return value;
  }
  return std::nullopt;
}

}  // namespace kiv::live::signoff
