/*
 * Runs the SessionStart hook and supports it with helpers. run_plugin_session_start reads the
 * session id from hook input on standard input, finds the running executable, and rewrites the
 * settings JSON through compute_settings_update under the settings lock. It also appends export
 * lines to the CLAUDE_ENV_FILE script unless exports_kiv shows they are already current. Every
 * failure along the way becomes a warning on standard error. The session-resume step runs last in
 * every case, and its result is the exit status.
 */
#include "kiv/plugin_session_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/fdio.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/utf8.hpp"
#include "kiv/handlers.hpp"
#include "kiv/hook_input.hpp"
#include "kiv/resume.hpp"

namespace kiv::plugin_session_start {

namespace {

// Matches any export of KIV, whatever its quoting; exports_kiv uses it to find the last such line.
constexpr std::string_view kKivExportPrefix = "export KIV=";
// Matches only the double-quoted form, which parse_kiv needs in order to find the closing quote.
constexpr std::string_view kKivExport = "export KIV=\"";

// An empty value counts as unset, so an empty CLAUDE_CONFIG_DIR falls through to HOME.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Claude Code's settings and the env-script it hands a session hold a few
// KiB; anything past these is no file of theirs.
constexpr std::size_t kSettingsLimit = 4 * 1024 * 1024;
constexpr std::size_t kEnvFileLimit = 1024 * 1024;

// The settings text as JSON; an error naming what is wrong with it and where
// (not UTF-8, not JSON, nested too deep, a key given twice in one object).
Result<ojson> parse_settings(std::string_view text) {
  json_reader::Options options;
  // With duplicates refused, {"env":{},"env":{}} becomes an error and not a silent last-wins.
  options.refuse_duplicate_keys = true;
  auto parsed = json_reader::parse<ojson>(text, options);
  if (!parsed) return Error{parsed.problem.text()};
  return std::move(*parsed.value);
}

// Hands every line of an env-script to `on_line`: split at line feeds, a
// carriage return before the feed dropped, a last line without one counted.
template <typename OnLine>
void for_each_line(std::string_view script, OnLine&& on_line) {
  // Worked example: "a\r\nb" yields "a" then "b". A trailing "c\r" with no feed after it keeps its
  // carriage return, because the strip runs only when a feed was found.
  while (!script.empty()) {
    const auto nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }
}

void warn(const std::string& text) { fdio::write_all(STDERR_FILENO, "kiv plugin-session-start: " + text + "\n"); }

}  // namespace

std::optional<ojson> compute_settings_update(const ojson& settings, std::string_view kiv, std::string_view live) {
  // A root such as an array or a number is never rewritten; the file caller reports it as
  // Unchanged.
  if (!settings.is_object()) return std::nullopt;
  const auto env = settings.find("env");
  const bool env_is_object = env != settings.end() && env->is_object();
  if (env_is_object) {
    const auto k = env->find("KIV");
    const auto l = env->find("LIVE");
    // Both members must be strings with the exact texts. A KIV that matches beside a LIVE that is
    // a number still leads to a rewrite.
    if (k != env->end() && k->is_string() && k->get_ref<const std::string&>() == kiv && l != env->end() &&
        l->is_string() && l->get_ref<const std::string&>() == live) {
      return std::nullopt;
    }
  }
  // The copy is ordered_json, so every member outside env keeps its position in the written file.
  ojson updated = settings;
  if (env_is_object) {
    // Any other members already in env are kept; only KIV and LIVE are set.
    ojson& e = updated["env"];
    e["KIV"] = std::string(kiv);
    e["LIVE"] = std::string(live);
  } else {
    // Assigning to an existing member keeps its place; a new one goes last.
    ojson fresh = ojson::object();
    fresh["KIV"] = std::string(kiv);
    fresh["LIVE"] = std::string(live);
    updated["env"] = std::move(fresh);
  }
  return updated;
}

std::optional<std::string> parse_kiv(std::string_view env_script) {
  std::optional<std::string> found;
  for_each_line(env_script, [&](std::string_view line) {
    if (!line.starts_with(kKivExport)) return;
    line.remove_prefix(kKivExport.size());
    const auto close = line.find('"');
    // A later matching line overrides an earlier one. A line with no closing quote leaves the
    // earlier value in place.
    if (close != std::string_view::npos) found = std::string(line.substr(0, close));
  });
  return found;
}

fs::path settings_lock_path() { return kivery::locks_dir() / "claude-settings.lock"; }

std::optional<fs::path> settings_path() {
  // CLAUDE_CONFIG_DIR wins. USERPROFILE is tried only when HOME is unset or empty.
  if (auto dir = env_value("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / "settings.json";
  for (const char* home : {"HOME", "USERPROFILE"}) {
    if (auto dir = env_value(home)) return fs::path(*dir) / ".claude" / "settings.json";
  }
  return std::nullopt;
}

Result<SettingsOutcome> update_settings_file(const fs::path& path, std::string_view kiv, std::string_view live) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    // Write through a link (a dotfiles checkout), never over it.
    if (auto resolved = fs::canonical(path, ec); !ec) target = resolved;
  }
  if (!target.parent_path().empty()) {
    if (auto err = kivery::make_private_dirs(target.parent_path())) {
      return Error{target.parent_path().string() + ": " + err.message()};
    }
  }
  file_lock::LockFailure why = file_lock::LockFailure::Other;
  auto lock = file_lock::FileLock::acquire(settings_lock_path(), {file_lock::kHookPatience}, &why);
  // Busy is a success outcome and not an error, so the caller prints no warning for it.
  if (!lock && why == file_lock::LockFailure::Busy) return SettingsOutcome::Busy;
  if (!lock) return lock.error();

  // A missing file starts as {}, so the update creates it with an env object holding both texts.
  ojson settings = ojson::object();
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Only the permission bits are kept. mode stays empty when the file does not exist, and
    // write_durable then chooses.
    mode = st.st_mode & 07777;
    auto text = fileio::read_record(target, kSettingsLimit, fileio::Say::Caller);
    if (!text) return text.error();
    auto parsed = parse_settings(*text);
    if (!parsed) return Error{target.string() + ": " + parsed.error().message + "; left untouched"};
    settings = std::move(*parsed);
    // This also covers valid JSON whose root is not an object: the file is left as it is.
    if (!settings.is_object()) return SettingsOutcome::Unchanged;
  } else if (errno != ENOENT) {
    return Error{target.string() + ": " + std::strerror(errno)};
  }

