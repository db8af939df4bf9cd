#include "common/handoff.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/decimal.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/platform/accounts.hpp"
#include "common/platform/process.hpp"
#include "common/time.hpp"

namespace kiv::handoff {

namespace {

template <typename Json>
std::optional<std::string> extract_install_path_impl(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find(PLUGIN_KEY);
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->template get<std::string>();
}

// The components of a path as a comparison sees them: doubled separators,
// a trailing separator and "." components after the first are ignored.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  std::size_t i = 0;
  if (p[0] == '/') {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  bool first = true;
  while (i < p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(i, slash - i);
    if (!part.empty()) {
      // A leading "." of a relative path is kept; any other "." is not.
      if (part != "." || (first && out.empty())) out.push_back(part);
      first = false;
    }
    i = slash;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::json& manifest) {
  return extract_install_path_impl(manifest);
}

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
  return extract_install_path_impl(manifest);
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (components(a.string()) == components(b.string())) return true;
  std::error_code ec_a, ec_b;
  fs::path ca = fs::canonical(a, ec_a);
  if (ec_a) return false;
  fs::path cb = fs::canonical(b, ec_b);
  if (ec_b) return false;
  return components(ca.string()) == components(cb.string());
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

std::optional<fs::path> plugin_manifest_path() {
  const fs::path tail = fs::path("plugins") / "installed_plugins.json";
  if (auto dir = env_value("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / tail;
  if (auto home = env_value("HOME")) return fs::path(*home) / ".claude" / tail;
  if (auto profile = env_value("USERPROFILE")) return fs::path(*profile) / ".claude" / tail;
  return std::nullopt;
}

fs::path executable_in_install(const fs::path& install_path) { return install_path / "bin" / "kiv"; }

namespace {

using Clock = std::chrono::steady_clock;

std::string other_owner(const fs::path& p, uid_t owner) {
  return p.string() + " belongs to another user (uid " + std::to_string(owner) + ")";
}

// The words of a fault on the way to the file that `path` names.
std::string fault_text(const platform::WayFault& fault) {
  using Kind = platform::WayFault::Kind;
  switch (fault.kind) {
    case Kind::kOtherOwner:
      return other_owner(fault.at, fault.owner);
    case Kind::kOthersWrite:
      return "others may write " + fault.at.string();
    case Kind::kFailed:
      break;
  }
  return fault.at.string() + ": " + std::strerror(fault.error);
}

// "DEV INO SIZE MTIME_NS CTIME_NS PATH": an install as the hand-over variable
// and the rest record write it.
std::string install_text(const Install& install) {
  const fileio::FileStamp& s = install.stamp;
  return std::to_string(s.dev) + ' ' + std::to_string(s.ino) + ' ' + std::to_string(s.size) + ' ' +
         std::to_string(s.mtime_ns) + ' ' + std::to_string(s.ctime_ns) + ' ' + install.file.string();
}

std::optional<Install> parse_install(std::string_view text) {
  Install install;
  fileio::FileStamp& s = install.stamp;
  if (!take_number(text, s.dev) || !take_number(text, s.ino) || !take_number(text, s.size) ||
      !take_number(text, s.mtime_ns) || !take_number(text, s.ctime_ns)) {
    return std::nullopt;
  }
  if (text.empty() || text.front() != '/') return std::nullopt;
  s.exists = true;
  install.file = fs::path(std::string(text));
  return install;
}

// The rests of the data home: in the kivery directory, one record per
// install, each "UNTIL " (Unix seconds) and the install's text, ended by a
// NUL byte (which no path holds). Written whole under the sibling lock,
// which a process also holds while it probes.
constexpr const char* kRestRecord = ".handoff-rests";
fs::path rest_record() { return kivery::kivery_dir() / kRestRecord; }
fs::path rest_lock() { return file_lock::sibling_lock_path(rest_record()); }

// The record holds a few rests of a few hundred bytes each.
constexpr std::size_t kRestRecordLimit = 64 * 1024;

struct Rest {
  std::int64_t until = 0;
  Install install;
};

// The rests in `text`, each ended by `end`, that hold at `now`. A rest that
// does not read is none, and neither is one that would last longer than a
// pause from now: it was written under another clock.
std::vector<Rest> parse_rests(std::string_view left, char end_mark, std::int64_t now) {
  std::vector<Rest> rests;
  for (auto end = left.find(end_mark); end != std::string_view::npos; end = left.find(end_mark)) {
    std::string_view one = left.substr(0, end);
    left.remove_prefix(end + 1);
    Rest rest;
    if (!take_number(one, rest.until) || rest.until <= now || rest.until > now + kRetryPause.count()) continue;
    if (auto install = parse_install(one)) {
      rest.install = std::move(*install);
      rests.push_back(std::move(rest));
    }
  }
  return rests;
}

// The rests this process knows of whether or not the record could be
// written: its own, and those its wrapper passed on in HANDOFF_RESTS_ENV
// (lines, as the record writes them).
std::vector<Rest>& own_rests() {
  static std::vector<Rest> rests = [] {
    const char* passed = std::getenv(HANDOFF_RESTS_ENV);
    return passed ? parse_rests(passed, '\n', time::now_epoch_or_zero()) : std::vector<Rest>{};
  }();
  return rests;
}

// The rests of the record and of this process that hold at `now`.
std::vector<Rest> read_rests(std::int64_t now) {
  std::vector<Rest> rests;
  for (const auto& rest : own_rests()) {
    if (rest.until > now) rests.push_back(rest);
  }
  // Looking makes nothing: without a kivery directory nothing rests.
  const auto dir = kivery::existing_kivery_dir();
  if (!dir) return rests;
  auto text = fileio::read_record(*dir / kRestRecord, kRestRecordLimit);
  if (!text) return rests;
  for (auto& rest : parse_rests(*text, '\0', now)) rests.push_back(std::move(rest));
  return rests;
}

// Lets `install` rest in this process from now on, in place of any earlier
// rest of its path; rests that have passed are dropped. The rest it keeps.
Rest rest_here(const Install& install) {
  const std::int64_t now = time::now_epoch_or_zero();
  const Rest fresh{now + kRetryPause.count(), install};
  auto& own = own_rests();
  std::erase_if(own, [&](const Rest& r) { return r.until <= now || r.install.file == install.file; });
  own.push_back(fresh);
  return fresh;
}

// The same, and in the record for every process of the data home. The
// caller holds rest_lock() when it can: this process keeps the rest whether
// or not the record takes it.
void rest_locked(const Install& install) {
  const Rest fresh = rest_here(install);
  const std::int64_t now = time::now_epoch_or_zero();
  std::string text;
  for (const auto& rest : read_rests(now)) {
    if (rest.install.file == install.file) continue;
    text += std::to_string(rest.until) + ' ' + install_text(rest.install) + '\0';
  }
  text += std::to_string(fresh.until) + ' ' + install_text(install) + '\0';
  (void)kivery::atomic_write_string(rest_record(), text);
}

}  // namespace

bool holding_back(const Install& install) {
  for (const auto& rest : read_rests(time::now_epoch_or_zero())) {
    if (rest.install == install) return true;
  }
  return false;
}

void hold_back(const Install& install, const volatile std::sig_atomic_t* stop) {
  // A lock that cannot be taken keeps the rest in this process alone.
  // A damaged lock file guards nothing: the record is written without it,
  // as a probe writes it.
  file_lock::LockFailure why = file_lock::LockFailure::Other;
  auto lock = file_lock::FileLock::acquire(rest_lock(), {file_lock::kCommandPatience, stop}, &why);
  if (!lock && (why == file_lock::LockFailure::Busy || why == file_lock::LockFailure::Stopped)) {
    (void)rest_here(install);
    return;
  }
  rest_locked(install);
}

std::string rests_text() {
  const std::int64_t now = time::now_epoch_or_zero();
  std::string text;
  for (const auto& rest : own_rests()) {
    const std::string one = install_text(rest.install);
    if (rest.until <= now || one.find('\n') != std::string::npos) continue;
    text += std::to_string(rest.until) + ' ' + one + '\n';
  }
  return text;
}

std::string origin_text(const Install& install) { return install_text(install); }

std::optional<Install> origin_of(std::string_view text) { return parse_install(text); }

namespace {

void tell_once(const CheckOptions& o, const std::string& text) {
  static std::set<std::string> told;
  if (o.tell && told.insert(text).second) o.tell(text);
}

// Claude Code's manifest lists every plugin installed, a few KiB each.
constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;

// The most a version line may take; more output is no version line.
constexpr std::size_t kMaxAnswer = 256;

// The file at `path` opened without following a link at the end, with its
// status in `st`; none, errno set, when it cannot be.
std::shared_ptr<const win_spawn::detail::Fd> open_file(const fs::path& path, struct stat& st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  auto opened = std::make_shared<const win_spawn::detail::Fd>(fd);
  if (::fstat(fd, &st) != 0) return nullptr;
  return opened;
}

}  // namespace

Result<Install> trusted_file(const fs::path& path) {
  const platform::Way way = platform::follow_trusted_way(path);
  if (way.fault) return Error{fault_text(*way.fault)};
  if (!S_ISREG(way.st.st_mode)) return Error{way.end.string() + " is not a regular file"};
  // What is judged is the file open from here on.
  struct stat st {};
  auto opened = open_file(way.end, st);
  if (!opened) return Error{way.end.string() + ": " + std::strerror(errno)};
  if (st.st_dev != way.st.st_dev || st.st_ino != way.st.st_ino) {
    return Error{way.end.string() + " was replaced while it was checked"};
  }
  if (!platform::owned_by_us(st)) return Error{other_owner(way.end, st.st_uid)};
  if (platform::outsiders_may_write(way.end, st)) return Error{"others may write " + way.end.string()};
  return Install{way.end, fileio::stamp_of(st), std::move(opened)};
}

Result<int> runnable(const Install& install) {
  if (!install.opened || install.opened->get() < 0) return Error{install.file.string() + " was never checked"};
  struct stat st {};
  if (::fstat(install.opened->get(), &st) != 0) return Error{install.file.string() + ": " + std::strerror(errno)};
  // Its change time moves as its names do (a rename over it, an exchange);
  // what it holds and which file it is do not.
  const fileio::FileStamp now = fileio::stamp_of(st);
  const fileio::FileStamp& was = install.stamp;
  if (now.dev != was.dev || now.ino != was.ino || now.size != was.size || now.mtime_ns != was.mtime_ns) {
    return Error{install.file.string() + " changed since it was checked"};
  }
  return install.opened->get();
}

int exec_install(const Install& install, char* const argv[]) {
  auto fd = runnable(install);
  if (!fd) return ESTALE;
  win_spawn::detail::exec_open_file(*fd, argv, environ);
  return errno;
}

std::optional<std::string> untrusted_reason(const fs::path& path) {
  auto file = trusted_file(path);
  if (file) return std::nullopt;
  return file.error().message;
}

bool is_version_line(std::string_view out) {
  constexpr std::string_view kPrefix = "kiv ";
  if (!out.starts_with(kPrefix) || !out.ends_with('\n')) return false;
  const std::string_view version = out.substr(kPrefix.size(), out.size() - kPrefix.size() - 1);
  if (version.empty() || version[0] < '0' || version[0] > '9') return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> probe_failure(const fs::path& exe, const volatile std::sig_atomic_t* cancel) {
  struct stat st {};
  auto opened = open_file(exe, st);
  if (!opened) return std::string("it could not be started: ") + std::strerror(errno);
  return probe_failure(Install{exe, fileio::stamp_of(st), std::move(opened)}, cancel);
}

std::optional<std::string> probe_failure(const Install& install, const volatile std::sig_atomic_t* cancel) {
  namespace d = win_spawn::detail;
  const std::string not_started = "it could not be started: ";
  auto fd = runnable(install);
  if (!fd) return not_started + fd.error().message;
  auto prepared = d::prepare_exec(install.file, {"--version"}, {});
  if (!prepared) return not_started + prepared.error().message;
  prepared->exec_fd = *fd;
  d::Fd null_io, out_r, out_w, exec_r, exec_w;
  if (auto st = d::open_dev_null(null_io, O_RDWR); !st) return not_started + st.error().message;
  if (auto st = d::make_pipe(out_r, out_w); !st) return not_started + st.error().message;
  if (auto st = d::make_pipe(exec_r, exec_w); !st) return not_started + st.error().message;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return not_started + d::errno_text("fork", errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    d::start_child(*prepared, null_io.get(), out_w.get(), null_io.get(), exec_w.get());
  }
  ::setpgid(pid, pid);
  out_w.reset();
  exec_w.reset();
  if (const int e = d::read_exec_errno(exec_r.get()); e != 0) {
    d::wait_for(pid);
    return not_started + std::strerror(e);
  }

  // Read until it has ended with nothing left to read; a late, stopped or
  // overlong answer ends it. Whatever is left of its group goes then.
  auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  std::string answer;
  std::optional<std::string> cut_short;
  bool output_open = true;
  const auto deadline = Clock::now() + kProbeLimit;
  for (;;) {
    if (cancel != nullptr && *cancel != 0) {
      cut_short = "stopped before it answered";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      cut_short = "no answer to --version within " + std::to_string(kProbeLimit.count()) + " s";
      break;
    }
    const int step_ms = static_cast<int>(std::min<long long>(left, 50));
    if (!output_open) {
      if (ended()) break;
      ::poll(nullptr, 0, step_ms);
      continue;
    }
    pollfd pfd{out_r.get(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, step_ms);
    if (r < 0 && errno != EINTR) {
      cut_short = d::errno_text("poll", errno);
      break;
    }
    // Something it left behind may hold the output open after it ended.
    if (r == 0 && ended()) break;
    if (r <= 0) continue;
    char buf[kMaxAnswer + 1];
    const ssize_t got = ::read(out_r.get(), buf, sizeof buf);
    if (got == 0) {
      output_open = false;
    } else if (got > 0) {
      answer.append(buf, static_cast<std::size_t>(got));
      if (answer.size() > kMaxAnswer) {
        cut_short = "its answer to --version is not kiv's version line";
        break;
      }
    } else if (errno != EINTR && errno != EAGAIN) {
      cut_short = d::errno_text("read", errno);
      break;
    }
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // should it have left the group
  const int status = d::wait_for(pid);
  if (cut_short) return cut_short;
  if (status == -1) return d::errno_text("waitpid", errno);
  if (WIFSIGNALED(status)) return "--version ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "--version exited with code " + std::to_string(WEXITSTATUS(status));
  if (!is_version_line(answer)) return "its answer to --version is not kiv's version line";
  return std::nullopt;
}

std::optional<Install> handoff_available(const CheckOptions& options) {
  auto manifest_path = plugin_manifest_path();
  if (!manifest_path) return std::nullopt;
  struct stat st{};
  if (::stat(manifest_path->c_str(), &st) != 0) return std::nullopt;
  // The manifest decides what runs: it passes the same test as the file,
  // and what is read is the file that passed.
  auto manifest_file = trusted_file(*manifest_path);
  if (!manifest_file) {
    tell_once(options, "the plugin manifest " + manifest_path->string() + " is not read: " +
                           manifest_file.error().message);
    return std::nullopt;
  }
  auto text = fileio::read_record(manifest_file->file, kManifestLimit);
  if (!text) return std::nullopt;
  const auto manifest = json_reader::parse<nlohmann::json>(*text);
  if (!manifest) return std::nullopt;
  auto install = extract_install_path(*manifest.value);
  if (!install || install->empty()) return std::nullopt;

  fs::path candidate = executable_in_install(*install);
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;

  // Without knowing our own file we cannot tell a new executable from
  // ourselves; handing over blindly would repeat at every turn.
  fs::path self = platform::current_exe();
  if (self.empty()) return std::nullopt;
  if (is_same_file(candidate, self)) return std::nullopt;

  // From here on the file that passed is the one probed and named, however
  // bin/kiv is named later.
  const std::string not_taken = "the new install " + candidate.string() + " is not taken: ";
  auto target = trusted_file(candidate);
  if (!target) {
    tell_once(options, not_taken + target.error().message);
    return std::nullopt;
  }
  // The install a hand-over started us from is no news, whatever file runs
  // now: a launcher script of it runs another one.
  if (options.came_from == *target) return std::nullopt;
  if (holding_back(*target)) return std::nullopt;
  if (!options.probe) return *target;
  // One probe at a time in the data home; the one who probes records a
  // failure for all. A lock that is damaged would keep every install out
  // for good: this process then probes without it, and keeps its rests.
  bool broken = false;
  auto probing = file_lock::FileLock::try_acquire(rest_lock(), &broken);
  if (!probing && !broken) return std::nullopt;
  if (broken) tell_once(options, "the lock " + rest_lock().string() + " cannot be taken; new installs are probed without it");
  if (holding_back(*target)) return std::nullopt;
  if (auto why = probe_failure(*target, options.cancel)) {
    if (options.cancel != nullptr && *options.cancel != 0) return std::nullopt;  // our stop, not its fault
    rest_locked(*target);
    tell_once(options, not_taken + *why + "; it is tried again later");
    return std::nullopt;
  }
  return *target;
}

Result<std::int32_t> spawn_and_wait_inherit_stdio(const fs::path& exe, const std::vector<std::string>& args,
                                                  const win_spawn::EnvPairs& env) {
  namespace d = win_spawn::detail;
  auto prepared = d::prepare_exec(exe, args, env);
  if (!prepared) return prepared.error();
  const d::PreparedExec& p = *prepared;

  d::Fd exec_r, exec_w;
  if (auto st = d::make_pipe(exec_r, exec_w); !st) return st.error();

  pid_t pid = ::fork();
  if (pid < 0) return Error{d::errno_text("fork", errno)};
  if (pid == 0) {
    d::start_child(p, -1, -1, -1, exec_w.get());
  }
  exec_w.reset();
  int e = d::read_exec_errno(exec_r.get());
  exec_r.reset();
  int status = d::wait_for(pid);
  if (e != 0) return Error{d::errno_text("cannot start " + exe.string(), e)};
  if (status == -1) return Error{d::errno_text("waitpid", errno)};
  return d::exit_code_of(status);
}

}  // namespace kiv::handoff
