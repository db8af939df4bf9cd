// Who besides a file's owner may write it. On Debian and Ubuntu, Fedora and
// most desktops every user has a group of their own (umask 002 goes with it),
// so a group-write bit through that group lets nobody else in. kiv accepts
// such files and folders as private, as OpenSSH does for ~/.ssh.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

namespace kiv::platform {

// Whether `gid` is the private group of the user `uid`, from the texts of
// the account file (/etc/passwd) and the group file (/etc/group): the user's
// primary group or one that lists the user, that lists no other member and
// that no account of another uid has as its primary group. An account or
// group not found in the files is never private: kiv cannot tell who else
// is in it.
bool is_private_group(uid_t uid, gid_t gid, std::string_view passwd, std::string_view group);

// The same from /etc/passwd and /etc/group, read once per process.
bool is_private_group(uid_t uid, gid_t gid);

// Whether anyone but the owner of the file or folder `st` may write it: its
// other-write bit, or its group-write bit unless the owner is this process's
// effective user and the group is that user's private group.
bool others_may_write(const struct stat& st);

}  // namespace kiv::platform