  auto update = compute_settings_update(settings, kiv, live);
  if (!update) return SettingsOutcome::Unchanged;
  // The strict handler throws on text that is not UTF-8. The caller passes utf8::to_valid text,
  // and the thrown exception would reach its catch.
  const std::string text = update->dump(2, ' ', false, ojson::error_handler_t::strict) + "\n";
  if (auto written = fileio::write_durable(target, text, mode); !written) return written.error();
  return SettingsOutcome::Written;
}

std::string shell_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // Worked example: a$b"c becomes "a\$b\"c". Those four characters are the ones still special
    // inside double quotes.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string env_exports(std::string_view kiv, std::string_view live, std::optional<std::string_view> session_id) {
  // For /opt/kiv the output is export KIV="/opt/kiv" and then export LIVE="/opt/kiv live", each
  // ending in a line feed.
  std::string out = "export KIV=" + shell_quoted(kiv) + "\n" + "export LIVE=" + shell_quoted(live) + "\n";
  if (session_id) out += "export KIV_SESSION_ID=" + shell_quoted(*session_id) + "\n";
  return out;
}

bool exports_kiv(std::string_view script, std::string_view kiv) {
  std::optional<std::string_view> last;
  for_each_line(script, [&](std::string_view line) {
    if (line.starts_with(kKivExportPrefix)) last = line;
  });
  // If a matching line is followed by a later export KIV=/other, the result is false, and fresh
  // lines are appended behind it.
  return last && *last == std::string(kKivExportPrefix) + shell_quoted(kiv);
}

