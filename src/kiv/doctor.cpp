#include "kiv/doctor.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fdio.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/alarm.hpp"
#include "kiv/handlers.hpp"
#include "kiv/ring.hpp"
#include "kiv/stop.hpp"

namespace kiv::doctor {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Perch directories of `dir`, sorted by name, as (name shown, path). Only a
// real directory private to the user counts: the doctor never reads or fixes
// through a link, nor in a directory somebody else can change.
std::vector<std::pair<std::string, fs::path>> sorted_dirs(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!kivery::is_private_perch_dir(it->path())) continue;
    out.emplace_back(utf8::to_valid(it->path().filename().native()), it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void check_registry(const fs::path& kivery, bool fix, std::vector<Finding>& out) {
  // Whatever stands in its place (a folder, a link) is looked at.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(kivery / ".registry", ec))) {
    out.push_back({Level::Ok, "agents registry: none yet"});
    return;
  }
  // The registry only caches who listens where: a damaged one (or one with a
  // table kiv did not make) is replaced.
  if (const auto health = registry::health(kivery); health.damaged) {
    if (!fix) {
      out.push_back({Level::Problem, "agents registry is damaged: " + health.verdict});
      return;
    }
    auto reset = registry::reset_if_damaged(kivery);
    if (!reset) {
      out.push_back({Level::Problem, "agents registry is damaged (" + health.verdict +
                                         ") and cannot be replaced: " + reset.error().message});
      return;
    }
    if (*reset) {
      out.push_back({Level::Fixed, "agents registry was damaged (" + (*reset)->verdict +
                                       "); moved it aside to " +
                                       (*reset)->aside.filename().string() +
                                       " and started a new one"});
      return;
    }
    // Sound on a second look: the ordinary check goes on.
  }
  auto rows = registry::stored_rows(kivery);
  if (!rows) {
    out.push_back({Level::Problem, "agents registry cannot be read: " + rows.error().message});
    return;
  }
  std::size_t dead = 0;
  for (const auto& row : *rows) {
    if (row.pid && platform::process_answers(*row.pid)) continue;
    ++dead;
    const std::string what = "registry row " + row.id + " (pid " +
                             (row.pid ? std::to_string(*row.pid) : std::string("unknown")) + ")";
    if (!fix) {
      out.push_back({Level::Problem, what + ": its process is gone"});
      continue;
    }
    auto removed = registry::remove_stored_row(row, kivery);
    if (!removed) {
      out.push_back({Level::Problem, "cannot remove dead " + what + ": " + removed.error().message});
    } else if (!*removed) {
      out.push_back({Level::Problem, "cannot remove dead " + what + ": the row changed meanwhile"});
    } else {
      out.push_back({Level::Fixed, "removed dead " + what});
    }
  }
  if (dead == 0) {
    out.push_back({Level::Ok, "agents registry: " + std::to_string(rows->size()) + " row(s), all alive"});
  }
}

void check_perches(const fs::path& kivery, bool fix, std::vector<Finding>& out) {
  std::size_t ready = 0;
  std::size_t dead = 0;
  for (const auto& [name, dir] : sorted_dirs(kivery)) {
    if (!fs::exists(dir / "ready")) continue;
    ++ready;
    std::string why;
    auto rec = read_perch_record(dir);
    if (!rec) {
      why = "its record cannot be read";
    } else if (auto pid = rec->pid.as_number(); pid && !platform::process_answers(*pid)) {
      why = "its process " + std::to_string(*pid) + " is gone";
    } else {
      continue;
    }
    ++dead;
    if (fix) {
      stop::soft_stop_perch(dir);
      // A soft stop fails quietly: only a perch no longer marked ready was
      // stopped.
      if (fs::exists(dir / "ready")) {
        out.push_back({Level::Problem, "cannot soft-stop perch " + name + " (" + why + "): its ready mark stays"});
      } else {
        out.push_back({Level::Fixed, "soft-stopped perch " + name + " (" + why + ")"});
      }
    } else {
      out.push_back({Level::Problem, "perch " + name + " is marked ready but " + why});
    }
  }
  if (dead == 0) {
    out.push_back({Level::Ok, "perches: " + std::to_string(ready) + " marked ready, all alive"});
  }
}

// The folder where removed perches go: one kiv refuses (every removal then
// fails with kUnsafeDataHome) is a problem only the user can mend; a perch
// that a removal cut short left there is put back with `fix` (its messages
// go into the perch at its name where that was taken meanwhile).
void check_removed(const fs::path& kivery, bool fix, std::vector<Finding>& out) {
  const fs::path removed = kivery / ".removed";
  if (auto why = kivery::refusal_of(removed)) {
    out.push_back({Level::Problem, std::string(kivery::kUnsafeDataHome) + ": " + utf8::to_valid(removed.native()) +
                                       " is " + *why});
    return;
  }
  const auto stranded = kivery::stranded_perches(kivery);
  if (stranded.empty()) return;
  const auto what = [](const kivery::StrandedPerch& p) {
    return "perch " + utf8::to_valid(p.id) + " left in " + utf8::to_valid(p.folder.native()) +
           " by a removal cut short";
  };
  if (!fix) {
    for (const auto& p : stranded) {
      out.push_back({Level::Problem, what(p) + "; `kiv doctor --fix` puts it back"});
    }
    return;
  }
  kivery::sweep_removed(kivery);
  const auto left = kivery::stranded_perches(kivery);
  for (const auto& p : stranded) {
    const bool stays = std::any_of(left.begin(), left.end(),
                                   [&](const auto& l) { return l.folder == p.folder && l.id == p.id; });
    if (stays) {
      out.push_back({Level::Problem, what(p) + " cannot be put back (its name is taken and its messages cannot move)"});
    } else {
      out.push_back({Level::Fixed, "put back " + what(p)});
    }
  }
}

// What stands where kiv keeps a perch's files and fails every command that
// opens it: for each file, which damage this check reports (a link to a
// spool file is refused, and reported, by the spool check; a ready mark
// that is a folder by the perch check). With `fix` it is moved aside, to
// "<name>.damaged-<UTC stamp>", and kiv makes the file anew when it needs it.
enum class Judged { Anything, DanglingLink, NoLink };
struct PerchFile {
  const char* name;
  Judged judged;
};
constexpr PerchFile kPerchFiles[] = {
    {"info.json", Judged::Anything},    {"ready", Judged::DanglingLink},
    {"spool.db", Judged::NoLink},       {"spool.db-wal", Judged::NoLink},
    {"spool.db-shm", Judged::NoLink},   {"spool.db.take-lock", Judged::Anything},
};

// Why the entry `st` (from lstat) cannot stand where a perch file is kept;
// none when it can.
std::optional<std::string> file_damage(const fs::path& file, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    return ::stat(file.c_str(), &target) == 0 ? "a symbolic link" : "a dangling symbolic link";
  }
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISREG(st.st_mode)) return "no regular file";
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("unreadable (") + std::strerror(errno) + ")";
  ::close(fd);
  return std::nullopt;
}

