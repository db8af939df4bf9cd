// The data home as a user shares a machine with others: a home, kivery or
// perch directory that someone else can change is refused, nothing is
// written through a planted link, ids that cannot name a perch are refused
// with the reason, and a running perch keeps what its poll recorded.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/acl.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

// Fixture over TempHomeTest: paths inside the test's data home, plus helpers that run the message
// hooks and read back a perch record, so each test can compare exact paths in error messages.
class PrivateHomeE2E : public TempHomeTest {
 protected:
  // Perch files live in kivery()/id; expected paths and messages are built the same way, so they
  // match the command's output byte for byte.
  fs::path kivery() const { return home.zem_home() / "kivery"; }
  fs::path perch(const std::string& id) const { return kivery() / id; }

  // The message hooks of session `session` print nothing and succeed.
  static void expect_hooks_silent(const std::string& session) {
    // Both hooks get the same JSON for the session, and each must exit 0 with empty stdout and
    // stderr. A refusal of the home must never show up in hook output.
    for (const char* hook : {"hook-check", "hook-prompt"}) {
      SCOPED_TRACE(hook);
      auto r = run_kiv({hook}, {.input = pre_tool_use_json(session)});
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }

  // Parses the perch's info.json. On a parse failure the expectation reports the raw file, and a
  // default InfoJson is returned, so the caller's own checks fail instead of dereferencing an
  // error.
  InfoJson record(const std::string& id) const {
    auto r = InfoJson::deserialize(read_file(perch(id) / "info.json"));
    EXPECT_TRUE(r.ok()) << read_file(perch(id) / "info.json");
    return r.ok() ? *r : InfoJson{};
  }
};

// The perch is a listener for session S and carries a .has-messages marker, so the hooks would
// normally have something to say. Making the home 0777 must stop every command with one identical
// line and keep the hooks quiet.
TEST_F(PrivateHomeE2E, AHomeOthersCanChangeIsRefusedAndTheHooksStaySilent) {
  fs::create_directories(kivery());
  write_perch("p", perch_record("p", "S", PerchState::Listener));
  write_file(perch("p") / ".has-messages", "");
  // 0777 sets the group and other write bits on the data home itself, so the refusal names the
  // home path, not anything below it.
  ASSERT_EQ(::chmod(home.zem_home().c_str(), 0777), 0);
  const std::string refusal =
      "UNSAFE_DATA_HOME: " + home.zem_home().string() + " is writable by group or others\n";

  // Commands that each touch the home differently. Each is fed "hi" on stdin so that send has a
  // body, and each must stop before doing any of its own work.
  const std::vector<std::vector<std::string>> commands{
      {"setup", "p"}, {"send", "p", "me"}, {"list"}, {"new-alarm", "p", "+1h", "x"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    auto r = run_kiv(args, {.input = "hi"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
  }
  expect_hooks_silent("S");
  // Nothing was sent or spooled.
  EXPECT_FALSE(fs::exists(perch("p") / "spool.db"));
}

// Here the mode bits look private; only an ACL entry gives another user rwx. The grant uses the
// uid of "nobody", or 65534 when getpwnam finds no such entry.
TEST_F(PrivateHomeE2E, AHomeAnotherUserMayWriteThroughAnAclIsRefused) {
  auto r = run_kiv({"setup", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const struct passwd* nobody = ::getpwnam("nobody");
  const std::string other = std::to_string(nobody != nullptr ? nobody->pw_uid : 65534);
  // The mask m::rwx lets the named-user entry take effect. With g::--- and o::---, the mode's
  // group and other bits stay clear, so only the ACL reveals the write access.
  const std::string grants = "u::rwx,u:" + other + ":rwx,g::---,m::rwx,o::---";
  // A false result from set_acl is read as a file system without ACLs, and the whole test is
  // skipped.
  if (!set_acl(home.zem_home(), grants)) GTEST_SKIP() << "no ACLs on this file system";
  // As root with a real account, the test proves the grant is real. root() gets --x for that user
  // so it can reach the home, and setpriv runs touch as that uid and gid with no supplementary
  // groups.
  if (::geteuid() == 0 && nobody != nullptr) {
    // The other user may indeed create files in the home (given a way to it).
    ASSERT_TRUE(set_acl(home.root(), "u::rwx,u:" + other + ":--x,g::---,m::--x,o::---"));
    const fs::path planted = home.zem_home() / "planted";
    r = run_program("/usr/bin/setpriv", {"--reuid=" + other, "--regid=" + std::to_string(nobody->pw_gid),
                                         "--clear-groups", "touch", planted.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(planted));
  }
  // setup already succeeded above, so perch p exists; each command must now refuse with the
  // message that names the home.
  for (const auto& args : std::vector<std::vector<std::string>>{{"setup", "p"}, {"send", "p", "me"}, {"list"}}) {
    SCOPED_TRACE(args[0]);
    r = run_kiv(args, {.input = "hi"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "UNSAFE_DATA_HOME: " + home.zem_home().string() + " is writable by group or others\n");
  }
  expect_hooks_silent("S");

  // The same through the ACL that new files in the kivery directory take.
  ASSERT_TRUE(set_acl(home.zem_home(), "u::rwx,g::---,o::---"));
  ASSERT_TRUE(set_acl(kivery(), grants, true));
  r = run_kiv({"send", "p", "me"}, {.input = "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "UNSAFE_DATA_HOME: " + kivery().string() + " is writable by group or others\n");
  // The refused send must not have spooled anything: the pending count for p read directly from
  // kivery() stays 0.
  auto waiting = spool::pending_count("p", kivery());
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(*waiting, 0u);
}

// The victim sits outside the data home with known content; each step checks that it still reads
// "precious".
TEST_F(PrivateHomeE2E, APlantedLinkIsNeverWrittenThrough) {
  const fs::path victim = home.root() / "victim.txt";
  write_file(victim, "precious");

  // info.json planted as a link: setup fails, naming the file once.
  fs::create_directories(perch("p"));
  // The expected text carries strerror(ELOOP), the error an open that refuses to follow a final
  // link gives. The victim's content must be untouched.
  fs::create_symlink(victim, perch("p") / "info.json");
  auto r = run_kiv({"setup", "p"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cannot write " + (perch("p") / "info.json").string() + ": " + std::strerror(ELOOP) + "\n");
  EXPECT_EQ(read_file(victim), "precious");

  // A perch directory planted as a link into somebody's directory.
  fs::create_directories(home.root() / "theirs");
  // Here the perch directory itself is the link. The refusal takes the UNSAFE_DATA_HOME form
  // instead of a write error, and the linked-to directory must stay empty.
  fs::create_directory_symlink(home.root() / "theirs", perch("q"));
  r = run_kiv({"setup", "q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "UNSAFE_DATA_HOME: " + perch("q").string() + " is a symbolic link\n");
  EXPECT_TRUE(fs::is_empty(home.root() / "theirs"));
}

TEST_F(PrivateHomeE2E, ALinkInsideTheHomeStopsTheCommandAndNothingGoesThroughIt) {
  const fs::path elsewhere = home.root() / "elsewhere";
  // One planted link per case: where it sits, whether it points at elsewhere itself or at a
  // missing file inside it, and the command run over it.
  struct Case {
    const char* what;
    fs::path link;   // below the data home: a link into `elsewhere`
    bool directory;  // to the directory itself, else to a file not there yet
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the kivery directory", "kivery", true, {"send", "p1"}},
      {"the kivery directory, set up", "kivery", true, {"setup", "p1"}},
      {"the kivery directory, listed", "kivery", true, {"list"}},
      {"a perch directory", "kivery/p1", true, {"send", "p1"}},
      {"a spool", "kivery/p1/spool.db", false, {"send", "p1"}},
      {"a spool, deferred send", "kivery/p1/spool.db", false, {"send", "p1", "--deferred"}},
      {"the agents registry", "kivery/.registry", false, {"send", "p1"}},
      {"the alarm directory", "pulses", true, {"new-alarm", "p1", "+1h", "x"}},
  };
  // Each case starts from nothing. The home and elsewhere are wiped with an error_code overload so
  // that a missing path on the first round does not throw, and no link from an earlier case
  // remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(home.zem_home(), ec);
    fs::remove_all(elsewhere, ec);
    fs::create_directories(elsewhere);
    // Only the link's parents are created. For kivery/p1/spool.db, kivery and p1 are real
    // directories and only spool.db is a link.
    fs::create_directories((home.zem_home() / c.link).parent_path());
    if (c.directory) {
      fs::create_directory_symlink(elsewhere, home.zem_home() / c.link);
    } else {
      // The file link dangles because target is never created. A write that followed it would
      // create elsewhere/target and make elsewhere non-empty.
      fs::create_symlink(elsewhere / "target", home.zem_home() / c.link);
    }
    auto r = run_kiv(c.args, {.input = "hi"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Every case names the link path itself, not its target, whether the link stands for kivery, a
    // perch, a file or the alarm directory.
    EXPECT_EQ(r.err, "UNSAFE_DATA_HOME: " + (home.zem_home() / c.link).string() + " is a symbolic link\n");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written through the link";
  }

  // The hooks stay silent over a linked kivery directory, even with a
  // message waiting behind the link for this session.
  std::error_code ec;
  fs::remove_all(home.zem_home(), ec);
  fs::create_directories(home.zem_home());
  write_perch("p", perch_record("p", "S", PerchState::Listener));
  // spool_message also creates the .has-messages marker checked next, so the hook has a message it
  // could announce.
  ASSERT_TRUE(spool::spool_message("p", "x", "not for the hook", kivery()).ok());
  ASSERT_TRUE(fs::exists(perch("p") / ".has-messages"));
  // The spooled kivery is moved behind a link, message intact. The hooks must not read through it,
  // and a pending count of 1 at the real location shows nothing was taken.
  fs::rename(kivery(), elsewhere / "kivery");
  fs::create_directory_symlink(elsewhere / "kivery", kivery());
  expect_hooks_silent("S");
  auto waiting = spool::pending_count("p", elsewhere / "kivery");
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(*waiting, 1u);
}

// Only links below the data home are refused. ZEM_HOME itself may name a link, written in absolute
// or relative form.
TEST_F(PrivateHomeE2E, TheDataHomeItselfMayBeALinkTheUserMade) {
  const fs::path real = home.root() / "real-home";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.root() / "home-link");
  // Absolute, and relative to the current directory.
  for (const std::string& named : {(home.root() / "home-link").string(), std::string("../home-link")}) {
    SCOPED_TRACE(named);
    const std::map<std::string, std::optional<std::string>> env{{"ZEM_HOME", named}};
    auto r = run_kiv({"send", "p1", "me"}, {.input = "through my link", .env = env});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SPOOLED:p1\n");
    // Both spellings must land in real/: the spool appears there, and a one-shot poll through the
    // same variable returns the message as an EVENT line.
    EXPECT_TRUE(fs::exists(real / "kivery" / "p1" / "spool.db"));
    r = run_kiv({"poll", "p1", "--once"}, {.env = env});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"me\">through my link</EVENT>\n");
  }
}

// ZEM_HOME is set per case. A refused case must leave no spool and make poll refuse too; an
// accepted case must spool where the home really lies.
TEST_F(PrivateHomeE2E, EveryFolderAboveTheHomeIsTheUsersOrRootsAndOpenOnlyWithTheStickyBit) {
  const fs::path r = home.root();
  // chmod sets the exact mode after creation, since create_directories applies the umask.
  const auto folder = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  const std::string open = " is writable by others without the sticky bit\n";
  // Cases: a sticky 01777 parent is accepted. open is refused. open2 is refused although a is
  // 0700, since every ancestor counts. An ACL-writable parent is refused. A parent owned by
  // another user is refused. A link in an open folder is refused by its named path, and a link to
  // a home in an open folder by its resolved path.
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: not possible here
    fs::path named;              // ZEM_HOME
    std::optional<std::string> refusal;
    fs::path lies;               // where the home really is
  };
  const Case cases[] = {
      {"below a sticky folder anyone may write", [&] { folder(r / "sticky", 01777); return true; },
       r / "sticky" / "zem", std::nullopt, r / "sticky" / "zem"},
      {"below a folder anyone may write", [&] { folder(r / "open", 0777); return true; }, r / "open" / "zem",
       "UNSAFE_DATA_HOME: " + (r / "open").string() + open, r / "open" / "zem"},
      {"two folders below one anyone may write",
       [&] {
         folder(r / "open2", 0777);
         folder(r / "open2" / "a", 0700);
         return true;
       },
       r / "open2" / "a" / "zem", "UNSAFE_DATA_HOME: " + (r / "open2").string() + open, r / "open2" / "a" / "zem"},
      {"below a folder another user may write through an ACL",
       [&] {
         folder(r / "acl", 0755);
         // The result of set_acl becomes make's result, so the case is skipped where ACLs cannot
         // be set.
         return set_acl(r / "acl", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
       },
       r / "acl" / "zem", "UNSAFE_DATA_HOME: " + (r / "acl").string() + open, r / "acl" / "zem"},
      {"below a folder of another user",
       [&] {
         folder(r / "theirs", 0755);
         // Only root can chown to another uid; otherwise the case is skipped.
         return ::geteuid() == 0 && ::chown((r / "theirs").c_str(), 65534, 65534) == 0;
       },
       r / "theirs" / "zem",
       "UNSAFE_DATA_HOME: " + (r / "theirs").string() + " is not owned by the current user or root\n",
       r / "theirs" / "zem"},
      {"a link of the user's in a folder anyone may write",
       [&] {
         folder(r / "mine" / "zem", 0700);
         folder(r / "open3", 0777);
         // The target home is private; only the folder holding the link is open, so the named path
         // is what must be refused.
         fs::create_directory_symlink(r / "mine" / "zem", r / "open3" / "home");
         return true;
       },
       r / "open3" / "home", "UNSAFE_DATA_HOME: " + (r / "open3").string() + open, r / "mine" / "zem"},
      {"a link of the user's to a home in a folder anyone may write",
       [&] {
         folder(r / "open4" / "zem", 0700);
         ::chmod((r / "open4").c_str(), 0777);
         folder(r / "mine2", 0700);
         // The link sits in a private folder but leads into open4, so the check must follow the
         // link and test the folders above the real home.
         fs::create_directory_symlink(r / "open4" / "zem", r / "mine2" / "home");
         return true;
       },
       r / "mine2" / "home", "UNSAFE_DATA_HOME: " + (r / "open4").string() + open, r / "open4" / "zem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case whose setup is not possible here is skipped without failing.
    if (!c.make()) continue;
    const std::map<std::string, std::optional<std::string>> env{{"ZEM_HOME", c.named.string()}};
    auto sent = run_kiv({"send", "p", "me"}, {.input = "hi", .env = env});
    // A nullopt refusal marks a case that must succeed and spool at lies.
    if (!c.refusal) {
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
      EXPECT_EQ(sent.out, "SPOOLED:p\n");
      EXPECT_TRUE(fs::exists(c.lies / "kivery" / "p" / "spool.db"));
      continue;
    }
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_EQ(sent.out, "");
    EXPECT_EQ(sent.err, *c.refusal);
    // Nothing may be spooled at the real home. poll, which only reads, must refuse with the same
    // text.
    EXPECT_FALSE(fs::exists(c.lies / "kivery" / "p" / "spool.db"));
    auto polled = run_kiv({"poll", "p", "--once"}, {.env = env});
    EXPECT_EQ(polled.exit_code, 1);
    EXPECT_EQ(polled.err, *c.refusal);
  }
}

// Each case puts a directory where the command writes a file. The error must read prefix, path
// once, then strerror(EISDIR).
TEST_F(PrivateHomeE2E, AWriteFailureNamesThePathOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string blocked;  // made a directory, so that writing it fails
    std::string said;
  };
  const Case cases[] = {
      {{"setup", "p"}, "info.json", "cannot write "},
      {{"poll", "q", "--timeout", "100"}, "ready", "cannot create "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // args[1] is the perch id in both cases, so the blocked paths are kivery/p/info.json and
    // kivery/q/ready.
    const fs::path blocked = perch(c.args[1]) / c.blocked;
    fs::create_directories(blocked);
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.said + blocked.string() + ": " + std::strerror(EISDIR) + "\n");
  }
}

TEST_F(PrivateHomeE2E, EveryCommandTakingAPerchIdRefusesWithTheReason) {
  struct Case {
    std::string id;
    std::string shown;
    std::string reason;
  };
  // Control characters appear escaped as \n and \t in the message; a leading dot and 300 bytes
  // (over the 255 limit) each give their own reason.
  const Case cases[] = {
      {"line\nbreak", "line\\nbreak", "an id must not hold control characters"},
      {"tab\there", "tab\\there", "an id must not hold control characters"},
      {".session-cache", ".session-cache", "an id must not begin with \".\""},
      {".hidden", ".hidden", "an id must not begin with \".\""},
      {std::string(300, 'x'), std::string(300, 'x'), "name too long (at most 255 bytes)"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 20 characters so the 300-byte id does not flood failure output.
    SCOPED_TRACE(c.shown.substr(0, 20));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"poll", c.id}, {"setup", c.id}, {"send", c.id, "me"}, {"stop", c.id}}) {
      SCOPED_TRACE(args[0]);
      auto r = run_kiv(args, {.input = "hi"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "INVALID_PERCH_ID: '" + c.shown + "' cannot name a perch: " + c.reason + "\n");
    }
  }
  // Nothing was created for any of them.
  std::vector<std::string> entries;
  if (fs::exists(kivery())) {
    for (const auto& e : fs::directory_iterator(kivery())) entries.push_back(e.path().filename());
  }
  // rfind(prefix, 0) == 0 is a starts-with test: only entries beginning ".registry" may exist
  // after all the refusals.
  for (const auto& name : entries) EXPECT_EQ(name.rfind(".registry", 0), 0u) << name;
  // A sender id follows the same rule.
  auto r = run_kiv({"send", "ok", ".dot"}, {.input = "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(perch("ok")));
}

TEST_F(PrivateHomeE2E, SetupOfARunningPerchLeavesItsStateSessionAndCwdAlone) {
  // The record of a poll that runs: this test's own process answers for it.
  InfoJson rec = perch_record("live1", "S-poll", PerchState::Live, static_cast<std::uint32_t>(::getpid()));
  rec.cwd = "/home/ada/project";
  write_perch("live1", rec);
  // setup with a new mode and a different session id must change only the mode, keeping state,
  // session, cwd and pid.
  auto r = run_kiv({"setup", "live1", "other-mode"}, {.env = {{"KIV_SESSION_ID", "S-new"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const InfoJson after = record("live1");
  EXPECT_EQ(after.state, PerchState::Live);
  EXPECT_EQ(after.session_id, "S-poll");
  EXPECT_EQ(after.cwd, std::optional<std::string>("/home/ada/project"));
  EXPECT_EQ(after.pid, PidValue::number(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(after.mode, "other-mode");

  // A perch whose poll is gone is set up afresh.
  rec.pid = PidValue::text("BUSY");
  write_perch("idle1", rec);
  r = run_kiv({"setup", "idle1"}, {.env = {{"KIV_SESSION_ID", "S-new"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(record("idle1").state, PerchState::Listener);
  EXPECT_EQ(record("idle1").session_id, "S-new");
}

TEST_F(PrivateHomeE2E, AnEmptyKivSessionIdDoesNotHideClaudeCodesOwn) {
  const std::map<std::string, std::optional<std::string>> env{{"KIV_SESSION_ID", ""},
                                                              {"CLAUDE_CODE_SESSION_ID", "cc-1"}};
  // An empty KIV_SESSION_ID counts as unset, so the session id comes from the other variable,
  // cc-1.
  auto r = run_kiv({"setup", "mine"}, {.env = env});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(record("mine").session_id, "cc-1");
  // whoami finds it by that session (its parent is not this test).
  auto rec = record("mine");
  // parent_pid 1 means whoami cannot match the perch by parent process and must match it by
  // session id.
  rec.parent_pid = 1;
  write_file(perch("mine") / "info.json", rec.serialize());
  r = run_kiv({"whoami"}, {.env = env});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mine\n");
}

TEST(RunHelper, AChildThatExitsBeforeReadingItsInputEndsNormally) {
  // More than a pipe holds, to a program that reads none of it.
  RunOptions opts;
  // 4 << 20 is 4194304 bytes, more than a pipe buffers. /bin/true exits without reading, and the
  // helper must still return exit 0 without a timeout.
  opts.input = std::string(4 << 20, 'x');
  auto r = run_program("/bin/true", {}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
}  // namespace kiv::test
