// Handlers of the live words (`kiv live ...`) and of the background loops of
// live agents. Each returns the process's exit status.
#pragma once

#include "cli/records.hpp"

namespace kiv::live::cmd {

int run_start(const cli::LiveCommands::Start& cmd);
int run_stop(const cli::LiveCommands::Stop& cmd);
int run_list(const cli::LiveCommands::List& cmd);
int run_commune(const cli::LiveCommands::Commune& cmd);
int run_pulse_wait(const cli::LiveCommands::PulseWait& cmd);
int run_list_psyches(const cli::LiveCommands::ListPsyches& cmd);
int run_context_save(const cli::LiveCommands::ContextSave& cmd);
int run_psyche_download(const cli::LiveCommands::PsycheDownload& cmd);
int run_clear_psyche(const cli::LiveCommands::ClearPsyche& cmd);
int run_revive(const cli::LiveCommands::Revive& cmd);
int run_boot_spine(const cli::LiveCommands::BootSpine& cmd);
int run_signoff(const cli::LiveCommands::Signoff& cmd);
int run_amend_signoff(const cli::LiveCommands::AmendSignoff& cmd);
int run_fork(const cli::LiveCommands::Fork& cmd);
int run_pick_spec(const cli::LiveCommands::PickSpec& cmd);

// Top-level hidden words started by kiv itself.
int run_psyche_wrapper(const cli::Commands::PsycheWrapper& cmd);
int run_spine_wrapper(const cli::Commands::SpineWrapper& cmd);
int run_touch_wrapper(const cli::Commands::TouchWrapper& cmd);

}  // namespace kiv::live::cmd
