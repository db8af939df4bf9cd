/*
 * Turns setfacl-style text into the binary POSIX ACL extended attribute and writes it with
 * setxattr. Each comma-separated item is parsed into a tag, id and permission bits, sorted, then
 * encoded as a little-endian header followed by one fixed-size record per entry. Only ENOTSUP
 * returns false quietly; any other setxattr error also fails the test.
 */
#include "support/acl.hpp"

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <tuple>
#include <vector>

namespace kiv::test {

bool set_acl(const std::filesystem::path& path, const std::string& text, bool inherited) {
  struct Entry {
    std::uint16_t tag;
    std::uint32_t id;
    std::uint16_t perm;
  };
  std::vector<Entry> entries;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto first = item.find(':');
    // With no colon at all, first is npos and first + 1 wraps to 0, so second is npos as well and
    // the item is rejected.
    const auto second = item.find(':', first + 1);
    EXPECT_NE(second, std::string::npos) << item;
    if (second == std::string::npos) return false;
    const std::string kind = item.substr(0, first);
    const std::string id = item.substr(first + 1, second - first - 1);
    const std::string perm = item.substr(second + 1);
    // Entries with an empty id (owner, owning group, mask, other) keep ACL_UNDEFINED_ID.
    Entry e{0, static_cast<std::uint32_t>(ACL_UNDEFINED_ID), 0};
    if (kind == "u") e.tag = id.empty() ? ACL_USER_OBJ : ACL_USER;
    if (kind == "g") e.tag = id.empty() ? ACL_GROUP_OBJ : ACL_GROUP;
    if (kind == "m") e.tag = ACL_MASK;
    if (kind == "o") e.tag = ACL_OTHER;
    // An unknown kind leaves the tag at 0, which fails the test here.
    EXPECT_NE(e.tag, 0) << item;
    if (!id.empty()) e.id = static_cast<std::uint32_t>(std::stoul(id));
    // Any character other than r, w or x adds nothing, so "r-x" gives ACL_READ | ACL_EXECUTE.
    for (const char c : perm) {
      if (c == 'r') e.perm |= ACL_READ;
      if (c == 'w') e.perm |= ACL_WRITE;
      if (c == 'x') e.perm |= ACL_EXECUTE;
    }
    entries.push_back(e);
  }
  // The kernel takes the entries in their canonical order only.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.tag, a.id) < std::tie(b.tag, b.id); });
  // The header comes first; the entries follow it, each in the kernel's fixed record layout.
  std::string bytes(sizeof(posix_acl_xattr_header), '\0');
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  std::memcpy(bytes.data(), &header, sizeof header);
  for (const auto& e : entries) {
    const posix_acl_xattr_entry raw{htole16(e.tag), htole16(e.perm), htole32(e.id)};
    bytes.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  }
  const char* name = inherited ? "system.posix_acl_default" : "system.posix_acl_access";
  if (::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0) return true;
  const int err = errno;
  EXPECT_EQ(err, ENOTSUP) << path << " " << text << ": " << std::strerror(err);
  return false;
}

}  // namespace kiv::test
