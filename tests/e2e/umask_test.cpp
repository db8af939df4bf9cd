// kiv as an ordinary user runs it under the umask of their login: 002 on
// Ubuntu and Fedora, where each user has a group of their own, and 077 for
// the careful. As root the steps run as another account (setpriv), with a
// data home, HOME and Claude Code's folder in a folder of that account's;
// otherwise as the current user. Every step must work, and every folder kiv
// made must be open to nobody but its owner, whatever the umask.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/platform/accounts.hpp"
#include "common/platform/process.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whom the steps run as.
struct Account {
  uid_t uid;
  gid_t gid;
  std::string name;
};

// An account of this machine other than root whose primary group is its own
// private group (as Ubuntu and Fedora give every user): nobody when its group
// is private, else the first such account. None when there is none.
std::optional<Account> account_with_private_group() {
  std::optional<Account> found;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_uid == 0 || !platform::is_private_group(pw->pw_uid, pw->pw_gid)) continue;
    const Account a{pw->pw_uid, pw->pw_gid, pw->pw_name};
    if (a.name == "nobody") {
      found = a;
      break;
    }
    if (!found) found = a;
  }
  ::endpwent();
  return found;
}

// nobody with the group nogroup, when other accounts share that group (on
// Debian sync and _apt have it as their primary group too): the umask 002
// of a user whose group is not private.
std::optional<Account> nobody_in_a_shared_group() {
  const passwd* pw = ::getpwnam("nobody");
  const group* gr = ::getgrnam("nogroup");
  if (pw == nullptr || gr == nullptr || platform::is_private_group(pw->pw_uid, gr->gr_gid)) return std::nullopt;
  return Account{pw->pw_uid, gr->gr_gid, "nobody:nogroup"};
}

enum class Who { PrivateGroup, SharedGroup };

struct Case {
  const char* name;
  Who who;
  const char* umask;
  // Whether the user installs a new kiv, under the same umask, for the poll
  // to take. Not with a group that others share: under 002 that group may
  // write the install, which is then rightly refused.
  bool handoff;
};

