// Which running processes the stops end (`stop`, `stop --all`,
// `cleanup-session`, `live signoff`): every kiv poll that serves the perch in
// this data home, whatever its executable is called, and nothing that serves
// another data home, however this home's records name it. A stop after which
// the perch is still served says so, names the process and fails.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/exe_mark.hpp"
#include "common/platform/process.hpp"
#include "common/registry.hpp"
#include "common/serving.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

class StopServingE2E : public TempHomeTest {
 protected:
  // The kivery directory of a data home (this test's own by default).
  fs::path kivery(const fs::path& zem) const { return zem / "kivery"; }
  fs::path kivery() const { return kivery(home.zem_home()); }

  // True once the poll `pid` listens for perch `id` in data home `zem`.
  bool listening(const fs::path& zem, const std::string& id, pid_t pid) const {
    return fs::exists(kivery(zem) / id / "ready") &&
           registry::lookup_pid(id, kivery(zem)) == static_cast<std::uint32_t>(pid);
  }

  // A stream poll run by `program`, waited for until it listens in `zem`.
  std::unique_ptr<Child> start_poll(const std::string& program, const std::string& id, const fs::path& zem,
                                    const Env& env = {}) {
    auto poll = std::make_unique<Child>(program, std::vector<std::string>{"poll", id, "listen", "--session-id", "sess-1"},
                                        env);
    EXPECT_TRUE(wait_until([&] { return listening(zem, id, poll->pid()); })) << poll->err();
    return poll;
  }

  RunResult send(const std::string& id, const Env& env = {}) {
    return run_kiv({"send", id}, {.input = "anyone?", .env = env});
  }

  // Ends a poll that a test left running on purpose, the way a user would.
  static void end(Child& poll) {
    poll.send_signal(SIGTERM);
    EXPECT_TRUE(poll.wait_exit().has_value());
  }

  // Each stop of perch `id` and what it says when the perch is served no
  // more; the cases of the clean-up expect polls of session "sess-1".
  struct Stop {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  static std::vector<Stop> stops_of(const std::string& id) {
    return {
        {{"stop", id}, "STOPPED:" + id + "\n", ""},
        {{"stop", "--all"}, "STOPPED:" + id + "\n", ""},
        {{"cleanup-session", "sess-1"}, "", "\x1b[36m\xE2\x9C\x96 CLEANED:" + id + " (session cleanup)\x1b[0m\n"},
        {{"live", "signoff", id}, "SIGNED_OFF:" + id + " (psyche notified: no)\n", ""},
    };
  }

  // What a stop says instead for a perch that process `pid` still serves.
  static std::string still_served(const std::string& id, pid_t pid, const std::string& why) {
    return "STILL_SERVED:" + id + " (pid " + std::to_string(pid) + " left running: " + why + ")\n";
  }

  // A copy of the built kiv at `file` whose image no longer carries kiv's
  // mark, as a build from before the mark would run.
  static void copy_kiv_without_mark(const fs::path& file) {
    std::string image = read_file(KIV_BINARY);
    const exe_mark::Note mark{};
    const std::string note(reinterpret_cast<const char*>(&mark), sizeof mark);
    const auto at = image.find(note);
    ASSERT_NE(at, std::string::npos) << "kiv carries no mark to take away";
    ASSERT_EQ(image.find(note, at + 1), std::string::npos) << "kiv carries its mark twice";
    std::memcpy(image.data() + at + offsetof(exe_mark::Note, desc), "none", sizeof mark.desc);
    fs::create_directories(file.parent_path());
    write_file(file, image);
    fs::permissions(file, fs::perms::owner_all);
  }
};

TEST_F(StopServingE2E, EveryStopEndsAPollOfThisHomeRunByACopyOfKivUnderAnotherName) {
  const fs::path zkiv = home.root() / "bin" / "zkiv";
  fs::create_directories(zkiv.parent_path());
  fs::copy_file(KIV_BINARY, zkiv);
  for (const auto& c : stops_of("z1")) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto poll = start_poll(zkiv.string(), "z1", home.zem_home());
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(poll->wait_exit().has_value()) << "the poll was left running";
    EXPECT_EQ(send("z1").out, "SPOOLED:z1\n");
  }
}

