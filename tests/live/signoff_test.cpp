/*
 * Checks how a live agent signs off. init_signoff_payload builds the EVENT notice,
 * is_signoff_notice accepts exactly what that builder makes, and parse_has_psyche reads the
 * has-psyche flag. signoff_result soft-stops Self's perch and, when the agent has a psyche with a
 * ready file, stores the notice in the psyche's spool and writes Self's last-commune cursor. The
 * Signoff fixture lays out alice as a live perch with four marker files plus an alice-psyche
 * perch; the tests then inspect markers, records, spool rows and the cursor after signoff_result.
 * Process cases use look-alike programs so that only a process that really serves alice's perch
 * may be ended.
 */
#include "live/signoff.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::signoff {
namespace {

namespace fs = std::filesystem;
using test::perch_record;
using test::read_file;
using test::write_file;
using test::write_perch;

// Lowercases ASCII letters only, so the search for init_signoff does not depend on the locale.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// With no message the body is only "Signoff initiated by Self". Any message, even an empty one,
// adds "<br><br>FINAL COMMUNE:<br>" and then the message verbatim. No escaping is applied: angle
// brackets, ampersands, quotes, newlines and trailing blanks all pass through unchanged.
TEST(InitSignoffPayload, TheEventElementWithAndWithoutAFinalMessage) {
  const std::string head = "<EVENT type=\"init_signoff\" timestamp=\"2026-12-14 10:00:00 PST\">";
  struct Case {
    std::optional<std::string> message;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, "Signoff initiated by Self"},
      {"see you", "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>see you"},
      {"", "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>"},
      {"a < b && \"c\" > d\nnext line ", "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>a < b && \"c\" > d\nnext line "},
  };
  for (const auto& c : cases) {
    const std::string payload = init_signoff_payload("2026-12-14 10:00:00 PST", c.message);
    EXPECT_EQ(payload, head + c.body + "</EVENT>");
    EXPECT_NE(lowered(payload).find("init_signoff"), std::string::npos);
    // The plain-text form starting "INIT_SIGNOFF (" is never produced.
    EXPECT_EQ(payload.find("INIT_SIGNOFF ("), std::string::npos);
    EXPECT_EQ(payload.find("FINAL COMMUNE:") != std::string::npos, c.message.has_value());
  }
  // The time text goes in unchanged too.
  EXPECT_EQ(init_signoff_payload(" t&\"", std::nullopt),
            "<EVENT type=\"init_signoff\" timestamp=\" t&\"\">Signoff initiated by Self</EVENT>");
}

// Everything the builder makes is recognised, even with an empty time or a message that contains
// "</EVENT>". The refused texts show that the match is exact and case-sensitive. A cut-off
// element, another initiator, extra words after Self, a leading blank, a mixed-case type and a
// trailing newline are all refused.
TEST(IsSignoffNotice, EveryNoticeTheBuilderMakesAndNothingElse) {
  for (const std::optional<std::string>& message :
       {std::optional<std::string>{}, std::optional<std::string>{"see you"}, std::optional<std::string>{""},
        std::optional<std::string>{"a < b </EVENT> \"c\"\nnext"}}) {
    EXPECT_TRUE(is_signoff_notice(init_signoff_payload("2026-12-14 10:00:00 PST", message))) << message.value_or("-");
    EXPECT_TRUE(is_signoff_notice(init_signoff_payload("", message))) << message.value_or("-");
  }
  const char* others[] = {
      "",
      "fyi: the init_signoff docs moved",
      "INIT_SIGNOFF (2026-12-14 10:00:00 PST): bye",
      "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self",
      "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Bob</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self, says a friend</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"t</EVENT>",
      " <EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>",
      "<EVENT type=\"Init_Signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>\n",
  };
  for (const char* text : others) EXPECT_FALSE(is_signoff_notice(text)) << text;
}

