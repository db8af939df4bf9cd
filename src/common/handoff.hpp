// Handing running processes over to a newly installed plugin executable:
// the manifest lookup, the same-file test, the hand-off check (which runs a
// new install only when nobody else may change it, and takes it only when it
// answers as kiv), the names of the environment variables that mark a
// hand-over, and a plain child run on our own standard streams.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/win_spawn.hpp"

namespace kiv::handoff {

namespace fs = std::filesystem;

// Set to "1" by a psyche wrapper for its inner poll run.
inline constexpr const char* UNDER_WRAPPER_ENV = "KIV_UNDER_WRAPPER";
// Set to "1" by a wrapper that hands over, for the new wrapper process.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "ZEM_WRAPPER_HANDOFF";
// Set for a process that a hand-over started (a poll's successor, a
// wrapper's successor and that wrapper's inner polls), to the install it came
// from in the form of origin_text. The poll and the wrapper it starts read
// it so as not to hand over to that install again.
inline constexpr const char* HANDOFF_CHILD_ENV = "KIV_HANDOFF_CHILD";

// Set by a psyche wrapper for its inner poll to the installs that rest in
// the wrapper (rests_text), so that the poll leaves them alone even when
// the rest record cannot be written.
inline constexpr const char* HANDOFF_RESTS_ENV = "KIV_HANDOFF_RESTS";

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

// One version of an install's executable: the file that its bin/kiv leads
// to, every link followed, and that file's stamp when it was checked.
struct Install {
  fs::path file;
  fileio::FileStamp stamp;
  // The file itself, opened where it was checked: what is probed and run is
  // the file open here, never `file` looked up again. None for an install
  // only named (in a rest record or the hand-over variable).
  std::shared_ptr<const win_spawn::detail::Fd> opened;
  // The same file in the same state, whether open or not.
  bool operator==(const Install& o) const { return file == o.file && stamp == o.stamp; }
};

// The file that `path` leads to when it may decide what kiv runs; else why
// not. The path is followed one name at a time, every link on the way
// included: each link must belong to the user or root, each folder looked in
// must belong to the user or root with nobody else allowed to write it (a
// folder that others may write passes only with its sticky bit set, as /tmp
// has it, which keeps them from renaming or removing what is ours inside),
// and the file at the end must be a regular file of the user or root that
// nobody but the user and root may write. Nobody else can then change what
// the path leads to. The file is opened as it is checked (Install::opened).
Result<Install> trusted_file(const fs::path& path);

// The descriptor of `install` to run it by, once its file is still the one
// checked (device and inode) and holds what it held then (size and
// modification time); else why not.
Result<int> runnable(const Install& install);

// Replaces this process with `install` run with `argv` (runnable(), then
// win_spawn::detail::exec_open_file). Back only when that failed: the errno.
int exec_install(const Install& install, char* const argv[]);

// The reason of trusted_file, or none when `path` may decide what kiv runs.
std::optional<std::string> untrusted_reason(const fs::path& path);

// The value of HANDOFF_CHILD_ENV for a process started from `install`:
// the five numbers of its stamp and its path, separated by spaces.
std::string origin_text(const Install& install);
// The install that a value of HANDOFF_CHILD_ENV names; none for any other
// value ("1" among them).
std::optional<Install> origin_of(std::string_view text);

// Whether `out` is kiv's version line: "kiv ", a version that begins with a
// digit (then digits, letters, ".", "+" or "-"), a line feed, nothing more.
bool is_version_line(std::string_view out);

// How long a new install has to answer `--version`.
inline constexpr std::chrono::seconds kProbeLimit{3};
// How long an install that failed rests before it is tried again, as long as
// it stays the same file; a changed file is tried at the next check. The
// rest holds for every kiv process of the data home.
inline constexpr std::chrono::seconds kRetryPause{60};

// Why `exe --version` did not exit with code 0 after printing kiv's version
// line within kProbeLimit; none when it did. Its standard input and error
// are /dev/null, and it leads a process group of its own, which is killed
// when the limit passes, when `cancel` holds a non-zero value, or when it
// prints more than a version line.
// The file run is the one open in `install` (runnable()); given a path,
// the file there is opened first and run through that descriptor.
std::optional<std::string> probe_failure(const Install& install,
                                         const volatile std::sig_atomic_t* cancel = nullptr);
std::optional<std::string> probe_failure(const fs::path& exe,
                                         const volatile std::sig_atomic_t* cancel = nullptr);

struct CheckOptions {
  // Told why an install (or the manifest naming it) is not taken: each text
  // once per process.
  std::function<void(const std::string&)> tell;
  // A stop of the caller ends a running probe.
  const volatile std::sig_atomic_t* cancel = nullptr;
  // The install this process came from by a hand-over: it is not taken
  // again while it is the same file.
  std::optional<Install> came_from;
  // Whether a new install answers its probe before it is named. Without the
  // probe an install is named as soon as it may be trusted and does not
  // rest: a wrapper's inner poll leaves the probe to its wrapper.
  bool probe = true;
};

// The install to hand over to: bin/kiv inside the manifest's install path,
// when it exists, is not the running executable, passes trusted_file (as
// the manifest itself must, which is read where trusted_file leads), is not
// the install `came_from`, does not rest, and answers its probe. One process
// of the data home probes at a time: while another does, the answer is
// none. An install that fails its probe rests for kRetryPause unless it
// changes. None otherwise (no manifest, unreadable or malformed manifest, no
// install record, nothing there, our own file, our own path unknown,
// refused).
std::optional<Install> handoff_available(const CheckOptions& options = {});

// Lets `install` rest as after a failed probe, for every kiv process of the
// data home: a start of it failed after the check had taken it. The record's
// lock is waited for a command's patience, and no longer once `stop` (a
// loop's stop flag) is set; without the lock the rest holds in this process.
void hold_back(const Install& install, const volatile std::sig_atomic_t* stop = nullptr);

// Whether `install` rests: it failed here or in another process of the data
// home less than kRetryPause ago, and has not changed since. A process
// keeps the rests it made (or was passed in HANDOFF_RESTS_ENV) itself as
// well, so that a rest record that cannot be written or read never makes it
// probe at every check.
bool holding_back(const Install& install);

// The rests this process keeps, one line each, for HANDOFF_RESTS_ENV.
std::string rests_text();

// The detached start (own session, null streams), under its Unix name.
using win_spawn::spawn_detached_unix;

// Runs `exe` with `args` on our standard input, output and error, with `env`
// set on top of our environment (nothing cleared), and waits for it. The
// exit code, -1 when a signal ended the child; an error when it could not be
// started or waited for.
Result<std::int32_t> spawn_and_wait_inherit_stdio(const fs::path& exe, const std::vector<std::string>& args,
                                                  const win_spawn::EnvPairs& env);

}  // namespace kiv::handoff
