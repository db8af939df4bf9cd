// Where every file of the data home lies, and the few questions asked of it.
// Nothing is cached: each call reads the environment and the disk again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/types.hpp"

namespace kiv::kivery {

namespace fs = std::filesystem;

// The fatal message of a data home, kivery or perch directory that is not
// private to the user; its detail is "<path> is <reason>".
inline constexpr const char* kUnsafeDataHome = "UNSAFE_DATA_HOME";

// How a variable of some environment is looked up: its value, or null when
// it is not set (std::getenv for this process's own).
using EnvLookup = std::function<const char*(const char*)>;

// The data home that the environment `env` names, by the same rule as this
// process's own: ZEM_HOME; LOCALAPPDATA/zem; USERPROFILE/AppData/Local/zem;
// XDG_DATA_HOME/zem when that is absolute; HOME/.local/share/zem. Only
// values that are valid UTF-8 count. None when no variable names a home.
// The path is as the variables give it (it may be relative).
std::optional<fs::path> data_home_in(const EnvLookup& env);

// The data home, created (mode 0700) with its parents when missing. It and
// every directory of it handed out below must be owned by the user and
// writable by nobody else, else the fatal error kUnsafeDataHome. The data
// home itself may be a symbolic link (the user's choice of where it lies);
// a directory inside it that is a link is refused with the same error. So
// is a way to it that someone but the user and root could change
// (platform::follow_trusted_way: every folder above it, up to "/", the
// user's or root's and writable by others only with its sticky bit),
// looked at once per process.
fs::path zem_home();
// The path zem_home() names, without creating anything (for callers that
// must leave a missing data home alone). The same fatal error when no
// variable names a home.
fs::path zem_home_path();
// The kivery directory when the data home and it exist; none otherwise, and
// none when no variable names a home. Creates nothing; either being unsafe
// is the fatal error above.
std::optional<fs::path> existing_kivery_dir();
// mkdir -p for every directory kiv makes, in the data home or outside it:
// each one missing on the way is made with mode 0700, so that no umask
// (002 included) leaves it open to the group. An existing directory, or a
// link to one, is left as it is, and one that another process makes at the
// same moment counts as made. An error when a directory cannot be made or
// `dir` exists as something else.
std::error_code make_private_dirs(const fs::path& dir);

fs::path bin_dir();
fs::path kivery_dir();
fs::path psyche_dir();
fs::path status_dir();
fs::path pulse_dir();
// "logs" and "logs/archive" of the data home, checked like the others. A
// failure to create them is left to whoever opens a file there.
fs::path logs_dir();
fs::path log_archive_dir();

// The path to give SQLite for a database at `file`: the data home part of it
// resolved to where the data home really lies, the rest as it is, so that an
// open that refuses symbolic links refuses one inside the data home and none
// on the way to it. A path outside the data home is returned as it is.
fs::path database_path(const fs::path& file);
// The first component of `file` below the data home that is a symbolic
// link; none when there is none (or `file` is not below the data home).
std::optional<fs::path> link_inside_home(const fs::path& file);
// The lock files that guard files kiv shares with others outside the data
// home (Claude Code's settings) or with a git tree (the psyche context), so
// that no lock file is left beside them.
fs::path locks_dir();

// kivery_dir()/id; never creates the perch directory itself. When the
// directory exists it must be a real directory (not a link) private to the
// user, else the fatal error kUnsafeDataHome.
fs::path perch_dir(std::string_view perch_id);
// The same test without the fatal error: true for an existing directory,
// not a link, owned by the user and writable by nobody else.
bool is_private_perch_dir(const fs::path& dir);
// Why kiv refuses the entry `dir` of the data home where it keeps a folder:
// "a symbolic link", "not owned by the current user" or "writable by group or
// others"; none when it is missing, no folder, or a folder private to the user.
std::optional<std::string> refusal_of(const fs::path& dir);
// A folder of the data home that a program kiv runs reads as its own (the
// psyche directory's ".git"), kept like the directories of the data home
// all the way down: it and every folder, file and entry in it must be owned
// by the user and writable by nobody else, and none may be a symbolic link.
// Else the fatal error kUnsafeDataHome. True when it is such a directory or
// missing; false when it is something else (a file), which the caller must
// not use.
bool require_private_tree(const fs::path& dir);
// The entries of the kivery directory that name a perch and that kiv
// refuses, sorted by name, each with the text of the refusal ("<path> is
// <refusal_of()>", as valid UTF-8).
std::vector<std::pair<std::string, std::string>> refused_perches();
fs::path ready_file(std::string_view perch_id);
// A perch directory on its way out. It is moved in one step from the
// kivery directory into a folder of its own below "<kivery>/.removed", so
// that nothing finds it under its name any more, and is removed there; a
// process killed on the way leaves the whole perch or nothing of it.
//
// ".removed" is kept like the kivery directory: never a link, owned by the
// user and writable by nobody else, else the fatal error kUnsafeDataHome.
// Every removal works below directories opened without following a link,
// so a link met inside is removed as a link and never followed.
//
// Each removal holds an exclusive flock on its own folder for its whole life.
// Every removal first sweeps ".removed": a folder that nobody holds is what a
// removal killed on the way left, and goes (one marked `restore` is put back
// in the kivery directory instead); a folder that another removal holds is
// left to it. What is gone already counts as removed.
//
// A perch put back (or restored) whose name was taken meanwhile gives its
// messages to the perch now at that name, under the same rule as a send
// (spool::move_waiting): where that is a folder without a record, made anew
// by a sender or a reader, the two change places first, so that the perch
// comes back with its record and takes the newcomer's messages. Only a
// perch with nothing waiting in it is removed that way; one whose messages
// cannot move stays aside, for the next sweep and for `doctor`.
class RemovedPerch {
 public:
  // Moves perch directory `dir` (<kivery>/<id>) aside. With `restore`, a
  // process killed before remove() leaves it for the next sweep to put back,
  // not to remove. None when it was not moved, with the error in `ec`
  // (ENOENT when `dir` is gone); the fatal error above for an unsafe
  // ".removed".
  static std::optional<RemovedPerch> move_aside(const fs::path& dir, bool restore, std::error_code& ec);