bool judged_here(Judged judged, const fs::path& file, const struct stat& st) {
  switch (judged) {
    case Judged::Anything: return true;
    case Judged::NoLink: return !S_ISLNK(st.st_mode);
    case Judged::DanglingLink: {
      struct stat target {};
      return S_ISLNK(st.st_mode) && ::stat(file.c_str(), &target) != 0;
    }
  }
  return false;
}

// Moves `file` aside within its folder; the new name.
Result<fs::path> move_file_aside(const fs::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (int k = 1; k < 1000; ++k) {
    fs::path aside = file;
    aside += std::string(".damaged-") + stamp + (k == 1 ? std::string() : "-" + std::to_string(k));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Error{std::strerror(errno)};
  }
  return Error{"no free name to move it aside"};
}

void check_perch_files(const fs::path& kivery, bool fix, std::vector<Finding>& out) {
  for (const auto& [name, dir] : sorted_dirs(kivery)) {
    for (const auto& [file_name, judged] : kPerchFiles) {
      const fs::path file = dir / file_name;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !judged_here(judged, file, st)) continue;
      const auto why = file_damage(file, st);
      if (!why) continue;
      const std::string what = "perch " + name + ": " + file_name + " is " + *why;
      if (!fix) {
        out.push_back({Level::Problem, what});
        continue;
      }
      auto aside = move_file_aside(file);
      if (!aside) {
        out.push_back({Level::Problem, what + " and cannot be moved aside: " + aside.error().message});
      } else {
        out.push_back({Level::Fixed, what + "; moved it aside to " + utf8::to_valid(aside->filename().native())});
      }
    }
  }
}

// Perch folders that kiv refuses to use (a send to one fails with
// kUnsafeDataHome): each one a problem, which only the user can mend.
// Reports nothing when there is none.
void check_refused_perches(std::vector<Finding>& out) {
  for (const auto& [name, why] : kivery::refused_perches()) {
    out.push_back({Level::Problem, "perch " + utf8::to_valid(name) + " is refused: " + why});
  }
}

