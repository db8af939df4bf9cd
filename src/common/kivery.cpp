#include "common/kivery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/fdio.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/platform/accounts.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"

namespace kiv::kivery {

namespace {

// Directories kiv creates for itself are private to the user.
constexpr mode_t kDirMode = 0700;

// A variable of `env` that is set and valid UTF-8; none otherwise.
std::optional<std::string> env_text_in(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// This process's own environment.
const char* own_env(const char* name) { return std::getenv(name); }

std::optional<std::string> env_text(const char* name) { return env_text_in(own_env, name); }

// Why env_text gave none, in words fit for a fatal error's detail.
std::string env_missing_reason(const char* name) {
  return std::getenv(name) == nullptr ? "environment variable not found"
                                      : "environment variable was not valid unicode";
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Why the directory `dir` of the data home (relative to `dirfd` as in
// fstatat) is not safe to use, from its status; none when it is. Only the
// user may own or change what kiv reads and writes there.
std::optional<std::string> unsafe_reason(int dirfd, const char* dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return std::nullopt;  // not ours to judge: a later open fails
  if (st.st_uid != ::geteuid()) return "not owned by the current user";
  if (platform::others_may_write(dirfd, dir, st)) return "writable by group or others";
  return std::nullopt;
}

void require_private(const fs::path& dir, const struct stat& st) {
  if (auto why = unsafe_reason(AT_FDCWD, dir.c_str(), st)) {
    throw FatalError(kUnsafeDataHome, dir.string() + " is " + *why);
  }
}

// Why someone but the user and root could change the folders that lead to
// the data home: in words fit for UNSAFE_DATA_HOME's detail.
std::string way_reason(const platform::WayFault& fault) {
  using Kind = platform::WayFault::Kind;
  switch (fault.kind) {
    case Kind::kOtherOwner:
      return "not owned by the current user or root";
    case Kind::kOthersWrite:
      return "writable by others without the sticky bit";
    case Kind::kFailed:
      break;
  }
  return std::string("not to be checked: ") + std::strerror(fault.error);
}

// The folders on the way to the data home `dir`, up to "/" (the way of a
// link to it as well as the folders of where it lies): each must belong to
// the user or root and be writable by others only with its sticky bit, so
// that nobody else can put another folder in its place between kiv's checks
// and its opens. Looked at once per process for each home.
void require_safe_way(const fs::path& dir) {
  static std::mutex mutex;
  static std::vector<fs::path> checked;
  const std::lock_guard lock(mutex);
  if (std::find(checked.begin(), checked.end(), dir) != checked.end()) return;
  const platform::Way way = platform::follow_trusted_way(dir);
  if (way.fault) throw FatalError(kUnsafeDataHome, way.fault->at.string() + " is " + way_reason(*way.fault));
  checked.push_back(dir);
}

// The data home itself: created with its parents when missing (an existing
// path, even a plain file, is left alone; a failure is fatal with
// `message`). It may be a link the user made to put the data home elsewhere:
// its status is read through the link, and the directory it names must be
// private to the user.
fs::path ensure_home(fs::path dir, const char* message) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto err = make_private_dirs(dir)) throw FatalError(message, err.message());
    if (::stat(dir.c_str(), &st) != 0) return dir;
  }
  require_private(dir, st);
  require_safe_way(dir);
  return dir;
}

// One directory inside the data home, whose parent exists: created (mode
// kDirMode) when missing, never followed when it is a link. One lstat when it
// exists already. A failure to create is fatal with `message`, or with none
// left to whoever opens a file in it.
void ensure_inner_dir(const fs::path& dir, const char* message) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = ::mkdir(dir.c_str(), kDirMode) == 0 ? 0 : errno;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (message != nullptr) throw FatalError(message, std::strerror(err != 0 ? err : errno));
      return;
    }
  }
  require_private(dir, st);
}