  RemovedPerch(RemovedPerch&& other) noexcept;
  RemovedPerch& operator=(RemovedPerch&&) = delete;
  RemovedPerch(const RemovedPerch&) = delete;
  RemovedPerch& operator=(const RemovedPerch&) = delete;
  // Leaves what is still there to the next sweep.
  ~RemovedPerch();

  // The folder that now holds the perch, under the perch's own name: the
  // root to give the functions that take one (the spool's).
  const fs::path& root() const { return root_; }
  // Removes the perch with everything in it, and its folder.
  std::error_code remove();
  // Moves the perch back to its place in the kivery directory, or, where
  // that was taken meanwhile, its messages into the perch there (see
  // above); an error (EEXIST among others) when it stays aside.
  std::error_code put_back();

 private:
  RemovedPerch(int kivery_fd, int removed_fd, int own_fd, std::string own_name, std::string id,
               fs::path root);
  int kivery_fd_ = -1;
  int removed_fd_ = -1;
  int own_fd_ = -1;  // holds the flock
  std::string own_name_;
  std::string id_;
  fs::path root_;
};

// The sweep of "<kivery>/.removed" that every removal makes first, for a
// caller that looks for perches that a removal cut short may have left
// there to put back. Makes nothing when ".removed" is missing; the fatal
// error kUnsafeDataHome when it is unsafe.
void sweep_removed(const fs::path& kivery);

// A perch that a removal cut short left in "<kivery>/.removed" to be put
// back (its name was taken meanwhile, or no removal has swept since): the
// folder that holds it, and its id. Folders that a running removal holds
// are not listed. None when ".removed" is missing or no folder; the fatal
// error kUnsafeDataHome when it is unsafe.
struct StrandedPerch {
  fs::path folder;
  std::string id;
};
std::vector<StrandedPerch> stranded_perches(const fs::path& kivery);

// Removes perch directory `dir` of the data home with everything in it
// (RemovedPerch::move_aside, then remove()). A directory that is gone
// already counts as removed. The error of the removal, if any; the fatal
// error kUnsafeDataHome for an unsafe ".removed".
std::error_code remove_perch_dir(const fs::path& dir);
fs::path info_path(std::string_view perch_id);
fs::path last_commune_epoch_path(std::string_view perch_id);
fs::path echo_input_path(std::int64_t epoch);

void write_last_commune_epoch(std::string_view perch_id, std::int64_t epoch);
// Writes through the "<name>.tmp" sibling, then renames over the target. The
// sibling is made afresh (a stale one left by a crash is removed first) and
// never opened through a link.
Status atomic_write_string(const fs::path& target, std::string_view text);

std::vector<std::pair<std::string, InfoJson>> enumerate_perches();

// A directory held open while its entries are looked at one by one (the
// kivery directory, whose perches may number in the thousands): names come
// without a copy, and files inside an entry are looked up relative to the
// open directory, so no path is built for them. A directory that cannot be
// opened has no entries.
class DirScan {
 public:
  explicit DirScan(const fs::path& dir);
  ~DirScan();
  DirScan(const DirScan&) = delete;
  DirScan& operator=(const DirScan&) = delete;