// Temporary reply perches of `ring` whose process is gone (a ring that was
// killed never removes its own). A perch of that name that ring did not make
// (its record says another mode) is left alone. Reports nothing when there
// is none.
void check_ring_perches(const fs::path& kivery, bool fix, std::vector<Finding>& out) {
  for (const auto& [name, dir] : sorted_dirs(kivery)) {
    const auto pid = ring::ring_perch_pid(name);
    if (!pid || platform::process_answers(*pid)) continue;
    if (auto rec = read_perch_record(dir); rec && rec->mode != "ring") continue;
    const std::string what = "temporary ring perch " + name + " (its process " + std::to_string(*pid) + " is gone)";
    if (!fix) {
      out.push_back({Level::Problem, what});
      continue;
    }
    if (const auto ec = kivery::remove_perch_dir(dir)) {
      out.push_back({Level::Problem, "cannot remove " + what + ": " + ec.message()});
      continue;
    }
    (void)registry::remove_agent(name, kivery);
    out.push_back({Level::Fixed, "removed " + what});
  }
}

// How a spool that needs repair is named before and after the repair.
struct SpoolFault {
  const char* found;  // "spool of s <found>: <verdict>"
  const char* fixed;  // "spool of s <fixed> (<verdict>); saved ..."
};
constexpr SpoolFault kFailsQuickCheck{"fails the quick check", "failed the quick check"};
constexpr SpoolFault kWrongTable{"has the wrong table", "had the wrong table"};

// "2, 3, 9" (the first few ids, then "..."), for a finding's line.
std::string id_list(const std::vector<std::int64_t>& ids) {
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  if (ids.size() > kShown) text += ", ...";
  return text;
}

// Messages of a sound spool that cannot be read: the rows readers set
// aside, and unreadable rows that still wait. With `fix` they are exported
// to the perch's `set-aside` directory. Whether a problem remains.
bool check_unreadable(const std::string& name, const fs::path& dir, const fs::path& kivery, bool fix,
                      std::vector<Finding>& out) {
  const std::string id = dir.filename().string();
  auto rows = spool::unreadable_rows(id, kivery);
  if (!rows) {
    out.push_back({Level::Problem, "spool of " + name + " cannot be read: " + rows.error().message});
    return true;
  }
  if (rows->empty()) return false;
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  const std::string what = std::to_string(ids.size()) + " message(s) that cannot be read (ids " +
                           id_list(ids) + "; " + rows->front().reason + ")";
  if (!fix) {
    out.push_back({Level::Problem, "spool of " + name + " holds " + what +
                                       "; `kiv doctor --fix` exports them"});
    return true;
  }
  const fs::path to = dir / "set-aside";
  auto exported = spool::export_set_aside(id, kivery, to);
  if (!exported) {
    out.push_back({Level::Problem, "spool of " + name + " holds " + what + " and they cannot be exported: " +
                                       exported.error().message});
    return true;
  }
  out.push_back({Level::Fixed, "spool of " + name + " held " + what + "; exported them to " +
                                   (to / "<id>.txt").string()});
  return false;
}

void check_spools(const fs::path& kivery, bool fix, std::vector<Finding>& out) {
  std::size_t checked = 0;
  std::size_t bad = 0;
  for (const auto& [name, dir] : sorted_dirs(kivery)) {
    const fs::path file = dir / "spool.db";
    if (!is_file(file)) continue;
    ++checked;
    auto health = sqlite::check_health(file);
    const SpoolFault* fault = &kFailsQuickCheck;
    if (health.verdict == "ok") {
      auto wrong = spool::misfit(file);
      if (!wrong) {
        if (check_unreadable(name, dir, kivery, fix, out)) ++bad;
        continue;
      }
      health = {true, *wrong};
      fault = &kWrongTable;
    }
    if (!fix || !health.damaged) {
      ++bad;
      out.push_back({Level::Problem, "spool of " + name + " " + fault->found + ": " + health.verdict});
    } else if (auto saved = spool::salvage(dir.filename().string(), kivery)) {
      out.push_back({Level::Fixed, "spool of " + name + " " + fault->fixed + " (" + health.verdict +
                                       "); saved " + std::to_string(saved->saved) +
                                       " row(s) into a fresh spool, the damaged file is now " +
                                       saved->aside.filename().string()});
    } else {
      ++bad;
      out.push_back({Level::Problem, "spool of " + name + " " + fault->found + " (" + health.verdict +
                                         ") and cannot be repaired: " + saved.error().message});
    }
  }
  if (bad == 0) {
    out.push_back({Level::Ok, "spools: " + std::to_string(checked) + " checked, all pass"});
  }
}

