#include "common/platform/accounts.hpp"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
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

// The blanks the C library passes over before a line and before each
// member of a group: isspace() of the C locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view without_leading_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The members of a group line as the C library reads them: split at commas,
// blanks before each passed over, empty ones dropped. A member may hold any
// other byte: such a name is nobody's login, so it counts as someone else.
std::vector<std::string_view> members_of(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view member = without_leading_blanks(list.substr(0, comma));
    if (!member.empty()) out.push_back(member);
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
// Exactly what the C library passes over is passed over: a line that is
// empty or a comment once the blanks before it are skipped, blanks that are
// also skipped before the entry it reads.
std::optional<std::vector<Entry>> entries_of(std::string_view text, std::size_t fields) {
  std::vector<Entry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = without_leading_blanks(text.substr(0, nl));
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
      e.members = members_of(f[3]);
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

  // The system gives a group that lists a login name to every account of
  // that name: a name on two lines makes any member list ambiguous.
  std::vector<std::string_view> logins;
  for (const auto& a : *accounts) logins.push_back(a.name);
  std::sort(logins.begin(), logins.end());
  if (std::adjacent_find(logins.begin(), logins.end()) != logins.end()) return false;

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

// Who may write without counting as someone else: the owner of the file,
// and the users and groups for which `user` and `group` hold.
struct Insiders {
  std::function<bool(uid_t)> user;
  std::function<bool(gid_t)> group;
};

// Whether an ACL lets anyone write but the owner of the file `st` and the
// insiders. The mask, where there is one, limits every entry of a named
// user or group and the owning group's.
bool acl_lets_others_write(const std::vector<AclEntry>& acl, const struct stat& st, const Insiders& insiders) {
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
        if (mask_writes && e.id != st.st_uid && !insiders.user(e.id)) return true;
        break;
      case ACL_GROUP_OBJ:
        if (mask_writes && !insiders.group(st.st_gid)) return true;
        break;
      case ACL_GROUP:
        if (mask_writes && !insiders.group(e.id)) return true;
        break;
      default:  // ACL_OTHER, or a tag kiv does not know
        return true;
    }
  }
  return false;
}

template <typename Get>
bool others_may_write_by(const Get& get, const struct stat& st, const Insiders& insiders) {
  auto access = read_acl(get, "system.posix_acl_access");
  if (!access) return true;
  // Without an ACL the mode is all there is.
  if (access->empty()) {
    access->push_back({ACL_GROUP_OBJ, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), 0});
    access->push_back({ACL_OTHER, static_cast<std::uint16_t>(st.st_mode & 7), 0});
  }
  if (acl_lets_others_write(*access, st, insiders)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  const auto inherited = read_acl(get, "system.posix_acl_default");
  return !inherited || acl_lets_others_write(*inherited, st, insiders);
}

// The owner alone, with the owner's private group where the owner is this
// process's user.
Insiders owner_alone(const struct stat& st, AccountFiles& accounts) {
  const uid_t me = ::geteuid();
  return {[](uid_t) { return false; },
          [&accounts, me, owner = st.st_uid](gid_t gid) { return owner == me && accounts.is_private_group(me, gid); }};
}

// The user and root, with the private group of either.
Insiders user_and_root(uid_t user, AccountFiles& accounts) {
  return {[user](uid_t uid) { return uid == user || uid == 0; },
          [&accounts, user](gid_t gid) {
            return accounts.is_private_group(user, gid) || accounts.is_private_group(0, gid);
          }};
}

bool others_may_write_at(int dirfd, const char* path, const struct stat& st, const Insiders& insiders) {
  if (dirfd == AT_FDCWD) {
    return others_may_write_by(
        [path](const char* name, void* buf, std::size_t size) { return ::getxattr(path, name, buf, size); }, st,
        insiders);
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
                                   st, insiders);
  ::close(fd);
  return others;
}

}  // namespace

bool others_may_write(int dirfd, const char* path, const struct stat& st, AccountFiles& accounts) {
  return others_may_write_at(dirfd, path, st, owner_alone(st, accounts));
}

bool others_may_write(const std::filesystem::path& path, const struct stat& st, AccountFiles& accounts) {
  return others_may_write_at(AT_FDCWD, path.c_str(), st, owner_alone(st, accounts));
}

bool outsiders_may_write(const std::filesystem::path& path, const struct stat& st, uid_t user,
                         AccountFiles& accounts) {
  return others_may_write_at(AT_FDCWD, path.c_str(), st, user_and_root(user, accounts));
}

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

namespace {

// How many links a path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

// The names of `p` below its root that are looked up one by one, the first
// last; "" and "." look nothing up.
void push_names(const std::filesystem::path& p, std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  names.insert(names.end(), parts.rbegin(), parts.rend());
}

std::optional<WayFault> folder_fault(const std::filesystem::path& dir, const struct stat& st) {
  if (!owned_by_us(st)) return WayFault{WayFault::Kind::kOtherOwner, dir, st.st_uid, 0};
  if (outsiders_may_write(dir, st) && (st.st_mode & S_ISVTX) == 0) {
    return WayFault{WayFault::Kind::kOthersWrite, dir, 0, 0};
  }
  return std::nullopt;
}

WayFault failed(const std::filesystem::path& at, int error) { return {WayFault::Kind::kFailed, at, 0, error}; }

}  // namespace

Way follow_trusted_way(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path named = fs::absolute(path, ec);
  if (ec) return {path, {}, failed(path, ec.value())};
  // Each folder looked in has passed folder_fault, so nobody else can change
  // what a name in it leads to; a link leads on from the folder it lies in.
  fs::path at = named.root_path();
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return {at, {}, failed(at, errno)};
  std::vector<std::string> names;
  push_names(named, names);
  int links = 0;
  while (!names.empty()) {
    if (auto fault = folder_fault(at, st)) return {at, st, fault};
    const std::string name = std::move(names.back());
    names.pop_back();
    fs::path next = name == ".." ? at.parent_path() : at / name;
    if (::lstat(next.c_str(), &st) != 0) return {next, {}, failed(next, errno)};
    if (S_ISLNK(st.st_mode)) {
      // Another user could replace a link of theirs, even in a folder of ours.
      if (!owned_by_us(st)) return {next, st, WayFault{WayFault::Kind::kOtherOwner, next, st.st_uid, 0}};
      if (++links > kMaxLinks) return {next, st, failed(path, ELOOP)};
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return {next, st, failed(next, ec.value())};
      if (target.is_absolute()) at = target.root_path();
      // The folder the way goes on from, looked at again at the next name.
      if (::lstat(at.c_str(), &st) != 0) return {at, {}, failed(at, errno)};
      push_names(target, names);
      continue;
    }
    if (!names.empty() && !S_ISDIR(st.st_mode)) return {next, st, failed(next, ENOTDIR)};
    at = std::move(next);
  }
  return {at, st, std::nullopt};
}

}  // namespace kiv::platform