  struct Entry {
    std::string_view name;  // valid until the next call of next()
    bool maybe_dir;         // false when the listing names another type (a link among them)
  };
  // The next entry other than "." and "..", in the order the directory gives
  // them; none at the end. An entry that fails to read is passed over; a
  // listing that keeps failing ends early.
  std::optional<Entry> next();

  // The open directory; -1 when it could not be opened.
  int fd() const;
  // is_private_perch_dir() of an entry.
  bool is_private_dir(std::string_view entry) const;
  // Whether <entry>/<file> exists, following links.
  bool has_file(std::string_view entry, std::string_view file) const;
  // The bytes of <entry>/<file>.
  Result<std::string> read_file(std::string_view entry, std::string_view file) const;
  // The record of the perch that <entry> names; none when the entry is no
  // directory private to the user (a link among them), or its info.json
  // does not read and parse.
  std::optional<InfoJson> perch_record(std::string_view entry) const;

 private:
  void* dir_ = nullptr;  // DIR*
  int errors_ = 0;
};

// Calls `fn(perch id, record, scan)` for each perch that enumerate_perches()
// lists, in the same order, with the scan of the kivery directory that found
// it, so that the caller can look at more of the perch's files through it.
void for_each_perch(const std::function<void(std::string_view, InfoJson&, const DirScan&)>& fn);

// The names in `dir` other than "." and "..", in the order the directory
// gives them; none when it cannot be read. An entry that fails to read is
// passed over; a listing that keeps failing ends with what it found.
std::vector<std::string> entry_names(const fs::path& dir);

bool is_perch_online(std::string_view perch_id);
// The same for a perch met by for_each_perch(), whose record has been read
// already: its `ready` file exists and its recorded process answers (a text
// pid counts as online).
bool is_online_in_scan(const DirScan& scan, std::string_view perch_id, const InfoJson& record);
bool is_worker_perch(std::string_view perch_id);
std::string generate_session_id();
std::string path_forward_slashes(const fs::path& p);
std::string encode_project_path(const fs::path& p);
fs::path claude_projects_root();

// The one perch id rule. An id names one directory entry of the kivery
// directory beside kiv's own dot files: not empty, at most kMaxPerchIdBytes
// bytes, no leading ".", and free of "/", "\", ":" and control characters.
inline constexpr std::size_t kMaxPerchIdBytes = 255;
// Why `id` cannot name a perch; none when it can.
std::optional<std::string> perch_id_problem(std::string_view id);
bool is_valid_perch_id(std::string_view id);
// The id as shown in a refusal: control characters as \n, \t, \r or \xHH.
std::string shown_perch_id(std::string_view id);

}  // namespace kiv::kivery
