#include "common/platform/accounts.hpp"

#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common/fileio.hpp"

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

std::optional<unsigned long> number_of(std::string_view text) {
  unsigned long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Calls `each` with the fields of every line that is not blank, a comment
// or an NSS include ("+name", "-name").
template <typename Each>
void for_each_entry(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    each(fields_of(line));
  }
}

}  // namespace

bool is_private_group(uid_t uid, gid_t gid, std::string_view passwd, std::string_view group) {
  // The user's names (several accounts may share one uid) and primary group.
  std::vector<std::string_view> names;
  std::optional<unsigned long> primary;
  bool other_has_it_as_primary = false;
  for_each_entry(passwd, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return;
    const auto id = number_of(f[2]);
    const auto group_id = number_of(f[3]);
    if (!id || !group_id) return;
    if (*id == uid) {
      names.push_back(f[0]);
      if (!primary) primary = *group_id;
    } else if (*group_id == gid) {
      other_has_it_as_primary = true;
    }
  });
  if (names.empty() || other_has_it_as_primary) return false;

  bool found = false;
  bool lists_user = false;
  bool lists_other = false;
  for_each_entry(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4 || number_of(f[2]) != gid) return;
    found = true;
    std::string_view members = f[3];
    while (!members.empty()) {
      const auto comma = members.find(',');
      const std::string_view member = members.substr(0, comma);
      members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
      if (member.empty()) continue;
      bool ours = false;
      for (auto n : names) ours = ours || n == member;
      (ours ? lists_user : lists_other) = true;
    }
  });
  return found && !lists_other && (primary == gid || lists_user);
}

bool is_private_group(uid_t uid, gid_t gid) {
  const auto text_of = [](const char* path) {
    auto read = fileio::read_all(path);
    return read ? std::move(*read) : std::string();
  };
  static const std::string passwd = text_of("/etc/passwd");
  static const std::string group = text_of("/etc/group");
  return is_private_group(uid, gid, passwd, group);
}

bool others_may_write(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  const uid_t me = ::geteuid();
  return st.st_uid != me || !is_private_group(me, st.st_gid);
}

}  // namespace kiv::platform
