/*
 * Tests the hand-over checks of kiv::handoff. These read the plugin manifest for the install path
 * of zem@tamrek, decide from owners, permissions, ACLs and every link hop whether the executable
 * there may run, and probe it with --version. A failed probe is remembered so that the install
 * rests until its file changes. Helpers write small shell scripts as fake installs; some append a
 * line to a runs file so a test can count how often a probe ran. The fixtures work in a temporary
 * home whose data directory holds the .handoff-rests record and its lock, which every kiv process
 * of that home shares. Several tests plant FIFOs, device links, folders, loose modes or foreign
 * owners to check that a check refuses without hanging and says why, once.
 */
#include "common/handoff.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "common/file_lock.hpp"
#include "common/kivery.hpp"
#include "common/platform/accounts.hpp"
#include "common/platform/process.hpp"
#include "support/acl.hpp"
#include "support/child.hpp"
#include "support/groups.hpp"
#include "support/run.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_home.hpp"

namespace kiv::handoff {
namespace {

using kiv::test::TempHomeTest;
using kiv::test::shared_group;
using kiv::test::read_file;
using kiv::test::write_file;
using nlohmann::json;

TEST(ExtractInstallPath, TakesFirstRecordOfOurPluginOnly) {
  // Only the first record in the array under plugins."zem@tamrek" is taken, and only if it is an
  // object with a string installPath. An empty string is still a path. A non-array value, a later
  // record, a number, a bare string, other letter case or a top-level key gives nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"version": 2, "plugins": {"zem@tamrek": [{"installPath": "/opt/zem/1.9.13", "version": "1.9.13"}]}})",
       "/opt/zem/1.9.13"},
      {R"({"plugins": {"other@x": [{"installPath": "/a"}], "zem@tamrek": [{"installPath": ""}]}})", ""},
      {R"({"plugins": {"zem@tamrek": []}})", std::nullopt},
      {R"({"plugins": "zem@tamrek"})", std::nullopt},
      {R"({"plugins": {"other@x": [{"installPath": "/a"}]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": [{"version": "1"}, {"installPath": "/later"}]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": [{"installPath": 5}]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": ["/bare"]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": {"installPath": "/obj"}}})", std::nullopt},
      {R"({"plugins": {"ZEM@TAMREK": [{"installPath": "/case"}]}})", std::nullopt},
      {R"({"zem@tamrek": [{"installPath": "/top"}]})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(extract_install_path(json::parse(text)), want) << text;
    // The same text parsed as ordered_json must give the same answer, so both JSON types are
    // accepted.
    EXPECT_EQ(extract_install_path(nlohmann::ordered_json::parse(text)), want) << text;
  }
}

class IsSameFileTest : public TempHomeTest {};

TEST_F(IsSameFileTest, LexicallyEqualPathsNeedNoFile) {
  // Each pair is equal once repeated slashes, a trailing slash and "." parts are dropped, so no
  // file has to exist.
  const std::pair<const char*, const char*> same[] = {
      {"/nowhere/x", "/nowhere/x"},       {"/nowhere//x", "/nowhere/x"},
      {"/nowhere/x/", "/nowhere/x"},      {"/nowhere/./x", "/nowhere/x"},
      {"rel/x", "rel/./x/"},              {"./rel", "./rel"},
  };
  for (const auto& [a, b] : same) EXPECT_TRUE(is_same_file(a, b)) << a << " vs " << b;
  EXPECT_FALSE(is_same_file("/nowhere/x", "/nowhere/y"));
  // "/nowhere" does not exist, so the ".." form cannot be resolved and the two are not taken as
  // equal.
  EXPECT_FALSE(is_same_file("/nowhere/x", "/nowhere/../nowhere/x"));  // ".." needs the file system
}

TEST_F(IsSameFileTest, CanonicalFormsOfExistingFiles) {
  const fs::path dir = home.root() / "d";
  write_file(dir / "f", "x");
  write_file(dir / "g", "x");
  fs::create_symlink(dir / "f", home.root() / "link");
  EXPECT_TRUE(is_same_file(dir / "f", dir / "." / "f"));
  EXPECT_TRUE(is_same_file(dir / "f", dir / ".." / "d" / "f"));
  // A link and its target count as the same file.
  EXPECT_TRUE(is_same_file(home.root() / "link", dir / "f"));
  EXPECT_TRUE(is_same_file("../d/f", dir / "f"));  // relative to the current directory (work)
  EXPECT_FALSE(is_same_file(dir / "f", dir / "g"));
  // A missing file is never the same as anything, even when both sides name the same missing file.
  EXPECT_FALSE(is_same_file(dir / "f", dir / "missing"));
  EXPECT_FALSE(is_same_file(dir / "missing", dir / ".." / "d" / "missing"));
}

TEST(EnvKeyEq, ExactOnLinux) {
  // The comparison is exact: other letter case and a trailing space both differ. The three
  // variable names are pinned as exact strings below.
  EXPECT_TRUE(env_key_eq("KIV_UNDER_WRAPPER", "KIV_UNDER_WRAPPER"));
  EXPECT_FALSE(env_key_eq("KIV_UNDER_WRAPPER", "kiv_under_wrapper"));
  EXPECT_FALSE(env_key_eq("KIV_UNDER_WRAPPER", "KIV_UNDER_WRAPPER "));
  EXPECT_STREQ(UNDER_WRAPPER_ENV, "KIV_UNDER_WRAPPER");
  EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "ZEM_WRAPPER_HANDOFF");
  EXPECT_STREQ(HANDOFF_CHILD_ENV, "KIV_HANDOFF_CHILD");
}

// kPrivateExe is rwx for the owner only (0700). kSharedExe is 0755: anyone may read and run it,
// but only the owner may write.
constexpr fs::perms kPrivateExe = fs::perms::owner_all;
constexpr fs::perms kSharedExe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

// Writes an executable script of `body` at `path` with `mode`.
void write_script(const fs::path& path, const std::string& body, fs::perms mode = kSharedExe) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // `replace` sets exactly `mode`, whatever the umask left on the new file.
  fs::permissions(path, mode, fs::perm_options::replace);
}