TEST_F(StopServingE2E, APollOfAnotherHomeSurvivesEveryStopOfThisOne) {
  // gina's poll serves another data home; this home's record of gina names it.
  const fs::path other = home.root() / "other-zem";
  const Env there = {{"ZEM_HOME", other.string()}};
  auto gina = start_poll(KIV_BINARY, "gina", other, there);
  const std::vector<std::vector<std::string>> stops = {
      {"stop", "--all"}, {"stop", "gina"}, {"cleanup-session", "sess-1"}, {"live", "signoff", "gina"}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop[0] + " " + stop[1]);
    write_perch("gina", perch_record("gina", "sess-1", PerchState::Listener, static_cast<std::uint32_t>(gina->pid())));
    write_file(kivery() / "gina" / "ready", "");
    auto r = run_kiv(stop);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(gina->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the other home's poll was ended";
    EXPECT_EQ(send("gina", there).out, "DELIVERED:gina\n");
    EXPECT_EQ(gina->read_line(), "<EVENT type=\"msg\" from=\"\">anyone?</EVENT>");
  }
  end(*gina);
}

TEST_F(StopServingE2E, EveryStopEndsEveryPollOfThePerchBeforeItSaysSo) {
  // Two polls of one perch: the record and the registry row name only the
  // second.
  for (const auto& c : stops_of("p")) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto first = start_poll(KIV_BINARY, "p", home.zem_home());
    auto second = start_poll(KIV_BINARY, "p", home.zem_home());
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(first->wait_exit().has_value()) << "the first poll was left running";
    EXPECT_TRUE(second->wait_exit().has_value()) << "the second poll was left running";
    // A poll killed outright leaves its row; the stop removes it.
    EXPECT_FALSE(registry::lookup_listener("p", kivery()).has_value()) << "a dead poll's row was left";
    EXPECT_EQ(send("p").out, "SPOOLED:p\n");
  }
}

TEST_F(StopServingE2E, APerchStillServedByAKivWithoutTheMarkIsNamedAndNotCalledStopped) {
  // A kiv build from before the mark polls the perch: no stop ends it, and
  // none may say that the perch was stopped while its listener takes the
  // perch's messages.
  const fs::path old_kiv = home.root() / "old" / "kiv";
  copy_kiv_without_mark(old_kiv);
  auto poll = start_poll(old_kiv.string(), "p", home.zem_home());
  std::vector<std::vector<std::string>> stops{{"reboot", "p"}, {"live", "stop", "p"}};
  for (const auto& c : stops_of("p")) stops.push_back(c.args);
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop[0] + " " + stop[1]);
    // `live stop` stops only a live agent: p is one here.
    if (stop[1] == "stop") {
      write_perch("p", perch_record("p", "sess-1", PerchState::Live, static_cast<std::uint32_t>(poll->pid())));
    }
    auto r = run_kiv(stop);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, still_served("p", poll->pid(), "its executable is no kiv build (it carries no kiv mark)"));
    ASSERT_FALSE(poll->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the poll was ended";
    EXPECT_EQ(send("p").out, "DELIVERED:p\n");
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">anyone?</EVENT>");
  }
  end(*poll);
}

