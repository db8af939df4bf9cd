// `reboot [ID]`: a live agent is revived, and so is the agent of a psyche
// perch; the perch of a spine or touch loop is refused; any other perch is
// stopped and the line that starts its poll again is printed. Without ID: the
// session's perch, a live one first. A reboot says that it stopped or revived
// only when nothing else serves the perches any more.
#include <cstdio>
#include <optional>
#include <string>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/serving.hpp"
#include "common/types.hpp"
#include "kiv/deliver.hpp"
#include "kiv/handlers.hpp"
#include "kiv/setup.hpp"
#include "kiv/stop_cmd.hpp"
#include "live/boot_spine.hpp"
#include "live/cmd_output.hpp"
#include "live/start.hpp"

namespace kiv::cmd {

namespace {

// What a perch whose record cannot be read is to a reboot: the state that
// the loops of this home serving it give it, the first row that applies.
struct StateOfLoop {
  serving::Loop loop;
  bool as_agent;  // the loop serves the agent of that id, not the perch
  PerchState state;
};
constexpr StateOfLoop kStateOfLoops[] = {
    {serving::Loop::SpineWrapper, false, PerchState::Spine},
    {serving::Loop::TouchWrapper, false, PerchState::Touch},
    {serving::Loop::PsycheWrapper, false, PerchState::Psyche},
    {serving::Loop::PsycheWrapper, true, PerchState::Live},
    {serving::Loop::Poll, false, PerchState::Listener},
};

std::optional<PerchState> state_of_loops(const std::string& id, const serving::LoopTable& table) {
  for (const auto& row : kStateOfLoops) {
    for (const auto& [pid, served] : table) {
      if (served.loop == row.loop && (row.as_agent ? served.id : serving::perch_served(served)) == id) {
        return row.state;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int run_reboot(const cli::Commands::Reboot& cmd) {
  std::string id;
  if (cmd.id) {
    if (!kivery::is_valid_perch_id(*cmd.id)) {
      live::say(stderr, setup::invalid_perch_id_text(*cmd.id));
      return 1;
    }
    id = *cmd.id;
  } else if (auto found = live::start::session_perch(true)) {
    id = *found;
  } else {
    live::say(stderr, "NO_PERCH: no perch belongs to this session (give the perch ID)");
    return 1;
  }
  // A loop of this home is a perch to reboot, whatever became of its record.
  auto record = read_perch_record(kivery::perch_dir(id));
  const auto state = record ? std::optional(record->state) : state_of_loops(id, serving::running_loops());
  if (!state) {
    live::say(stderr, send::perch_exists(id) ? "NO_PERCH:" + id + " has no readable perch record"
                                       : "NO_PERCH:" + id + " has no perch");
    return 1;
  }
  // A companion perch is served by its agent's wrapper or its spine: a poll
  // line for it would start a second listener beside theirs.
  switch (*state) {
    case PerchState::Live:
      break;
    case PerchState::Psyche:
      if (auto self = live::boot_spine::self_of_psyche(id)) {
        id = *self;
        break;
      }
      live::say(stderr, live::start::companion_text(id, PerchState::Psyche, id));
      return 1;
    case PerchState::Spine:
      live::say(stderr, live::start::companion_text(id, PerchState::Spine, id));
      return 1;
    case PerchState::Touch:
      live::say(stderr, live::start::companion_text(
                            id, PerchState::Touch, live::boot_spine::spine_of_touch(id).value_or(id)));
      return 1;
    default:
      if (!stop::say_stopped(id, stop::stop_perch(id))) return 1;
      live::say(stdout, live::start::listen_line(platform::current_exe(), id, false));
      return 0;
  }
  // The agent id rule applies before a live agent's files are named.
  if (!live::checked_agent_id(id)) return 1;
  return live::revive_and_report(id, live::start::kDefaultPeriod, live::LeftServing::Refuse);
}

}  // namespace kiv::cmd
