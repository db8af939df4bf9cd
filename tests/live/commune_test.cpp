/*
 * Tests the commune path: commune_result trims the body, refuses blank ones, finds the
 * "<name>-psyche" perch, and then either hands the text to a listening psyche or stores it in that
 * psyche's spool. The Commune fixture reads back what a successful commune leaves behind: the
 * spooled row, the last-commune cursor file, and LIVE_AGENT_IDS.json under the work directory's
 * .claude folder. kTextForm is the shape a delivered text must match, whether it comes over a
 * listener or from the spool. The failure tests check that the cursor and the agent-ids file stay
 * untouched.
 */
#include "live/commune.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kivery.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/receive.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::commune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::dead_pid;
using test::perch_record;
using test::read_file;
using test::write_file;
using test::write_perch;

// Group 2 captures the body. [\s\S]* lets the body span line feeds, which '.' does not match in
// the default ECMAScript grammar. The zone may be PST, PDT or PT, so the match holds on either
// side of a daylight-saving change.
const std::regex kTextForm("COMMUNE \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (PST|PDT|PT)\\): ([\\s\\S]*)");

class Commune : public test::TempHomeTest {
 protected:
  // The cursor is keyed by the caller's id "alice", not by the psyche's id.
  fs::path cursor() const { return kivery::last_commune_epoch_path("alice"); }
  fs::path agent_ids() const { return home.work_dir() / ".claude" / "LIVE_AGENT_IDS.json"; }
  // A spool that cannot be read counts as empty here, so a missing spool database gives an empty
  // vector instead of a failure.
  std::vector<spool::SpoolEntry> spooled() const {
    auto rows = spool::peek_all("alice-psyche", kivery::kivery_dir());
    return rows ? *rows : std::vector<spool::SpoolEntry>{};
  }
  // The body of the one spooled commune text; fails the test otherwise.
  std::string spooled_body() const {
    const auto rows = spooled();
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1) return {};
    // A commune carries no sender, so its row is stored with an empty from_id.
    EXPECT_EQ(rows[0].from_id, "");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(rows[0].body, m, kTextForm)) << rows[0].body;
    // When the match fails, m holds no groups, and this size check keeps the function from
    // indexing past them; the test has already been marked failed by then.
    return m.size() > 2 ? m[2].str() : std::string();
  }
};

TEST(CommuneText, TemplateAroundTimeAndBody) {
  // The template only wraps the given stamp and body; the line feed inside the body is kept as is.
  EXPECT_EQ(commune_text("2026-12-14 10:00:00 PST", "a\nb"), "COMMUNE (2026-12-14 10:00:00 PST): a\nb");
}

// Without a ready file, delivery is never live, even for a running pid. With one, a dead pid
// counts as not live unless its parent_pid is this test's own process. A missing record, an
// unparseable record or a non-numeric pid all lead to a live attempt.
TEST_F(Commune, WhereTheTextGoesByThePsychesPerch) {
  struct Case {
    const char* name;
    bool ready;
    // none: no record; "bad": a record that does not parse; else the pid form
    std::optional<std::string> record;
    std::optional<std::uint32_t> parent;
    bool live;
  };
  // The dead pid's text also serves as the parent pid in the "dead parent" case.
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"record, no ready file", false, "BUSY", std::nullopt, false},
      {"record with a live process, no ready file", false, self, std::nullopt, false},
      {"ready, dead pid, no parent", true, dead, std::nullopt, false},
      {"ready, dead pid, dead parent", true, dead, static_cast<std::uint32_t>(std::stoul(dead)), false},
      {"ready, dead pid, live parent", true, dead, static_cast<std::uint32_t>(::getpid()), true},
      {"ready, no record", true, std::nullopt, std::nullopt, true},
      {"ready, record that does not parse", true, "bad", std::nullopt, true},
      {"ready, text pid", true, "BUSY", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no spool, cursor, ready file, psyche record or agent-ids file left
    // over from the case before.
    fs::remove_all(kivery::kivery_dir());
    fs::remove_all(home.work_dir() / ".claude");
    // The caller's own perch is written as Live. The psyche's perch folder is made separately, so
    // a ready file can exist without any record.
    write_perch("alice", perch_record("alice", "s", PerchState::Live));
    fs::create_directories(kivery::perch_dir("alice-psyche"));
    if (c.ready) write_file(kivery::ready_file("alice-psyche"), "");
    if (c.record == "bad") {
      write_file(kivery::info_path("alice-psyche"), "{not json");
    } else if (c.record) {
      auto r = perch_record("alice-psyche", "s", PerchState::Psyche);
      // "BUSY" keeps whatever pid perch_record sets by default (the "text pid" form); any other
      // string is parsed as a numeric pid.
      if (*c.record != "BUSY") r.pid = PidValue::number(static_cast<std::uint32_t>(std::stoul(*c.record)));
      r.parent_pid = c.parent;
      write_perch("alice-psyche", r);
    }

    auto out = commune_result("alice", "hello world");
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->psyche_id, "alice-psyche");
    EXPECT_EQ(out->delivered_live, c.live);
    // No listener answers in any case: a live delivery falls back to the spool itself.
    EXPECT_EQ(spooled_body(), "hello world");
    // The cursor is a positive decimal number with no leading zero and no trailing line feed.
    EXPECT_TRUE(std::regex_match(read_file(cursor()), std::regex("[1-9][0-9]*")));
    const auto ids = nlohmann::json::parse(read_file(agent_ids()));
    EXPECT_EQ(ids["version"], 2);
    ASSERT_EQ(ids["ids"].size(), 1u);
    EXPECT_EQ(ids["ids"][0]["id"], "alice");
    // last_active is a time stamp ending in "Z".
    EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(ids["last_used"], "") << "a commune is no start";
  }
}