// The case's name, for the test's name and its trace.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UmaskE2E : public TempHomeTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    if (::geteuid() == 0) {
      const auto a = c.who == Who::PrivateGroup ? account_with_private_group() : nobody_in_a_shared_group();
      if (!a) GTEST_SKIP() << "no account of that kind on this machine";
      account_ = *a;
    } else {
      if (c.who == Who::SharedGroup) GTEST_SKIP() << "needs root to run as another group";
      account_ = Account{::geteuid(), ::getegid(), "the current user"};
    }
    // The user's own folder, reachable by the user only.
    std::string tmpl = (fs::temp_directory_path() / "kiv-umask-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    user_dir_ = fs::canonical(tmpl);
    // kiv and the stand-in client, where the user can run them.
    fs::create_directories(tools());
    fs::copy_file(KIV_BINARY, tools() / "kiv");
    for (const char* script : {"claude", "ccs"}) fs::copy_file(fs::path(KIV_TEST_SCRIPTS) / script, tools() / script);
    for (const fs::path& p : {user_dir_, tools(), tools() / "kiv", tools() / "claude", tools() / "ccs"}) {
      ASSERT_EQ(::chown(p.c_str(), account_.uid, account_.gid), 0) << p;
    }
    // The folders a user has before kiv: HOME and a project to work in.
    const auto made = as_user({"mkdir", "home", "work", "standin"}, "", user_dir_);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  void TearDown() override {
    for (auto* c : {self_poll_.get(), poll_.get()}) {
      if (c == nullptr) continue;
      c->send_signal(SIGTERM);
      if (!c->wait_exit(10s)) c->send_signal(SIGKILL);
    }
    end_wrapper();
    std::error_code ec;
    if (!user_dir_.empty()) fs::remove_all(user_dir_, ec);
  }

  fs::path tools() const { return user_dir_ / "tools"; }
  fs::path data_home() const { return user_dir_ / "zem"; }
  fs::path claude_dir() const { return user_dir_ / "claude"; }
  fs::path work() const { return user_dir_ / "work"; }
  fs::path kivery() const { return data_home() / "kivery"; }
  fs::path standin() const { return user_dir_ / "standin"; }

  // The user's environment: every home in the user's folder, the stand-in
  // client on PATH.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZEM_HOME", data_home().string()},
            {"HOME", (user_dir_ / "home").string()},
            {"USERPROFILE", std::nullopt},
            {"LOCALAPPDATA", std::nullopt},
            {"CLAUDE_CONFIG_DIR", claude_dir().string()},
            {"PATH", tools().string() + ":/usr/bin:/bin"},
            {"KIV_STANDIN_DIR", standin().string()},
            {"KIV_SESSION_ID", "sess-umask"}};
  }

  // `argv` as the user would run it: as the account, under the case's
  // umask, in `dir` (the project by default). The process keeps its pid
  // through each exec.
  std::vector<std::string> user_argv(const std::vector<std::string>& argv, const fs::path& dir) const {
    std::vector<std::string> out;
    if (::geteuid() == 0) {
      out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account_.uid), "--regid=" + std::to_string(account_.gid),
             "--clear-groups"};
    }
    const std::vector<std::string> shell{"/bin/sh", "-c", R"(umask "$1" && cd "$2" && shift 2 && exec "$@")", "sh",
                                         GetParam().umask, dir.string()};
    out.insert(out.end(), shell.begin(), shell.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  RunResult as_user(const std::vector<std::string>& argv, const std::string& input = "",
                    const std::optional<fs::path>& dir = std::nullopt) const {
    const auto full = user_argv(argv, dir.value_or(work()));
    RunOptions opts;
    opts.input = input;
    opts.env = env();
    return run_program(full.front(), {full.begin() + 1, full.end()}, opts);
  }
  RunResult kiv(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> argv{(tools() / "kiv").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return as_user(argv, input);
  }
  std::unique_ptr<Child> start_kiv_as_user(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(tools() / "kiv").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto full = user_argv(argv, work());
    return std::make_unique<Child>(full.front(), std::vector<std::string>(full.begin() + 1, full.end()), env());
  }

  // A new kiv that the user installs under the same umask, as Claude Code
  // does: a copy at <install>/bin/kiv, named by a manifest replaced whole.
  fs::path user_installs_new_kiv() const {
    const fs::path install = user_dir_ / "install";
    const fs::path manifest = claude_dir() / "plugins" / "installed_plugins.json";
    const std::string text = R"({"plugins":{"zem@tamrek":[{"installPath":")" + install.string() + R"("}]}})";
    const auto r = as_user({"/bin/sh", "-c",
                            R"(mkdir -p "$1/bin" "$3" && cp "$2" "$1/bin/kiv" && )"
                            R"(printf '%s' "$4" > "$3/next" && mv "$3/next" "$3/installed_plugins.json")",
                            "sh", install.string(), (tools() / "kiv").string(), manifest.parent_path().string(), text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return install / "bin" / "kiv";
  }

  static fs::path exe_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  }

  // The event line of a message `body` from `from`.
  static std::string event(const std::string& from, const std::string& body) {
    return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
  }

  // Every folder kiv made: the data home and all below it (but what git
  // keeps in .git), Claude Code's folder made for its settings, and the
  // project's .claude made for the agent ids. Each one the user's, with no
  // permission for group or others; the offenders with their modes.
  std::string open_folders_kiv_made() const {
    std::vector<fs::path> dirs{data_home(), claude_dir(), work() / ".claude"};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data_home(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) dirs.push_back(it->path());
    }
    std::string out;
    for (const auto& dir : dirs) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0) {
        out += dir.string() + " missing\n";
      } else if ((st.st_mode & 077) != 0 || st.st_uid != account_.uid) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out += dir.string() + " " + mode + " uid " + std::to_string(st.st_uid) + "\n";
      }
    }
    return out;
  }

  // Ends the wrapper that `live start` started, by its pid, while the pid
  // still names it (with its process group, where its client runs).
  void end_wrapper() {
    const pid_t pid = wrapper_pid_;
    wrapper_pid_ = -1;
    const auto is_wrapper = [pid] {
      const auto args = platform::process_args(pid);
      return args.size() >= 3 && args[1] == "_psyche-wrapper" && args[2] == "ada";
    };
    if (pid <= 0 || !is_wrapper()) return;
    ::kill(pid, SIGTERM);
    if (!wait_until([&] { return !is_wrapper(); }, 15s)) ::kill(-pid, SIGKILL);
  }

  std::string wrapper_log() const {
    const fs::path p = data_home() / "logs" / "psyche-ada.log";
    return fs::exists(p) ? read_file(p) : "";
  }

  Account account_{};
  fs::path user_dir_;
  std::unique_ptr<Child> poll_;
  std::unique_ptr<Child> self_poll_;
  pid_t wrapper_pid_ = -1;
};

