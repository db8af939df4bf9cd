// kiv: one start, one job. Parse the command line into its record, run the
// one handler of that record, and turn the outcome into the exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/help.hpp"
#include "cli/records.hpp"
#include "common/error.hpp"
#include "common/exe_mark.hpp"
#include "kiv/handlers.hpp"
#include "live/context.hpp"
#include "live/handlers.hpp"

namespace {

using kiv::cli::Commands;
using kiv::cli::LiveCommands;

int run_live(const LiveCommands& live) {
  namespace lc = kiv::live::cmd;
  return std::visit(
      [](const auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LiveCommands::Start>) return lc::run_start(c);
        else if constexpr (std::is_same_v<T, LiveCommands::Stop>) return lc::run_stop(c);
        else if constexpr (std::is_same_v<T, LiveCommands::List>) return lc::run_list(c);
        else if constexpr (std::is_same_v<T, LiveCommands::Commune>) return lc::run_commune(c);
        else if constexpr (std::is_same_v<T, LiveCommands::PulseWait>) return lc::run_pulse_wait(c);
        else if constexpr (std::is_same_v<T, LiveCommands::ListPsyches>) return lc::run_list_psyches(c);
        else if constexpr (std::is_same_v<T, LiveCommands::ContextSave>) return lc::run_context_save(c);
        else if constexpr (std::is_same_v<T, LiveCommands::PsycheDownload>) return lc::run_psyche_download(c);
        else if constexpr (std::is_same_v<T, LiveCommands::ClearPsyche>) return lc::run_clear_psyche(c);
        else if constexpr (std::is_same_v<T, LiveCommands::Revive>) return lc::run_revive(c);
        else if constexpr (std::is_same_v<T, LiveCommands::BootSpine>) return lc::run_boot_spine(c);
        else if constexpr (std::is_same_v<T, LiveCommands::Signoff>) return lc::run_signoff(c);
        else if constexpr (std::is_same_v<T, LiveCommands::AmendSignoff>) return lc::run_amend_signoff(c);
        else if constexpr (std::is_same_v<T, LiveCommands::Fork>) return lc::run_fork(c);
        else if constexpr (std::is_same_v<T, LiveCommands::PickSpec>) return lc::run_pick_spec(c);
        else static_assert(sizeof(T) == 0, "every live word needs a handler");
      },
      live.value);
}

int run_command(const Commands& command) {
  namespace kc = kiv::cmd;
  namespace lc = kiv::live::cmd;
  // The messaging side writes a starting session's context; the psyche's part
  // of it is the live agents' to read.
  const kiv::resume::PsycheContext psyche_context = kiv::live::context::download_payload_for_injection;
  return std::visit(
      [&psyche_context](const auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Commands::Setup>) return kc::run_setup(c);
        else if constexpr (std::is_same_v<T, Commands::Poll>) return kc::run_poll(c);
        else if constexpr (std::is_same_v<T, Commands::Send>) return kc::run_send(c);
        else if constexpr (std::is_same_v<T, Commands::Ring>) return kc::run_ring(c);
        else if constexpr (std::is_same_v<T, Commands::List>) return kc::run_list(c);
        else if constexpr (std::is_same_v<T, Commands::Whoami>) return kc::run_whoami(c);
        else if constexpr (std::is_same_v<T, Commands::Stop>) return kc::run_stop(c);
        else if constexpr (std::is_same_v<T, Commands::CleanupSession>) return kc::run_cleanup_session(c);
        else if constexpr (std::is_same_v<T, Commands::GsdSetup>) return kc::run_gsd_setup(c);
        else if constexpr (std::is_same_v<T, Commands::Reboot>) return kc::run_reboot(c);
        else if constexpr (std::is_same_v<T, Commands::Signoff>) return kc::run_signoff(c);
        else if constexpr (std::is_same_v<T, Commands::Stash>) return kc::run_stash(c);
        else if constexpr (std::is_same_v<T, Commands::Reply>) return kc::run_reply(c);
        else if constexpr (std::is_same_v<T, Commands::SessionResume>) return kc::run_session_resume(c, psyche_context);
        else if constexpr (std::is_same_v<T, Commands::PluginSessionStart>) return kc::run_plugin_session_start(c, psyche_context);
        else if constexpr (std::is_same_v<T, Commands::Live>) return run_live(c.command);
        else if constexpr (std::is_same_v<T, Commands::NewAlarm>) return kc::run_new_alarm(c);
        else if constexpr (std::is_same_v<T, Commands::HookSubagentStart>) return kc::run_hook_subagent_start(c);
        else if constexpr (std::is_same_v<T, Commands::HookSubagentStop>) return kc::run_hook_subagent_stop(c);
        else if constexpr (std::is_same_v<T, Commands::ListWorking>) return kc::run_list_working(c);
        else if constexpr (std::is_same_v<T, Commands::PsycheWrapper>) return lc::run_psyche_wrapper(c);
        else if constexpr (std::is_same_v<T, Commands::SpineWrapper>) return lc::run_spine_wrapper(c);
        else if constexpr (std::is_same_v<T, Commands::TouchWrapper>) return lc::run_touch_wrapper(c);
        else if constexpr (std::is_same_v<T, Commands::HookCheck>) return kc::run_hook_check(c);
        else if constexpr (std::is_same_v<T, Commands::HookIdle>) return kc::run_hook_idle(c);
        else if constexpr (std::is_same_v<T, Commands::HookPrompt>) return kc::run_hook_prompt(c);
        else if constexpr (std::is_same_v<T, Commands::Doctor>) return kc::run_doctor(c);
        else if constexpr (std::is_same_v<T, Commands::EchoCommune>) return kc::run_echo_commune(c);
        else static_assert(sizeof(T) == 0, "every top-level word needs a handler");
      },
      command.value);
}

// Writes the whole text; a closed stream is not worth a crash.
void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int run(int argc, char** argv) {
  // A reader that goes away must never end kiv: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file size limit: a write past it fails with EFBIG, and the
  // command reports that like any other failed write.
  std::signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = kiv::cli::Cli::parse_command_line(args);
  if (!parsed) {
    const auto& err = parsed.error();
    write_all(err.use_stderr() ? stderr : stdout, err.text);
    return err.exit_code();
  }

  const kiv::cli::Cli& cli = parsed.value();
  try {
    if (!cli.command) {
      // Nothing chosen (e.g. `kiv --`): show what there is to choose from.
      write_all(stdout, kiv::cli::render_root_help(args.empty() ? std::string() : args[0]));
      return 0;
    }
    return run_command(*cli.command);
  } catch (const kiv::FatalError& e) {
    write_all(stderr, std::string(e.what()) + "\n");
    return 1;
  } catch (const std::exception& e) {
    // Anything else a handler let through still ends as a plain failure,
    // not as an abort.
    write_all(stderr, std::string("kiv: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace

// What makes this program kiv to a stop, whatever its file is called.
KIV_EXE_MARK;

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // Every handler has closed what it opened by now; the destructors of the
  // runtime's own statics have nothing left to do but touch pages a
  // short-lived start never needed. Only the buffered output must go.
  std::fflush(nullptr);
  std::_Exit(status);
}
