#include "common/kivery.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "common/agent_ids.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/platform/accounts.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "kiv/plugin_session_start.hpp"
#include "kiv/setup.hpp"
#include "live/start.hpp"
#include "support/acl.hpp"
#include "support/temp_home.hpp"

namespace kiv::kivery {
namespace {

using kiv::test::fatal_message;

using test::read_file;
using test::write_file;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Kivery : public test::TempHomeTest {
 protected:
  fs::path root() const { return home.root(); }
  void apply(const Env& env) {
    for (const auto& [k, v] : env) home.set_env(k, v);
  }
  void unset_all_homes() {
    apply({{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", std::nullopt},
           {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  }
  // Puts a valid record for `id` into its perch directory.
  void make_perch(const std::string& id, PidValue pid, bool ready) {
    InfoJson r = InfoJson::make(id, "listen", 0, "sess", PerchState::Listener, std::nullopt, std::nullopt);
    r.pid = std::move(pid);
    write_file(kivery_dir() / id / "info.json", r.serialize());
    if (ready) write_file(kivery_dir() / id / "ready", "");
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(Kivery, DataHomeSources) {
  const std::string r = root().string();
  struct Case {
    Env env;
    std::string expected;  // relative results are relative to the work directory
  };
  const Case cases[] = {
      {{{"ZEM_HOME", r + "/z/not/yet"}}, r + "/z/not/yet"},
      {{{"ZEM_HOME", r + "/z/trailing/"}}, r + "/z/trailing/"},
      {{{"ZEM_HOME", "rel-home"}}, "rel-home"},
      {{{"ZEM_HOME", ""}, {"LOCALAPPDATA", r + "/local"}}, r + "/local/zem"},
      {{{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", r + "/local"}}, r + "/local/zem"},
      {{{"ZEM_HOME", "\xff"}, {"LOCALAPPDATA", r + "/local"}}, r + "/local/zem"},
      {{{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", ""}, {"USERPROFILE", r + "/up"}},
       r + "/up/AppData/Local/zem"},
      {{{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", ""}},
       "AppData/Local/zem"},
      // The Linux homes after the three of the original platform.
      {{{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", std::nullopt},
        {"XDG_DATA_HOME", r + "/xdg"}},
       r + "/xdg/zem"},
      {{{"ZEM_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", "\xfe"},
        {"XDG_DATA_HOME", "relative/xdg"}, {"HOME", r + "/h"}},
       r + "/h/.local/share/zem"},
  };
  for (const auto& c : cases) {
    apply(c.env);
    const fs::path got = zem_home();
    EXPECT_EQ(got.string(), c.expected);
    EXPECT_TRUE(fs::is_directory(got)) << got;
    home.set_env("XDG_DATA_HOME", std::nullopt);
    home.set_env("HOME", r + "/home");
  }
}

TEST_F(Kivery, NoHomeAtAllIsFatal) {
  unset_all_homes();
  EXPECT_EQ(fatal_message([] { zem_home(); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  EXPECT_EQ(fatal_message([] { kivery_dir(); }).rfind("LOCALAPPDATA or USERPROFILE", 0), 0u);
}

TEST_F(Kivery, CreatedHomeIsPrivateExistingOneUntouched) {
  const fs::path fresh = root() / "new-parent" / "zem";
  home.set_env("ZEM_HOME", fresh.string());
  const mode_t old_mask = ::umask(022);
  zem_home();
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(root() / "new-parent"), 0700u);
  EXPECT_EQ(mode_of(kivery_dir()), 0700u);
  ::umask(old_mask);

  const fs::path existing = root() / "existing";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  home.set_env("ZEM_HOME", existing.string());
  EXPECT_EQ(zem_home(), existing);
  EXPECT_EQ(mode_of(existing), 0755u);
}

// Every directory kiv makes, by each code path that makes one, is 0700
// under any umask a login may give: under 002 (Ubuntu, Fedora) a directory
// made with the usual 0777 would be group-writable, and under 000 open to all.
TEST_F(Kivery, EveryDirectoryKivMakesIsPrivateWhateverTheUmask) {
  const fs::path z = home.zem_home();
  struct Case {
    const char* name;
    bool perch;  // `dir` is a perch of the kivery directory, else a folder whose parent is missing too
    std::function<void(const fs::path&)> make;  // makes `dir` (and what is missing above it)
  };
  const Case cases[] = {
      {"the helper itself", false, [](const fs::path& dir) { EXPECT_FALSE(make_private_dirs(dir)); }},
      {"a perch set up without a spool", true,
       [](const fs::path& dir) { EXPECT_TRUE(setup::ensure_perch(dir.filename().string(), false).ok()); }},
      {"a perch set up with its spool", true,
       [](const fs::path& dir) { EXPECT_TRUE(setup::ensure_perch(dir.filename().string(), true).ok()); }},
      {"a spool of a new perch", true,
       [](const fs::path& dir) {
         EXPECT_TRUE(spool::spool_message(dir.filename().string(), "me", "hi", dir.parent_path()).ok());
       }},
      {"Claude Code's folder for its settings", false,
       [](const fs::path& dir) {
         EXPECT_TRUE(plugin_session_start::update_settings_file(dir / "settings.json", "/bin/kiv", "/bin/kiv live").ok());
       }},
      {"the project's folder for the agent ids", false,
       [](const fs::path& dir) { EXPECT_TRUE(agent_ids::write_to(dir / "ids.json", agent_ids::AgentIdsState{}).ok()); }},
      {"the archive of an old log", false,
       [&](const fs::path& dir) {
         write_file(home.root() / "old.log", "old\n");
         EXPECT_TRUE(live::start::relocate_log_file(home.root() / "old.log", dir, "old.log").ok());
         EXPECT_EQ(read_file(dir / "old.log"), "old\n");
       }},
  };
  int n = 0;
  for (const mode_t mask : {000, 002, 022, 077}) {
    for (const auto& c : cases) {
      char shown[8];
      std::snprintf(shown, sizeof shown, "%03o", static_cast<unsigned>(mask));
      SCOPED_TRACE(std::string(c.name) + ", umask " + shown);
      const fs::path top = c.perch ? kivery_dir() : root() / ("top-" + std::to_string(n));
      const fs::path dir = top / ("d-" + std::to_string(n++));
      const mode_t old = ::umask(mask);
      c.make(dir);
      ::umask(old);
      ASSERT_TRUE(fs::is_directory(dir));
      EXPECT_EQ(mode_of(dir), 0700u);
      if (!c.perch) {
        EXPECT_EQ(mode_of(top), 0700u);
      }
    }
  }
  EXPECT_EQ(mode_of(z), 0700u);
}

TEST_F(Kivery, MakingPrivateDirectoriesLeavesWhatExists) {
  // A directory that exists keeps its mode, and so does one a link names.
  const fs::path open = root() / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  fs::create_directory_symlink(open, root() / "link");
  EXPECT_FALSE(make_private_dirs(open));
  EXPECT_FALSE(make_private_dirs(root() / "link"));
  EXPECT_EQ(mode_of(open), 0755u);
  // A file in the way is no directory, at the end or on the way.
  write_file(root() / "file", "x");
  EXPECT_EQ(make_private_dirs(root() / "file"), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(make_private_dirs(root() / "file" / "sub"), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(read_file(root() / "file"), "x");
}

TEST_F(Kivery, PlainFileInPlaceOfADirectory) {
  // A data home that is a plain file is returned as it is.
  const fs::path file = root() / "plain";
  write_file(file, "x");
  home.set_env("ZEM_HOME", file.string());
  EXPECT_EQ(zem_home(), file);
  EXPECT_EQ(read_file(file), "x");

  // ... but nothing can be created inside it.
  const std::string not_dir = std::strerror(ENOTDIR);
  const std::pair<std::function<void()>, std::string> dirs[] = {
      {[] { bin_dir(); }, "Failed to create bin dir"},
      {[] { kivery_dir(); }, "Failed to create kivery directory"},
      {[] { psyche_dir(); }, "Failed to create psyche directory"},
      {[] { status_dir(); }, "Failed to create status directory"},
      {[] { pulse_dir(); }, "Failed to create pulse directory"},
      {[] { perch_dir("p"); }, "Failed to create kivery directory"},
      {[] { echo_input_path(1); }, "Failed to create psyche directory"},
  };
  for (const auto& [call, message] : dirs) {
    EXPECT_EQ(fatal_message(call), message + ": " + not_dir);
  }

  home.set_env("ZEM_HOME", (file / "zem").string());
  EXPECT_EQ(fatal_message([] { zem_home(); }), "Failed to create ZEM_HOME directory: " + not_dir);
  home.set_env("ZEM_HOME", std::nullopt);
  home.set_env("LOCALAPPDATA", file.string());
  EXPECT_EQ(fatal_message([] { zem_home(); }), "Failed to create zem home directory: " + not_dir);

  // A directory of the data home that exists as a plain file is returned too.
  home.set_env("ZEM_HOME", (root() / "z2").string());
  write_file(root() / "z2" / "status", "");
  EXPECT_EQ(status_dir(), root() / "z2" / "status");
  EXPECT_TRUE(fs::is_regular_file(root() / "z2" / "status"));
}

TEST_F(Kivery, DirectoriesAndPerchPaths) {
  const fs::path z = home.zem_home();
  const std::pair<std::function<fs::path()>, fs::path> dirs[] = {
      {bin_dir, z / "bin"},           {kivery_dir, z / "kivery"}, {psyche_dir, z / "psyches/tracked"},
      {status_dir, z / "status"},     {pulse_dir, z / "pulses"},
  };
  for (const auto& [call, expected] : dirs) {
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(call(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }

  EXPECT_EQ(perch_dir("alpha"), z / "kivery" / "alpha");
  EXPECT_FALSE(fs::exists(z / "kivery" / "alpha")) << "a perch directory is never created here";
  EXPECT_EQ(ready_file("alpha"), z / "kivery" / "alpha" / "ready");
  EXPECT_EQ(info_path("alpha"), z / "kivery" / "alpha" / "info.json");
  const fs::path cursor = last_commune_epoch_path("alpha");
  EXPECT_EQ(cursor.filename(), ".last-commune-epoch");
  EXPECT_EQ(cursor.parent_path().filename(), "alpha");
  EXPECT_EQ(cursor.parent_path().parent_path().filename(), "kivery");
  // An id that slipped past the check still cannot replace the base.
  EXPECT_EQ(perch_dir("/etc").string(), (z / "kivery").string() + "//etc");

  const fs::path echo = echo_input_path(1713600000);
  EXPECT_EQ(echo, z / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
  EXPECT_FALSE(fs::exists(echo));
  EXPECT_EQ(echo_input_path(-5).filename(), "echo-input--5.jsonl");
}

TEST_F(Kivery, AtomicWriteAndCommuneCursor) {
  const fs::path target = root() / "t.json";
  const fs::path tmp = root() / "t.json.tmp";
  for (const char* text : {"123", "456", ""}) {
    ASSERT_TRUE(atomic_write_string(target, text));
    EXPECT_EQ(read_file(target), text);
    EXPECT_FALSE(fs::exists(tmp));
  }

  // A missing directory fails the write and leaves nothing behind.
  EXPECT_FALSE(atomic_write_string(root() / "missing" / "x", "1"));
  EXPECT_FALSE(fs::exists(root() / "missing"));

  // A rename that fails (target is a non-empty directory) reports the error.
  write_file(root() / "dir-target" / "inside", "");
  auto st = atomic_write_string(root() / "dir-target", "1");
  EXPECT_FALSE(st);
  EXPECT_NE(st.error().message.find("dir-target"), std::string::npos);

  fs::create_directories(perch_dir("self"));
  write_last_commune_epoch("self", 1713600000);
  EXPECT_EQ(read_file(last_commune_epoch_path("self")), "1713600000");
  EXPECT_FALSE(fs::exists(perch_dir("self") / ".last-commune-epoch.tmp"));
  write_last_commune_epoch("self", -42);
  EXPECT_EQ(read_file(last_commune_epoch_path("self")), "-42");

  // No perch directory: the failure is swallowed and nothing is created.
  write_last_commune_epoch("ghost", 1);
  EXPECT_FALSE(fs::exists(perch_dir("ghost")));
}

// ---- a private data home ------------------------------------------------------

TEST_F(Kivery, DirectoriesThatAreNotPrivateAreRefused) {
  const uid_t stranger = ::geteuid() + 4242;
  const gid_t stranger_group = 987654;  // in no group file: who is in it is unknown
  const fs::path z = home.zem_home();
  struct Case {
    const char* name;
    std::function<fs::path()> spoil;  // makes the home unsafe; returns the path to blame
    std::function<void()> use;
    std::string reason;
  };
  const Case cases[] = {
      {"home writable by others",
       [&] { fs::create_directories(z); ::chmod(z.c_str(), 0777); return z; },
       [] { zem_home(); }, "writable by group or others"},
      {"home writable by a group kiv cannot vouch for",
       [&] {
         fs::create_directories(z);
         ::chmod(z.c_str(), 0770);
         EXPECT_EQ(::chown(z.c_str(), -1, stranger_group), 0);
         return z;
       },
       [] { kivery_dir(); }, "writable by group or others"},
      {"home owned by another user",
       [&] { fs::create_directories(z); EXPECT_EQ(::chown(z.c_str(), stranger, -1), 0); return z; },
       [] { pulse_dir(); }, "not owned by the current user"},
      {"home writable by others, looked at only",
       [&] { fs::create_directories(z / "kivery"); ::chmod(z.c_str(), 0707); return z; },
       [] { existing_kivery_dir(); }, "writable by group or others"},
      {"kivery writable by others",
       [&] { fs::create_directories(z / "kivery"); ::chmod((z / "kivery").c_str(), 0757); return z / "kivery"; },
       [] { kivery_dir(); }, "writable by group or others"},
      {"kivery owned by another user",
       [&] {
         fs::create_directories(z / "kivery");
         EXPECT_EQ(::chown((z / "kivery").c_str(), stranger, -1), 0);
         return z / "kivery";
       },
       [] { enumerate_perches(); }, "not owned by the current user"},
      {"perch directory a link",
       [&] {
         fs::create_directories(z / "kivery");
         fs::create_directories(root() / "victim");
         fs::create_directory_symlink(root() / "victim", z / "kivery" / "p");
         return z / "kivery" / "p";
       },
       [] { info_path("p"); }, "a symbolic link"},
      {"perch directory writable by others",
       [&] { fs::create_directories(z / "kivery" / "p"); ::chmod((z / "kivery" / "p").c_str(), 0777); return z / "kivery" / "p"; },
       [] { ready_file("p"); }, "writable by group or others"},
      {"perch directory owned by another user",
       [&] {
         fs::create_directories(z / "kivery" / "p");
         EXPECT_EQ(::chown((z / "kivery" / "p").c_str(), stranger, -1), 0);
         return z / "kivery" / "p";
       },
       [] { is_perch_online("p"); }, "not owned by the current user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(z, ec);
    fs::remove_all(root() / "victim", ec);
    const fs::path blamed = c.spoil();
    EXPECT_EQ(fatal_message(c.use), "UNSAFE_DATA_HOME: " + blamed.string() + " is " + c.reason);
  }
  // A private tree passes, and so does a home read through a link of the
  // user's own choosing.
  std::error_code ec;
  fs::remove_all(z, ec);
  fs::create_directories(z / "kivery" / "p");
  EXPECT_EQ(info_path("p"), z / "kivery" / "p" / "info.json");
  // So does one that only the user's own private group may also write, as
  // umask 002 leaves it (where the user's group is private on this machine).
  if (platform::is_private_group(::geteuid(), ::getegid())) {
    for (const fs::path& dir : {z, z / "kivery", z / "kivery" / "p"}) {
      ASSERT_EQ(::chown(dir.c_str(), -1, ::getegid()), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    }
    EXPECT_EQ(info_path("p"), z / "kivery" / "p" / "info.json");
    EXPECT_TRUE(is_private_perch_dir(z / "kivery" / "p"));
  }
  fs::create_directory_symlink(z, root() / "home-link");
  home.set_env("ZEM_HOME", (root() / "home-link").string());
  EXPECT_EQ(kivery_dir(), root() / "home-link" / "kivery");
}

TEST_F(Kivery, AnAclThatLetsAnotherUserWriteMakesADirectoryUnsafe) {
  const std::string stranger = std::to_string(::geteuid() + 4242);
  const fs::path z = home.zem_home();
  const std::string grants = "u::rwx,u:" + stranger + ":rwx,g::---,m::rwx,o::---";
  struct Case {
    const char* name;
    fs::path dir;        // given the ACL
    bool inherited;      // the ACL new files take, rather than its own
    std::string acl;
    std::function<void()> use;
  };
  const Case cases[] = {
      {"home", z, false, grants, [] { zem_home(); }},
      {"home, looked at only", z, false, grants, [] { existing_kivery_dir(); }},
      {"kivery, for what is made in it", z / "kivery", true, grants, [] { kivery_dir(); }},
      {"perch directory", z / "kivery" / "p", false, "u::rwx,g::---,g:" + stranger + ":rwx,m::rwx,o::---",
       [] { info_path("p"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(z, ec);
    kivery_dir();  // made as kiv makes it, 0700
    ASSERT_EQ(::mkdir((z / "kivery" / "p").c_str(), 0700), 0);
    if (!test::set_acl(c.dir, c.acl, c.inherited)) GTEST_SKIP() << "no ACLs on this file system";
    EXPECT_EQ(fatal_message(c.use), "UNSAFE_DATA_HOME: " + c.dir.string() + " is writable by group or others");
  }

  // A perch directory with such an ACL is passed over by a listing.
  std::error_code ec;
  fs::remove_all(z, ec);
  make_perch("one", PidValue::number(1), false);
  make_perch("shared", PidValue::number(1), false);
  ASSERT_TRUE(test::set_acl(perch_dir("shared"), grants));
  const auto list = enumerate_perches();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "one");
  EXPECT_FALSE(is_private_perch_dir(kivery_dir() / "shared"));

  // An ACL that names only the owner, or whose mask lets nobody else write,
  // leaves the home private.
  ASSERT_TRUE(test::set_acl(z, "u::rwx,u:" + std::to_string(::geteuid()) + ":rwx,g::---,m::rwx,o::---"));
  ASSERT_TRUE(test::set_acl(z / "kivery", "u::rwx,u:" + stranger + ":rwx,g::---,m::r-x,o::---", true));
  EXPECT_EQ(kivery_dir(), z / "kivery");
  EXPECT_EQ(fatal_message([] { info_path("one"); }), "<no fatal error>");
}

TEST_F(Kivery, ALinkAtAnyDirectoryKeptInsideTheHomeIsRefused) {
  const fs::path z = home.zem_home();
  const fs::path elsewhere = root() / "elsewhere";
  struct Case {
    fs::path link;  // below the data home, made a link to `elsewhere`
    std::function<void()> use;
  };
  const Case cases[] = {
      {"bin", [] { bin_dir(); }},
      {"kivery", [] { kivery_dir(); }},
      {"kivery", [] { enumerate_perches(); }},
      {"kivery", [] { ready_file("p"); }},
      {"kivery", [] { existing_kivery_dir(); }},
      {"kivery/p", [] { info_path("p"); }},
      {"psyches", [] { psyche_dir(); }},
      {"psyches/tracked", [] { echo_input_path(1); }},
      {"status", [] { status_dir(); }},
      {"pulses", [] { pulse_dir(); }},
      {"logs", [] { logs_dir(); }},
      {"logs", [] { log_archive_dir(); }},
      {"logs/archive", [] { log_archive_dir(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    std::error_code ec;
    fs::remove_all(z, ec);
    fs::remove_all(elsewhere, ec);
    fs::create_directories(elsewhere);
    fs::create_directories((z / c.link).parent_path());
    fs::create_directory_symlink(elsewhere, z / c.link);
    EXPECT_EQ(fatal_message(c.use), "UNSAFE_DATA_HOME: " + (z / c.link).string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through the link";
  }
  // Made afresh, every one is a private directory of its own.
  std::error_code ec;
  fs::remove_all(z, ec);
  for (const fs::path& made : {bin_dir(), kivery_dir(), psyche_dir(), status_dir(), pulse_dir(),
                               logs_dir(), log_archive_dir()}) {
    EXPECT_FALSE(fs::is_symlink(made)) << made;
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(log_archive_dir(), z / "logs" / "archive");
}

// The hooks' look at the kivery directory: what is missing or no directory
// is none, and nothing is made.
TEST_F(Kivery, ExistingKiveryDirCreatesNothing) {
  const fs::path z = home.zem_home();
  std::error_code ec;
  fs::remove_all(z, ec);
  EXPECT_EQ(existing_kivery_dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(z));

  fs::create_directories(z);
  ::chmod(z.c_str(), 0700);
  EXPECT_EQ(existing_kivery_dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(z / "kivery"));

  write_file(z / "kivery", "");
  EXPECT_EQ(existing_kivery_dir(), std::nullopt);
  fs::remove(z / "kivery");

  fs::create_directory(z / "kivery");
  EXPECT_EQ(existing_kivery_dir(), z / "kivery");
  // A home put elsewhere by a link of the user's own.
  fs::create_directory_symlink(z, root() / "home-link");
  home.set_env("ZEM_HOME", (root() / "home-link").string());
  EXPECT_EQ(existing_kivery_dir(), root() / "home-link" / "kivery");

  unset_all_homes();
  EXPECT_EQ(existing_kivery_dir(), std::nullopt);
}

TEST_F(Kivery, DatabasePathsResolveTheHomeAndNothingBelowIt) {
  // A data home that is itself a link: SQLite is given where it really lies.
  const fs::path real = root() / "real-home";
  fs::create_directories(real / "kivery" / "p");
  fs::create_directory_symlink(real, root() / "home-link");
  home.set_env("ZEM_HOME", (root() / "home-link").string());
  const fs::path file = root() / "home-link" / "kivery" / "p" / "spool.db";
  EXPECT_EQ(database_path(file), fs::canonical(real) / "kivery" / "p" / "spool.db");
  EXPECT_EQ(link_inside_home(file), std::nullopt);
  // A link below it is named, and left as it is in the path given to SQLite.
  fs::create_directory_symlink(real / "kivery" / "p", real / "kivery" / "q");
  const fs::path through = root() / "home-link" / "kivery" / "q" / "spool.db";
  EXPECT_EQ(database_path(through), fs::canonical(real) / "kivery" / "q" / "spool.db");
  EXPECT_EQ(link_inside_home(through), root() / "home-link" / "kivery" / "q");
  // A path outside the data home is not touched.
  EXPECT_EQ(database_path(root() / "other" / "x.db"), root() / "other" / "x.db");
  EXPECT_EQ(link_inside_home(root() / "home-link2" / "x.db"), std::nullopt);
}

TEST_F(Kivery, NothingIsWrittenThroughALink) {
  const fs::path victim = root() / "victim.txt";
  write_file(victim, "precious");
  fs::create_directories(perch_dir("p"));

  // A planted info.json link: the write fails and the victim stays.
  fs::create_symlink(victim, info_path("p"));
  auto st = fileio::write_all(info_path("p"), "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, info_path("p").string() + ": " + std::strerror(ELOOP));
  EXPECT_EQ(read_file(victim), "precious");

  // A planted temporary: removed, never followed; the target is written.
  const fs::path target = perch_dir("p") / "data";
  fs::create_symlink(victim, perch_dir("p") / "data.tmp");
  ASSERT_TRUE(atomic_write_string(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));

  // A lock file planted as a link is not opened through it.
  const fs::path absent = root() / "absent-victim";
  fs::create_symlink(absent, perch_dir("p") / "data.lock");
  EXPECT_FALSE(file_lock::FileLock::acquire(perch_dir("p") / "data.lock", {file_lock::kCommandPatience}));
  EXPECT_FALSE(file_lock::FileLock::try_acquire(perch_dir("p") / "data.lock"));
  EXPECT_FALSE(fs::exists(absent));

  // A stale temporary left by a crash does not block the next write.
  write_file(perch_dir("p") / "data.tmp", "half a wri");
  ASSERT_TRUE(atomic_write_string(target, "newer"));
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_FALSE(fs::exists(perch_dir("p") / "data.tmp"));
}

TEST_F(Kivery, PerchOnline) {
  make_perch("me", PidValue::number(platform::current_pid()), true);
  EXPECT_TRUE(is_perch_online("me"));
  fs::remove(ready_file("me"));
  EXPECT_FALSE(is_perch_online("me"));

  make_perch("busy", PidValue::text("BUSY"), true);
  EXPECT_TRUE(is_perch_online("busy"));
  make_perch("max", PidValue::number(4294967295u), true);
  EXPECT_FALSE(is_perch_online("max"));
  make_perch("zero", PidValue::number(0), true);
  EXPECT_FALSE(is_perch_online("zero"));
  EXPECT_FALSE(is_perch_online("nobody"));

  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  make_perch("gone", PidValue::number(static_cast<std::uint32_t>(gone)), true);
  EXPECT_FALSE(is_perch_online("gone"));

  write_file(ready_file("broken"), "");
  write_file(info_path("broken"), "{not valid json");
  EXPECT_FALSE(is_perch_online("broken"));
}

TEST_F(Kivery, EnumeratePerches) {
  // A missing kivery directory is created and lists nothing.
  EXPECT_TRUE(enumerate_perches().empty());
  EXPECT_TRUE(fs::is_directory(home.zem_home() / "kivery"));

  make_perch("one", PidValue::number(1), false);
  make_perch("two", PidValue::text("BUSY"), true);
  write_file(info_path("bad"), "{not valid json");
  fs::create_directories(perch_dir("empty"));
  write_file(kivery_dir() / ".registry", "");
  write_file(kivery_dir() / "loose.json", InfoJson{}.serialize());
  make_perch(std::string("odd\xff", 4), PidValue::number(1), false);
  // Links and directories that are not private are passed over, whatever
  // they hold, and the listing goes on past them.
  make_perch("elsewhere", PidValue::number(1), false);
  fs::rename(kivery_dir() / "elsewhere", root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", kivery_dir() / "a-link");
  make_perch("open", PidValue::number(1), false);
  ::chmod(perch_dir("open").c_str(), 0777);

  auto list = enumerate_perches();
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "one");
  EXPECT_EQ(list[0].second.pid, PidValue::number(1));
  EXPECT_EQ(list[1].first, "two");
  EXPECT_EQ(list[1].second.pid, PidValue::text("BUSY"));
}

// A removal killed at any moment leaves the whole perch or nothing of it
// (never a directory whose record is gone and the rest not), and the next
// removal takes what the killed one left.
TEST_F(Kivery, APerchRemovalKilledAnywhereLeavesThePerchWholeOrGone) {
  constexpr int kFiles = 3000;
  const auto fill = [&](const std::string& id) {
    make_perch(id, PidValue::number(1), true);
    for (int i = 0; i < kFiles; ++i) write_file(perch_dir(id) / ("f" + std::to_string(i)), "x");
  };
  const auto entries = [](const fs::path& dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  };
  // How long one removal takes here, to spread the kills over it.
  fill("w");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(remove_perch_dir(perch_dir("w")));
  const auto whole = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(fs::exists(perch_dir("w")));

  int caught_half_way = 0;
  for (const double at : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    SCOPED_TRACE(at);
    fill("w");
    const pid_t child = ::fork();
    if (child == 0) {
      (void)remove_perch_dir(perch_dir("w"));
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole * at));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++caught_half_way;

    const fs::path dir = kivery_dir() / "w";
    if (fs::exists(dir)) {
      EXPECT_EQ(entries(dir), kFiles + 2) << "a perch left in part";
      EXPECT_TRUE(read_perch_record(dir).ok());
      ASSERT_FALSE(remove_perch_dir(dir));
    }
    EXPECT_FALSE(fs::exists(dir));
    // What the killed removal left aside goes with the next removal.
    fill("next");
    ASSERT_FALSE(remove_perch_dir(perch_dir("next")));
    EXPECT_EQ(entries(kivery_dir() / ".removed"), 0);
    EXPECT_EQ(mode_of(kivery_dir() / ".removed"), 0700u);
  }
  EXPECT_GT(caught_half_way, 0) << "no kill came before the removal ended";
  EXPECT_TRUE(enumerate_perches().empty()) << "the folder of removed perches is no perch";
}

// ".removed" is kept like the kivery directory: a link there (to a folder
// of the user's own, even) or a folder others may write is refused with
// UNSAFE_DATA_HOME, and what is no folder fails the removal. Nothing is
// removed through it or in place of it: the perch stays whole, and what the
// link points to is untouched.
TEST_F(Kivery, TheFolderOfRemovedPerchesIsKeptLikeTheKiveryDirectory) {
  const fs::path removed = kivery_dir() / ".removed";
  const fs::path outside = root() / "Documents";
  const std::string unsafe = "UNSAFE_DATA_HOME: " + removed.string() + " is ";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string fatal;  // empty: an error without a fatal one
  };
  const Case cases[] = {
      {"a link to a folder", [&] { fs::create_symlink(outside, removed); }, unsafe + "a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(root() / "nowhere", removed); }, unsafe + "a symbolic link"},
      {"open to all",
       [&] {
         fs::create_directory(removed);
         write_file(removed / "left" / "f", "x");
         ::chmod(removed.c_str(), 0777);
       },
       unsafe + "writable by group or others"},
      {"a file", [&] { write_file(removed, "x"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(outside / "keep.txt", "mine");
    write_file(outside / "sub" / "deep.txt", "mine too");
    make_perch("w", PidValue::number(1), true);
    c.plant();
    std::error_code ec;
    EXPECT_EQ(fatal_message([&] { ec = remove_perch_dir(perch_dir("w")); }),
              c.fatal.empty() ? "<no fatal error>" : c.fatal);
    if (c.fatal.empty()) {
      EXPECT_TRUE(ec);
    }
    EXPECT_TRUE(read_perch_record(kivery_dir() / "w").ok()) << "the perch was removed in place";
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
    EXPECT_EQ(read_file(outside / "sub" / "deep.txt"), "mine too");
    if (fs::is_directory(fs::symlink_status(removed))) {
      EXPECT_EQ(read_file(removed / "left" / "f"), "x") << "an unsafe folder was swept";
    }
    ::chmod(removed.c_str(), 0700);
    fs::remove_all(removed);
  }
  // A folder the user may not write into (root may): the perch goes whole
  // or stays whole, never in place.
  fs::create_directory(removed, kivery_dir());
  ::chmod(removed.c_str(), 0500);
  if (remove_perch_dir(perch_dir("w"))) {
    EXPECT_TRUE(read_perch_record(kivery_dir() / "w").ok());
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(kivery_dir() / "w")));
  }
  ::chmod(removed.c_str(), 0700);
}

// A link inside a perch, or in place of one, is removed as a link: what it
// points to stays, folders and files alike.
TEST_F(Kivery, ARemovalNeverFollowsALink) {
  const fs::path outside = root() / "Documents";
  write_file(outside / "keep.txt", "mine");
  write_file(outside / "sub" / "deep.txt", "mine too");
  make_perch("w", PidValue::number(1), true);
  fs::create_symlink(outside, perch_dir("w") / "docs");
  fs::create_symlink(outside / "keep.txt", perch_dir("w") / "file-link");
  write_file(perch_dir("w") / "inner" / "f", "x");
  fs::create_symlink(outside, perch_dir("w") / "inner" / "docs");
  fs::create_symlink(outside, kivery_dir() / "linked");

  EXPECT_FALSE(remove_perch_dir(perch_dir("w")));
  EXPECT_FALSE(remove_perch_dir(kivery_dir() / "linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kivery_dir() / "w")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kivery_dir() / "linked")));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_EQ(read_file(outside / "sub" / "deep.txt"), "mine too");
  EXPECT_TRUE(fs::is_empty(kivery_dir() / ".removed"));
  // Gone already counts as removed.
  EXPECT_FALSE(remove_perch_dir(perch_dir("w")));
}

// Removals at once each sweep only what no running removal holds: none
// fails, and nothing is left behind.
TEST_F(Kivery, RemovalsAtOnceLeaveEachOtherAlone) {
  constexpr int kRemovers = 4;
  constexpr int kRounds = 40;
  for (int t = 0; t < kRemovers; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
      make_perch(id, PidValue::number(1), true);
      for (int f = 0; f < 20; ++f) write_file(perch_dir(id) / ("f" + std::to_string(f)), "x");
    }
  }
  std::vector<pid_t> children;
  for (int t = 0; t < kRemovers; ++t) {
    const pid_t child = ::fork();
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        if (remove_perch_dir(kivery_dir() / ("p" + std::to_string(t) + "-" + std::to_string(i)))) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "removals that failed";
  }
  EXPECT_TRUE(enumerate_perches().empty());
  EXPECT_TRUE(fs::is_empty(kivery_dir() / ".removed"));
}

// A removal that is still running holds its folder: neither another
// removal's sweep nor a sweep of its own touches it, and once the removal
// has ended, what it left goes with the next sweep.
TEST_F(Kivery, ASweepLeavesTheFolderOfARunningRemovalAlone) {
  make_perch("held", PidValue::number(1), true);
  write_file(perch_dir("held") / "spool.db", "waiting");
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    std::error_code ec;
    auto aside = RemovedPerch::move_aside(perch_dir("held"), false, ec);
    const char c = aside ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    char done = 0;
    (void)!::read(finish[0], &done, 1);  // until the test has swept
    ::_exit(0);                          // without remove(): left for a sweep
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  const auto held_spools = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(kivery_dir() / ".removed")) {
      if (fs::exists(e.path() / "held" / "spool.db")) ++n;
    }
    return n;
  };
  make_perch("other", PidValue::number(1), false);
  EXPECT_FALSE(remove_perch_dir(perch_dir("other")));
  sweep_removed(kivery_dir());
  EXPECT_EQ(held_spools(), 1) << "a running removal's folder was swept";
  EXPECT_FALSE(fs::exists(kivery_dir() / "other"));

  ::close(finish[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  sweep_removed(kivery_dir());
  EXPECT_EQ(held_spools(), 0);
  EXPECT_TRUE(fs::is_empty(kivery_dir() / ".removed"));
  EXPECT_FALSE(fs::exists(kivery_dir() / "held"));
}

// A removal that ends before its work is done, with its perch marked for
// restoring: the next removal puts the perch back whole; where its name is
// taken meanwhile, the perch stays aside, never removed.
TEST_F(Kivery, APerchMarkedForRestoringComesBackWhenItsRemovalDies) {
  const auto abandon = [&](const std::string& id) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::error_code ec;
      auto aside = RemovedPerch::move_aside(perch_dir(id), true, ec);
      ::_exit(aside ? 0 : 1);  // its folder left without remove()
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(fs::exists(kivery_dir() / id));
  };
  make_perch("w", PidValue::number(1), true);
  write_file(perch_dir("w") / "spool.db", "waiting");
  abandon("w");
  make_perch("other", PidValue::number(1), false);
  ASSERT_FALSE(remove_perch_dir(perch_dir("other")));
  EXPECT_EQ(read_file(kivery_dir() / "w" / "spool.db"), "waiting");
  EXPECT_TRUE(fs::is_empty(kivery_dir() / ".removed"));

  abandon("w");
  make_perch("w", PidValue::number(2), false);  // a new perch of that name
  make_perch("other", PidValue::number(1), false);
  ASSERT_FALSE(remove_perch_dir(perch_dir("other")));
  EXPECT_EQ(read_perch_record(kivery_dir() / "w")->pid, PidValue::number(2));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(kivery_dir() / ".removed")) {
    EXPECT_EQ(read_file(e.path() / "w" / "spool.db"), "waiting");
    ++kept;
  }
  EXPECT_EQ(kept, 1);
}

TEST(KiveryIds, WorkerPerches) {
  const std::pair<const char*, bool> cases[] = {
      {"foo-w1", true},      {"bar-w42", true},  {"agent-w0", true},    {"a-w-w7", true},
      {"x-w1-w2", true},     {"foo-psyche", false}, {"w1", false},      {"foo-w", false},
      {"foo-W1", false},     {"my-widget", false},  {"-w12", false},    {"foo-w1x", false},
      {"foo-w1-psyche", false}, {"", false},     {"foo-w 1", false},
  };
  for (const auto& [id, worker] : cases) {
    EXPECT_EQ(is_worker_perch(id), worker) << id;
  }
}

TEST(KiveryIds, ThePerchIdRule) {
  const std::string separators = "an id must not hold \"/\", \"\\\" or \":\"";
  const std::string controls = "an id must not hold control characters";
  const std::string dot = "an id must not begin with \".\"";
  const std::string too_long = "name too long (at most 255 bytes)";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"alpha", std::nullopt},
      {"a-psyche", std::nullopt},
      {"with space", std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {"a.b.", std::nullopt},
      {std::string(255, 'x'), std::nullopt},
      {"", "an id must not be empty"},
      {".", dot},
      {"..", dot},
      {"...", dot},
      {".hidden", dot},
      {".session-cache", dot},
      {"a/b", separators},
      {"/abs", separators},
      {"a\\b", separators},
      {"c:", separators},
      {std::string("a\0b", 3), controls},
      {"line\nbreak", controls},
      {"tab\there", controls},
      {"cr\r", controls},
      {"esc\x1b[31m", controls},
      {"del\x7f", controls},
      {"c1\xc2\x85", controls},
      {std::string(256, 'x'), too_long},
      {std::string(300, 'y'), too_long},
  };
  for (const auto& [id, problem] : cases) {
    SCOPED_TRACE(shown_perch_id(id));
    EXPECT_EQ(perch_id_problem(id), problem);
    EXPECT_EQ(is_valid_perch_id(id), !problem.has_value());
  }
  EXPECT_EQ(shown_perch_id(std::string("a\n\t\r\x01\x7f\\b", 8)), "a\\n\\t\\r\\x01\\x7f\\b");
}

TEST(KiveryText, EncodeProjectPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Work\\demo_app.beta", "C--Work-demo-app-beta"},
      {"C:\\Data\\.cache\\x", "C--Data--cache-x"},
      {"/home/u/my proj", "-home-u-my-proj"},
      {"keep-AZaz09", "keep-AZaz09"},
      {"/caf\xc3\xa9", "-caf-"},                 // one letter of two bytes, one dash
      {"/\xe2\x82\xac\xf0\x9f\x98\x80", "---"},  // three and four bytes each one dash
      {"/a\xff\xfe", "-a--"},                    // two stray bytes, two characters
      {"/a\xe2\x82", "-a-"},                     // a cut sequence is one character
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(encode_project_path(in), out) << in;
  }
}

TEST(KiveryText, ForwardSlashes) {
  EXPECT_EQ(path_forward_slashes("C:\\Work\\demo"), "C:/Work/demo");
  EXPECT_EQ(path_forward_slashes("/already/fine"), "/already/fine");
  EXPECT_EQ(path_forward_slashes("/x\xff"), "/x\xef\xbf\xbd");
}

TEST_F(Kivery, ClaudeProjectsRoot) {
  const std::string r = root().string();
  const std::pair<Env, std::string> cases[] = {
      {{{"CLAUDE_CONFIG_DIR", r + "/cc"}}, r + "/cc/projects"},
      {{{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", r + "/up"}}, r + "/up/.claude/projects"},
      {{{"CLAUDE_CONFIG_DIR", std::nullopt}, {"USERPROFILE", ""}}, ".claude/projects"},
      {{{"CLAUDE_CONFIG_DIR", "\xff"}, {"USERPROFILE", std::nullopt}, {"HOME", r + "/h"}},
       r + "/h/.claude/projects"},
  };
  for (const auto& [env, expected] : cases) {
    apply(env);
    EXPECT_EQ(claude_projects_root().string(), expected);
    EXPECT_FALSE(fs::exists(expected)) << "nothing is created";
  }
  apply({{"CLAUDE_CONFIG_DIR", std::nullopt}, {"USERPROFILE", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(fatal_message([] { claude_projects_root(); }),
            "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: "
            "environment variable not found");
}

TEST(KiverySession, TokenIsNanosAndPid) {
  const std::string a = generate_session_id();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, std::regex(R"(([1-9][0-9]*)-([1-9][0-9]*))"))) << a;
  EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
  EXPECT_GE(m[1].str().size(), 19u) << "nanoseconds since 1970 have at least 19 digits";
  EXPECT_NE(generate_session_id(), a);
}

}  // namespace
}  // namespace kiv::kivery