TEST_F(Commune, NoPerchNamesThePsycheAndTouchesNothing) {
  auto out = commune_result("alice", "hello");
  ASSERT_FALSE(out.ok());
  // The error names the psyche id that was looked up, not the caller "alice".
  EXPECT_EQ(out.error().message, "NO_PERCH:alice-psyche has no perch (start a live session first)");
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(agent_ids()));
  // A failed lookup must not create the psyche's perch folder as a side effect.
  EXPECT_FALSE(fs::exists(kivery::perch_dir("alice-psyche")));
}

// A text that neither reached a listener nor went into the spool (its
// spool cannot be written) is a failed commune, whichever branch it took,
// and moves neither the cursor nor the agent-ids file.
TEST_F(Commune, ATextThatWasNotStoredIsAFailureAndRecordsNothing) {
  const std::string failed =
      "SEND_FAILED: alice-psyche did not take the message and its spool could not be written: unable to open "
      "database file; the message was not stored";
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "live branch" : "spool branch");
    fs::remove_all(kivery::kivery_dir());
    // The pid is this process's own, so the ready case takes the live branch; with no listener
    // bound, it then falls back to the spool.
    write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche, ::getpid()));
    if (ready) write_file(kivery::ready_file("alice-psyche"), "");
    // A folder sitting at the spool's path makes the database fail to open, which gives the
    // "unable to open database file" part of the expected message.
    fs::create_directories(spool::spool_path("alice-psyche", kivery::kivery_dir()));  // a folder in its place

    auto out = commune_result("alice", "hello");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, failed);
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(agent_ids()));
  }
}

TEST_F(Commune, EmptyBodiesAreRefusedBeforeAnythingIsTouched) {
  // The perch exists, so the blank body is the only thing that can cause the refusal.
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  // Besides ASCII white space, the escaped multibyte bodies are also treated as blank and refused.
  for (const std::string body : {"", " ", "  \n\t\r\n ", "\xe3\x80\x80\n", "\xc2\xa0\xe2\x80\xa8"}) {
    auto out = commune_result("alice", body);
    ASSERT_FALSE(out.ok()) << body;
    EXPECT_EQ(out.error().message, "empty commune body");
  }
  EXPECT_TRUE(spooled().empty());
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(agent_ids()));
}

TEST_F(Commune, BodyIsTrimmedAtBothEndsOnly) {
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  // Only the ends are trimmed, including the escaped multibyte run at the start. The double space,
  // the blank line and the indent inside the body survive. There is no ready file, so the text
  // goes to the spool.
  auto out = commune_result("alice", " \n\xe3\x80\x80 first  line\n\n  second\t\n \r\n");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->delivered_live);
  EXPECT_EQ(spooled_body(), "first  line\n\n  second");
}

TEST_F(Commune, ReachesAListeningPsycheWithoutASenderLine) {
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche, ::getpid()));
  write_file(kivery::ready_file("alice-psyche"), "");
  // The listener is bound before commune_result runs, and receive_async collects in the
  // background, so the live send finds someone to answer.
  auto bound = listener::Listener::bind_with_timeout("alice-psyche", 200ms);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  auto received = test::receive_async(*bound);

  auto out = commune_result("alice", "are you there?");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->delivered_live);
  const std::string text = received.get();
  // The text sent over the listener ends in one line feed, which the spooled form does not carry,
  // so it is cut off before matching kTextForm.
  ASSERT_TRUE(text.ends_with("\n")) << text;
  std::smatch m;
  const std::string without_lf = text.substr(0, text.size() - 1);
  ASSERT_TRUE(std::regex_match(without_lf, m, kTextForm)) << text;
  EXPECT_EQ(m[2].str(), "are you there?");
  // A delivery that reached the listener leaves nothing in the spool.
  EXPECT_TRUE(spooled().empty());
}

TEST_F(Commune, UpdatesAnExistingAgentEntryInPlace) {
  write_perch("alice-psyche", perch_record("alice-psyche", "s", PerchState::Psyche));
  write_file(agent_ids(),
             R"({"version":2,"ids":[{"id":"bob","last_active":"2020-01-01T00:00:00Z"},)"
             R"({"id":"alice","last_active":"2020-01-01T00:00:00Z"}],"last_used":"bob"})");
  ASSERT_TRUE(commune_result("alice", "x").ok());
  const auto ids = nlohmann::json::parse(read_file(agent_ids()));
  ASSERT_EQ(ids["ids"].size(), 2u);
  // Entries keep their order and bob's time stamp stays. Only alice's last_active moves, and
  // last_used stays "bob".
  EXPECT_EQ(ids["ids"][0]["last_active"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(ids["ids"][1]["id"], "alice");
  EXPECT_NE(ids["ids"][1]["last_active"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(ids["last_used"], "bob");
}

}  // namespace
}  // namespace kiv::live::commune
