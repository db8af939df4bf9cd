// Handing running processes over to a newly installed plugin executable:
// the manifest lookup, the same-file test, the hand-off check, the names of
// the environment variables that mark a hand-over, and a plain child run on
// our own standard streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/win_spawn.hpp"

namespace kiv::handoff {

namespace fs = std::filesystem;

// Set to "1" by a psyche wrapper for its inner poll run.
inline constexpr const char* UNDER_WRAPPER_ENV = "KIV_UNDER_WRAPPER";
// Set to "1" by a wrapper that hands over, for the new wrapper process.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "ZEM_WRAPPER_HANDOFF";
// Read by a receive loop to learn that a hand-off started it.
inline constexpr const char* HANDOFF_CHILD_ENV = "KIV_HANDOFF_CHILD";

// The plugin key of kiv in Claude Code's installed-plugins manifest.
inline constexpr const char* PLUGIN_KEY = "zem@tamrek";

// The "installPath" text of the first install record of "zem@tamrek", or
// none when any step of the way is missing or of the wrong type.
std::optional<std::string> extract_install_path(const nlohmann::json& manifest);
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// True when both paths name one file: equal component by component (no file
// system access), or equal once both are canonicalized. False whenever a
// canonicalization fails.
bool is_same_file(const fs::path& a, const fs::path& b);

// Environment variable names compare exactly on Linux.
bool env_key_eq(std::string_view a, std::string_view b);

// CLAUDE_CONFIG_DIR/plugins/installed_plugins.json when CLAUDE_CONFIG_DIR is
// set and not empty, else ~/.claude/plugins/installed_plugins.json (HOME,
// then USERPROFILE); none when no home is known.
std::optional<fs::path> plugin_manifest_path();

// The executable inside an install directory: bin/kiv.
fs::path executable_in_install(const fs::path& install_path);

// The executable to hand over to: bin/kiv inside the manifest's install
// path, when it exists and is not the running executable. None otherwise
// (no manifest, unreadable or malformed manifest, no install record, nothing
// there, our own file, or our own path unknown).
std::optional<fs::path> handoff_available();

// Runs `exe` with `args` on our standard input, output and error, with `env`
// set on top of our environment (nothing cleared), and waits for it. The
// exit code, -1 when a signal ended the child; an error when it could not be
// started or waited for.
// The detached start (own session, null streams), under its Unix name.
using win_spawn::spawn_detached_unix;

Result<std::int32_t> spawn_and_wait_inherit_stdio(const fs::path& exe, const std::vector<std::string>& args,
                                                  const win_spawn::EnvPairs& env);

}  // namespace kiv::handoff