// Only the six exact lowercase words give a value. Uppercase, a leading blank, or any other word
// gives nullopt.
TEST(ParseHasPsyche, TheSixWordsAndNothingElse) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true", true},  {"yes", true},  {"1", true},  {"false", false},      {"no", false},
      {"0", false},    {"", std::nullopt}, {"TRUE", std::nullopt}, {"y", std::nullopt}, {"2", std::nullopt},
      {" yes", std::nullopt}, {"maybe", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_has_psyche(text), expected) << text;
}

class Signoff : public test::TempHomeTest {
 protected:
  // Alice gets a live record plus the ready, poison, .idle-ready and .has-messages markers. The
  // psyche gets only a record, so each test decides for itself whether a psyche ready file exists.
  Signoff() {
    auto self = perch_record("alice", "s", PerchState::Live);
    write_perch("alice", self);
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
      write_file(kivery::perch_dir("alice") / marker, "");
    }
    write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  }
  // This cursor file is expected only when a notice was actually stored in the psyche's spool.
  fs::path cursor() const { return kivery::last_commune_epoch_path("alice"); }
  // If the spool cannot be read, the helper returns an empty list, so a missing spool and an empty
  // one look the same here.
  std::vector<spool::SpoolEntry> psyche_spool() const {
    auto rows = spool::peek_all("alice-psyche", kivery::kivery_dir());
    return rows ? *rows : std::vector<spool::SpoolEntry>{};
  }
  // A soft stop means all four markers are gone while the info record stays.
  void expect_self_soft_stopped() const {
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
      EXPECT_FALSE(fs::exists(kivery::perch_dir("alice") / marker)) << marker;
    }
    EXPECT_TRUE(fs::exists(kivery::info_path("alice")));
  }
  // Rewrites alice's record with a chosen pid, so signoff_result is pointed at a particular
  // process.
  void set_self_pid(std::uint32_t pid) {
    auto self = perch_record("alice", "s", PerchState::Live, pid);
    write_perch("alice", self);
  }
};

// A notice is sent only when has_psyche is true and the psyche's ready file exists; a ready file
// alone is not enough. Each case first clears the spool, the cursor and the ready file.
TEST_F(Signoff, NoticeOnlyWithAPsycheAndItsReadyFile) {
  struct Case {
    const char* name;
    bool has_psyche;
    bool ready;
    bool notified;
  };
  const Case cases[] = {
      {"no psyche, ready file present", false, true, false},
      {"psyche without ready file", true, false, false},
      {"psyche with ready file", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears spool.db whether it is a file or a directory.
    fs::remove_all(kivery::perch_dir("alice-psyche") / "spool.db");
    fs::remove(cursor());
    fs::remove(kivery::ready_file("alice-psyche"));
    if (c.ready) write_file(kivery::ready_file("alice-psyche"), "");

    const auto out = signoff_result("alice", c.has_psyche, std::string("last words"));
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(out.has_psyche, c.has_psyche);
    EXPECT_EQ(out.notified, c.notified);
    expect_self_soft_stopped();
    const auto rows = psyche_spool();
    if (c.notified) {
      // The psyche does not listen here: the notice waits in its spool.
      ASSERT_EQ(rows.size(), 1u);
      // An empty from_id marks the notice as not sent by another perch.
      EXPECT_EQ(rows[0].from_id, "");
      // The timestamp must end in a Pacific zone abbreviation, and the final message must follow
      // the FINAL COMMUNE prefix.
      EXPECT_TRUE(std::regex_match(
          rows[0].body, std::regex("<EVENT type=\"init_signoff\" timestamp=\"[^\"]+ (PST|PDT|PT)\">Signoff "
                                   "initiated by Self<br><br>FINAL COMMUNE:<br>last words</EVENT>")))
          << rows[0].body;
      // The cursor holds a positive decimal number with no leading zero.
      EXPECT_TRUE(std::regex_match(read_file(cursor()), std::regex("[1-9][0-9]*")));
    } else {
      EXPECT_TRUE(rows.empty());
      EXPECT_FALSE(fs::exists(cursor()));
    }
    EXPECT_TRUE(fs::exists(kivery::info_path("alice-psyche"))) << "the psyche's perch is not touched";
  }
}

// A notice that the psyche's spool cannot take is said, never counted as
// sent; the signoff itself still ends Self.
TEST_F(Signoff, ANoticeThatWasNotStoredIsSaidAndTheSignoffGoesOn) {
  // Making spool.db a directory stops the database from opening. The notice is then reported in
  // notice_failed, notified stays false and no cursor is written, yet Self is still stopped.
  write_file(kivery::ready_file("alice-psyche"), "");
  fs::create_directories(kivery::perch_dir("alice-psyche") / "spool.db");
  const auto out = signoff_result("alice", true, std::nullopt);
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.notified);
  ASSERT_TRUE(out.notice_failed.has_value());
  EXPECT_EQ(*out.notice_failed,
            "SEND_FAILED: alice-psyche did not take the message and its spool could not be written: unable to "
            "open database file; the message was not stored");
  EXPECT_FALSE(fs::exists(cursor()));
  expect_self_soft_stopped();
}

