// One handler per command record. Each returns the process's exit status.
//
// Messaging commands and hook handlers live here (namespace kiv::cmd); the
// live words and the three background loops that belong to live agents
// (_psyche-wrapper, _spine-wrapper, _touch-wrapper) are in live/handlers.hpp.
#pragma once

#include "cli/records.hpp"
#include "kiv/resume.hpp"

namespace kiv::cmd {

int run_setup(const cli::Commands::Setup& cmd);
int run_poll(const cli::Commands::Poll& cmd);
int run_send(const cli::Commands::Send& cmd);
int run_ring(const cli::Commands::Ring& cmd);
int run_list(const cli::Commands::List& cmd);
int run_whoami(const cli::Commands::Whoami& cmd);
int run_stop(const cli::Commands::Stop& cmd);
int run_cleanup_session(const cli::Commands::CleanupSession& cmd);
int run_gsd_setup(const cli::Commands::GsdSetup& cmd);
int run_reboot(const cli::Commands::Reboot& cmd);
int run_signoff(const cli::Commands::Signoff& cmd);
int run_stash(const cli::Commands::Stash& cmd);
int run_reply(const cli::Commands::Reply& cmd);
// Both write the session-resume context, with the psyche context that
// `context_of` reads (the live agents' reader, passed in by main).
int run_session_resume(const cli::Commands::SessionResume& cmd, const resume::PsycheContext& context_of);
int run_plugin_session_start(const cli::Commands::PluginSessionStart& cmd,
                             const resume::PsycheContext& context_of);
int run_new_alarm(const cli::Commands::NewAlarm& cmd);
int run_hook_subagent_start(const cli::Commands::HookSubagentStart& cmd);
int run_hook_subagent_stop(const cli::Commands::HookSubagentStop& cmd);
int run_list_working(const cli::Commands::ListWorking& cmd);
int run_hook_check(const cli::Commands::HookCheck& cmd);
int run_hook_idle(const cli::Commands::HookIdle& cmd);
int run_hook_prompt(const cli::Commands::HookPrompt& cmd);
int run_doctor(const cli::Commands::Doctor& cmd);
int run_echo_commune(const cli::Commands::EchoCommune& cmd);

}  // namespace kiv::cmd