// The directory `rel` of the data home, each of its components checked (and
// created when missing) in turn.
fs::path home_subdir(const fs::path& rel, const char* message) {
  fs::path dir = zem_home();
  for (const auto& part : rel) {
    dir /= part;
    ensure_inner_dir(dir, message);
  }
  return dir;
}

}  // namespace

std::error_code make_private_dirs(const fs::path& dir) {
  struct stat st {};
  if (dir.empty()) return {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto err = make_private_dirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), kDirMode) == 0) return {};
  const int err = errno;
  // One that another process made at the same moment will do.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return {err, std::generic_category()};
}

namespace {

constexpr const char* kRemovedName = ".removed";
// In a removal's own folder: the perch in it goes back to the kivery
// directory, not away, when the removal ends before its remove().
constexpr const char* kRestoreMark = ".restore";
// How deep a removal goes below a perch directory.
constexpr int kMaxRemovalDepth = 64;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// A directory below `at`, opened without following a link; -1 with errno.
int open_dir_at(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the directory open at `fd` other than "." and "..", read
// whole before anything is changed in it.
std::vector<std::string> names_at(int fd) {
  std::vector<std::string> names;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);  // the copy shares the position of `fd`
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::error_code remove_entry_at(int at, const std::string& name, int depth);

// Removes everything in the directory open at `fd`; the first error.
std::error_code clear_dir_at(int fd, int depth) {
  if (depth > kMaxRemovalDepth) return errno_code(ELOOP);
  std::error_code first;
  for (const auto& name : names_at(fd)) {
    if (auto ec = remove_entry_at(fd, name, depth); ec && !first) first = ec;
  }
  return first;
}

// Removes entry `name` of the directory open at `at`: a file or a link as
// itself, a directory with everything in it. Gone already counts as removed.
std::error_code remove_entry_at(int at, const std::string& name, int depth) {
  if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errno_code(errno);
  const int fd = open_dir_at(at, name.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Turned into something else meanwhile: removed as that.
    if (errno != ELOOP && errno != ENOTDIR) return errno_code(errno);
    return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT ? std::error_code() : errno_code(errno);
  }
  const auto ec = clear_dir_at(fd, depth + 1);
  ::close(fd);
  if (ec) return ec;
  return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? std::error_code() : errno_code(errno);
}

// Opens the kivery directory's ".removed" (made when missing), kept like
// the kivery directory itself; -1 with errno when it cannot be opened.
int open_removed_dir(int kivery_fd, const fs::path& path) {
  struct stat st {};
  if (::fstatat(kivery_fd, kRemovedName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    require_private(path, st);
  } else if (errno != ENOENT || (::mkdirat(kivery_fd, kRemovedName, kDirMode) != 0 && errno != EEXIST)) {
    return -1;
  }
  const int fd = open_dir_at(kivery_fd, kRemovedName);
  if (fd < 0) {
    // A link put there since the look above.
    if (errno == ELOOP) throw FatalError(kUnsafeDataHome, path.string() + " is a symbolic link");
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (auto why = unsafe_reason(kivery_fd, kRemovedName, st)) {
    ::close(fd);
    throw FatalError(kUnsafeDataHome, path.string() + " is " + *why);
  }
  return fd;
}

// Perch `id`, held aside in the folder `own` (open at `own_fd`), whose name
// in the kivery directory was taken meanwhile: its messages go into the
// perch now at its name. Where that is a folder without a record (a sender
// or a reader made it anew for its spool), the two change places first, so
// that the perch is back whole, record and all, and the newcomer's messages
// go into it. True when nothing waits aside any more.
bool merge_into_taken(int kivery_fd, const fs::path& kivery, int own_fd, const fs::path& own, const std::string& id) {
  struct stat st {};
  if (::fstatat(kivery_fd, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode) || unsafe_reason(kivery_fd, id.c_str(), st)) {
    return false;
  }
  const std::string record = id + "/info.json";
  if (::faccessat(kivery_fd, record.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
      ::faccessat(own_fd, record.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)::renameat2(own_fd, id.c_str(), kivery_fd, id.c_str(), RENAME_EXCHANGE);
  }
  try {
    const std::string spool = id + "/spool.db";
    if (::fstatat(own_fd, spool.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // Senders that opened its spool before it was moved here are done.
    if (!spool::settle_senders(id, own)) return false;
    return spool::move_waiting(id, own, id, kivery, {file_lock::kHookPatience}).ok();
  } catch (const FatalError&) {
    return false;
  }
}

// Moves every entry but the mark of the folder `own` (open at `fd`) back
// into the kivery directory, none over an entry there; a perch whose name
// is taken gives its messages to the perch at that name instead. False when
// one stays with anything waiting in it.
bool restore_entries(int fd, const fs::path& own, int kivery_fd, const fs::path& kivery) {
  bool all = true;
  for (const auto& name : names_at(fd)) {
    if (name == kRestoreMark) continue;
    if (::renameat2(fd, name.c_str(), kivery_fd, name.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) continue;
    if ((errno != EEXIST && errno != ENOTEMPTY) || !merge_into_taken(kivery_fd, kivery, fd, own, name)) all = false;
  }
  return all;
}

// Takes away what removals that ended before their end left in ".removed"
// (those that run hold their folders locked); a folder marked for restoring
// gives its perch back first, and stays when it cannot. Anything else found
// there is removed as it is.
void sweep_removed_at(int kivery_fd, const fs::path& kivery, int removed_fd) {
  for (const auto& name : names_at(removed_fd)) {
    const int fd = open_dir_at(removed_fd, name.c_str());
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) (void)::unlinkat(removed_fd, name.c_str(), 0);
      continue;
    }
    struct stat held {};
    struct stat named {};
    const bool mine = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0;
    const bool restore = mine && ::faccessat(fd, kRestoreMark, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    if (mine && (!restore || restore_entries(fd, kivery / kRemovedName / name, kivery_fd, kivery)) &&
        !clear_dir_at(fd, 0) &&
        ::fstatat(removed_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      (void)::unlinkat(removed_fd, name.c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
  }
}

}  // namespace

RemovedPerch::RemovedPerch(int kivery_fd, int removed_fd, int own_fd, std::string own_name, std::string id,
                           fs::path root)
    : kivery_fd_(kivery_fd),
      removed_fd_(removed_fd),
      own_fd_(own_fd),
      own_name_(std::move(own_name)),
      id_(std::move(id)),
      root_(std::move(root)) {}

RemovedPerch::RemovedPerch(RemovedPerch&& other) noexcept
    : kivery_fd_(std::exchange(other.kivery_fd_, -1)),
      removed_fd_(std::exchange(other.removed_fd_, -1)),
      own_fd_(std::exchange(other.own_fd_, -1)),
      own_name_(std::move(other.own_name_)),
      id_(std::move(other.id_)),
      root_(std::move(other.root_)) {}

RemovedPerch::~RemovedPerch() {
  close_fd(own_fd_);
  close_fd(removed_fd_);
  close_fd(kivery_fd_);
}

std::optional<RemovedPerch> RemovedPerch::move_aside(const fs::path& dir, bool restore, std::error_code& ec) {
  ec.clear();
  const fs::path kivery = dir.parent_path();
  const std::string id = dir.filename().native();
  int kivery_fd = open_dir_at(AT_FDCWD, kivery.empty() ? "." : kivery.c_str());
  if (kivery_fd < 0) {
    ec = errno_code(errno);
    return std::nullopt;
  }
  int removed_fd = -1;
  int own_fd = -1;
  const auto fail = [&](int err) {
    close_fd(own_fd);
    close_fd(removed_fd);
    close_fd(kivery_fd);
    ec = errno_code(err);
    return std::nullopt;
  };
  try {
    removed_fd = open_removed_dir(kivery_fd, kivery / kRemovedName);
  } catch (...) {
    close_fd(kivery_fd);
    throw;
  }
  if (removed_fd < 0) return fail(errno);
  sweep_removed_at(kivery_fd, kivery, removed_fd);

  // A folder of its own, locked before anything goes into it; one that a
  // sweep took first is given up for the next name.
  static std::atomic<unsigned> taken{0};
  constexpr int kAttempts = 64;
  std::string own;
  for (int attempt = 0; own_fd < 0; ++attempt) {
    if (attempt == kAttempts) return fail(EAGAIN);
    own = std::to_string(::getpid()) + "-" + std::to_string(++taken);
    if (::mkdirat(removed_fd, own.c_str(), kDirMode) != 0) {
      if (errno == EEXIST) continue;
      return fail(errno);
    }
    own_fd = open_dir_at(removed_fd, own.c_str());
    struct stat held {};
    struct stat named {};
    if (own_fd >= 0 && ::flock(own_fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(own_fd, &held) == 0 &&
        ::fstatat(removed_fd, own.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      break;
    }
    close_fd(own_fd);
  }
  if (restore) {
    const int mark = ::openat(own_fd, kRestoreMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) {
      const int err = errno;
      (void)::unlinkat(removed_fd, own.c_str(), AT_REMOVEDIR);
      return fail(err);
    }
    ::close(mark);
  }
  if (::renameat(kivery_fd, id.c_str(), own_fd, id.c_str()) != 0) {
    const int err = errno;
    (void)clear_dir_at(own_fd, 0);
    (void)::unlinkat(removed_fd, own.c_str(), AT_REMOVEDIR);
    return fail(err);
  }
  return RemovedPerch(kivery_fd, removed_fd, own_fd, own, id, kivery / kRemovedName / own);
}

std::error_code RemovedPerch::remove() {
  if (own_fd_ < 0) return {};
  // From here on a removal cut short is finished by the next sweep.
  if (::unlinkat(own_fd_, kRestoreMark, 0) != 0 && errno != ENOENT) return errno_code(errno);
  if (auto ec = clear_dir_at(own_fd_, 0)) return ec;
  const bool gone = ::unlinkat(removed_fd_, own_name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  const auto ec = gone ? std::error_code() : errno_code(errno);
  close_fd(own_fd_);
  return ec;
}

std::error_code RemovedPerch::put_back() {
  if (own_fd_ < 0) return errno_code(ENOENT);
  if (::renameat2(own_fd_, id_.c_str(), kivery_fd_, id_.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if ((err != EEXIST && err != ENOTEMPTY) ||
        !merge_into_taken(kivery_fd_, root_.parent_path().parent_path(), own_fd_, root_, id_)) {
      return errno_code(err);
    }
  }
  return remove();
}

namespace {

// Runs `fn(kivery_fd, removed_fd)` with the kivery directory and its
// ".removed" open, when both are there; makes nothing. The fatal error
// kUnsafeDataHome when ".removed" is unsafe.
template <typename Fn>
void at_existing_removed(const fs::path& kivery, Fn&& fn) {
  int kivery_fd = open_dir_at(AT_FDCWD, kivery.c_str());
  if (kivery_fd < 0) return;
  struct stat st {};
  int removed_fd = -1;
  try {
    if (::fstatat(kivery_fd, kRemovedName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      removed_fd = open_removed_dir(kivery_fd, kivery / kRemovedName);
    }
    if (removed_fd >= 0) fn(kivery_fd, removed_fd);
  } catch (...) {
    close_fd(removed_fd);
    close_fd(kivery_fd);
    throw;
  }
  close_fd(removed_fd);
  close_fd(kivery_fd);
}

}  // namespace

void sweep_removed(const fs::path& kivery) {
  at_existing_removed(kivery,
                      [&](int kivery_fd, int removed_fd) { sweep_removed_at(kivery_fd, kivery, removed_fd); });
}

std::vector<StrandedPerch> stranded_perches(const fs::path& kivery) {
  std::vector<StrandedPerch> out;
  at_existing_removed(kivery, [&](int, int removed_fd) {
    for (const auto& name : names_at(removed_fd)) {
      const int fd = open_dir_at(removed_fd, name.c_str());
      if (fd < 0) continue;
      // A lock taken only to look: one that a removal holds is its own.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::faccessat(fd, kRestoreMark, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        for (auto& id : names_at(fd)) {
          if (id != kRestoreMark) out.push_back({kivery / kRemovedName / name, std::move(id)});
        }
      }
      ::close(fd);
    }
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::error_code remove_perch_dir(const fs::path& dir) {
  std::error_code ec;
  auto aside = RemovedPerch::move_aside(dir, false, ec);
  if (!aside) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  return aside->remove();
}

namespace {

// Where the data home lies and the fatal text for failing to create it.
struct HomeChoice {
  fs::path path;
  const char* create_failure;
};

// The choice of `env`'s variables, in the order that decides; none when no
// variable names a home. A value counts when it is set and valid UTF-8.
std::optional<HomeChoice> choose_home_in(const EnvLookup& env) {
  const auto text = [&env](const char* name) { return env_text_in(env, name); };
  if (auto v = text("ZEM_HOME"); v && !v->empty()) {
    return HomeChoice{fs::path(*v), "Failed to create ZEM_HOME directory"};
  }
  constexpr const char* kDefaultFailure = "Failed to create zem home directory";
  if (auto v = text("LOCALAPPDATA"); v && !v->empty()) {
    return HomeChoice{fs::path(*v) / "zem", kDefaultFailure};
  }
  if (auto v = text("USERPROFILE")) {
    return HomeChoice{fs::path(*v) / "AppData" / "Local" / "zem", kDefaultFailure};
  }
  // The Linux homes: XDG_DATA_HOME when absolute, else ~/.local/share.
  if (auto v = text("XDG_DATA_HOME"); v && !v->empty() && fs::path(*v).is_absolute()) {
    return HomeChoice{fs::path(*v) / "zem", kDefaultFailure};
  }
  if (auto v = text("HOME"); v && !v->empty()) {
    return HomeChoice{fs::path(*v) / ".local" / "share" / "zem", kDefaultFailure};
  }
  return std::nullopt;
}

HomeChoice choose_home() {
  if (auto home = choose_home_in(own_env)) return std::move(*home);
  throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                   env_missing_reason("USERPROFILE"));
}

}  // namespace

std::optional<fs::path> data_home_in(const EnvLookup& env) {
  auto home = choose_home_in(env);
  if (!home) return std::nullopt;
  return std::move(home->path);
}

fs::path zem_home() {
  HomeChoice home = choose_home();
  return ensure_home(std::move(home.path), home.create_failure);
}

fs::path zem_home_path() { return choose_home().path; }

std::optional<fs::path> existing_kivery_dir() {
  std::optional<HomeChoice> home;
  try {
    home = choose_home();
  } catch (const FatalError&) {
    return std::nullopt;
  }
  // One look at each: the home through its link, the kivery directory
  // never through one.
  struct stat st {};
  if (::stat(home->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  require_private(home->path, st);
  require_safe_way(home->path);
  fs::path dir = std::move(home->path) / "kivery";
  if (::lstat(dir.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return std::nullopt;
  require_private(dir, st);
  return dir;
}

fs::path bin_dir() { return home_subdir("bin", "Failed to create bin dir"); }
fs::path kivery_dir() { return home_subdir("kivery", "Failed to create kivery directory"); }
fs::path psyche_dir() {
  return home_subdir(fs::path("psyches") / "tracked", "Failed to create psyche directory");
}
fs::path status_dir() { return home_subdir("status", "Failed to create status directory"); }
fs::path pulse_dir() { return home_subdir("pulses", "Failed to create pulse directory"); }
fs::path logs_dir() { return home_subdir("logs", nullptr); }
fs::path log_archive_dir() { return home_subdir(fs::path("logs") / "archive", nullptr); }

namespace {

// Whether `path` begins with the components of `prefix`; the rest of it.
std::optional<fs::path> below(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing "/" of the prefix
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::optional<fs::path> named_home() {
  try {
    return zem_home_path();
  } catch (const FatalError&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path database_path(const fs::path& file) {
  const auto home = named_home();
  if (!home) return file;
  const auto rest = below(file, *home);
  if (!rest) return file;
  char* real = ::realpath(home->c_str(), nullptr);
  if (real == nullptr) return file;
  fs::path out = fs::path(real) / *rest;
  std::free(real);
  return out;
}

std::optional<fs::path> link_inside_home(const fs::path& file) {
  const auto home = named_home();
  if (!home) return std::nullopt;
  const auto rest = below(file, *home);
  if (!rest) return std::nullopt;
  fs::path at = *home;
  for (const auto& part : *rest) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}
fs::path locks_dir() { return home_subdir("locks", "Failed to create locks directory"); }

fs::path perch_dir(std::string_view perch_id) {
  // Joined as text: an id that slipped past the check and begins with "/"
  // must still land under the kivery directory, never replace it.
  fs::path dir(kivery_dir().native() + "/" + std::string(perch_id));
  // A perch directory is never followed through a link, and one that
  // somebody else can change is refused; a missing one is made later.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) require_private(dir, st);
  return dir;
}

namespace {

// From lstat: a directory, not a link, private to the user.
bool is_private_dir_status(int dirfd, const char* dir, const struct stat& st) {
  return S_ISDIR(st.st_mode) && !unsafe_reason(dirfd, dir, st);
}

}  // namespace

bool is_private_perch_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && is_private_dir_status(AT_FDCWD, dir.c_str(), st);
}

namespace {

// How deep a tree kept private is looked through.
constexpr int kMaxTreeDepth = 64;

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
  throw FatalError(kUnsafeDataHome, path.string() + " is " + why);
}

// Why an entry of a tree kept private (relative to `dirfd`) is not safe
// to use, from its status; none when it is. Unlike a folder, a file of any
// kind is judged too: git runs what such a tree holds.
std::optional<std::string> unsafe_entry_reason(int dirfd, const char* name, const struct stat& st) {
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return unsafe_reason(dirfd, name, st);
  if (st.st_uid != ::geteuid()) return "not owned by the current user";
  if (platform::others_may_write(dirfd, name, st)) return "writable by group or others";
  return std::nullopt;
}

// Every entry below the directory open at `fd` (named `path`).
void require_private_entries(int fd, const fs::path& path, int depth) {
  if (depth > kMaxTreeDepth) refuse(path, "nested too deep");
  for (const auto& name : names_at(fd)) {
    const fs::path entry = path / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (auto why = unsafe_entry_reason(fd, name.c_str(), st)) refuse(entry, *why);
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = open_dir_at(fd, name.c_str());
    if (sub < 0) {
      if (errno == ENOENT) continue;
      refuse(entry, errno == ELOOP || errno == ENOTDIR ? "a symbolic link" : std::strerror(errno));
    }
    struct stat now {};
    const bool same = ::fstat(sub, &now) == 0 && same_file(now, st);
    if (!same) {
      close_fd(sub);
      refuse(entry, "replaced while it was checked");
    }
    try {
      require_private_entries(sub, entry, depth + 1);
    } catch (...) {
      close_fd(sub);
      throw;
    }
    close_fd(sub);
  }
}

}  // namespace

bool require_private_tree(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return true;
  if (auto why = unsafe_reason(AT_FDCWD, dir.c_str(), st)) refuse(dir, *why);
  if (!S_ISDIR(st.st_mode)) return false;
  int fd = open_dir_at(AT_FDCWD, dir.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return true;
    refuse(dir, errno == ELOOP || errno == ENOTDIR ? "a symbolic link" : std::strerror(errno));
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !same_file(now, st)) {
    close_fd(fd);
    refuse(dir, "replaced while it was checked");
  }
  try {
    require_private_entries(fd, dir, 0);
  } catch (...) {
    close_fd(fd);
    throw;
  }
  close_fd(fd);
  return true;
}

std::optional<std::string> refusal_of(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  return unsafe_reason(AT_FDCWD, dir.c_str(), st);
}

std::vector<std::pair<std::string, std::string>> refused_perches() {
  const fs::path root = kivery_dir();
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& name : entry_names(root)) {
    if (!is_valid_perch_id(name)) continue;
    const fs::path dir = root / name;
    if (auto why = refusal_of(dir)) out.emplace_back(std::move(name), utf8::to_valid(dir.native()) + " is " + *why);
  }
  std::sort(out.begin(), out.end());
  return out;
}
fs::path ready_file(std::string_view perch_id) { return perch_dir(perch_id) / "ready"; }
fs::path info_path(std::string_view perch_id) { return perch_dir(perch_id) / "info.json"; }
fs::path last_commune_epoch_path(std::string_view perch_id) {
  return perch_dir(perch_id) / ".last-commune-epoch";
}

fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

Status atomic_write_string(const fs::path& target, std::string_view text) {
  std::string name = target.filename().string();
  if (name.empty() || !utf8::is_valid(name)) name = "epoch";
  const fs::path tmp = target.parent_path() / (name + ".tmp");
  if (auto st = fileio::write_fresh(tmp, text); !st) return st;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error{target.string() + ": " + std::strerror(err)};
  }
  return {};
}

void write_last_commune_epoch(std::string_view perch_id, std::int64_t epoch) {
  // A cursor that cannot be written is no reason to fail a commune.
  (void)atomic_write_string(last_commune_epoch_path(perch_id), std::to_string(epoch));
}

DirScan::DirScan(const fs::path& dir) : dir_(::opendir(dir.c_str())) {}

DirScan::~DirScan() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

std::optional<DirScan::Entry> DirScan::next() {
  constexpr int kMaxListingErrors = 8;
  if (dir_ == nullptr) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      if (errno != 0 && ++errors_ < kMaxListingErrors) continue;
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const unsigned char type = entry->d_type;
    return Entry{name, type == DT_DIR || type == DT_UNKNOWN};
  }
}

int DirScan::fd() const { return dir_ != nullptr ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

namespace {

// "<entry>/<file>", for a lookup relative to a scanned directory; none when
// it cannot name a file.
class RelativeName {
 public:
  RelativeName(std::string_view entry, std::string_view file) {
    ok_ = entry.size() + 1 + file.size() < sizeof text_;
    if (!ok_) return;
    std::memcpy(text_, entry.data(), entry.size());
    text_[entry.size()] = '/';
    std::memcpy(text_ + entry.size() + 1, file.data(), file.size());
    text_[entry.size() + 1 + file.size()] = '\0';
  }
  const char* c_str() const { return ok_ ? text_ : nullptr; }

 private:
  char text_[2 * (NAME_MAX + 1)];
  bool ok_;
};

}  // namespace

bool DirScan::is_private_dir(std::string_view entry) const {
  const std::string name(entry);
  struct stat st {};
  return fd() >= 0 && ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         is_private_dir_status(fd(), name.c_str(), st);
}

bool DirScan::has_file(std::string_view entry, std::string_view file) const {
  const RelativeName rel(entry, file);
  struct stat st {};
  return fd() >= 0 && rel.c_str() != nullptr && ::fstatat(fd(), rel.c_str(), &st, 0) == 0;
}

Result<std::string> DirScan::read_file(std::string_view entry, std::string_view file) const {
  const RelativeName rel(entry, file);
  if (fd() < 0 || rel.c_str() == nullptr) return Error{std::string(entry) + "/" + std::string(file) + ": cannot be named"};
  auto text = fileio::read_record_at(fd(), rel.c_str(), kPerchRecordLimit);
  if (!text) return text.error();
  return std::move(*text);
}

std::optional<InfoJson> DirScan::perch_record(std::string_view entry) const {
  // Links and directories that are not private are no perches of ours.
  if (!is_private_dir(entry)) return std::nullopt;
  auto text = read_file(entry, "info.json");
  if (!text) return std::nullopt;
  auto rec = parse_perch_record(*text);
  if (!rec) return std::nullopt;
  return std::move(rec).value();
}

std::vector<std::string> entry_names(const fs::path& dir_path) {
  std::vector<std::string> names;
  DirScan scan(dir_path);
  while (auto entry = scan.next()) names.emplace_back(entry->name);
  return names;
}

void for_each_perch(const std::function<void(std::string_view, InfoJson&, const DirScan&)>& fn) {
  DirScan scan(kivery_dir());
  while (auto entry = scan.next()) {
    if (!entry->maybe_dir || !utf8::is_valid(entry->name)) continue;
    if (auto rec = scan.perch_record(entry->name)) fn(entry->name, *rec, scan);
  }
}

std::vector<std::pair<std::string, InfoJson>> enumerate_perches() {
  std::vector<std::pair<std::string, InfoJson>> out;
  for_each_perch([&](std::string_view id, InfoJson& record, const DirScan&) {
    out.emplace_back(std::string(id), std::move(record));
  });
  return out;
}

namespace {

bool recorded_process_answers(const InfoJson& record) {
  if (auto pid = record.pid.as_number()) return platform::process_answers(*pid);
  return true;  // "BUSY" and other texts: the listener is gone, the agent is not
}

}  // namespace

bool is_perch_online(std::string_view perch_id) {
  if (!exists_following_links(ready_file(perch_id))) return false;
  auto rec = read_perch_record(perch_dir(perch_id));
  return rec && recorded_process_answers(*rec);
}

bool is_online_in_scan(const DirScan& scan, std::string_view perch_id, const InfoJson& record) {
  return scan.has_file(perch_id, "ready") && recorded_process_answers(record);
}

bool is_worker_perch(std::string_view perch_id) {
  const auto at = perch_id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  const auto rest = perch_id.substr(at + 2);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string generate_session_id() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    throw FatalError("System clock before UNIX epoch", "second time provided was later than self");
  }
  const auto nanos = static_cast<unsigned long long>(duration_cast<nanoseconds>(since).count());
  return std::to_string(nanos) + "-" + std::to_string(platform::current_pid());
}

std::string path_forward_slashes(const fs::path& p) {
  std::string text = utf8::to_valid(p.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string encode_project_path(const fs::path& p) {
  const auto cps = utf8::decode_lossy(p.native());
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      (cp >= '0' && cp <= '9') || cp == '-';
    out += keep ? static_cast<char>(cp) : '-';
  }
  return out;
}

fs::path claude_projects_root() {
  if (auto v = env_text("CLAUDE_CONFIG_DIR"); v && !v->empty()) return fs::path(*v) / "projects";
  if (auto v = env_text("USERPROFILE")) return fs::path(*v) / ".claude" / "projects";
  if (auto v = env_text("HOME"); v && !v->empty()) return fs::path(*v) / ".claude" / "projects";
  throw FatalError("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset",
                   env_missing_reason("USERPROFILE"));
}

std::optional<std::string> perch_id_problem(std::string_view id) {
  if (id.empty()) return "an id must not be empty";
  if (id.size() > kMaxPerchIdBytes) {
    return "name too long (at most " + std::to_string(kMaxPerchIdBytes) + " bytes)";
  }
  if (id.front() == '.') return "an id must not begin with \".\"";
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c == '/' || c == '\\' || c == ':') return "an id must not hold \"/\", \"\\\" or \":\"";
    // C0 controls, DEL, and the C1 controls in their UTF-8 form (C2 80..9F).
    const bool c1 = c == 0xC2 && i + 1 < id.size() &&
                    static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return "an id must not hold control characters";
  }
  return std::nullopt;
}

bool is_valid_perch_id(std::string_view id) { return !perch_id_problem(id); }

std::string shown_perch_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace kiv::kivery