TEST_F(StopServingE2E, NoStopEndsAPollOfAnotherHomeThatThisHomesRegistryNames) {
  // pf's poll serves the home `orig`. The home that stops pf names that poll
  // in its registry: as a copy of `orig` made while the poll ran, or with
  // only its registry row forged. The home the poll's environment names
  // decides, and the perch that the row names stays served.
  const fs::path orig = home.root() / "orig";
  const Env in_orig = {{"ZEM_HOME", orig.string()}};
  auto poll = start_poll(KIV_BINARY, "pf", orig, in_orig);
  const auto copied = [&]() -> Env {
    const fs::path copy = home.root() / "copy";
    fs::remove_all(copy);
    EXPECT_EQ(run_program("cp", {"-a", orig.string(), copy.string()}).exit_code, 0);
    return {{"ZEM_HOME", copy.string()}};
  };
  const auto forged = [&]() -> Env {
    write_perch("pf", perch_record("pf", "sess-1", PerchState::Listener, static_cast<std::uint32_t>(poll->pid())));
    write_file(kivery() / "pf" / "ready", "");
    const auto row = registry::lookup_listener("pf", kivery(orig));
    const auto parsed = row ? registry::parse_socket_address(row->address) : std::nullopt;
    const auto addr = parsed ? parsed->ipv4() : std::nullopt;
    EXPECT_TRUE(addr.has_value());
    if (!addr) return {};
    EXPECT_TRUE(registry::register_agent("pf", *addr, kivery()).ok());
    // register_agent records this process; the forged row names the poll.
    auto db = registry::open_registry(kivery());
    EXPECT_TRUE(db.ok());
    if (db.ok()) {
      EXPECT_TRUE(db->exec(("UPDATE agents SET pid = " + std::to_string(poll->pid())).c_str()).ok());
    }
    return {};
  };
  const std::pair<std::string, std::function<Env()>> homes[] = {{"a copy", copied}, {"a forged row", forged}};
  for (const auto& [how, naming_home] : homes) {
    for (const auto& c : stops_of("pf")) {
      SCOPED_TRACE(how + ": " + c.args[0] + " " + c.args[1]);
      const Env env = naming_home();
      auto r = run_kiv(c.args, {.env = env});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, still_served("pf", poll->pid(), "it serves the data home " + orig.string() + ", not this one"));
      ASSERT_FALSE(poll->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the original home's poll was ended";
      EXPECT_EQ(send("pf", in_orig).out, "DELIVERED:pf\n");
      EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">anyone?</EVENT>");
    }
  }
  end(*poll);
}

TEST_F(StopServingE2E, ThisHomesRegistryRowDecidesOnlyForAPollWhoseOwnHomeIsGone) {
  // The poll started in a home that has since moved to where this one lies;
  // this home's registry row still leads senders to its listener. When the
  // path its environment names holds nothing now, that row makes the poll
  // this home's; when that path holds another home, the poll is that home's.
  const fs::path before = home.root() / "zem-before";
  const fs::path other = home.root() / "zem-other";
  for (const bool path_reused : {false, true}) {
    SCOPED_TRACE(path_reused ? "another home at the old path" : "nothing at the old path");
    fs::remove_all(home.zem_home());
    const Env in_before = {{"ZEM_HOME", before.string()}};
    auto poll = start_poll(KIV_BINARY, "z3", before, in_before);
    // Once it has taken a message, the poll is past the set-up of its home.
    ASSERT_EQ(send("z3", in_before).out, "DELIVERED:z3\n");
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">anyone?</EVENT>");
    if (path_reused) {
      write_file(other / "kivery" / "z3" / "ready", "");
      // Swapped in one step: no look of the poll finds the path empty.
      ASSERT_EQ(::renameat2(AT_FDCWD, before.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
      fs::rename(other, home.zem_home());
    } else {
      fs::rename(before, home.zem_home());
    }
    ASSERT_EQ(send("z3").out, "DELIVERED:z3\n");
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">anyone?</EVENT>");
    auto r = run_kiv({"stop", "z3"});
    if (path_reused) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, still_served("z3", poll->pid(), "it serves the data home " + before.string() + ", not this one"));
      ASSERT_FALSE(poll->wait_exit(std::chrono::milliseconds(0)).has_value()) << "the other home's poll was ended";
      end(*poll);
      fs::remove_all(before);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "STOPPED:z3\n");
      EXPECT_TRUE(poll->wait_exit().has_value()) << "the poll was left running";
    }
  }
}

