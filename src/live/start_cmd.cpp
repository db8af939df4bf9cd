// `live start`, `live revive`, `live stop`, `live list`, `live list-psyches`.
#include <cstdio>
#include <string>

#include "live/cmd_output.hpp"
#include "live/handlers.hpp"
#include "live/start.hpp"

namespace kiv::live {

int start_and_report(const std::string& id, std::uint64_t period, agent_ids::BumpKind kind,
                     std::string_view verb) {
  auto started = start::start_agent(id, period, kind);
  if (!started) {
    say(stderr, started.error().message);
    return 1;
  }
  say(stdout, start::started_line(verb, *started));
  say(stdout, start::listen_line(started->exe, id, true));
  return 0;
}

}  // namespace kiv::live

namespace kiv::live::cmd {

int run_start(const cli::LiveCommands::Start& cmd) {
  if (!checked_agent_id(cmd.id)) return 1;
  return start_and_report(cmd.id, cmd.period.value_or(start::kDefaultPeriod), agent_ids::BumpKind::Start,
                          "LIVE_STARTED");
}

int run_revive(const cli::LiveCommands::Revive& cmd) {
  if (!checked_agent_id(cmd.id)) return 1;
  const std::uint64_t period = cmd.period.value_or(start::kDefaultPeriod);
  // A refused period must not cost the running agent its wrapper.
  if (auto st = start::check_period(cmd.id, period); !st) {
    say(stderr, st.error().message);
    return 1;
  }
  start::stop_agent(cmd.id);
  return start_and_report(cmd.id, period, agent_ids::BumpKind::Revive, "LIVE_REVIVED");
}

int run_stop(const cli::LiveCommands::Stop& cmd) {
  if (cmd.id.has_value() == cmd.all) {
    return usage_error({"live", "stop"}, cmd.all ? "the argument '[ID]' cannot be used with '--all'"
                                                 : "live stop needs an agent ID or --all");
  }
  std::vector<std::string> ids;
  if (cmd.all) {
    ids = start::live_agent_ids();
  } else {
    if (!checked_agent_id(*cmd.id)) return 1;
    if (!start::is_live_agent(*cmd.id)) {
      say(stderr, "NOT_LIVE:" + *cmd.id);
      return 1;
    }
    ids.push_back(*cmd.id);
  }
  for (const auto& id : ids) {
    start::stop_agent(id);
    say(stdout, "LIVE_STOPPED:" + id);
  }
  return 0;
}

int run_list(const cli::LiveCommands::List&) {
  std::fputs(start::render_rows(start::collect_rows(false), false).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_list_psyches(const cli::LiveCommands::ListPsyches&) {
  std::fputs(start::render_rows(start::collect_rows(true), true).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kiv::live::cmd
