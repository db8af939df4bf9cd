// The echo commune's two commands as Claude Code and the psyche wrapper run
// them: `hook-idle` arms the psyche's sentinel, `_echo-commune` hands the
// psyche Self's transcript lines since its last commune.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using nlohmann::json;

// Self's id; the psyche's id is the same id with "-psyche" appended.
const std::string SELF = "ab12";
const std::string PSYCHE = "ab12-psyche";
const std::string SESSION = "5f0c9a7e-2b1d-4c3e-8f6a-0d1e2f3a4b5c";
// A fixed epoch in seconds used as the last commune time; transcript entries are dated relative to
// it.
constexpr std::int64_t CURSOR = 1765700000;

// A Notification hook payload reporting an idle prompt; only the session id varies between
// callers.
std::string idle_json(const std::string& session) {
  return json{{"session_id", session},
              {"transcript_path", "/tmp/t.jsonl"},
              {"cwd", "/home/me/proj"},
              {"hook_event_name", "Notification"},
              {"message", "Claude is waiting for your input"},
              {"notification_type", "idle_prompt"}}
      .dump();
}

// One transcript JSONL record: the type, the ISO UTC form of `at`, and a message whose role
// repeats the type.
std::string transcript_line(const std::string& type, std::int64_t at, const json& content) {
  return json{{"type", type},
              {"timestamp", agent_ids::format_iso_utc(at)},
              {"message", {{"role", type}, {"content", content}}}}
      .dump();
}

class EchoE2E : public TempHomeTest {
 protected:
  // The psyche perch's empty marker file that the idle hook creates.
  static fs::path sentinel() { return kivery::perch_dir(PSYCHE) / ".more-done"; }

  // A live Self of SESSION whose psyche perch is ready.
  static void live_self(std::optional<std::string> cwd = std::nullopt) {
    // Self is a live perch of SESSION, optionally with a working directory. Its psyche perch is in
    // the psyche state and has a ready file, which together satisfy every condition the idle hook
    // checks.
    auto rec = perch_record(SELF, SESSION, PerchState::Live);
    rec.cwd = std::move(cwd);
    write_perch(SELF, rec);
    write_perch(PSYCHE, perch_record(PSYCHE, SESSION, PerchState::Psyche));
    write_file(kivery::ready_file(PSYCHE), "");
  }

  // The hook payload is passed on standard input, as from a Claude Code hook.
  static RunResult idle(const std::string& input,
                        std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.input = input;
    opts.env = std::move(env);
    return run_kiv({"hook-idle"}, opts);
  }

  // Arguments in order: session uuid, Self's id, the psyche's id.
  static RunResult echo(const std::string& uuid = SESSION) {
    return run_kiv({"_echo-commune", uuid, SELF, PSYCHE});
  }

  // An unreadable spool fails the test and counts as empty, so callers can compare sizes directly.
  static std::vector<spool::SpoolEntry> psyche_spool() {
    auto entries = spool::peek_all(PSYCHE, kivery::kivery_dir());
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::vector<spool::SpoolEntry>{};
  }

  // The epoch of Self's last commune, stored as decimal text.
  static std::string cursor_text() { return read_file(kivery::last_commune_epoch_path(SELF)); }

  // Transcripts are looked up under this directory, in one subdirectory per project.
  fs::path projects() const { return home.root() / "claude" / "projects"; }
};

TEST_F(EchoE2E, IdleHookArmsTheSentinelOfALiveSelf) {
  live_self();
  // The idle notification prints nothing and exits 0, and the sentinel it creates is empty.
  const auto r = idle(idle_json(SESSION));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(sentinel()));
  EXPECT_EQ(fs::file_size(sentinel()), 0u);

  // A second idle notification leaves the armed sentinel as it is.
  struct stat first {};
  ASSERT_EQ(::stat(sentinel().c_str(), &first), 0);
  const auto born = platform::file_birth_time(sentinel());
  ASSERT_TRUE(born.has_value());
  ASSERT_EQ(idle(idle_json(SESSION)).exit_code, 0);
  struct stat second {};
  ASSERT_EQ(::stat(sentinel().c_str(), &second), 0);
  // Same inode, modification time and birth time: the second notification neither recreated nor
  // touched the sentinel.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(platform::file_birth_time(sentinel())->nanos, born->nanos);

  // Once a fire has consumed it, the next notification arms a new one.
  fs::remove(sentinel());
  ASSERT_EQ(idle(idle_json(SESSION)).exit_code, 0);
  EXPECT_TRUE(fs::exists(sentinel()));
}

