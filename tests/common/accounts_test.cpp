#include "common/platform/accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kiv::platform {
namespace {

// Account and group files of a machine with user groups: ann (1000) and bob
// (1001) each have a group of their own; staff lists both; "shared" is ann's
// primary group by name only, since cat (1003) has it as primary too;
// "listed" is nobody's primary group and lists ann alone.
constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# a comment\n"
    "ann:x:1000:1000::/home/ann:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/bash\n"
    "dan:x:1002:1500::/home/dan:/bin/bash\n"
    "cat:x:1003:1500::/home/cat:/bin/bash\n"
    "ann2:x:1000:1000::/home/ann:/bin/sh\n"
    "+nisuser\n";
constexpr std::string_view kGroup =
    "root:x:0:\n"
    "ann:x:1000:\n"
    "bob:x:1001:bob\n"
    "staff:x:50:ann,bob\n"
    "shared:x:1500:\n"
    "listed:x:1600:ann,ann2\n"
    "withcat:x:1601:ann,cat\n"
    "alone:x:1700:\n";

TEST(PrivateGroup, OnlyAGroupNobodyElseIsInIsPrivate) {
  struct Case {
    uid_t uid;
    gid_t gid;
    bool is_private;
    const char* why;
  };
  const Case cases[] = {
      {1000, 1000, true, "ann's own group, listing nobody"},
      {1001, 1001, true, "bob's own group, listing bob himself"},
      {1000, 1600, true, "a group that lists only ann (under both her names)"},
      {1000, 50, false, "staff lists bob too"},
      {1000, 1001, false, "bob's group is not ann's"},
      {1002, 1500, false, "cat has dan's primary group as hers as well"},
      {1000, 1601, false, "lists cat beside ann"},
      {1000, 1700, false, "a group that is not ann's at all"},
      {1000, 4242, false, "a group missing from the group file"},
      {4242, 4242, false, "a user missing from the account file"},
      {0, 0, true, "root's own group"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_group(c.uid, c.gid, kPasswd, kGroup), c.is_private) << c.why;
  }
}

TEST(PrivateGroup, DamagedLinesCountForNothing) {
  // A line without enough fields or with a non-numeric id is passed over,
  // so it neither makes a group private nor hides another member.
  const std::string passwd = "ann:x:1000:1000::/home/ann:/bin/bash\nbroken\neve:x:abc:1000::/:/bin/sh\n";
  EXPECT_TRUE(is_private_group(1000, 1000, passwd, "ann:x:1000:\n"));
  EXPECT_FALSE(is_private_group(1000, 1000, passwd, "ann:x:1000\n"));
  EXPECT_FALSE(is_private_group(1000, 1000, passwd, "ann:x:1000:ann,eve\n"));
  EXPECT_FALSE(is_private_group(1000, 1000, "", "ann:x:1000:\n"));
}

TEST(PrivateGroup, OnlyTheOwnersOwnGroupWriteIsHarmless) {
  struct stat st {};
  st.st_uid = ::geteuid();
  st.st_gid = 987654;  // in no group file
  st.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(others_may_write(st));
  st.st_mode = S_IFDIR | 0757;
  EXPECT_TRUE(others_may_write(st));
  st.st_mode = S_IFDIR | 0775;
  EXPECT_TRUE(others_may_write(st)) << "a group kiv cannot vouch for";
  st.st_mode = S_IFDIR | 01777;
  EXPECT_TRUE(others_may_write(st)) << "the sticky bit is the caller's to weigh";

  st.st_uid = ::geteuid() + 1;
  st.st_mode = S_IFDIR | 0775;
  EXPECT_TRUE(others_may_write(st)) << "another owner's group is not ours to judge";
}

}  // namespace
}  // namespace kiv::platform
