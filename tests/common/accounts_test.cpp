#include "common/platform/accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/acl.hpp"
#include "support/temp_home.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::set_acl;
using kiv::test::TempHomeTest;
using kiv::test::write_file;

// Account and group files of a machine with user groups: ann (1000) and bob
// (1001) each have a group of their own; staff lists both; "shared" is ann's
// primary group by name only, since cat (1003) has it as primary too;
// "listed" is nobody's primary group and lists ann alone.
constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# a comment\n"
    "\n"
    "ann:x:1000:1000::/home/ann:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/bash\n"
    "dan:x:1002:1500::/home/dan:/bin/bash\n"
    "cat:x:1003:1500::/home/cat:/bin/bash\n"
    "ann2:x:1000:1000::/home/ann:/bin/sh\n";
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

TEST(PrivateGroup, ALineReadOtherwiseThanTheSystemReadsItLeavesNoGroupPrivate) {
  // Each line added to the files above; the system may read it as eve
  // (1005) sharing ann's group or root's, or may find members elsewhere.
  struct Case {
    const char* passwd_line;
    const char* group_line;
  };
  const Case cases[] = {
      {"", "eve:x: 1000:eve"},
      {"", "eve:x:\t1000:eve"},
      {"", "eve:x:+1000:eve"},
      {"", "eve:x:1000 :eve"},
      {"", "eve:x:4294968296:eve"},  // 1000 past 2^32
      {"", "eve:x:10o0:eve"},
      {"", "eve:x::eve"},
      {"", "eve:x:1000"},
      {"", "eve:x:1000:eve:"},
      {"", "broken"},
      {"", ":x:1900:"},
      {"", "+ann"},
      {"", "-ann"},
      {"", "+"},
      {"", "-"},
      {"", "+@admins"},
      {"eve:x:1005: 1000::/home/eve:/bin/sh", ""},
      {"eve:x:1005:+0::/home/eve:/bin/sh", ""},
      {"eve:x:1005:1000::/home/eve", ""},
      {"eve:x:1005:1000::/home/eve:/bin/sh:", ""},
      {"eve:x:abc:1000::/home/eve:/bin/sh", ""},
      {"eve:x:-1:1000::/home/eve:/bin/sh", ""},
      {"+eve", ""},
      {"-eve", ""},
      {"+", ""},
      {"+@admins", ""},
  };
  ASSERT_TRUE(is_private_group(1000, 1000, kPasswd, kGroup));
  ASSERT_TRUE(is_private_group(0, 0, kPasswd, kGroup));
  for (const auto& c : cases) {
    const std::string passwd = std::string(kPasswd) + c.passwd_line + "\n";
    const std::string group = std::string(kGroup) + c.group_line + "\n";
    SCOPED_TRACE(std::string(c.passwd_line) + c.group_line);
    EXPECT_FALSE(is_private_group(1000, 1000, passwd, group));
    EXPECT_FALSE(is_private_group(0, 0, passwd, group));
  }
  // A line with a NUL byte, which the system cuts short.
  EXPECT_FALSE(is_private_group(1000, 1000, kPasswd, std::string(kGroup) + std::string("eve\0:x:1000:eve\n", 16)));
  // Empty lines and comments are no entries for either.
  EXPECT_TRUE(is_private_group(1000, 1000, kPasswd, std::string(kGroup) + "\n# eve:x: 1000:eve\n\n"));
}