TEST_F(EchoE2E, IdleHookDoesNothingElseAndAlwaysExitsZero) {
  struct Case {
    const char* what;
    std::string input;
    std::map<std::string, std::optional<std::string>> env;
  };
  // Each input must leave no sentinel: the recursion guard in the environment, a foreign or
  // missing session id, a non-string id, and input that is empty, not JSON, an array, or followed
  // by junk.
  const Case cases[] = {
      {"guard set", idle_json(SESSION), {{"KIV_ECHO_COMMUNE", "1"}}},
      {"another session", idle_json("other-session"), {}},
      {"empty session id", idle_json(""), {}},
      {"no session id", json{{"hook_event_name", "Notification"}}.dump(), {}},
      {"session id not text", json{{"session_id", 5}}.dump(), {}},
      {"empty input", "", {}},
      {"garbage", "\x01\xff not json {", {}},
      {"json array", "[1,2,3]", {}},
      {"trailing junk", idle_json(SESSION) + "}", {}},
  };
  live_self();
  for (const auto& c : cases) {
    const auto r = idle(c.input, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_FALSE(fs::exists(sentinel())) << c.what;
  }
}

// No perches were written, so the data home does not exist, and the hook must not create it.
TEST_F(EchoE2E, IdleHookWithoutADataHomeCreatesNothing) {
  const auto r = idle(idle_json(SESSION));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home.zem_home()));
}

TEST_F(EchoE2E, IdleHookSkipsPerchesThatAreNotSelf) {
  // Same session but not live, and a live worker perch: neither is Self.
  write_perch(SELF, perch_record(SELF, SESSION, PerchState::Listener));
  write_perch("ab12-w1", perch_record("ab12-w1", SESSION, PerchState::Live));
  for (const std::string& psyche : {PSYCHE, std::string("ab12-w1-psyche")}) {
    fs::create_directories(kivery::perch_dir(psyche));
    write_file(kivery::ready_file(psyche), "");
  }
  const auto r = idle(idle_json(SESSION));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_FALSE(fs::exists(kivery::perch_dir("ab12-w1-psyche") / ".more-done"));
}