TEST_P(UmaskE2E, EveryStepWorksAndEveryFolderKivMakesIsPrivate) {
  SCOPED_TRACE(std::string("as ") + account_.name + " under umask " + GetParam().umask);

  // Claude Code's session start, which writes the settings.
  auto r = kiv({"plugin-session-start"}, R"({"session_id":"sess-umask","source":"startup"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Set-up, a send to a perch nobody set up, and the hooks.
  r = kiv({"setup", "q3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "q3\n");
  r = kiv({"send", "q9", "me"}, "hi");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SPOOLED:q9\n");
  r = kiv({"send", "q3", "me"}, "for the hook");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = kiv({"hook-prompt"}, user_prompt_json("sess-umask", "anything new?"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty()) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["hookSpecificOutput"]["additionalContext"],
            "<kiv_messages perch=\"q3\">\n" + event("me", "for the hook") + "\n</kiv_messages>");
  r = kiv({"new-alarm", "q3", "+1h", "--", "stretch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // A poll prints what waits for it and what comes over TCP.
  poll_ = start_kiv_as_user({"poll", "q9"});
  EXPECT_EQ(poll_->read_line(20s), event("me", "hi")) << poll_->err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(kivery() / "q9" / "ready"); }, 20s)) << poll_->err();
  r = kiv({"send", "q9"}, "over tcp");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(poll_->read_line(20s), event("", "over tcp")) << poll_->err();

  // A live agent: the start, the psyche's turn, its REPLY on Self's poll.
  r = as_user({"/bin/sh", "-c", "mkdir answers && echo '<REPLY>noted</REPLY>' > answers/2.answer"}, "", standin());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = kiv({"live", "start", "ada"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(LIVE_STARTED:ada \(psyche wrapper pid ([0-9]+),)")))
      << r.out;
  wrapper_pid_ = std::stoi(m[1]);
  ASSERT_TRUE(wait_until([&] { return fs::exists(standin() / "call-1" / "recorded"); }, 20s)) << wrapper_log();
  self_poll_ = start_kiv_as_user({"poll", "ada", "listen", "--live"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(kivery() / "ada" / "ready"); }, 20s)) << self_poll_->err();
  r = kiv({"live", "commune", "ada"}, "keep me honest");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(self_poll_->read_line(30s), event("ada-psyche", "noted")) << wrapper_log() << self_poll_->err();
  end_wrapper();

  // A new install, made by the user under the same umask, takes over.
  if (GetParam().handoff) {
    const fs::path fresh = user_installs_new_kiv();
    EXPECT_TRUE(wait_until([&] { return exe_of(poll_->pid()) == fresh; }, 30s)) << poll_->err();
    r = kiv({"send", "q9"}, "after the hand-off");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(poll_->read_line(20s), event("", "after the hand-off")) << poll_->err();
  }

  EXPECT_EQ(open_folders_kiv_made(), "");
}

const Case kCases[] = {
    {"OwnGroupUmask002", Who::PrivateGroup, "002", true},
    {"OwnGroupUmask077", Who::PrivateGroup, "077", true},
    {"SharedGroupUmask002", Who::SharedGroup, "002", false},
};

INSTANTIATE_TEST_SUITE_P(Umasks, UmaskE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::test