TEST(PrivateGroup, LinesAreReadAsTheSystemReadsThem) {
  // Each line added to the files above, and what it makes of a group: the
  // system passes over blank lines and indented comments, skips blanks
  // before a line and before each member, and drops empty members.
  struct Case {
    const char* passwd_line;
    const char* group_line;
    uid_t uid;
    gid_t gid;
    bool is_private;
  };
  const Case cases[] = {
      {"", "   ", 1000, 1000, true},
      {"\t \r", "\f\v", 1000, 1000, true},
      {"  # eve:x:1005:1000::/:/bin/sh", "\t# eve:x:1000:eve", 1000, 1000, true},
      {"", "eve:x:1900:eve,", 1000, 1000, true},  // an unrelated list ending in a comma
      {"", "team:x:1900:ann,", 1000, 1900, true},
      {"", "team:x:1900:,ann,,ann2", 1000, 1900, true},
      {"", "team:x:1900: ann,\tann2", 1000, 1900, true},
      {"", "  team:x:1900:ann", 1000, 1900, true},
      {"", "team:x:1900:ann, eve", 1000, 1900, false},
      {"", "team:x:1900:ann,eve ", 1000, 1900, false},
      {"", "team:x:1900:ann ", 1000, 1900, false},  // "ann " is nobody's login, so someone else's
      {"", " eve:x:1000:eve", 1000, 1000, false},   // read as eve listed in ann's group
      {"  eve:x:1005:1000::/home/eve:/bin/sh", "", 1000, 1000, false},
  };
  for (const auto& c : cases) {
    const std::string passwd = std::string(kPasswd) + c.passwd_line + "\n";
    const std::string group = std::string(kGroup) + c.group_line + "\n";
    SCOPED_TRACE(std::string(c.passwd_line) + "|" + c.group_line);
    EXPECT_EQ(is_private_group(c.uid, c.gid, passwd, group), c.is_private);
    // The lines leave root's own group alone.
    EXPECT_TRUE(is_private_group(0, 0, passwd, group));
  }
}

TEST(PrivateGroup, ALoginNameOnTwoLinesLeavesNoGroupPrivate) {
  // A second account named ann gets every group that lists ann; the second
  // line may come before or after hers, under any uid.
  const std::string second = "ann:x:2000:2000::/home/other:/bin/sh\n";
  const std::string group = std::string(kGroup) + "other:x:2000:\n";
  ASSERT_TRUE(is_private_group(1000, 1600, kPasswd, group));
  for (const std::string& passwd : {std::string(kPasswd) + second, second + std::string(kPasswd),
                                    std::string(kPasswd) + "ann:x:1000:1000::/:/bin/sh\n"}) {
    SCOPED_TRACE(passwd);
    for (const gid_t gid : {1000u, 1600u}) EXPECT_FALSE(is_private_group(1000, gid, passwd, group)) << gid;
    EXPECT_FALSE(is_private_group(2000, 2000, passwd, group));
  }
}

// Account files of the test's own user ("me", the effective uid and gid),
// written into a temporary folder.
class AccountsTest : public TempHomeTest {
 protected:
  const uid_t me = ::geteuid();
  const gid_t my_gid = ::getegid();
  fs::path passwd() const { return home.root() / "passwd"; }
  fs::path group() const { return home.root() / "group"; }

  // The user's group lists `members` (none: the group is the user's own).
  void write_accounts(const std::string& members) {
    write_file(passwd(), "me:x:" + std::to_string(me) + ":" + std::to_string(my_gid) + "::/:/bin/sh\n" +
                             "eve:x:" + std::to_string(me + 1) + ":" + std::to_string(me + 1) + "::/:/bin/sh\n");
    write_file(group(), "mine:x:" + std::to_string(my_gid) + ":" + members + "\n" + "theirs:x:" +
                            std::to_string(my_gid + 1) + ":me,eve\n");
  }

