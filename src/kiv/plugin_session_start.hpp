// `plugin-session-start`: the plugin's SessionStart hook. It keeps `KIV` and
// `LIVE` in the `env` object of Claude Code's settings in step with the
// running executable, exports them (and the session id) through
// CLAUDE_ENV_FILE, and writes the session-resume context.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::plugin_session_start {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// None when nothing needs writing (a root that is not an object, or an `env`
// object whose KIV and LIVE texts already equal `kiv` and `live`); otherwise
// the whole new settings, every member in its place, `env` holding the two
// texts (added last when missing, replaced in place when not an object).
std::optional<ojson> compute_settings_update(const ojson& settings, std::string_view kiv,
                                             std::string_view live);

// The value of the last line that begins with `export KIV="` and has a
// closing quote; none when no line does.
std::optional<std::string> parse_kiv(std::string_view env_script);

// $CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json; none when
// no home is known.
std::optional<fs::path> settings_path();

// The lock that every update of Claude Code's settings holds: in the data
// home's locks directory, never beside the settings.
fs::path settings_lock_path();

// Busy: another process kept the settings lock past a hook's patience (a
// session starting beside this one writes the same values); nothing was read.
enum class SettingsOutcome { Unchanged, Written, Busy };

// Reads the settings file (a missing one counts as {} and is created with
// its directory), and writes the update when one is due: pretty (two-space
// indent, final line feed), through a temporary file and a rename, keeping
// the file's mode, under an exclusive lock of settings_lock_path(), waited
// for at most file_lock::kHookPatience. A file
// that is not UTF-8, not JSON, nested deeper than the JSON reader takes, or
// holds a key twice is left untouched: the error says why and where.
Result<SettingsOutcome> update_settings_file(const fs::path& path, std::string_view kiv, std::string_view live);

// `value` between double quotes, with '"', '\', '$' and '`' escaped for the shell.
std::string shell_quoted(std::string_view value);

// The export lines for KIV, LIVE and, when given, KIV_SESSION_ID.
std::string env_exports(std::string_view kiv, std::string_view live, std::optional<std::string_view> session_id);

// Whether the last line of `script` that begins with `export KIV=` is the
// line that env_exports writes for `kiv`. The line is compared whole, as
// written: the quoted form of a path with quotes, backslashes, "$" or "`" in
// it reads back through parse_kiv as another text.
bool exports_kiv(std::string_view script, std::string_view kiv);

// Appends env_exports to the env-script at `path` unless exports_kiv holds
// for it already. True when lines were appended. A path with a line feed in
// it is refused (an export is one line) and the script left alone.
Result<bool> update_env_file(const fs::path& path, std::string_view kiv, std::string_view live,
                             std::optional<std::string_view> session_id);

}  // namespace kiv::plugin_session_start
