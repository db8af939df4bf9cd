// The idle hook (`hook-idle`): when a live agent's Claude Code session stands
// idle at its prompt, arm the echo sentinel `.more-done` in the psyche's perch
// directory. The psyche wrapper's gate fires the echo commune once the
// sentinel has stood for its window.
//
// It runs at every idle notification, so it opens no database and makes no
// network call; it prints nothing and never fails the hook.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::hook_idle {

namespace fs = std::filesystem;

// The sentinel of a psyche perch: `.more-done` in its directory.
fs::path sentinel_path(std::string_view psyche_id);

// The psyche perch of Self: "<self_id>-psyche".
std::string psyche_perch_id(std::string_view self_id);

// Arms the sentinel of Self's psyche when KIV_ECHO_COMMUNE is unset or empty,
// Self's record is live with a session id, and the psyche's `ready` file
// exists. A missing sentinel is created empty; one that holds bytes is
// emptied in place; an empty one is left untouched, so that its age holds
// even where the file system keeps no creation time and the modification
// time stands in. Prints nothing; failures end the call silently.
void maybe_write_more_done_sentinel(std::string_view self_id);

// Self's perch for an idle session: the first perch of the kivery directory,
// in listing order, whose record is live and holds `session_id`; worker
// perches never count. Creates nothing.
std::optional<std::string> find_self_perch(const fs::path& kivery, std::string_view session_id);

// The whole hook: reads the Notification input from `in_fd`, finds Self and
// arms its psyche's sentinel. Always 0.
int run_idle_hook(int in_fd);

}  // namespace kiv::hook_idle