  static struct stat status(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
};

TEST_F(AccountsTest, AChangedGroupFileIsReadAgainByTheSameProcess) {
  write_accounts("");
  AccountFiles files(passwd(), group());
  EXPECT_TRUE(files.is_private_group(me, my_gid));

  // As gpasswd -a does: a member added, the file replaced.
  const std::string before = read_file(group());
  write_file(home.root() / "group.new", "mine:x:" + std::to_string(my_gid) + ":eve\n");
  fs::rename(home.root() / "group.new", group());
  EXPECT_FALSE(files.is_private_group(me, my_gid));

  // Written back in place, by an editor.
  write_file(group(), before);
  EXPECT_TRUE(files.is_private_group(me, my_gid));

  // Another account made with the group as its primary group.
  write_file(passwd(), read_file(passwd()) + "cat:x:" + std::to_string(me + 2) + ":" + std::to_string(my_gid) +
                           "::/:/bin/sh\n");
  EXPECT_FALSE(files.is_private_group(me, my_gid));

  // Files gone leave no group private.
  fs::remove(passwd());
  EXPECT_FALSE(files.is_private_group(me, my_gid));
}

TEST_F(AccountsTest, OnlyTheOwnersOwnGroupWriteIsHarmless) {
  write_accounts("");
  AccountFiles own(passwd(), group());
  ASSERT_TRUE(own.is_private_group(me, my_gid));
  const fs::path shared_dir = home.root() / "shared";
  fs::create_directories(shared_dir);
  const std::string shared_passwd = read_file(passwd());
  write_file(shared_dir / "passwd", shared_passwd);
  write_file(shared_dir / "group", "mine:x:" + std::to_string(my_gid) + ":me,eve\n");
  AccountFiles shared(shared_dir / "passwd", shared_dir / "group");
  ASSERT_FALSE(shared.is_private_group(me, my_gid));

  // A folder of the user's, in the user's group: the same mode is harmless
  // where that group is the user's own, and not where eve is in it.
  const fs::path dir = home.root() / "d";
  fs::create_directory(dir);
  struct Case {
    mode_t mode;
    bool others_with_own_group;
    bool others_with_shared_group;
  };
  const Case cases[] = {
      {0755, false, false},
      {0775, false, true},
      {0757, true, true},
      {01777, true, true},  // the sticky bit is the caller's to weigh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const struct stat st = status(dir);
    EXPECT_EQ(others_may_write(dir, st, own), c.others_with_own_group);
    EXPECT_EQ(others_may_write(dir, st, shared), c.others_with_shared_group);
  }

  // Another owner's group is not ours to judge.
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  struct stat theirs = status(dir);
  theirs.st_uid = me + 1;
  EXPECT_TRUE(others_may_write(dir, theirs, own));
}

TEST_F(AccountsTest, AnAclEntryThatLetsAnotherUserOrGroupWriteCounts) {
  write_accounts("");
  AccountFiles files(passwd(), group());
  const std::string other = std::to_string(me + 1);
  const std::string own_group = std::to_string(my_gid);
  const std::string their_group = std::to_string(my_gid + 1);
  const std::string self = std::to_string(me);
  struct Case {
    const char* what;
    std::string access;
    std::string inherited;  // for a folder
    bool others;
  };
  const std::vector<Case> cases{
      {"another user", "u::rwx,u:" + other + ":rwx,g::r-x,m::rwx,o::r-x", "", true},
      {"another user, reading only", "u::rwx,u:" + other + ":r-x,g::r-x,m::r-x,o::r-x", "", false},
      {"another user, masked out", "u::rwx,u:" + other + ":rwx,g::r-x,m::r-x,o::r-x", "", false},
      {"the owner by name", "u::rwx,u:" + self + ":rwx,g::r-x,m::rwx,o::r-x", "", false},
      {"another group", "u::rwx,g::r-x,g:" + their_group + ":rwx,m::rwx,o::r-x", "", true},
      {"another group, masked out", "u::rwx,g::r-x,g:" + their_group + ":rwx,m::r-x,o::r-x", "", false},
      {"the user's own group by name", "u::rwx,g::r-x,g:" + own_group + ":rwx,m::rwx,o::r-x", "", false},
      {"the owning group, the user's own", "u::rwx,g::rwx,u:" + other + ":r-x,m::rwx,o::r-x", "", false},
      {"a mask that writes over entries that do not", "u::rwx,g::r-x,u:" + other + ":r-x,m::rwx,o::r-x", "",
       false},
      {"inherited: another user", "", "u::rwx,u:" + other + ":rwx,g::r-x,m::rwx,o::r-x", true},
      {"inherited: another user, masked out", "", "u::rwx,u:" + other + ":rwx,g::r-x,m::r-x,o::r-x", false},
      {"inherited: another group", "", "u::rwx,g::r-x,g:" + their_group + ":rwx,m::rwx,o::---", true},
      {"inherited: everyone", "", "u::rwx,g::r-x,o::rwx", true},
      {"inherited: the owner by name and the user's own group", "",
       "u::rwx,u:" + self + ":rwx,g::rwx,g:" + own_group + ":rwx,m::rwx,o::---", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = home.root() / ("d" + std::to_string(n++));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (!c.access.empty() && !set_acl(dir, c.access)) GTEST_SKIP() << "no ACLs on this file system";
    if (!c.inherited.empty() && !set_acl(dir, c.inherited, true)) GTEST_SKIP() << "no ACLs on this file system";
    EXPECT_EQ(others_may_write(dir, status(dir), files), c.others);
    // A file takes the same access ACL; it has no inherited one.
    if (c.access.empty()) continue;
    const fs::path file = dir / "f";
    write_file(file, "x");
    ASSERT_TRUE(set_acl(file, c.access));
    EXPECT_EQ(others_may_write(file, status(file), files), c.others);
  }
}

TEST_F(AccountsTest, AnInstallMayBeWrittenByTheUserAndRootAndNobodyElse) {
  // The user (uid 50001, private group 50001), another user (50002) and a
  // group that lists both (50010), with root and root's own group.
  const uid_t user = 50001;
  const uid_t other = 50002;
  const gid_t own = 50001;
  const gid_t mixed = 50010;
  write_file(passwd(), "root:x:0:0::/root:/bin/sh\nu:x:50001:50001::/:/bin/sh\nt:x:50002:50002::/:/bin/sh\n");
  write_file(group(), "root:x:0:\nu:x:50001:\nt:x:50002:\nmixed:x:50010:u,t\n");
  AccountFiles files(passwd(), group());
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string acl;  // none: the mode alone
    bool outsiders;
  };
  const auto u = [](uid_t id) { return std::to_string(id); };
  const std::vector<Case> cases{
      {"root's file that the user may write by an ACL", 0, 0, 0755, "u::rwx,u:" + u(user) + ":rwx,g::r-x,m::rwx,o::r-x",
       false},
      {"root's file that the user's own group may write", 0, own, 0775, "", false},
      {"the user's file that root may write by an ACL", user, own, 0755,
       "u::rwx,u:0:rwx,g::r-x,m::rwx,o::r-x", false},
      {"the user's file that root's own group may write by an ACL", user, own, 0755,
       "u::rwx,g::r-x,g:0:rwx,m::rwx,o::r-x", false},
      {"root's file that another user may write by an ACL", 0, 0, 0755,
       "u::rwx,u:" + u(other) + ":rwx,g::r-x,m::rwx,o::r-x", true},
      {"root's file that a group of both may write", 0, mixed, 0775, "", true},
      {"the user's file that another user's group may write", user, other, 0775, "", true},
      {"root's file that anyone may write", 0, 0, 0757, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = home.root() / ("f" + std::to_string(n++));
    write_file(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (!c.acl.empty() && !set_acl(file, c.acl)) GTEST_SKIP() << "no ACLs on this file system";
    struct stat st = status(file);
    st.st_uid = c.owner;
    st.st_gid = c.group;
    EXPECT_EQ(outsiders_may_write(file, st, user, files), c.outsiders);
  }
}

TEST_F(AccountsTest, AFolderIsLookedAtThroughAnOpenParentAsByItsPath) {
  write_accounts("");
  AccountFiles files(passwd(), group());
  const fs::path dir = home.root() / "d";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  if (!set_acl(dir, "u::rwx,u:" + std::to_string(me + 1) + ":rwx,g::---,m::rwx,o::---", true)) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  const int parent = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  struct stat st = status(dir);
  EXPECT_TRUE(others_may_write(parent, "d", st, files));
  // Another folder than the one looked at is not vouched for.
  fs::create_directory(home.root() / "e");
  ASSERT_EQ(::chmod((home.root() / "e").c_str(), 0700), 0);
  EXPECT_FALSE(others_may_write(parent, "e", status(home.root() / "e"), files));
  EXPECT_TRUE(others_may_write(parent, "e", st, files));
  ::close(parent);
}

}  // namespace
}  // namespace kiv::platform
