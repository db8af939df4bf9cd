// `live start`, `live revive`, `live stop`, `live list`, `live list-psyches`.
#include <cstdio>
#include <string>

#include "live/cmd_output.hpp"
#include "live/handlers.hpp"
#include "live/start.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live {

// Starts the agent under a lock the caller already holds. Warnings about a missing client or an
// unarchived log go to stderr but do not fail the start. Success prints the started line and the
// listen line to stdout and returns 0.
int start_and_report(const start::AgentLock& agent, std::uint64_t period, agent_ids::BumpKind kind,
                     std::string_view verb) {
  auto started = start::start_agent(agent, period, kind);
  if (!started) {
    say(stderr, started.error().message);
    return 1;
  }
  if (!started->client_on_path) {
    say(stderr, std::string("WARNING: ") + wrapper::DEFAULT_CLIENT +
                    " (the psyche's Claude Code client) is not on PATH; the psyche cannot answer until it is");
  }
  if (started->archive_failure) {
    say(stderr, "WARNING: the old psyche log was not archived and stays in place: " + *started->archive_failure);
  }
  say(stdout, start::started_line(verb, *started));
  say(stdout, start::listen_line(started->exe, agent.id, true));
  return 0;
}

// Prints the lock error itself, so each caller only has to return 1 on failure.
Result<start::AgentLock> locked_agent(const std::string& id) {
  auto agent = start::lock_agent(id);
  if (!agent) say(stderr, agent.error().message);
  return agent;
}

int revive_and_report(const std::string& id, std::uint64_t period, LeftServing left_serving) {
  auto agent = locked_agent(id);
  if (!agent) return 1;
  // check_start runs before stop_agent, so a period or id the start would reject exits 1 and
  // leaves the running agent untouched.
  if (auto st = start::check_start(id, period); !st) {
    say(stderr, st.error().message);
    return 1;
  }
  const auto still_served = start::stop_agent(*agent);
  // With Refuse, anything still serving after the stop is printed and the revive aborts before
  // starting. With StartBeside, the start goes ahead anyway.
  if (left_serving == LeftServing::Refuse && !still_served.empty()) {
    for (const auto& line : still_served) say(stderr, line);
    return 1;
  }
  return start_and_report(*agent, period, agent_ids::BumpKind::Revive, "LIVE_REVIVED");
}

}  // namespace kiv::live

namespace kiv::live::cmd {

int run_start(const cli::LiveCommands::Start& cmd) {
  if (!checked_agent_id(cmd.id)) return 1;
  auto agent = locked_agent(cmd.id);
  if (!agent) return 1;
  return start_and_report(*agent, cmd.period.value_or(start::kDefaultPeriod), agent_ids::BumpKind::Start,
                          "LIVE_STARTED");
}

int run_revive(const cli::LiveCommands::Revive& cmd) {
  if (!checked_agent_id(cmd.id)) return 1;
  // What the stop leaves serving is no loop of ours to end; the start goes
  // on as a first start would beside it.
  return revive_and_report(cmd.id, cmd.period.value_or(start::kDefaultPeriod), LeftServing::StartBeside);
}

int run_stop(const cli::LiveCommands::Stop& cmd) {
  // Fails when both an id and --all are given or when neither is; the usage error returns exit
  // status 2.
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
  // A failure on one agent does not stop the loop; the exit status becomes 1 if any lock fails or
  // anything still serves.
  int status = 0;
  for (const auto& id : ids) {
    // A start of the agent that runs meanwhile finishes first, and its
    // wrapper is then stopped too.
    auto agent = locked_agent(id);
    if (!agent) {
      status = 1;
      continue;
    }
    const auto still_served = start::stop_agent(*agent);
    for (const auto& line : still_served) say(stderr, line);
    // LIVE_STOPPED is printed only when the stop left nothing serving; otherwise the leftover
    // lines on stderr are the only report.
    if (still_served.empty()) {
      say(stdout, "LIVE_STOPPED:" + id);
    } else {
      status = 1;
    }
  }
  return status;
}

int run_list(const cli::LiveCommands::List&) {
  std::fputs(start::render_rows(start::collect_rows(false), false).c_str(), stdout);
  // Write errors from the buffered fputs show up at the flush, which turns them into exit status
  // 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_list_psyches(const cli::LiveCommands::ListPsyches&) {
  // Passing true selects psyche rows both when collecting and when rendering.
  std::fputs(start::render_rows(start::collect_rows(true), true).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kiv::live::cmd
