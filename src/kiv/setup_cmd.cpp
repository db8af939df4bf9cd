// `setup ID [MODE]`: registers a perch without listening on it: its
// directory, its record and its spool, but no `ready`.
#include <cstdio>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/handlers.hpp"
#include "kiv/session.hpp"
#include "kiv/setup.hpp"

namespace kiv::cmd {

int run_setup(const cli::Commands::Setup& cmd) {
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  };
  if (!kivery::is_valid_perch_id(cmd.id)) return fail(setup::invalid_perch_id_text(cmd.id));
  if (auto st = setup::ensure_perch(cmd.id, /*with_spool=*/true); !st) return fail(st.error().message);

  const auto existing = setup::existing_record(cmd.id);
  setup::RecordRequest request;
  request.id = cmd.id;
  request.mode = cmd.mode;
  request.state = PerchState::Listener;
  request.session_id = session::resolve_session_id(std::nullopt);
  // Nothing listens yet; a poll that serves the perch right now keeps its pid.
  request.pid = PidValue::text("BUSY");
  bool running = false;
  if (existing) {
    if (auto pid = existing->pid.as_number(); pid && platform::process_answers(*pid)) {
      request.pid = existing->pid;
      running = true;
    }
  }
  request.parent_pid = resume::find_claude_ancestor_pid();
  InfoJson record = setup::build_record(request, existing);
  if (running) {
    // The running poll's session clean-up must still find it: its state,
    // session id and working directory stay as that poll wrote them.
    record.state = existing->state;
    record.session_id = existing->session_id;
    record.cwd = existing->cwd;
  }
  if (auto st = setup::write_record(cmd.id, record); !st) {
    return fail(st.error().message);
  }
  std::printf("%s\n", cmd.id.c_str());
  return 0;
}

}  // namespace kiv::cmd
