/*
 * Builds a commune text stamped with time::now_pacific() and hands it to Self's psyche: live
 * through its listener when the ready file exists and the perch is alive, otherwise into its spool
 * when a perch record exists. Only after that delivery or spooling succeeds does it record Self's
 * commune epoch and bump Self in the agent-ids file.
 */
#include "live/commune.hpp"

#include <chrono>
#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "kiv/deliver.hpp"
#include "kiv/ustr.hpp"
#include "live/psyche_files.hpp"

namespace kiv::live::commune {

namespace {

namespace fs = std::filesystem;

// Any error while checking counts as absence, the same as a missing file.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string commune_text(std::string_view time_text, std::string_view body) {
  return "COMMUNE (" + std::string(time_text) + "): " + std::string(body);
}

Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body) {
  const std::string_view trimmed = ustr::trim_ws(body);
  if (trimmed.empty()) return Error{"empty commune body"};
  CommuneOutcome outcome;
  outcome.psyche_id = psyche_id_of(self_id);
  const std::string text = commune_text(time::now_pacific(), trimmed);

  // A text that was neither taken nor stored is a failed commune: it says
  // so as a send does, and the cursor stays where it was.
  if (file_exists(kivery::ready_file(outcome.psyche_id)) && send::perch_alive(outcome.psyche_id)) {
    outcome.delivered_live = true;
    if (auto failed = send::deliver_or_failure(outcome.psyche_id, "", text)) return Error{std::move(*failed)};
  } else if (!send::perch_exists(outcome.psyche_id)) {
    return Error{"NO_PERCH:" + outcome.psyche_id + " has no perch (start a live session first)"};
  } else {
    if (auto st = spool::spool_message(outcome.psyche_id, "", text, kivery::kivery_dir()); !st) {
      return Error{send::failed_delivery_text(outcome.psyche_id, st.error().message)};
    }
    outcome.delivered_live = false;
  }
  // The cursor and the bump come last, so each error return above leaves them untouched; their own
  // results are discarded.
  kivery::write_last_commune_epoch(self_id, time::now_epoch_or_zero());
  agent_ids::bump(agent_ids::AGENT_IDS_RELATIVE_PATH, self_id, agent_ids::BumpKind::Commune);
  return outcome;
}

}  // namespace kiv::live::commune