Result<bool> update_env_file(const fs::path& path, std::string_view kiv, std::string_view live,
                             std::optional<std::string_view> session_id) {
  std::string existing;
  if (auto text = fileio::read_record(path, kEnvFileLimit, fileio::Say::Caller); text) {
    existing = std::move(*text);
  } else if (!text.missing()) {
    return text.error();
  }
  // One variable a line: a path with a line feed in it cannot be one.
  if (kiv.find('\n') != std::string_view::npos) {
    return Error{"the path of the kiv executable holds a line feed; KIV and LIVE not exported to " + path.string()};
  }
  // False means the script already exports this path and nothing was written.
  if (exports_kiv(existing, kiv)) return false;

  std::string lines = env_exports(kiv, live, session_id);
  // Without this feed, the first export would join an unterminated last line of the script.
  if (!existing.empty() && existing.back() != '\n') lines.insert(0, "\n");
  // O_APPEND keeps the existing content. The mode 0644 applies only when the file is created here.
  auto opened = fileio::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!opened) return opened.error();
  const int fd = *opened;
  const bool ok = fdio::write_all(fd, lines);
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  ::close(fd);
  if (!ok) return Error{path.string() + ": " + std::strerror(err)};
  return true;
}

}  // namespace kiv::plugin_session_start

namespace kiv::cmd {

namespace pss = plugin_session_start;

int run_plugin_session_start(const cli::Commands::PluginSessionStart&, const resume::PsycheContext& context_of) {
  // The settings are a side job: nothing that goes wrong with them may cost
  // the session its resume context.
  try {
    std::optional<std::string> session_id;
    // A terminal on standard input carries no hook input, and reading it would wait on the user.
    if (!::isatty(STDIN_FILENO)) {
      if (auto input = hooks::read_hook_input(STDIN_FILENO); input && !input->session_id.empty()) {
        session_id = input->session_id;
      }
    }
    const std::filesystem::path exe = platform::current_exe();
    // Without the path there is nothing to write; only the resume step still runs.
    if (exe.empty()) {
      pss::warn("cannot tell where the kiv executable is; KIV and LIVE not updated");
    } else {
      const std::string kiv = exe.string();
      if (auto path = pss::settings_path()) {
        // JSON holds only UTF-8: a path that is not is written with
        // replacement characters, and the user is told.
        const std::string settings_kiv = utf8::to_valid(kiv);
        if (settings_kiv != kiv) {
          pss::warn("the path of the kiv executable is not UTF-8; KIV and LIVE in " + path->string() +
                    " name it with replacement characters");
        }
        // Unchanged and Busy both count as done and stay silent; only errors are reported.
        if (auto done = pss::update_settings_file(*path, settings_kiv, settings_kiv + " live"); !done) {
          pss::warn(done.error().message);
        }
      }
      // A shell script takes the path byte for byte.
      if (const char* env_file = std::getenv("CLAUDE_ENV_FILE"); env_file && *env_file) {
        // The env script gets the raw bytes of kiv, not the UTF-8-corrected form used for the
        // settings.
        if (auto done = pss::update_env_file(env_file, kiv, kiv + " live", session_id); !done) {
          pss::warn(done.error().message);
        }
      }
    }
  } catch (const FatalError& e) {
    pss::warn(e.message() + ": " + e.detail());
  } catch (const std::exception& e) {
    pss::warn(std::string("KIV and LIVE not updated: ") + e.what());
  }
  // This runs after every path above, including caught exceptions, and its status becomes the
  // hook's exit status.
  return run_session_resume({}, context_of);
}

}  // namespace kiv::cmd