TEST_F(StopServingE2E, AListenerThatTheRegistryNamesInEitherFormKeepsThePerchServed) {
  // This test listens on the loopback where p's registry row points, the
  // row naming this process: in the form listeners write, and in the
  // bracketed IPv6 form of a hand-written row. Senders deliver to either,
  // so no stop may call p stopped, nor a reboot call its agent revived.
  struct Case {
    std::vector<std::string> args;
    PerchState state;
  };
  const Case stops[] = {
      {{"stop", "p"}, PerchState::Listener},
      {{"stop", "--all"}, PerchState::Listener},
      {{"cleanup-session", "sess-1"}, PerchState::Listener},
      {{"reboot", "p"}, PerchState::Listener},
      {{"live", "signoff", "p"}, PerchState::Listener},
      {{"live", "stop", "p"}, PerchState::Live},
      {{"reboot", "p"}, PerchState::Live},
  };
  // A revive that went ahead beside the listener started a wrapper.
  struct EndWrappers {
    ~EndWrappers() {
      for (const auto& [pid, served] : serving::running_loops(serving::Loop::PsycheWrapper)) {
        (void)::kill(static_cast<pid_t>(::getpgid(static_cast<pid_t>(pid)) == pid ? -pid : pid), SIGKILL);
      }
    }
  } end_wrappers;
  const std::string me = std::to_string(::getpid());
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    sockaddr_storage at{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(at);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
      if (family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "cannot bind the IPv4 loopback";
    }
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string port = std::to_string(ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                                                    : reinterpret_cast<sockaddr_in6&>(at).sin6_port));
    const std::string address = family == AF_INET ? "127.0.0.1:" + port : "[::1]:" + port;
    for (const auto& c : stops) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      write_perch("p", perch_record("p", "sess-1", c.state));
      {
        auto db = registry::open_registry(kivery());
        ASSERT_TRUE(db.ok()) << db.error().message;
        const std::string row = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('p', '" +
                                address + "', " + me + ", 'now')";
        ASSERT_TRUE(db->exec(row.c_str()).ok());
      }
      auto r = run_kiv(c.args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, still_served("p", ::getpid(), "its arguments are no kiv loop's"));
      EXPECT_EQ(registry::lookup_address("p", kivery()), address) << "the row of a listener that answers went";
    }
  }
}

TEST_F(StopServingE2E, APollThatEndsLeavesTheRowOfAnotherListenerOfThePerch) {
  // A kiv poll holds p, then a kiv without the mark polls it too and takes
  // the registry row. Every stop ends the kiv poll, whose end must leave the
  // other's row: that listener still takes the perch's messages.
  const fs::path old_kiv = home.root() / "old" / "kiv";
  copy_kiv_without_mark(old_kiv);
  for (const auto& c : stops_of("p")) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto ours = start_poll(KIV_BINARY, "p", home.zem_home());
    auto other = start_poll(old_kiv.string(), "p", home.zem_home());
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, still_served("p", other->pid(), "its executable is no kiv build (it carries no kiv mark)"));
    EXPECT_TRUE(ours->wait_exit().has_value()) << "the kiv poll was left running";
    EXPECT_EQ(registry::lookup_pid("p", kivery()), static_cast<std::uint32_t>(other->pid()));
    EXPECT_EQ(send("p").out, "DELIVERED:p\n");
    EXPECT_EQ(other->read_line(), "<EVENT type=\"msg\" from=\"\">anyone?</EVENT>");
    end(*other);
  }
}