// The id of user nobody, to hand files to another user.
uid_t nobody_uid() {
  const struct passwd* pw = ::getpwnam("nobody");
  // Falls back to a fixed id when the system has no entry for nobody.
  return pw != nullptr ? pw->pw_uid : 65534;
}

// lchown changes the entry itself, so for a link the link is handed over and not its target. A gid
// of -1 leaves the group as it is.
void give_to_nobody(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), nobody_uid(), static_cast<gid_t>(-1)), 0) << p; }

class HandoffAvailableTest : public TempHomeTest {
 protected:
  // The manifest that the checks in these tests read first; the fall-back test shows the home's
  // .claude copy is read only without it.
  fs::path manifest() const { return home.root() / "claude" / "plugins" / "installed_plugins.json"; }
  void write_manifest(const fs::path& where, const fs::path& install) {
    // A version 2 manifest with one record for zem@tamrek pointing at `install`.
    json doc = {{"version", 2},
                {"plugins", {{"zem@tamrek", json::array({{{"installPath", install.string()}, {"version", "9"}}})}}}};
    write_file(where, doc.dump());
  }
  // An install whose bin/kiv answers as a newer kiv.
  fs::path install_with_exe(const std::string& name) {
    fs::path install = home.root() / name;
    write_script(install / "bin" / "kiv", "echo 'kiv 1.9.14'");
    // The install and bin folders get 0755, so no folder above the file is writable by others; the
    // trust checks would refuse such a folder.
    fs::permissions(install, kSharedExe, fs::perm_options::replace);
    fs::permissions(install / "bin", kSharedExe, fs::perm_options::replace);
    return install;
  }
  // What the check told, in order.
  std::vector<std::string> told;
  CheckOptions telling() {
    CheckOptions o;
    // Captures `this`; each call makes fresh options that append to the fixture's `told`.
    o.tell = [this](const std::string& why) { told.push_back(why); };
    return o;
  }
  // The file that the check names, if any.
  static std::optional<fs::path> taken(const CheckOptions& o = {}) {
    // handoff_available gives an Install or nothing; only its file is compared.
    auto install = handoff_available(o);
    if (!install) return std::nullopt;
    return install->file;
  }
  // The install that `exe` is now, as a check takes it.
  static Install install_of(const fs::path& exe) {
    // Takes the Install of `exe` the way a check would. A failure here fails the test and returns
    // an empty Install.
    auto install = trusted_file(exe);
    EXPECT_TRUE(install.ok()) << (install ? "" : install.error().message);
    return install ? *install : Install{};
  }
  // A script that counts its runs in `runs` (one line each) before `then`.
  static void write_counting(const fs::path& exe, const fs::path& runs, const std::string& then) {
    // The runs path is single-quoted inside the script, so it must not contain a quote.
    write_script(exe, "echo run >> '" + runs.string() + "'\n" + then);
  }
  // Install `name` under the test's root, named by the manifest, whose
  // executable counts its runs in `runs`, then does `then`; its executable.
  fs::path counting_install(const std::string& name, const fs::path& runs, const std::string& then) {
    const fs::path install = home.root() / name;
    write_counting(install / "bin" / "kiv", runs, then);
    // Also rewrites the manifest, so the last install made is the one the check sees.
    write_manifest(manifest(), install);
    return install / "bin" / "kiv";
  }
  // Each run appends "run\n", four bytes, so bytes / 4 is the number of runs; no file means no run
  // yet.
  static std::size_t run_count(const fs::path& runs) { return fs::exists(runs) ? read_file(runs).size() / 4 : 0; }
};

TEST_F(HandoffAvailableTest, NamesNewExecutableFromConfigDirManifest) {
  fs::path install = install_with_exe("v2");
  write_manifest(manifest(), install);
  // The check names the executable inside the install, not the install folder.
  EXPECT_EQ(taken(), install / "bin" / "kiv");
}

