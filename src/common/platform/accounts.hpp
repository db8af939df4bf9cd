// Who besides a file's owner may write it. On Debian and Ubuntu, Fedora and
// most desktops every user has a group of their own (umask 002 goes with it),
// so a group-write bit through that group lets nobody else in. kiv accepts
// such files and folders as private, as OpenSSH does for ~/.ssh.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fileio.hpp"

namespace kiv::platform {

// Whether `gid` is the private group of the user `uid`, from the texts of
// the account file (/etc/passwd) and the group file (/etc/group): the user's
// primary group or one that lists the user, that lists no other member and
// that no account of another uid has as its primary group. The files are
// read as the C library reads them: lines that are empty or comments once
// leading blanks are skipped are passed over, and a member list drops blanks
// before a member and empty members. An account or group not found in the
// files is never private: kiv cannot tell who else is in it. Neither is any
// group when a login name stands on two lines of the account file (the
// system gives a listed group to every account of that name), when a line of
// either file may be read otherwise than kiv reads it (a blank or a sign
// before an id, a field too many or too few), or when a line takes entries
// from elsewhere ("+name", "-name", "+@netgroup"): the system may find more
// members than the file shows.
bool is_private_group(uid_t uid, gid_t gid, std::string_view passwd, std::string_view group);

// An account file and a group file, read again whenever either has changed
// (a new inode, size, modification or change time) since the last look, so
// that a long-running process sees a member added to a group.
class AccountFiles {
 public:
  AccountFiles(std::filesystem::path passwd, std::filesystem::path group);

  // /etc/passwd and /etc/group, shared by the whole process.
  static AccountFiles& system();

  // is_private_group() from the files as they are now.
  bool is_private_group(uid_t uid, gid_t gid);

 private:
  struct Watched {
    std::filesystem::path path;
    bool read = false;
    fileio::FileStamp stamp;
    std::string text;
  };
  static void refresh(Watched& file);

  std::mutex mutex_;
  Watched passwd_;
  Watched group_;
};

// The same from /etc/passwd and /etc/group.
bool is_private_group(uid_t uid, gid_t gid);

// Whether anyone but the owner may write the file or folder `path` (relative
// to the folder `dirfd` when it is not AT_FDCWD, never through a link there;
// `st` its status): its other-write bit, or its group-write bit unless the
// owner is this process's effective user and the group is that user's
// private group (by `accounts`). Where the file has an access ACL, every
// entry that grants write under its mask counts the same way: one for a
// user other than the owner, or for a group other than that private group,
// lets others write. So does the default ACL of a folder, which every file
// made in it inherits. An ACL that cannot be read lets others write: kiv
// cannot vouch for the file.
bool others_may_write(int dirfd, const char* path, const struct stat& st,
                      AccountFiles& accounts = AccountFiles::system());
bool others_may_write(const std::filesystem::path& path, const struct stat& st,
                      AccountFiles& accounts = AccountFiles::system());

// Whether anyone but the user `user` and root may write `path` (`st` its
// status): as others_may_write, with the user and root both counted as
// the owner: an ACL entry for either, or a group write through the private
// group of either, lets nobody else write. Who owns it is the caller's to
// weigh.
bool outsiders_may_write(const std::filesystem::path& path, const struct stat& st, uid_t user = ::geteuid(),
                         AccountFiles& accounts = AccountFiles::system());

// Whether the file `st` describes belongs to this process's user or root.
bool owned_by_us(const struct stat& st);

// Why someone but the user and root could change what a path leads to.
struct WayFault {
  enum class Kind {
    kOtherOwner,   // `at` (a folder, a link or the end) belongs to another user, `owner`
    kOthersWrite,  // others may write the folder `at`, which has no sticky bit
    kFailed,       // `at` could not be looked at: `error` (an errno)
  };
  Kind kind = Kind::kFailed;
  std::filesystem::path at;
  uid_t owner = 0;
  int error = 0;
};

// Where a path leads: the last name reached (no link), its status from
// lstat, or the first fault on the way.
struct Way {
  std::filesystem::path end;
  struct stat st {};
  std::optional<WayFault> fault;
};

// Follows `path` (made absolute) one name at a time, every link on the way
// included: each link must belong to the user or root, and each folder
// looked in must belong to the user or root with nobody else allowed to
// write it (outsiders_may_write), unless it has the sticky bit, as /tmp
// has it, which keeps others from renaming or removing what is ours inside.
// Nobody but the user and root can then change what the path leads to.
// The end itself is the caller's to judge.
Way follow_trusted_way(const std::filesystem::path& path);

}  // namespace kiv::platform