TEST_F(StopServingE2E, AStopEndsThePollAloneNotTheJobItLeads) {
  // `kiv poll j | { ...; tee log; }` run as a job of a shell with job
  // control: the poll leads the job's process group, which also holds the
  // shell of the pipe's right side, a poll of another data home, a sleep
  // (that keeps the pipe open) and the tee. A stop ends the poll and none of
  // the others.
  const fs::path other = home.root() / "other-zem";
  const fs::path pids = home.root() / "pids";
  fs::create_directories(pids);
  const std::string job =
      "set -m; \"$0\" poll j listen --session-id sess-1 | "
      "{ ZEM_HOME=\"$1\" \"$0\" poll far listen & echo $! > \"$2/far\"; "
      "sleep 300 > /dev/fd/0 & echo $! > \"$2/sleep\"; "
      "tee \"$2/log\" & echo $! > \"$2/tee\"; wait; } & wait";
  const std::vector<std::vector<std::string>> stops = {{"stop", "j"}, {"stop", "--all"}, {"reboot", "j"}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop[0] + " " + stop[1]);
    for (const char* name : {"far", "sleep", "tee"}) fs::remove(pids / name);
    Child shell("/bin/bash", {"-c", job, KIV_BINARY, other.string(), pids.string()});
    const auto pid_in = [&](const char* name) -> pid_t {
      const std::string text = fs::exists(pids / name) ? read_file(pids / name) : "";
      return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    };
    ASSERT_TRUE(wait_until([&] {
      const auto row = registry::lookup_pid("j", kivery());
      return row && fs::exists(kivery() / "j" / "ready") && pid_in("tee") > 0 && pid_in("sleep") > 0 &&
             registry::lookup_pid("far", kivery(other)) == static_cast<std::uint32_t>(pid_in("far"));
    })) << shell.err();
    const pid_t poll = static_cast<pid_t>(*registry::lookup_pid("j", kivery()));
    ASSERT_EQ(::getpgid(poll), poll) << "the poll leads no process group";
    const std::vector<pid_t> others = {pid_in("far"), pid_in("sleep"), pid_in("tee")};
    for (const pid_t p : others) ASSERT_EQ(::getpgid(p), poll) << p << " is not in the poll's job";
    auto r = run_kiv(stop);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return !platform::process_answers(poll); })) << "the poll was left running";
    for (const pid_t p : others) EXPECT_TRUE(platform::process_answers(p)) << p << " of the poll's job was ended";
    // What is left of the job is this test's to end.
    (void)::kill(-poll, SIGKILL);
    EXPECT_TRUE(shell.wait_exit().has_value());
  }
}

TEST_F(StopServingE2E, AStopEndsAPollOfThisHomeWhateverBecameOfItsRecord) {
  // The poll serves m; its record is then removed, made unreadable in one
  // of the ways a file can be, or gone with its whole perch directory. The
  // loop is still a perch to stop, and to reboot as the plain perch it
  // serves. (The poll may write a file into the directory while it is
  // removed.)
  const fs::path record = kivery() / "m" / "info.json";
  const auto remove_perch = [&] {
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      fs::remove_all(kivery() / "m", ec);
      return !ec;
    }));
  };
  const auto replace_record = [&](const std::function<void()>& make) {
    return [&record, make] {
      fs::remove(record);
      make();
    };
  };
  const std::vector<std::pair<std::string, std::function<void()>>> records = {
      {"record removed", [&] { fs::remove(record); }},
      {"record unreadable", [&] { write_file(record, "{not a record"); }},
      {"record empty", [&] { write_file(record, ""); }},
      {"a folder for the record", replace_record([&] { fs::create_directory(record); })},
      {"a FIFO for the record", replace_record([&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); })},
      {"a link for the record", replace_record([&] {
         // To a good record, which a link never stands for.
         const fs::path elsewhere = home.root() / "m-record.json";
         write_file(elsewhere, perch_record("m", "sess-1", PerchState::Listener).serialize());
         fs::create_symlink(elsewhere, record);
       })},
      {"perch directory removed", remove_perch},
  };
  const std::string reboot_out =
      "STOPPED:m\nListen (Monitor tool, persistent): " + fs::canonical(KIV_BINARY).string() + " poll m listen\n";
  const std::pair<std::vector<std::string>, std::string> stops[] = {
      {{"stop", "--all"}, "STOPPED:m\n"}, {{"stop", "m"}, "STOPPED:m\n"}, {{"reboot", "m"}, reboot_out}};
  for (const auto& [what, damage] : records) {
    for (const auto& [stop, out] : stops) {
      SCOPED_TRACE(what + ": " + stop[0] + " " + stop[1]);
      auto poll = start_poll(KIV_BINARY, "m", home.zem_home());
      damage();
      auto r = run_kiv(stop);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, out);
      EXPECT_TRUE(poll->wait_exit().has_value()) << "the poll was left running";
      remove_perch();
    }
  }
}

