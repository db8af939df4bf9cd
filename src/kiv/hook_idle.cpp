#include "kiv/hook_idle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/handlers.hpp"
#include "kiv/hook_input.hpp"
#include "kiv/hooks.hpp"

namespace kiv::hook_idle {

namespace {

constexpr const char* ECHO_COMMUNE_GUARD = "KIV_ECHO_COMMUNE";

// Set to a non-empty text; a value that is not UTF-8 is no text and guards
// nothing.
bool guard_set() {
  const char* v = std::getenv(ECHO_COMMUNE_GUARD);
  return v != nullptr && *v != '\0' && utf8::is_valid(v);
}

bool is_live_with_session(const InfoJson& rec) {
  return rec.state == PerchState::Live && !rec.session_id.empty();
}

}  // namespace

fs::path sentinel_path(std::string_view psyche_id) {
  return kivery::perch_dir(psyche_id) / ".more-done";
}

std::string psyche_perch_id(std::string_view self_id) { return serving::psyche_perch_of(self_id); }

void maybe_write_more_done_sentinel(std::string_view self_id) {
  if (guard_set()) return;
  if (!kivery::is_valid_perch_id(self_id)) return;
  const auto rec = read_perch_record(kivery::perch_dir(self_id));
  if (!rec || !is_live_with_session(*rec)) return;
  const std::string psyche_id = psyche_perch_id(self_id);
  struct stat st {};
  if (::stat(kivery::ready_file(psyche_id).c_str(), &st) != 0) return;

  const fs::path sentinel = sentinel_path(psyche_id);
  // An empty sentinel is already armed. Opening it again with truncation
  // would move its modification time, which stands in for the creation time
  // where the file system keeps none, and restart the window.
  if (::stat(sentinel.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return;
  (void)fileio::write_all(sentinel, "");
}

std::optional<std::string> find_self_perch(const fs::path& kivery, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  for (auto& name : kivery::entry_names(kivery)) {
    if (!kivery::is_valid_perch_id(name) || !utf8::is_valid(name)) continue;
    if (kivery::is_worker_perch(name)) continue;
    const auto rec = read_perch_record(kivery / name);
    if (!rec || !is_live_with_session(*rec) || rec->session_id != session_id) continue;
    return name;
  }
  return std::nullopt;
}

int run_idle_hook(int in_fd) {
  try {
    const auto in = hooks::read_hook_input(in_fd);
    if (!in || in->session_id.empty()) return 0;
    const auto kivery = kivery::existing_kivery_dir();
    if (!kivery) return 0;
    if (const auto self_id = find_self_perch(*kivery, in->session_id)) {
      maybe_write_more_done_sentinel(*self_id);
    }
  } catch (...) {
    // An idle notification must never fail.
  }
  return 0;
}

}  // namespace kiv::hook_idle

namespace kiv::cmd {

int run_hook_idle(const cli::Commands::HookIdle&) { return hook_idle::run_idle_hook(STDIN_FILENO); }

}  // namespace kiv::cmd