TEST_F(HandoffAvailableTest, FallsBackToHomeWhenConfigDirIsEmptyOrUnset) {
  fs::path install = install_with_exe("v3");
  // This manifest sits under the home's .claude, which is read only when CLAUDE_CONFIG_DIR is
  // empty or unset.
  write_manifest(home.root() / "home" / ".claude" / "plugins" / "installed_plugins.json", install);
  EXPECT_EQ(taken(), std::nullopt);  // CLAUDE_CONFIG_DIR still wins and has no manifest
  // An empty value counts like an unset one, and the home's manifest is read.
  home.set_env("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(taken(), install / "bin" / "kiv");
  home.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(taken(), install / "bin" / "kiv");
}

TEST_F(HandoffAvailableTest, NoneWithoutAUsableTarget) {
  EXPECT_EQ(taken(), std::nullopt);  // no manifest at all

  // Unparsable text gives nothing rather than an error.
  write_file(manifest(), "{not json");
  EXPECT_EQ(taken(), std::nullopt);

  // A record list with no entry names no install.
  write_file(manifest(), R"({"plugins": {"zem@tamrek": []}})");
  EXPECT_EQ(taken(), std::nullopt);

  write_manifest(manifest(), home.root() / "not-installed");  // nothing at bin/kiv
  EXPECT_EQ(taken(), std::nullopt);
}

TEST_F(HandoffAvailableTest, NoneWhenTheTargetIsOurOwnExecutable) {
  fs::path self = platform::current_exe();
  ASSERT_FALSE(self.empty());
  fs::path install = home.root() / "self-install";
  fs::create_directories(install / "bin");
  // bin/kiv links to the running test binary itself, so handing over would restart the same
  // program.
  fs::create_symlink(self, install / "bin" / "kiv");
  write_manifest(manifest(), install);
  EXPECT_EQ(taken(), std::nullopt);
}

TEST_F(HandoffAvailableTest, AnInstallOthersMayChangeIsRefusedAndToldOnce) {
  const fs::path install = install_with_exe("open");
  const fs::path exe = install / "bin" / "kiv";
  // Mode 0777 on the executable: anyone may write it.
  fs::permissions(exe, fs::perms::all, fs::perm_options::replace);
  write_manifest(manifest(), install);
  // Each of the three checks has fresh options, yet only one message appears, so the once-only
  // memory lives outside CheckOptions.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taken(telling()), std::nullopt);
  EXPECT_EQ(told, (std::vector<std::string>{"the new install " + exe.string() + " is not taken: others may write " +
                                            exe.string()}));

  // Made private, it is taken at the next check.
  fs::permissions(exe, kPrivateExe, fs::perm_options::replace);
  // The same path is taken once its mode is 0700, and no second message is added.
  EXPECT_EQ(taken(telling()), exe);
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(HandoffAvailableTest, AManifestOthersMayChangeIsNotRead) {
  // The manifest names a good install, but through a link to a file that
  // anyone may rewrite (as root: a file of another user as well).
  const fs::path install = install_with_exe("good");
  const fs::path elsewhere = home.root() / "elsewhere" / "installed_plugins.json";
  write_manifest(elsewhere, install);
  fs::permissions(elsewhere, fs::perms::all, fs::perm_options::replace);
  // Write permission alone does not stop root, so as root the target is also given to nobody, and
  // the owner becomes the reason.
  if (::geteuid() == 0) {
    give_to_nobody(elsewhere);
  }
  fs::create_directories(manifest().parent_path());
  fs::create_symlink(elsewhere, manifest());
  EXPECT_EQ(taken(telling()), std::nullopt);
  // The second check repeats the refusal without a second message.
  EXPECT_EQ(taken(telling()), std::nullopt);
  ASSERT_EQ(told.size(), 1u);
  // As root the owner reason is told; otherwise the mode reason is told.
  const std::string why = ::geteuid() == 0
                              ? elsewhere.string() + " belongs to another user (uid " + std::to_string(nobody_uid()) + ")"
                              : "others may write " + elsewhere.string();
  EXPECT_EQ(told[0], "the plugin manifest " + manifest().string() + " is not read: " + why);

  // The link's target made the user's own and private: followed and read.
  if (::geteuid() == 0) {
    // Handed back to root, who is the user when running as root.
    ASSERT_EQ(::chown(elsewhere.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
  // Mode 0600 on the target; with the owner set back, the manifest is followed and read.
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(taken(telling()), install / "bin" / "kiv");
}

TEST_F(HandoffAvailableTest, AnInstallThatFailsItsProbeRestsUntilItChanges) {
  // Each run of it leaves a line in `runs`.
  const fs::path runs = home.root() / "runs";
  // "exit 1" makes each probe fail with code 1.
  const fs::path exe = counting_install("flaky", runs, "exit 1");

  EXPECT_EQ(taken(telling()), std::nullopt);
  EXPECT_EQ(run_count(runs), 1u);
  EXPECT_EQ(taken(telling()), std::nullopt);
  EXPECT_EQ(run_count(runs), 1u) << "the same file is not run again at once";
  // holding_back reports the rest for the Install taken as a check takes it.
  EXPECT_TRUE(holding_back(install_of(exe)));
  EXPECT_EQ(told, (std::vector<std::string>{"the new install " + exe.string() +
                                            " is not taken: --version exited with code 1; it is tried again later"}));

  // The rest lies in the data home, for every kiv process of it, and in
  // this process as well: without its record the install still rests here.
  EXPECT_NE(read_file(kivery::kivery_dir() / ".handoff-rests").find(exe.string()), std::string::npos);
  // With the record deleted, only this process's memory still holds the rest, and the count stays
  // at one.
  fs::remove(kivery::kivery_dir() / ".handoff-rests");
  EXPECT_TRUE(holding_back(install_of(exe)));
  EXPECT_EQ(taken(telling()), std::nullopt);
  EXPECT_EQ(run_count(runs), 1u);

  // Mended, it is a changed file: taken at the next check.
  write_counting(exe, runs, "echo 'kiv 1.9.14'");
  EXPECT_EQ(taken(telling()), exe);
  EXPECT_EQ(run_count(runs), 2u);

  // A start that failed after the check makes it rest as well.
  hold_back(install_of(exe));
  EXPECT_EQ(taken(telling()), std::nullopt);
  EXPECT_EQ(run_count(runs), 2u);
}

TEST_F(HandoffAvailableTest, SeveralInstallsRestAtOnceEachUntilItChanges) {
  // Two failing installs that the manifest names in turn, as two updates
  // that keep replacing each other: each is probed once.
  const fs::path runs = home.root() / "runs";
  std::vector<fs::path> exes;
  for (const char* name : {"one", "two"}) {
    exes.push_back(home.root() / name / "bin" / "kiv");
    // Each script hangs, so each probe fails on its deadline.
    write_counting(exes.back(), runs, "exec sleep 30");
  }
  // Three turns over two manifests make six checks but only two probes, because both rests are
  // kept at the same time.
  for (int turn = 0; turn < 3; ++turn) {
    for (const auto& exe : exes) {
      write_manifest(manifest(), exe.parent_path().parent_path());
      EXPECT_EQ(taken(), std::nullopt);
    }
  }
  // Two probes: one for each install, on the first turn.
  EXPECT_EQ(run_count(runs), 2u);
  for (const auto& exe : exes) EXPECT_TRUE(holding_back(install_of(exe))) << exe;

  // The first one changed: only it is tried again, the other still rests.
  write_counting(exes[0], runs, "echo 'kiv 1.9.14'");
  write_manifest(manifest(), exes[0].parent_path().parent_path());
  EXPECT_EQ(taken(), exes[0]);
  write_manifest(manifest(), exes[1].parent_path().parent_path());
  EXPECT_EQ(taken(), std::nullopt);
  // One more probe, for the changed install only: 2 + 1 = 3.
  EXPECT_EQ(run_count(runs), 3u);
}

TEST_F(HandoffAvailableTest, OneProbeAtATimeInTheDataHome) {
  const fs::path runs = home.root() / "runs";
  const fs::path exe = counting_install("new", runs, "echo 'kiv 1.9.14'");
  {
    // Another process probes: this one neither probes nor names it.
    auto probing = file_lock::FileLock::acquire(kivery::kivery_dir() / ".handoff-rests.lock", {file_lock::kCommandPatience});
    ASSERT_TRUE(probing.ok());
    EXPECT_EQ(taken(), std::nullopt);
    EXPECT_EQ(run_count(runs), 0u);
  }
  // With the lock released at the end of the block, the next check probes once and names the
  // install.
  EXPECT_EQ(taken(), exe);
  EXPECT_EQ(run_count(runs), 1u);
}

// Ways the rest record, its temporary or its lock can stand in the data home
// that no reading, writing or locking of them can use.
struct Planted {
  const char* name;
  std::function<void(const fs::path&)> make;
};
// A FIFO blocks an open for reading while no writer exists, /dev/zero never ends, and a folder
// cannot be opened as a file.
const std::vector<Planted> kUnusable = {
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
};

TEST_F(HandoffAvailableTest, AnUnusableRestRecordNeverHoldsTheCheckAndTheRestHoldsInTheProcess) {
  const fs::path runs = home.root() / "runs";
  const fs::path record = kivery::kivery_dir() / ".handoff-rests";
  // Both the record and its .tmp sibling are tried as the spot, each with every unusable kind.
  for (const fs::path& spot : {record, fs::path(record.native() + ".tmp")}) {
    for (const auto& c : kUnusable) {
      const std::string label = spot.filename().string() + " as " + c.name;
      // Both spots are cleared first, so only one planted thing stands in each round.
      fs::remove_all(record);
      fs::remove_all(record.native() + ".tmp");
      c.make(spot);
      // The name comes from the run count, which grows by one each round (flaky-0, flaky-1, ...),
      // so an earlier rest cannot hide this install.
      const fs::path exe = counting_install(std::string("flaky-") + std::to_string(run_count(runs)), runs, "exit 1");
      const std::size_t before = run_count(runs);
      // Checked in a child with a deadline and a memory cap: a check that
      // waits on the FIFO or reads /dev/zero to its end never returns.
      const bool returned = kiv::test::returns_within(
          [&] {
            // Runs in a child with a 20 s deadline and a 512 << 20 byte (512 MiB) memory cap. Any
            // check that names the install, or a missing rest afterwards, aborts the child.
            for (int i = 0; i < 3; ++i) {
              if (taken()) std::abort();
            }
            if (!holding_back(install_of(exe))) std::abort();
          },
          std::chrono::seconds(20), std::size_t{512} << 20);
      EXPECT_TRUE(returned) << label;
      // Probed once for three checks: the failure rests in the process.
      EXPECT_EQ(run_count(runs), before + 1) << label;
    }
  }
}

TEST_F(HandoffAvailableTest, AHoldBackStoppedWhileAnotherProcessKeepsTheLockRestsInTheProcess) {
  // A loop stopping while another process keeps the record's lock for good:
  // the wait gives way at once, the install rests in this process, and the
  // record is not written without the lock.
  const fs::path install = install_with_exe("v2");
  write_manifest(manifest(), install);
  const fs::path exe = install / "bin" / "kiv";
  // LockHolder keeps the rests lock held until release() is called.
  kiv::test::LockHolder holder(kivery::kivery_dir() / ".handoff-rests.lock");
  // `stop` is already set, so hold_back's wait for the lock gives way at once.
  static volatile std::sig_atomic_t stop = 1;
  const bool returned = kiv::test::returns_within(
      [&] {
        // Handing over a stop flag lets hold_back give up the wait, keeping the rest only in this
        // process.
        hold_back(install_of(exe), &stop);
        if (!holding_back(install_of(exe))) std::abort();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(returned);
  // No record was written, because the lock was never taken.
  EXPECT_FALSE(fs::exists(kivery::kivery_dir() / ".handoff-rests"));
  // Another process knows of no rest: once the lock is free, it probes the
  // install and takes it.
  holder.release();
  // A fresh check sees no rest in the record, probes the install with the lock free, and names it.
  EXPECT_EQ(taken(), exe);
}

TEST_F(HandoffAvailableTest, ADamagedLockNeverKeepsAGoodInstallOutAndIsToldOnce) {
  const fs::path lock = kivery::kivery_dir() / ".handoff-rests.lock";
  const fs::path runs = home.root() / "runs";
  for (const auto& c : kUnusable) {
    // Each kind is planted in place of the lock file in turn.
    fs::remove_all(lock);
    c.make(lock);
    const fs::path exe = counting_install(std::string("good-") + std::to_string(run_count(runs)), runs,
                                          "echo 'kiv 1.9.14'");
    // With the lock unusable, the probe still runs and the good install is named on both checks.
    EXPECT_EQ(taken(telling()), exe) << c.name;
    EXPECT_EQ(taken(telling()), exe) << c.name;
  }
  // Said, once for the process.
  const std::string said = "the lock " + lock.string() + " cannot be taken; new installs are probed without it";
  // One message across the three kinds and six checks.
  EXPECT_EQ(std::count(told.begin(), told.end(), said), 1);
}

TEST_F(HandoffAvailableTest, WithoutTheProbeAnInstallIsNamedUntriedUnlessItRests) {
  const fs::path runs = home.root() / "runs";
  const fs::path exe = counting_install("new", runs, "exit 1");
  CheckOptions unprobed;
  // probe = false skips running the file, so the failing install is still named, untried.
  unprobed.probe = false;
  EXPECT_EQ(taken(unprobed), exe);
  EXPECT_EQ(run_count(runs), 0u);

  // Probed and failed elsewhere in the data home: it rests for this check too.
  EXPECT_EQ(taken(), std::nullopt);
  EXPECT_EQ(run_count(runs), 1u);
  // The rest now hides the install from the unprobed check as well, with no further run.
  EXPECT_EQ(taken(unprobed), std::nullopt);
  EXPECT_EQ(run_count(runs), 1u);
}

TEST_F(HandoffAvailableTest, TheInstallAProcessCameFromIsNotTakenAgainUntilItChanges) {
  // A launcher script, as plugins use to pick a build: the process it
  // starts runs another file than bin/kiv.
  const fs::path install = install_with_exe("launched");
  const fs::path exe = install / "bin" / "kiv";
  write_manifest(manifest(), install);
  CheckOptions after_hand_over;
  // came_from is the install this process was started from, so the same file is not offered back
  // to it.
  after_hand_over.came_from = install_of(exe);
  EXPECT_EQ(taken(after_hand_over), std::nullopt);
  // Through its value in the hand-over variable as well.
  after_hand_over.came_from = origin_of(origin_text(install_of(exe)));
  EXPECT_EQ(taken(after_hand_over), std::nullopt);
  // Default options have no came_from, so the install is new there.
  EXPECT_EQ(taken(), exe) << "to any other process it is new";

  // Updated in place: a new install to the successor too.
  write_script(exe, "echo 'kiv 1.9.15'");
  EXPECT_EQ(taken(after_hand_over), exe);
}

TEST_F(HandoffAvailableTest, TheFileCheckedIsTheFileProbedAndNamed) {
  // bin/kiv leads to a good file, which, once run, points bin/kiv at a file
  // that anyone may rewrite: the check names the good file, not bin/kiv.
  const fs::path install = home.root() / "swapped";
  const fs::path good = install / "real" / "kiv";
  const fs::path open = install / "open-kiv";
  write_script(open, "touch '" + (home.root() / "open-ran").string() + "'", fs::perms::all);
  // When probed, the good script points bin/kiv at the world-writable file with mv -T, so the name
  // changes while the check is running.
  write_script(good, "ln -s '" + open.string() + "' '" + (install / "bin" / "next").string() + "'\nmv -T '" +
                         (install / "bin" / "next").string() + "' '" + (install / "bin" / "kiv").string() +
                         "'\necho 'kiv 1.9.14'");
  fs::create_directories(install / "bin");
  fs::create_symlink(good, install / "bin" / "kiv");
  write_manifest(manifest(), install);
  // The check resolved bin/kiv to its target before probing, and names that target.
  EXPECT_EQ(taken(), good);
  EXPECT_EQ(fs::read_symlink(install / "bin" / "kiv"), open) << "the probe ran the good file";
  // No open-ran file: the world-writable script never ran.
  EXPECT_FALSE(fs::exists(home.root() / "open-ran"));
}

TEST_F(HandoffAvailableTest, WhatRunsIsTheFileCheckedThoughItsNameLeadsElsewhereSince) {
  const fs::path runs = home.root() / "runs";
  const fs::path exe = home.root() / "inst" / "bin" / "kiv";
  write_script(exe, "echo checked >> '" + runs.string() + "'\necho 'kiv 1.9.14'");
  // Taken before the swap, so `checked` refers to the first file even after its name leads
  // elsewhere.
  const Install checked = install_of(exe);
  // Another file put in its place, as a rename or an exchange of files does.
  const fs::path other = exe.parent_path() / "other";
  write_script(other, "echo other >> '" + runs.string() + "'\necho 'kiv 1.9.14'");
  // The rename puts another file under the same name.
  fs::rename(other, exe);

  // The probe.
  EXPECT_EQ(probe_failure(checked), std::nullopt);
  // A poll's hand-over: the process replaces itself.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard output goes to /dev/null so the --version line does not mix into the test output.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    char* argv[] = {const_cast<char*>("kiv"), const_cast<char*>("--version"), nullptr};
    // exec_install returns only on failure, with an errno; 100 + err makes that failure visible in
    // the exit code.
    const int err = exec_install(checked, argv);
    ::_exit(100 + err);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit code 0 means the process became the checked file and answered.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A wrapper's hand-over: a detached start.
  auto fd = runnable(checked);
  ASSERT_TRUE(fd.ok()) << fd.error().message;
  ASSERT_TRUE(spawn_detached_unix(checked.file, {"--version"}, {}, nullptr, *fd).ok());
  // Three lines are expected: the probe, the exec and the detached start.
  EXPECT_TRUE(test::wait_until([&] {
    const std::string text = read_file(runs);
    return std::count(text.begin(), text.end(), '\n') >= 3;
  }));
  // Every line says "checked", so the file renamed into place never ran.
  EXPECT_EQ(read_file(runs), "checked\nchecked\nchecked\n");

  // The checked file changed where it lies: not run at all.
  const fs::path changed = home.root() / "inst2" / "kiv";
  write_script(changed, "echo changed >> '" + runs.string() + "'\necho 'kiv 1.9.14'");
  const Install before = install_of(changed);
  // Appending changes the file after `before` was taken from it.
  write_file(changed, read_file(changed) + "echo more >> '" + runs.string() + "'\n");
  EXPECT_EQ(probe_failure(before), "it could not be started: " + changed.string() + " changed since it was checked");
  char* argv[] = {const_cast<char*>("kiv"), const_cast<char*>("--version"), nullptr};
  // exec_install refuses with ESTALE instead of running the changed file.
  EXPECT_EQ(exec_install(before, argv), ESTALE);
  // An install only named, never checked, is not run either.
  EXPECT_FALSE(runnable(Install{changed, before.stamp, nullptr}).ok());
  EXPECT_EQ(read_file(runs), "checked\nchecked\nchecked\n");
}

TEST_F(HandoffAvailableTest, AManifestReachedThroughAFolderOthersMayWriteIsNotRead) {
  // The manifest is a link to a link in a folder that anyone may write,
  // which leads to a good manifest of the user's.
  const fs::path install = install_with_exe("good");
  const fs::path real = home.root() / "kept" / "installed_plugins.json";
  write_manifest(real, install);
  const fs::path open = home.root() / "open";
  fs::create_directories(open);
  // Mode 0777 without the sticky bit: anyone may replace the hop inside this folder.
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  fs::create_symlink(real, open / "hop");
  fs::create_directories(manifest().parent_path());
  // The chain is manifest -> open/hop -> kept/installed_plugins.json.
  fs::create_symlink(open / "hop", manifest());
  EXPECT_EQ(taken(telling()), std::nullopt);
  // The reason names the folder of the middle hop, not the file at the end of the chain.
  EXPECT_EQ(told, (std::vector<std::string>{"the plugin manifest " + manifest().string() +
                                            " is not read: others may write " + open.string()}));

  // The same chain without the open folder: read.
  fs::remove(manifest());
  // A direct link to the same file, with no open folder in between, is read.
  fs::create_symlink(real, manifest());
  EXPECT_EQ(taken(telling()), install / "bin" / "kiv");
}

TEST(OriginText, NamesAnInstallByItsStampAndPath) {
  Install install;
  install.file = "/opt/zem/2.0 with spaces/bin/kiv";
  // Five numbers and the path. In the text, the path takes the rest of the line after the fifth
  // space, so it may itself contain spaces.
  install.stamp = {true, 2049, 1234567, 98765, 1700000000123456789, -5};
  const std::string text = origin_text(install);
  EXPECT_EQ(text, "2049 1234567 98765 1700000000123456789 -5 /opt/zem/2.0 with spaces/bin/kiv");
  EXPECT_EQ(origin_of(text), install);
  // Rejected: too few fields, no path, a relative path, a non-number, a leading or doubled space,
  // and a negative first number (while the last number may be negative).
  for (const char* other : {"", "1", "yes", "1 2 3 4 5", "1 2 3 4 5 ", "1 2 3 4 5 relative/kiv", "1 2 3 4 x /kiv",
                            " 1 2 3 4 5 /kiv", "1  2 3 4 5 /kiv", "-1 2 3 4 5 /kiv"}) {
    EXPECT_EQ(origin_of(other), std::nullopt) << '"' << other << '"';
  }
}

TEST(VersionLine, OnlyKivsOwnLine) {
  // Accepted: exactly one line of "kiv", one space and a dotted version, where pre-release and
  // build parts are allowed, ended by a single "\n". A carriage return, extra text, other case, a
  // missing version or a space before or after the line fails.
  const std::pair<const char*, bool> cases[] = {
      {"kiv 1.9.13\n", true},       {"kiv 1.10.0\n", true},        {"kiv 2.0.0-rc.1+build5\n", true},
      {"kiv 1.9.13", false},         {"kiv 1.9.13\r\n", false},     {"kiv 1.9.13\nmore\n", false},
      {"kiv\n", false},             {"kiv \n", false},              {"kiv v1.9\n", false},
      {"zem 1.9.13\n", false},      {"Kiv 1.9.13\n", false},        {" kiv 1.9.13\n", false},
      {"kiv 1.9.13 \n", false},     {"kiv 1 9\n", false},           {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_version_line(text), want) << '"' << text << '"';
}

class ProbeTest : public TempHomeTest {};

TEST_F(ProbeTest, OnlyCodeZeroWithKivsVersionLineWithinTheLimitPasses) {
  struct Case {
    const char* what;
    std::string body;  // the script's lines; empty: an empty file
    fs::perms mode;
    std::optional<std::string> why;  // none: it passes
  };
  // The child left by the second case keeps the output pipe open, yet the case passes; the check
  // below shows that child ends too. "exec yes" fails on its answer, and both hanging cases hit
  // the 3 s deadline, even one that ignores SIGTERM.
  const Case cases[] = {
      {"a newer kiv", "echo 'kiv 1.9.14'", kSharedExe, std::nullopt},
      {"a kiv that leaves a child holding its output",
       "echo 'kiv 1.9.14'\nsleep 30 &\necho $! > \"$LEFT\"", kSharedExe, std::nullopt},
      {"exits at once", "exit 0", kSharedExe, "its answer to --version is not kiv's version line"},
      {"fails", "echo 'kiv 1.9.14'\nexit 1", kSharedExe, "--version exited with code 1"},
      {"crashes", "kill -SEGV $$", kSharedExe, "--version ended by signal 11"},
      {"answers something else", "echo 'usage: tool'", kSharedExe,
       "its answer to --version is not kiv's version line"},
      {"never stops talking", "exec yes", kSharedExe, "its answer to --version is not kiv's version line"},
      {"hangs", "echo $$ > \"$LEFT\"\nexec sleep 30", kSharedExe, "no answer to --version within 3 s"},
      {"answers and hangs, deaf to SIGTERM", "trap '' TERM\necho 'kiv 1.9.14'\nsleep 30 &\necho $! > \"$LEFT\"\nwait",
       kSharedExe, "no answer to --version within 3 s"},
      {"not executable", "echo 'kiv 1.9.14'",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       "it could not be started: Permission denied"},
      {"empty", "", kSharedExe, "it could not be started: Exec format error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path exe = home.root() / ("case-" + std::to_string(n++));
    if (c.body.empty()) {
      write_file(exe, "");
      fs::permissions(exe, c.mode, fs::perm_options::replace);
    } else {
      // What it leaves behind is named in full: it runs under another name.
      write_script(exe, "LEFT='" + exe.string() + ".left'\n" + c.body, c.mode);
    }
    // probe_failure gives nothing for a pass, or the reason as text.
    EXPECT_EQ(probe_failure(exe), c.why);
    // Nothing it started outlives the probe.
    const fs::path left = exe.string() + ".left";
    if (fs::exists(left)) {
      // The script wrote the pid of what it left behind into the .left file.
      const std::int64_t pid = std::stoll(read_file(left));
      // Waits until that process no longer answers, so nothing the probe started is left running.
      EXPECT_TRUE(test::wait_until([&] { return !platform::process_answers(pid); })) << pid;
    }
  }
  // A missing file fails at start with the system's error text.
  EXPECT_EQ(probe_failure(home.root() / "missing"),
            "it could not be started: No such file or directory");
}

TEST_F(ProbeTest, AStopOfTheCallerEndsIt) {
  const fs::path exe = home.root() / "kiv";
  write_script(exe, "exec sleep 30");
  // `stop` already holds SIGTERM, so the probe ends with its own message before the 3 s deadline.
  const volatile std::sig_atomic_t stop = SIGTERM;
  EXPECT_EQ(probe_failure(exe, &stop), "stopped before it answered");
}

// ---- which installs may run ----------------------------------------------

class InstallTrustTest : public TempHomeTest {
 protected:
  struct Case {
    const char* what;
    // Spoils (or leaves) a good install: <install>/bin/kiv, 0755 everywhere.
    std::function<void(const fs::path& install)> change;
    // What the refusal says, <install> standing for the install's path;
    // none: taken.
    std::optional<std::string> why;
    // The name checked, inside the install.
    const char* name = "bin/kiv";
  };

  // Each case gets a fresh install-N with bin/kiv at 0755 and 0755 folders, spoiled by `change`.
  // untrusted_reason on `name` must then give the expected text.
  void check(const std::vector<Case>& cases) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path install = home.root() / ("install-" + std::to_string(n++));
      write_script(install / "bin" / "kiv", "echo 'kiv 1.9.14'");
      fs::permissions(install, kSharedExe, fs::perm_options::replace);
      fs::permissions(install / "bin", kSharedExe, fs::perm_options::replace);
      c.change(install);
      std::optional<std::string> want = c.why;
      if (want) {
        // Every "<install>" (9 characters) is replaced by the install's path.
        for (std::size_t at; (at = want->find("<install>")) != std::string::npos;) {
          want->replace(at, 9, install.string());
        }
      }
      EXPECT_EQ(untrusted_reason(install / c.name), want);
    }
  }

  static void mode(const fs::path& p, fs::perms m) { fs::permissions(p, m, fs::perm_options::replace); }
};

TEST_F(InstallTrustTest, NobodyElseMayWriteTheFileOrAFolderAboveIt) {
  // Each hop is checked: the folder holding each link, the folders above it and the file the chain
  // ends on. A world-writable folder passes only with the sticky bit, where others cannot replace
  // the user's entries.
  check({
      {"a good install", [](const fs::path&) {}, std::nullopt},
      {"a world-writable file", [](const fs::path& i) { mode(i / "bin" / "kiv", fs::perms::all); },
       "others may write <install>/bin/kiv"},
      {"a world-writable folder", [](const fs::path& i) { mode(i / "bin", fs::perms::all); },
       "others may write <install>/bin"},
      {"a world-writable folder with the sticky bit, as /tmp",
       [](const fs::path& i) { mode(i / "bin", fs::perms::all | fs::perms::sticky_bit); }, std::nullopt},
      {"a link to a world-writable file",
       [](const fs::path& i) {
         write_script(i / "real-kiv", "echo 'kiv 1.9.14'", fs::perms::all);
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "real-kiv", i / "bin" / "kiv");
       },
       "others may write <install>/real-kiv"},
      {"a link to a good file in a world-writable folder",
       [](const fs::path& i) {
         write_script(i / "open" / "kiv", "echo 'kiv 1.9.14'");
         mode(i / "open", fs::perms::all);
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "open" / "kiv", i / "bin" / "kiv");
       },
       "others may write <install>/open"},
      {"a link to a good file", [](const fs::path& i) {
         write_script(i / "real-kiv", "echo 'kiv 1.9.14'");
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "real-kiv", i / "bin" / "kiv");
       },
       std::nullopt},
      {"a good file named through a link in a world-writable folder",
       [](const fs::path& i) {
         fs::create_directory(i / "open");
         mode(i / "open", fs::perms::all);
         // open/bin leads back to bin, so the file is good but its name passes through the open
         // folder.
         fs::create_symlink(i / "bin", i / "open" / "bin");
       },
       "others may write <install>/open", "open/bin/kiv"},
      {"a folder in place of the file",
       [](const fs::path& i) {
         fs::remove(i / "bin" / "kiv");
         // A folder where the file should be is refused by kind, not by mode.
         fs::create_directory(i / "bin" / "kiv");
       },
       "<install>/bin/kiv is not a regular file"},
      {"a link hop in a folder that anyone may write",
       [](const fs::path& i) {
         write_script(i / "safe" / "kiv", "echo 'kiv 1.9.14'");
         fs::create_directory(i / "ww");
         mode(i / "ww", fs::perms::all);
         fs::create_symlink(i / "safe" / "kiv", i / "ww" / "l2");
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "ww" / "l2", i / "bin" / "kiv");
       },
       "others may write <install>/ww"},
      {"an install path that leads through a link in a folder others may write",
       [](const fs::path& i) {
         fs::create_directory(i / "ww");
         mode(i / "ww", fs::perms::all);
         fs::create_symlink(i / "bin", i / "ww" / "hop");
         // linked-bin -> ww/hop -> bin: the folder of the middle hop is world-writable, so the
         // reason names ww.
         fs::create_symlink(i / "ww" / "hop", i / "linked-bin");
       },
       "others may write <install>/ww", "linked-bin/kiv"},
      {"a link hop of the user's in a sticky folder",
       [](const fs::path& i) {
         write_script(i / "safe" / "kiv", "echo 'kiv 1.9.14'");
         fs::create_directory(i / "sticky");
         mode(i / "sticky", fs::perms::all | fs::perms::sticky_bit);
         fs::create_symlink(i / "safe" / "kiv", i / "sticky" / "l2");
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "sticky" / "l2", i / "bin" / "kiv");
       },
       std::nullopt},
      {"a relative link up and over",
       [](const fs::path& i) {
         write_script(i / "safe" / "kiv", "echo 'kiv 1.9.14'");
         fs::remove(i / "bin" / "kiv");
         // A relative link is resolved from its own folder: bin/../safe/./kiv.
         fs::create_symlink("../safe/./kiv", i / "bin" / "kiv");
       },
       std::nullopt},
      {"links in a loop",
       [](const fs::path& i) {
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink("again", i / "bin" / "kiv");
         // kiv -> again -> kiv never ends, and the reason is the system's text for too many links.
         fs::create_symlink("kiv", i / "bin" / "again");
       },
       "<install>/bin/kiv: Too many levels of symbolic links"},
  });
}

TEST_F(InstallTrustTest, AGroupWriteBitCountsOnlyWhereTheGroupIsTheUsersOwn) {
  // Sets only the group of `p` (the owner -1 is left), then adds group write to `m`.
  const auto group_writable = [](const fs::path& p, gid_t gid, fs::perms m) {
    ASSERT_EQ(::lchown(p.c_str(), static_cast<uid_t>(-1), gid), 0) << p;
    mode(p, m | fs::perms::group_write);
  };
  std::vector<Case> cases;
  // shared_group gives a group the user shares with others, if there is one.
  if (const auto shared = shared_group()) {
    cases.push_back({"a file that a group of others may write",
                     [=](const fs::path& i) { group_writable(i / "bin" / "kiv", *shared, kSharedExe); },
                     "others may write <install>/bin/kiv"});
    cases.push_back({"a folder above that a group of others may write",
                     [=](const fs::path& i) { group_writable(i, *shared, kSharedExe); }, "others may write <install>"});
    cases.push_back({"a link hop in a folder that a group of others may write",
                     [=](const fs::path& i) {
                       fs::create_directory(i / "shared");
                       group_writable(i / "shared", *shared, kSharedExe);
                       // The real file moves to the install root, and bin/kiv reaches it through
                       // the hop in the group-writable folder.
                       fs::rename(i / "bin" / "kiv", i / "kiv");
                       fs::create_symlink(i / "kiv", i / "shared" / "hop");
                       fs::create_symlink(i / "shared" / "hop", i / "bin" / "kiv");
                     },
                     "others may write <install>/shared"});
  }
  // Where is_private_group says the effective group belongs to the user alone, its write bit adds
  // no other writer.
  if (const gid_t own = ::getegid(); platform::is_private_group(::geteuid(), own)) {
    cases.push_back({"a file that only the user's own group may also write",
                     [=](const fs::path& i) { group_writable(i / "bin" / "kiv", own, kSharedExe); }, std::nullopt});
    cases.push_back({"folders that only the user's own group may also write",
                     [=](const fs::path& i) {
                       group_writable(i, own, kSharedExe);
                       group_writable(i / "bin", own, kSharedExe);
                     },
                     std::nullopt});
  }
  // With neither kind of group available, no case can be built.
  if (cases.empty()) GTEST_SKIP() << "the user is in no group of others and has no group of their own";
  check(cases);
}

TEST_F(InstallTrustTest, AnAclThatLetsAnotherUserWriteIsSeen) {
  // Setting a restrictive ACL on the root first shows whether the file system supports ACLs.
  if (!test::set_acl(home.root(), "u::rwx,g::---,o::---")) GTEST_SKIP() << "no ACLs on this file system";
  const auto acl = [](const fs::path& p, const std::string& text, bool inherited = false) {
    ASSERT_TRUE(test::set_acl(p, text, inherited)) << p;
  };
  const std::string nobody = std::to_string(nobody_uid());
  const std::string unknown_group = "987654";  // in no group file: who is in it is unknown
  // An entry granting rwx to nobody, with an rwx mask so the grant takes effect. With `inherited`
  // it is set as the folder's default for new files, and a mask of r-x cuts write from named
  // entries.
  const std::string grants = "u::rwx,u:" + nobody + ":rwx,g::r-x,m::rwx,o::r-x";
  check({
      {"a file another user may write", [=](const fs::path& i) { acl(i / "bin" / "kiv", grants); },
       "others may write <install>/bin/kiv"},
      {"a folder above that another user may write", [=](const fs::path& i) { acl(i / "bin", grants); },
       "others may write <install>/bin"},
      {"a folder whose new files another user may write", [=](const fs::path& i) { acl(i / "bin", grants, true); },
       "others may write <install>/bin"},
      {"a file that a group kiv cannot vouch for may write",
       [=](const fs::path& i) { acl(i / "bin" / "kiv", "u::rwx,g::r-x,g:" + unknown_group + ":rwx,m::rwx,o::r-x"); },
       "others may write <install>/bin/kiv"},
      {"an ACL that names only the owner",
       [=](const fs::path& i) {
         // An extra entry naming the user's own uid adds no other writer.
         acl(i / "bin" / "kiv", "u::rwx,u:" + std::to_string(::geteuid()) + ":rwx,g::r-x,m::rwx,o::r-x");
       },
       std::nullopt},
      {"another user's write masked out",
       [=](const fs::path& i) { acl(i / "bin" / "kiv", "u::rwx,u:" + nobody + ":rwx,g::r-x,m::r-x,o::r-x"); },
       std::nullopt},
  });
}

TEST_F(InstallTrustTest, TheFileAndTheFoldersAboveItBelongToTheUserOrRoot) {
  // Only root can hand files to nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const std::string other = "belongs to another user (uid " + std::to_string(nobody_uid()) + ")";
  check({
      {"a file of another user", [](const fs::path& i) { give_to_nobody(i / "bin" / "kiv"); },
       "<install>/bin/kiv " + other},
      {"a folder of another user", [](const fs::path& i) { give_to_nobody(i / "bin"); }, "<install>/bin " + other},
      {"a folder above of another user", [](const fs::path& i) { give_to_nobody(i); }, "<install> " + other},
      {"a link of another user to a good file",
       [](const fs::path& i) {
         write_script(i / "real-kiv", "echo 'kiv 1.9.14'");
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "real-kiv", i / "bin" / "kiv");
         // The link itself belongs to nobody; its target stays the user's.
         give_to_nobody(i / "bin" / "kiv");  // the link itself
       },
       "<install>/bin/kiv " + other},
      {"a link hop of another user in a sticky folder, which they may replace at any time",
       [](const fs::path& i) {
         write_script(i / "safe" / "kiv", "echo 'kiv 1.9.14'");
         fs::create_directory(i / "sticky");
         mode(i / "sticky", fs::perms::all | fs::perms::sticky_bit);
         fs::create_symlink(i / "safe" / "kiv", i / "sticky" / "l2");
         // Only the hop belongs to nobody. In a sticky folder, the owner of an entry may still
         // replace it.
         give_to_nobody(i / "sticky" / "l2");
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "sticky" / "l2", i / "bin" / "kiv");
       },
       "<install>/sticky/l2 " + other},
      {"a link to a world-writable file of another user",
       [](const fs::path& i) {
         write_script(i / "theirs", "echo 'kiv 1.9.14'", fs::perms::all);
         // The expected reason is the owner, although the file is also world-writable.
         give_to_nobody(i / "theirs");
         fs::remove(i / "bin" / "kiv");
         fs::create_symlink(i / "theirs", i / "bin" / "kiv");
       },
       "<install>/theirs " + other},
  });
}

}  // namespace
}  // namespace kiv::handoff