TEST_F(StopServingE2E, StopAllSignalsEveryLoopBeforeItWaitsForAny) {
  // Two polls of this home that shrug SIGTERM off: the second notes, when
  // its SIGTERM comes, whether the first still runs. A stop that waited out
  // the first's grace time and killed it before it signalled the second
  // would find it gone.
  const fs::path note = home.root() / "term-note";
  auto first = start_look_alike({"poll", "pa", "listen"}, {{"KIV_LOOK_ALIKE_IGNORE_TERM", "1"}});
  auto second = start_look_alike({"poll", "pb", "listen"}, {{"KIV_LOOK_ALIKE_TERM_NOTE", note.string()},
                                                            {"KIV_LOOK_ALIKE_PARTNER", std::to_string(first->pid())}});
  // Each has set up its SIGTERM (ignored, or noted) before the stop comes.
  const auto term_set = [](pid_t pid, const char* field) {
    const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    const auto at = status.find(std::string("\n") + field + ":\t");
    return at != std::string::npos && (std::stoull(status.substr(at + std::strlen(field) + 3, 16), nullptr, 16) &
                                       (1ULL << (SIGTERM - 1))) != 0;
  };
  ASSERT_TRUE(wait_until([&] { return term_set(first->pid(), "SigIgn") && term_set(second->pid(), "SigCgt"); }));
  for (const auto& [id, child] : {std::pair{"pa", first.get()}, std::pair{"pb", second.get()}}) {
    write_perch(id, perch_record(id, "sess-1", PerchState::Listener, static_cast<std::uint32_t>(child->pid())));
  }
  auto r = run_kiv({"stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "STOPPED:pa\nSTOPPED:pb\n");
  EXPECT_TRUE(first->wait_exit().has_value());
  EXPECT_TRUE(second->wait_exit().has_value());
  EXPECT_EQ(read_file(note), "partner alive");
}

TEST_F(StopServingE2E, AChildOfALauncherThatIsNoKivIsEnded) {
  // A program that is no kiv build starts kiv with its own command line,
  // as a launcher does: the kiv poll it runs is a loop of its own, not a
  // part of the launcher, and every stop ends it. The launcher stays.
  const std::vector<std::string> args = {"poll", "l", "listen", "--session-id", "sess-1"};
  for (const auto& c : stops_of("l")) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Child launcher(KIV_UNMARKED_LOOK_ALIKE, args, {{"KIV_LOOK_ALIKE_RUN", KIV_BINARY}});
    std::optional<std::uint32_t> poll;
    // A poll left running (the launcher's child, with its command line) is
    // this test's to end.
    struct EndPoll {
      const std::optional<std::uint32_t>& pid;
      std::vector<std::string> command;
      ~EndPoll() {
        if (pid && platform::process_args(*pid) == command) (void)::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    } end_poll{poll, {}};
    end_poll.command.push_back(KIV_UNMARKED_LOOK_ALIKE);
    end_poll.command.insert(end_poll.command.end(), args.begin(), args.end());
    ASSERT_TRUE(wait_until([&] {
      poll = registry::lookup_pid("l", kivery());
      return poll && *poll != static_cast<std::uint32_t>(launcher.pid()) && fs::exists(kivery() / "l" / "ready");
    })) << launcher.err();
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(wait_until([&] { return !platform::process_answers(*poll); })) << "the poll was left running";
    EXPECT_FALSE(launcher.wait_exit(std::chrono::milliseconds(0)).has_value()) << "the launcher was ended";
    EXPECT_EQ(send("l").out, "SPOOLED:l\n");
  }
}

}  // namespace
}  // namespace kiv::test