TEST_F(EchoE2E, EchoCommuneHandsThePsycheTheKeptLines) {
  struct Case {
    const char* what;
    std::optional<std::string> self_cwd;
    std::string project_dir;
  };
  // With a cwd, the project directory is derived from it: "/home/me/my_proj" becomes
  // "-home-me-my-proj", with slashes and the underscore turned into dashes. With no cwd, a
  // transcript in any project is found.
  const Case cases[] = {
      {"Self's own project", "/home/me/my_proj", "-home-me-my-proj"},
      {"no cwd: any project", std::nullopt, "-somewhere-else"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty data home, projects and work-directory settings.
    fs::remove_all(home.zem_home());
    fs::remove_all(projects());
    fs::remove_all(home.work_dir() / ".claude");
    live_self(c.self_cwd);
    write_file(kivery::last_commune_epoch_path(SELF), std::to_string(CURSOR));

    const std::vector<std::string> kept = {
        transcript_line("user", CURSOR + 1, "what is left to do?"),
        transcript_line("assistant", CURSOR + 2, json::array({json{{"type", "text"}, {"text", "two tests"}}})),
    };
    // Dropped: an entry exactly at the cursor (only later ones count), a tool call, a tool result,
    // and a system entry.
    const std::vector<std::string> dropped = {
        transcript_line("user", CURSOR, "said at the cursor"),
        transcript_line("assistant", CURSOR + 3, json::array({json{{"type", "tool_use"}, {"name", "Bash"}}})),
        transcript_line("user", CURSOR + 4, json::array({json{{"type", "tool_result"}, {"content", "ok"}}})),
        transcript_line("system", CURSOR + 5, "compacted"),
    };
    const fs::path transcript = projects() / c.project_dir / (SESSION + ".jsonl");
    fs::create_directories(transcript.parent_path());
    // Lines are interleaved, and kept[0] ends in CRLF; the excerpt must contain it without the
    // carriage return.
    write_file(transcript, dropped[0] + "\n" + kept[0] + "\r\n" + dropped[1] + "\n" + dropped[2] +
                               "\n" + kept[1] + "\n" + dropped[3] + "\n");

    const std::int64_t before = kiv::time::now_epoch();
    const auto r = echo();
    const std::int64_t after = kiv::time::now_epoch();
    EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;

    const auto spooled = psyche_spool();
    ASSERT_EQ(spooled.size(), 1u) << c.what;
    // The commune message has an empty sender id.
    EXPECT_EQ(spooled[0].from_id, "") << c.what;
    const std::string& body = spooled[0].body;
    const auto lf = body.find('\n');
    ASSERT_NE(lf, std::string::npos) << c.what;
    // The header states the count of kept lines and the excerpt file's path; that file's name
    // holds the epoch of the commune.
    const std::regex header(
        R"(ECHO_COMMUNE \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T\): Self's conversation since the last commune, 2 transcript lines \((.*/psyches/tracked/echo-input-(\d+)\.jsonl)\):)");
    std::smatch m;
    const std::string head = body.substr(0, lf);
    ASSERT_TRUE(std::regex_match(head, m, header)) << c.what << ": " << head;
    EXPECT_EQ(body.substr(lf + 1), kept[0] + "\n" + kept[1]) << c.what;

    // The epoch in the excerpt's name lies within the run, so it is the time of the commune, not
    // of any transcript entry.
    const std::int64_t named = std::stoll(m[2].str());
    EXPECT_GE(named, before);
    EXPECT_LE(named, after);
    EXPECT_EQ(fs::path(m[1].str()), kivery::echo_input_path(named)) << c.what;
    // The excerpt file holds the same kept lines, each ending in a newline.
    EXPECT_EQ(read_file(kivery::echo_input_path(named)), kept[0] + "\n" + kept[1] + "\n") << c.what;

    // The cursor moves to the time of the run.
    const std::int64_t cursor = std::stoll(cursor_text());
    EXPECT_GE(cursor, before) << c.what;
    EXPECT_LE(cursor, after) << c.what;

    // A successful commune records Self in the work directory's agent id file, without setting
    // last_used.
    const auto ids = agent_ids::read_from(home.work_dir() / agent_ids::AGENT_IDS_RELATIVE_PATH);
    ASSERT_EQ(ids.ids.size(), 1u) << c.what;
    EXPECT_EQ(ids.ids[0].id, SELF) << c.what;
    EXPECT_EQ(ids.last_used, "") << c.what;
  }
}

TEST_F(EchoE2E, NothingNewMovesTheCursorAndSendsNothing) {
  live_self("/home/me/p");
  write_file(kivery::last_commune_epoch_path(SELF), std::to_string(CURSOR));
  const fs::path transcript = projects() / "-home-me-p" / (SESSION + ".jsonl");
  fs::create_directories(transcript.parent_path());
  // The only entry predates the cursor, so there is nothing new.
  write_file(transcript, transcript_line("user", CURSOR - 100, "old news") + "\n");

  const std::int64_t before = kiv::time::now_epoch();
  const auto r = echo();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(psyche_spool().empty());
  // The cursor still advances, but nothing is spooled and no agent id file is written.
  EXPECT_GE(std::stoll(cursor_text()), before);
  EXPECT_FALSE(fs::exists(home.work_dir() / agent_ids::AGENT_IDS_RELATIVE_PATH));
}

TEST_F(EchoE2E, MissingTranscriptIsSkippedAndTheCursorStays) {
  live_self("/home/me/p");
  write_file(kivery::last_commune_epoch_path(SELF), std::to_string(CURSOR));
  fs::create_directories(projects() / "-home-me-p");
  // A transcript exists in the project, but under another session's name.
  write_file(projects() / "-home-me-p" / "another-session.jsonl",
             transcript_line("user", CURSOR + 10, "not this session") + "\n");

  const auto r = echo();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ECHO_COMMUNE_SKIPPED: no transcript for session " + SESSION + "\n");
  // A missing transcript is reported on stderr while the exit status stays 0; the cursor keeps its
  // old value.
  EXPECT_EQ(cursor_text(), std::to_string(CURSOR));
  EXPECT_TRUE(psyche_spool().empty());
}

TEST_F(EchoE2E, ExcerptThatCannotBeWrittenFailsAndMovesTheCursor) {
  live_self("/home/me/p");
  write_file(kivery::last_commune_epoch_path(SELF), std::to_string(CURSOR));
  const fs::path transcript = projects() / "-home-me-p" / (SESSION + ".jsonl");
  fs::create_directories(transcript.parent_path());
  write_file(transcript, transcript_line("user", CURSOR + 10, "hello") + "\n");
  // Directories stand where the excerpt files of the next minute would go.
  const std::int64_t now = kiv::time::now_epoch();
  // A directory stands at every excerpt path for the next sixty seconds, so whichever second the
  // command runs in, its excerpt path is a directory.
  for (std::int64_t t = now; t < now + 60; ++t) fs::create_directories(kivery::echo_input_path(t));

  const auto r = echo();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ECHO_COMMUNE_FAILED: " + kivery::psyche_dir().string() + "/echo-input-", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("Is a directory\n"), std::string::npos) << r.err;
  // The failure still advances the cursor, so the same lines are not retried at the next commune.
  EXPECT_GE(std::stoll(cursor_text()), now);
  EXPECT_TRUE(psyche_spool().empty());
}

TEST_F(EchoE2E, TranscriptThatCannotBeReadFailsAndMovesTheCursor) {
  struct Case {
    const char* what;
    const char* reason;  // the end of the error
    bool needs_permissions;  // root passes any permission check
  };
  const Case cases[] = {
      {"the transcript is a directory", "Is a directory\n", false},
      {"its project directory may not be searched", "Permission denied\n", true},
  };
  for (const auto& c : cases) {
    // Root bypasses the permission check, so for root that case could not fail.
    if (c.needs_permissions && ::geteuid() == 0) continue;
    fs::remove_all(home.zem_home());
    fs::remove_all(projects());
    live_self("/home/me/p");
    write_file(kivery::last_commune_epoch_path(SELF), std::to_string(CURSOR));
    const fs::path transcript = projects() / "-home-me-p" / (SESSION + ".jsonl");
    fs::create_directories(transcript.parent_path());
    if (c.needs_permissions) {
      write_file(transcript, transcript_line("user", CURSOR + 10, "hello") + "\n");
      // Mode 0 on the project directory blocks the search, even though the transcript itself is
      // readable.
      ASSERT_EQ(::chmod(transcript.parent_path().c_str(), 0), 0);
    } else {
      fs::create_directories(transcript);
    }

    const std::int64_t now = kiv::time::now_epoch();
    const auto r = echo();
    // Search permission is restored before the assertions, so the next case's removal of the tree
    // works.
    if (c.needs_permissions) ::chmod(transcript.parent_path().c_str(), 0700);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err.rfind("ECHO_COMMUNE_FAILED: " + transcript.string() + ": ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
    EXPECT_GE(std::stoll(cursor_text()), now) << c.what;
    EXPECT_TRUE(psyche_spool().empty()) << c.what;
  }
}

TEST_F(EchoE2E, OnlyTheNewestTenExcerptsAreKept) {
  live_self("/home/me/p");
  // Twelve old excerpts, 1000 to 1011, plus the new one make thirteen; the three oldest must be
  // removed.
  for (std::int64_t t = 1000; t < 1012; ++t) write_file(kivery::echo_input_path(t), "old\n");
  const fs::path transcript = projects() / "-home-me-p" / (SESSION + ".jsonl");
  fs::create_directories(transcript.parent_path());
  write_file(transcript, transcript_line("user", CURSOR + 10, "hello") + "\n");

  const auto r = echo();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kivery::psyche_dir())) left.push_back(e.path().filename());
  // As strings, every old four-digit name sorts before the new ten-digit epoch name, so the new
  // excerpt sorts last at index 9.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 10u);
  // The new one and the nine newest old ones.
  EXPECT_EQ(left.front(), "echo-input-1003.jsonl");
  EXPECT_EQ(left[8], "echo-input-1011.jsonl");
}

TEST_F(EchoE2E, IdsThatCannotNameFilesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A session id containing "..", and perch ids containing "/" or ":", are refused because they
  // could not name a file safely inside their directories.
  const Case cases[] = {
      {{"_echo-commune", "../x", SELF, PSYCHE}, "INVALID_SESSION_ID: '../x' cannot name a transcript file\n"},
      {{"_echo-commune", "..", SELF, PSYCHE}, "INVALID_SESSION_ID: '..' cannot name a transcript file\n"},
      {{"_echo-commune", SESSION, "a/b", PSYCHE},
       "INVALID_PERCH_ID: 'a/b' cannot name a perch: an id must not hold \"/\", \"\\\" or \":\"\n"},
      {{"_echo-commune", SESSION, SELF, "c:d"},
       "INVALID_PERCH_ID: 'c:d' cannot name a perch: an id must not hold \"/\", \"\\\" or \":\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The ids are checked before anything is written, so the data home is never created.
  EXPECT_FALSE(fs::exists(home.zem_home()));
}

}  // namespace
}  // namespace kiv::test