TEST_F(Signoff, EndsSelfsRecordedProcessOnlyWhenItServesThePerch) {
  // Self's poll (the look-alike named kiv, "poll alice listen") is killed.
  auto poll = test::start_look_alike({"poll", "alice", "listen", "--live"});
  // The record's pid names a look-alike with the arguments "poll alice listen --live", which
  // counts as Self's poll, so signoff ends it.
  set_self_pid(static_cast<std::uint32_t>(poll->pid()));
  (void)signoff_result("alice", false, std::nullopt);
  EXPECT_EQ(poll->wait_exit(), -1) << "ended by a signal";
  expect_self_soft_stopped();

  // A pid that now belongs to some other program is left alone: a script
  // that carries the perch id among its arguments, or another perch's poll.
  test::Child script("/usr/bin/perl", {"-e", "sleep 120", "poll", "alice"});
  auto other_poll = test::start_look_alike({"poll", "bob", "listen"});
  // The script's argument list has five entries: the perl path, -e, the script text, poll and
  // alice. The test waits for them before using the script as a stranger.
  ASSERT_TRUE(test::wait_until([&] { return platform::process_args(script.pid()).size() == 5; }));
  for (const pid_t stranger : {script.pid(), other_poll->pid()}) {
    set_self_pid(static_cast<std::uint32_t>(stranger));
    // The ready file is written again so each pass soft-stops afresh.
    write_file(kivery::ready_file("alice"), "");
    (void)signoff_result("alice", false, std::nullopt);
    expect_self_soft_stopped();
  }
  // Neither stranger was signalled: the script is still running after 200 ms, and the other poll
  // has not exited.
  EXPECT_FALSE(script.wait_exit(std::chrono::milliseconds(200)).has_value());
  EXPECT_FALSE(other_poll->wait_exit(std::chrono::milliseconds(0)).has_value());
}

// The record points at the test process itself, holds pid 0 or a text pid, is malformed, or is
// missing. In every case signoff still stops the perch and removes the ready file, and the test
// process lives on.
TEST_F(Signoff, RecordsWithoutAProcessToEndStillSoftStop) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record file
  };
  const Case cases[] = {
      {"own process", perch_record("alice", "s", PerchState::Live, ::getpid()).serialize()},
      {"pid 0", perch_record("alice", "s", PerchState::Live, 0).serialize()},
      {"text pid", perch_record("alice", "s", PerchState::Live).serialize()},
      {"malformed", std::string("{\"kiv_id\":")},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kivery::info_path("alice"));
    if (c.record) write_file(kivery::info_path("alice"), *c.record);
    write_file(kivery::ready_file("alice"), "");
    const auto out = signoff_result("alice", true, std::nullopt);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(fs::exists(kivery::ready_file("alice")));
  }
}

}  // namespace
}  // namespace kiv::live::signoff