void check_alarm_files(std::vector<Finding>& out) {
  const fs::path pulses = kivery::pulse_dir();
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(pulses, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    files.emplace_back(utf8::to_valid(it->path().filename().native()), it->path());
  }
  std::sort(files.begin(), files.end());
  std::size_t bad = 0;
  for (const auto& [name, file] : files) {
    auto text = fileio::read_record(file, alarm::kAlarmFileLimit, fileio::Say::Caller);
    std::string why;
    if (!text) {
      why = "cannot be read: " + text.error().message;
    } else {
      const auto doc = json_reader::parse<nlohmann::json>(*text);
      if (!doc) why = "is not valid JSON";
      else if (!doc.value->is_array()) why = "is not a JSON array";
    }
    if (why.empty()) continue;
    ++bad;
    out.push_back({Level::Problem, "alarm file " + name + " " + why});
  }
  if (bad == 0) {
    out.push_back({Level::Ok, "alarm files: " + std::to_string(files.size()) + " readable"});
  }
}

// Runs one check; a link or a directory that is not private met on the way
// ends that check with a problem, and the others still run.
template <typename Check>
void guarded(std::vector<Finding>& out, Check check) {
  try {
    check();
  } catch (const FatalError& e) {
    out.push_back({Level::Problem, e.what()});
  }
}

}  // namespace

std::string line_of(const Finding& f) {
  switch (f.level) {
    case Level::Ok: return "OK: " + f.text;
    case Level::Problem: return "PROBLEM: " + f.text;
    case Level::Fixed: return "FIXED: " + f.text;
  }
  return f.text;
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry is the current directory.
    const fs::path candidate = fs::path(entry.empty() ? "." : std::string(entry)) / name;
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<Finding> run_checks(bool fix) {
  std::vector<Finding> out;
  fs::path home;
  try {
    home = kivery::zem_home();
  } catch (const FatalError& e) {
    out.push_back({Level::Problem, std::string("data home: ") + e.what()});
  }
  if (!home.empty()) {
    if (::access(home.c_str(), W_OK) != 0) {
      out.push_back({Level::Problem, "data home " + home.string() + " is not writable"});
    } else {
      out.push_back({Level::Ok, "data home " + home.string()});
    }
    fs::path kivery;
    try {
      kivery = kivery::kivery_dir();
    } catch (const FatalError& e) {
      out.push_back({Level::Problem, std::string("kivery directory: ") + e.what()});
    }
    if (!kivery.empty()) {
      guarded(out, [&] { check_registry(kivery, fix, out); });
      guarded(out, [&] { check_removed(kivery, fix, out); });
      guarded(out, [&] { check_refused_perches(out); });
      guarded(out, [&] { check_perch_files(kivery, fix, out); });
      guarded(out, [&] { check_ring_perches(kivery, fix, out); });
      guarded(out, [&] { check_perches(kivery, fix, out); });
      guarded(out, [&] { check_spools(kivery, fix, out); });
    }
    guarded(out, [&] { check_alarm_files(out); });
  }
  if (auto git = find_on_path("git")) {
    out.push_back({Level::Ok, "git " + git->string()});
  } else {
    out.push_back({Level::Problem, "git not found on PATH (psyche context history needs it)"});
  }
  return out;
}

int run(bool fix, std::ostream& out) {
  const auto findings = run_checks(fix);
  std::size_t problems = 0;
  std::size_t fixed = 0;
  for (const auto& f : findings) {
    out << line_of(f) << "\n";
    if (f.level == Level::Problem) ++problems;
    if (f.level == Level::Fixed) ++fixed;
  }
  if (problems == 0 && fixed == 0) {
    out << "doctor: all checks passed\n";
  } else {
    out << "doctor: " << problems << " problem(s) remain";
    if (fix) out << ", " << fixed << " fixed";
    else if (problems > 0) out << " (run `kiv doctor --fix` to repair dead registry rows and perches)";
    out << "\n";
  }
  out.flush();
  return problems == 0 ? 0 : 1;
}

}  // namespace kiv::doctor

namespace kiv::cmd {

int run_doctor(const cli::Commands::Doctor& cmd) {
  fdio::FdOStream out(STDOUT_FILENO);
  return doctor::run(cmd.fix, out);
}

}  // namespace kiv::cmd
