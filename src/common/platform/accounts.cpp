#include "common/platform/accounts.hpp"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform {

namespace {

// The colon-separated fields of one line of the account or group file.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto colon = line.find(':');
    out.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    line.remove_prefix(colon + 1);
  }
}

// An id written as digits alone that fits a uid_t or gid_t.
std::optional<std::uint32_t> id_of(std::string_view text) {
  std::uint32_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// A user or group name as it appears in the files: no blanks, nothing
// the system would cut or read otherwise.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == ',') return false;
  }
  return true;
}

// The members of a group line: none for an empty list.
std::optional<std::vector<std::string_view>> members_of(std::string_view list) {
  std::vector<std::string_view> out;
  if (list.empty()) return out;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view member = list.substr(0, comma);
    if (!is_name(member)) return std::nullopt;
    out.push_back(member);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// One entry of the account file or of the group file, read exactly.
struct Entry {
  std::string_view name;
  std::uint32_t id = 0;        // the uid, or the gid of a group
  std::uint32_t group = 0;     // the primary gid of an account
  std::vector<std::string_view> members;
};

// The entries of the account file (`fields` 7) or of the group file (4);
// none when a line is not read exactly so, or takes entries from elsewhere.
// Empty lines and comments are passed over, as the system does.
std::optional<std::vector<Entry>> entries_of(std::string_view text, std::size_t fields) {
  std::vector<Entry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '+' || line[0] == '-' || line.find('\0') != std::string_view::npos) return std::nullopt;
    const auto f = fields_of(line);
    if (f.size() != fields || !is_name(f[0])) return std::nullopt;
    Entry e;
    e.name = f[0];
    const auto id = id_of(f[2]);
    if (!id) return std::nullopt;
    e.id = *id;
    if (fields == 7) {
      const auto group = id_of(f[3]);
      if (!group) return std::nullopt;
      e.group = *group;
    } else {
      auto members = members_of(f[3]);
      if (!members) return std::nullopt;
      e.members = std::move(*members);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool is_private_group(uid_t uid, gid_t gid, std::string_view passwd, std::string_view group) {
  const auto accounts = entries_of(passwd, 7);
  const auto groups = entries_of(group, 4);
  if (!accounts || !groups) return false;

  // The user's names (several accounts may share one uid) and primary group.
  std::vector<std::string_view> names;
  std::optional<std::uint32_t> primary;
  for (const auto& a : *accounts) {
    if (a.id == uid) {
      names.push_back(a.name);
      if (!primary) primary = a.group;
    } else if (a.group == gid) {
      return false;  // another account has it as its primary group
    }
  }
  if (names.empty()) return false;

  bool found = false;
  bool lists_user = false;
  for (const auto& g : *groups) {
    if (g.id != gid) continue;
    found = true;
    for (const auto member : g.members) {
      bool ours = false;
      for (const auto n : names) ours = ours || n == member;
      if (!ours) return false;
      lists_user = true;
    }
  }
  return found && (primary == gid || lists_user);
}

AccountFiles::AccountFiles(std::filesystem::path passwd, std::filesystem::path group) {
  passwd_.path = std::move(passwd);
  group_.path = std::move(group);
}

AccountFiles& AccountFiles::system() {
  static AccountFiles files("/etc/passwd", "/etc/group");
  return files;
}

void AccountFiles::refresh(Watched& file) {
  // The stamp is taken before the read: a change during the read shows as
  // a new stamp at the next look.
  const fileio::FileStamp now = fileio::stamp_of(file.path);
  if (file.read && now == file.stamp) return;
  auto text = fileio::read_all(file.path);
  file.text = text ? std::move(*text) : std::string();
  file.stamp = now;
  file.read = true;
}

bool AccountFiles::is_private_group(uid_t uid, gid_t gid) {
  const std::lock_guard lock(mutex_);
  refresh(passwd_);
  refresh(group_);
  return platform::is_private_group(uid, gid, passwd_.text, group_.text);
}

bool is_private_group(uid_t uid, gid_t gid) { return AccountFiles::system().is_private_group(uid, gid); }

namespace {

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};

// The ACL kept in the attribute `name` (as the kernel gives it: a version
// and entries of tag, permissions and id, little-endian), read by `get`
// (getxattr's arguments after the file). Empty when the file has none or
// its file system (or kernel) keeps none; none when it cannot be read.
template <typename Get>
std::optional<std::vector<AclEntry>> read_acl(const Get& get, const char* name) {
  const auto absent = [] { return errno == ENODATA || errno == ENOTSUP || errno == ENOSYS; };
  std::vector<unsigned char> bytes;
  for (;;) {
    const ssize_t size = get(name, nullptr, 0);
    if (size < 0) return absent() ? std::optional(std::vector<AclEntry>()) : std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(name, bytes.data(), bytes.size());
    if (got < 0 && errno == ERANGE) continue;  // grown meanwhile
    if (got < 0) return absent() ? std::optional(std::vector<AclEntry>()) : std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    break;
  }
  constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header);
  constexpr std::size_t kEntry = sizeof(posix_acl_xattr_entry);
  if (bytes.size() < kHeader || (bytes.size() - kHeader) % kEntry != 0) return std::nullopt;
  posix_acl_xattr_header header;
  std::memcpy(&header, bytes.data(), kHeader);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return std::nullopt;
  std::vector<AclEntry> acl;
  for (std::size_t at = kHeader; at < bytes.size(); at += kEntry) {
    posix_acl_xattr_entry e;
    std::memcpy(&e, bytes.data() + at, kEntry);
    acl.push_back({le16toh(e.e_tag), le16toh(e.e_perm), le32toh(e.e_id)});
  }
  return acl;
}

// Whether an ACL lets anyone write but the owner of the file `st` and the
// groups for which `own_group` holds. The mask, where there is one, limits
// every entry of a named user or group and the owning group's.
template <typename OwnGroup>
bool acl_lets_others_write(const std::vector<AclEntry>& acl, const struct stat& st, const OwnGroup& own_group) {
  bool mask_writes = true;
  for (const auto& e : acl) {
    if (e.tag == ACL_MASK) mask_writes = (e.perm & ACL_WRITE) != 0;
  }
  for (const auto& e : acl) {
    if ((e.perm & ACL_WRITE) == 0) continue;
    switch (e.tag) {
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER:
        if (mask_writes && e.id != st.st_uid) return true;
        break;
      case ACL_GROUP_OBJ:
        if (mask_writes && !own_group(st.st_gid)) return true;
        break;
      case ACL_GROUP:
        if (mask_writes && !own_group(e.id)) return true;
        break;
      default:  // ACL_OTHER, or a tag kiv does not know
        return true;
    }
  }
  return false;
}

template <typename Get>
bool others_may_write_by(const Get& get, const struct stat& st, AccountFiles& accounts) {
  const uid_t me = ::geteuid();
  const auto own_group = [&](gid_t gid) { return st.st_uid == me && accounts.is_private_group(me, gid); };
  auto access = read_acl(get, "system.posix_acl_access");
  if (!access) return true;
  // Without an ACL the mode is all there is.
  if (access->empty()) {
    access->push_back({ACL_GROUP_OBJ, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), 0});
    access->push_back({ACL_OTHER, static_cast<std::uint16_t>(st.st_mode & 7), 0});
  }
  if (acl_lets_others_write(*access, st, own_group)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  const auto inherited = read_acl(get, "system.posix_acl_default");
  return !inherited || acl_lets_others_write(*inherited, st, own_group);
}

}  // namespace

bool others_may_write(int dirfd, const char* path, const struct stat& st, AccountFiles& accounts) {
  if (dirfd == AT_FDCWD) {
    return others_may_write_by(
        [path](const char* name, void* buf, std::size_t size) { return ::getxattr(path, name, buf, size); }, st,
        accounts);
  }
  // No call reads an attribute by folder and name: the file is opened,
  // never through a link, and must be the one `st` describes.
  int fd;
  do {
    fd = ::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  struct stat now {};
  const bool same = ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  const bool others = !same || others_may_write_by(
                                   [fd](const char* name, void* buf, std::size_t size) {
                                     return ::fgetxattr(fd, name, buf, size);
                                   },
                                   st, accounts);
  ::close(fd);
  return others;
}

bool others_may_write(const std::filesystem::path& path, const struct stat& st, AccountFiles& accounts) {
  return others_may_write(AT_FDCWD, path.c_str(), st, accounts);
}

}  // namespace kiv::platform
