// The psyche wrapper's state and the decisions of its loop, without running
// the loop: what counts as empty, a signoff or a pulse trigger; the passive
// context; the pulse period; the clocks; the stale-signoff drain; the
// hand-off construction; the orphan check; the child arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/handoff.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/wrapper_state.hpp"
#include "kiv/alarm.hpp"
#include "common/time.hpp"
#include "live/psyche_files.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/state.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::wrapper {
namespace {

using kiv::test::dead_pid;
using kiv::test::read_file;
using kiv::test::TempHomeTest;
using kiv::test::write_file;
using Clock = std::chrono::steady_clock;

// ---- the loop's decisions ---------------------------------------------------

struct OutputCase {
  // One inner poll output as the loop sees it; each flag is the expected answer of
  // is_empty_output, is_init_signoff and is_pulse_trigger for that same text.
  const char* output;
  bool empty;
  // True only for a bare init_signoff event, or for a message with an empty sender whose escaped
  // body is the signoff notice in the exact form a poll writes it.
  bool signoff;
  // True when PULSE_TRIGGER, upper case, starts a line after optional white space; inside an event
  // body or in lower case it does not count.
  bool pulse;
};

// Each row is checked against all three predicates separately, so one output can be both a signoff
// and a pulse trigger, as the next-to-last row shows.
TEST(LoopDecisions, Table) {
  const std::vector<OutputCase> cases = {
      {"", true, false, false},
      {"  \n\n \t\r\n", true, false, false},
      {"\xe2\x80\x83\n", true, false, false},  // EM SPACE is white space too
      {"<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n", false, false, false},
      {"<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>\n", false, true, false},
      // The notice as a signoff sends it: a message without sender.
      {"<EVENT type=\"msg\" from=\"\">&lt;EVENT type=\"init_signoff\" timestamp=\"2026-05-13 10:00:00 PDT\"&gt;"
       "Signoff initiated by Self&lt;/EVENT&gt;</EVENT>\n",
       false, true, false},
      {"<EVENT type=\"msg\" from=\"\">&lt;EVENT type=\"init_signoff\" timestamp=\"t\"&gt;Signoff initiated by Self"
       "&lt;br&gt;&lt;br&gt;FINAL COMMUNE:&lt;br&gt;wrap up &amp; save&#10;then go&#x1B;&lt;/EVENT&gt;</EVENT>",
       false, true, false},
      // Anything else that mentions a signoff is an ordinary input.
      {"<EVENT type=\"msg\" from=\"bob\">fyi: the init_signoff docs moved</EVENT>\n", false, false, false},
      {"<EVENT type=\"msg\" from=\"\">fyi: the init_signoff docs moved</EVENT>\n", false, false, false},
      {"<EVENT type=\"msg\" from=\"bob\">&lt;EVENT type=\"init_signoff\" timestamp=\"t\"&gt;"
       "Signoff initiated by Self&lt;/EVENT&gt;</EVENT>\n",
       false, false, false},
      {"<EVENT type=\"msg\" from=\"\">&lt;EVENT type=\"Init_Signoff\"&gt;</EVENT>\n", false, false, false},
      {"<EVENT type=\"msg\" from=\"\">&lt;EVENT type=\"init_signoff\" timestamp=\"t\"&gt;"
       "Signoff initiated by Self&#xA;&lt;/EVENT&gt;</EVENT>\n",
       false, false, false},  // not how a poll escapes a line feed
      {"INIT_SIGNOFF (2026-05-13 10:00:00 PDT): bye\n", false, false, false},
      {"PULSE_TRIGGER interval=1200s\n", false, false, true},
      {"   PULSE_TRIGGER\r\n", false, false, true},
      {"<EVENT type=\"msg\" from=\"x\">a</EVENT>\n  PULSE_TRIGGER later\n", false, false, true},
      {"<EVENT type=\"msg\" from=\"x\">say PULSE_TRIGGER</EVENT>\n", false, false, false},
      {"PULSE_TRIGGER\n<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>\n", false,
       true, true},
      {"pulse_trigger\n", false, false, false},
  };
  // The raw output is streamed as the failure message so a wrong row names itself; the flags are
  // checked independently, so a row can fail on one predicate only.
  for (const auto& c : cases) {
    EXPECT_EQ(is_empty_output(c.output), c.empty) << c.output;
    EXPECT_EQ(is_init_signoff(c.output), c.signoff) << c.output;
    EXPECT_EQ(is_pulse_trigger(c.output), c.pulse) << c.output;
  }
}

// The refresh is due only when strictly more than a full day has passed: exactly 86400 s is not
// yet due, while 86400 s plus one nanosecond is.
TEST(LoopDecisions, DailyRefreshOnlyPastTheFullDay) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The rows bracket the boundary from both sides and add one distant value (three days) so the
  // rule is not just an equality check.
  const std::vector<std::pair<Clock::duration, bool>> cases = {
      {seconds(0), false},
      {seconds(86399), false},
      {seconds(86400), false},
      {seconds(86400) + nanoseconds(1), true},
      {seconds(86401), true},
      {seconds(3 * 86400), true},
  };
  // The duration is printed in nanoseconds so a failing row is told apart from its neighbour one
  // nanosecond away.
  for (const auto& [since, due] : cases) {
    EXPECT_EQ(daily_refresh_due(since), due) << std::chrono::duration_cast<nanoseconds>(since).count();
  }
}

// one_line replaces CR and LF by the two-character escapes backslash-r and backslash-n, so
// "a\nb\r\nc" keeps its letters and becomes one physical log line; text without them is unchanged.
TEST(LoopDecisions, LogTextStaysOnOneLine) {
  EXPECT_EQ(one_line("a\nb\r\nc"), "a\\nb\\r\\nc");
  EXPECT_EQ(one_line("plain"), "plain");
}

// The inner poll gets the psyche id, listen mode, the pulse interval as decimal text and --once;
// the successor gets self id, period, generation and session name, in that order.
TEST(ChildArgs, InnerPollAndSuccessor) {
  EXPECT_EQ(inner_poll_args("alice-psyche", 120),
            (std::vector<std::string>{"poll", "alice-psyche", "listen", "--psyche", "--pulse-interval", "120",
                                      "--once"}));
  WrapperState s;
  s.self_id = "alice";
  s.period = 1200;
  s.gen = 4;
  s.session_name = "alice-psyche-9-05-07";
  s.next_pulse_override = 60;  // never handed on
  EXPECT_EQ(successor_args(s), (std::vector<std::string>{"_psyche-wrapper", "alice", "1200", "4",
                                                         "alice-psyche-9-05-07"}));
}

// Fixture giving each test a temporary home, so setting KIV_CLIENT_TIMEOUT here does not leak into
// other tests.
class ClientTimeoutTest : public TempHomeTest {};

// Any value that is not a positive whole number falls back to 600 s: unset, empty, zero, negative
// and a value with a unit suffix all give 600, while "1" is honoured.
TEST_F(ClientTimeoutTest, EnvironmentOverridesOnlyWithAPositiveNumber) {
  // A nullopt value means the variable is unset rather than set to the empty string; both rows
  // expect the default.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 600}, {"", 600}, {"30", 30}, {"0", 600}, {"-5", 600}, {"12s", 600}, {"1", 1},
  };
  for (const auto& [value, expected] : cases) {
    // Each row replaces the variable before reading, so no row depends on the one before it.
    home.set_env("KIV_CLIENT_TIMEOUT", value);
    EXPECT_EQ(client_timeout_secs(), expected) << value.value_or("<unset>");
  }
}

// Only unsigned decimal digits with a value of at least one parse: leading zeros are allowed
// ("0600" is 600) but "00" is still zero, and signs, suffixes and leading spaces all fail.
TEST(ClientTimeout, OnlyAWholeNumberOfSecondsFromOneOnIsAValue) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1},          {"600", 600},          {"0600", 600},        {"9999999999", 9999999999ULL},
      {"", std::nullopt}, {"0", std::nullopt},   {"00", std::nullopt}, {"-5", std::nullopt},
      {"+5", std::nullopt}, {"12s", std::nullopt}, {" 30", std::nullopt}, {"99999999999", std::nullopt},
  };
  // The last row shows an upper bound: ten nines parse, eleven nines do not, so an oversized value
  // is rejected rather than wrapped.
  for (const auto& [text, expected] : cases) EXPECT_EQ(client_timeout_from(text), expected) << text;
}

// In a container the client run's session is often led from outside the
// container's pid namespace, where getsid() says 0.
TEST(ClientGroupRecord, ReadBackWithASessionLedFromOutsideOurPidNamespace) {
  // Expected fields of a client group record; a missing group means the whole record is rejected,
  // and started stays nullopt unless a fourth field parses.
  struct Case {
    const char* text;
    std::optional<std::int64_t> group, session, wrapper;
    std::optional<std::uint64_t> started = std::nullopt;
  };
  // The record is space-separated group, session, wrapper and an optional start time; a session of
  // 0 is accepted, while group 0, session -1, wrapper 0, an oversized wrapper or a missing field
  // reject the record.
  const Case cases[] = {
      {"412 377 377 98765\n", 412, 377, 377, 98765},
      {"412 0 377 98765\n", 412, 0, 377, 98765},
      {"412 377 377\n", 412, 377, 377},     // an older kiv's record: no start time
      {"412 377 377 98x\n", 412, 377, 377},  // nor a damaged one
      {"0 377 377\n", {}, {}, {}},   // group 0 would be our own group
      {"412 -1 377\n", {}, {}, {}},  // getsid() failed
      {"412 377 0\n", {}, {}, {}},
      {"412 377\n", {}, {}, {}},
      {"412 377 4194305000\n", {}, {}, {}},
      {"", {}, {}, {}},
  };
  // SCOPED_TRACE tags every expectation inside the loop with the record text under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_client_group(c.text);
    // Presence is asserted first so the dereferences of the expected optionals below only run when
    // both sides hold a record.
    ASSERT_EQ(got.has_value(), c.group.has_value());
    // A rejected record has no fields to compare, so the row ends here.
    if (!got) continue;
    EXPECT_EQ(got->group, *c.group);
    EXPECT_EQ(got->session, *c.session);
    EXPECT_EQ(got->wrapper, *c.wrapper);
    // A damaged or absent fourth field drops only the start time, as the "98x" row shows; the
    // first three fields still count.
    EXPECT_EQ(got->started, c.started);
  }
}

// ---- passive context -------------------------------------------------------

class PassiveContextTest : public TempHomeTest {
 protected:
  // Minimal state with only the ids set; the passive context needs nothing else to find and read
  // the alarm file.
  WrapperState state() {
    WrapperState s;
    s.self_id = "alice";
    s.psyche_id = "alice-psyche";
    return s;
  }
  // The alarm file belongs to the self id, not to the psyche id.
  fs::path alarms() { return alarm::alarm_path("alice"); }
  // Builds the expected block: leading newline, header, the entry lines as given (each already
  // ending in a newline), the file path line and the footer.
  std::string block(const std::string& lines) {
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " + alarms().string() +
           "\n[/PASSIVE_CONTEXT]\n";
  }
};

// Every case here expects an empty string, not an empty block, so the header is only written when
// at least one entry is shown.
TEST_F(PassiveContextTest, NothingToShowGivesTheEmptyText) {
  const std::int64_t now = 1'800'000'000;
  // No alarm file exists yet in the fresh temporary home.
  EXPECT_EQ(state().compose_passive_context_at(now), "") << "no alarm file";
  // An empty array, text that is not JSON, an object instead of an array, past entries, and an
  // entry due exactly now all show nothing: only epochs strictly after now count.
  const std::vector<std::string> files = {
      "[]",
      "not json",
      "{\"epoch\": 1900000000, \"message\": \"an object, not an array\"}",
      "[{\"epoch\": 1799999990, \"message\": \"10 s ago\"}, {\"epoch\": 1799996400, \"message\": \"1 h ago\"}]",
      "[{\"epoch\": 1800000000, \"message\": \"due right now\"}]",
  };
  // Each text overwrites the file, so every case is judged alone.
  for (const auto& text : files) {
    write_file(alarms(), text);
    EXPECT_EQ(state().compose_passive_context_at(now), "") << text;
  }
}

// Entries in the future keep their order in the file, not their time order: 1800003600 is shown
// before 1800000001.
TEST_F(PassiveContextTest, FutureEntriesInFileOrderWithQuotedMessages) {
  const std::int64_t now = 1'800'000'000;
  // Skipped here: a past epoch, a fractional epoch, an epoch written as text, an entry without a
  // message, and an array element that is not an object.
  write_file(alarms(),
             "[{\"epoch\": 1799999900, \"message\": \"past\"},"
             " {\"epoch\": 1800003600, \"message\": \"a\"},"
             " {\"epoch\": 1800000500.5, \"message\": \"fraction skipped\"},"
             " {\"epoch\": \"1800000600\", \"message\": \"text epoch skipped\"},"
             " {\"epoch\": 1800000700},"
             " 42,"
             " {\"epoch\": 1800000001, \"message\": \"b\"}]");
  const std::string got = state().compose_passive_context_at(now);
  // Only "a" and "b" survive, each as two spaces, "epoch", the number, a colon and the message in
  // quotes.
  EXPECT_EQ(got, block("  epoch 1800003600: \"a\"\n  epoch 1800000001: \"b\"\n"));
  EXPECT_NE(got.find("OUTSTANDING_PULSES"), std::string::npos);
}

// Pins the byte lengths of header and footer, so a change to the wrapper's framing text breaks
// this test.
TEST_F(PassiveContextTest, HeaderAndFooterSizes) {
  const std::string header = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n";
  EXPECT_EQ(header.size(), 45u);
  EXPECT_EQ(std::string("[/PASSIVE_CONTEXT]\n").size(), 19u);
  // An epoch of 9000000000 is far beyond the given now, so the single entry is always shown.
  write_file(alarms(), "[{\"epoch\": 9000000000, \"message\": \"x\"}]");
  const std::string got = state().compose_passive_context_at(1'800'000'000);
  // The first 45 bytes of the output must be exactly the header, and the output must end with the
  // footer.
  EXPECT_EQ(got.substr(0, 45), header);
  EXPECT_TRUE(got.ends_with("[/PASSIVE_CONTEXT]\n"));
}

TEST_F(PassiveContextTest, MessagesInTheirQuotedForm) {
  struct Case {
    const char* message_json;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"ok\\t\\\"", "\"ok\\t\\\"\""},
      {"back\\\\slash", "\"back\\\\slash\""},
      {"l1\\nl2\\r\\u0000", "\"l1\\nl2\\r\\0\""},
      {"it's caf\\u00e9", "\"it's caf\xc3\xa9\""},
      {"bell\\u0007", "\"bell\\u{7}\""},
      {"zero\\u200bwidth", "\"zero\\u{200b}width\""},   // Cf
      {"nb\\u00a0sp", "\"nb\\u{a0}sp\""},               // Zs other than the space
      {"e\\u0301", "\"e\\u{301}\""},                    // a combining mark
      {"line\\u2028sep", "\"line\\u{2028}sep\""},       // Zl
      {"private\\ue000", "\"private\\u{e000}\""},       // Co
  };
  for (const auto& c : cases) {
    // The message text is placed raw inside a JSON string, so its JSON escapes are decoded when
    // the file is read and the quoting then works on the decoded characters.
    write_file(alarms(), std::string("[{\"epoch\": 9000000000, \"message\": \"") + c.message_json + "\"}]");
    EXPECT_EQ(state().compose_passive_context_at(1'800'000'000),
              block(std::string("  epoch 9000000000: ") + c.shown + "\n"))
        << c.message_json;
  }
}

// Composing the context only reads: the alarm file keeps its exact bytes and a pending pulse
// override is not consumed.
TEST_F(PassiveContextTest, ReadingLeavesFileAndStateAlone) {
  const std::string text = "[{\"epoch\": 9000000000, \"message\": \"keep\"}]";
  write_file(alarms(), text);
  WrapperState s = state();
  s.next_pulse_override = 77;
  (void)s.compose_passive_context();
  EXPECT_EQ(read_file(alarms()), text);
  EXPECT_EQ(s.next_pulse_override, 77u);
}

// ---- pulse period ----------------------------------------------------------

TEST(PulsePeriod, OverrideLastsOnePoll) {
  // An override is used by exactly one selection and then cleared: the first call gives 120, later
  // calls go back to the period of 1200.
  WrapperState s;
  s.period = 1200;
  s.next_pulse_override = 120;
  EXPECT_EQ(s.select_pulse_period(), 120u);
  EXPECT_FALSE(s.next_pulse_override.has_value());
  EXPECT_EQ(s.select_pulse_period(), 1200u);
  EXPECT_EQ(s.select_pulse_period(), 1200u);
}

// Without an override the period is returned on every call, and selecting never creates an
// override.
TEST(PulsePeriod, WithoutOverrideAlwaysThePeriod) {
  WrapperState s;
  s.period = 1200;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.select_pulse_period(), 1200u);
  EXPECT_FALSE(s.next_pulse_override.has_value());
}

// ---- echo-commune gate hook-up ---------------------------------------------

class EchoGateTest : public TempHomeTest {
 protected:
  // The sentinel is an empty file named .more-done in the psyche's perch folder; its presence and
  // age drive the echo-commune gate.
  fs::path sentinel() { return kivery::perch_dir("alice-psyche") / ".more-done"; }
  // Writing the sentinel now makes it young, with its age measured from this moment.
  void arm() {
    fs::create_directories(sentinel().parent_path());
    write_file(sentinel(), "");
  }
};

// With the default window of 900 s, a young sentinel shortens only a period longer than the
// window: 1200 and 901 get an override between 895 and 900 s, while 900 and 300 are left alone.
TEST_F(EchoGateTest, YoungSentinelShortensOnlyALongerPeriod) {
  home.set_env("KIV_ECHO_WINDOW", std::nullopt);  // 900 s
  arm();
  struct Case {
    std::uint64_t period;
    bool overridden;
  };
  for (const auto& c : std::vector<Case>{{1200, true}, {901, true}, {900, false}, {300, false}}) {
    // A fresh state for each period, so no override carries over from the previous row.
    auto s = WrapperState::make("alice", c.period, 0, "n");
    s.fire_echo_commune_if_due();
    EXPECT_EQ(s.next_pulse_override.has_value(), c.overridden) << c.period;
    if (s.next_pulse_override) {
      EXPECT_GE(*s.next_pulse_override, 895u);
      EXPECT_LE(*s.next_pulse_override, 900u);
    }
    // The gate only reads a young sentinel; it is still there after every row.
    EXPECT_TRUE(fs::exists(sentinel())) << "a young sentinel stays";
  }
}

// A window of 0 would make any sentinel due at once, yet without one the gate does nothing: no
// override and not even a log file.
TEST_F(EchoGateTest, NoSentinelNothingHappens) {
  home.set_env("KIV_ECHO_WINDOW", "0");
  auto s = WrapperState::make("alice", 1200, 0, "n");
  s.fire_echo_commune_if_due();
  EXPECT_FALSE(s.next_pulse_override.has_value());
  EXPECT_FALSE(fs::exists(s.log_path));
}

// With window 0 the armed sentinel is due, but Self's live perch record has an empty session id,
// so no commune can be sent.
TEST_F(EchoGateTest, DueSentinelWithoutSelfSessionIsConsumedWithoutAChild) {
  home.set_env("KIV_ECHO_WINDOW", "0");
  // The perch record's session id is the empty string, which is what blocks the commune.
  kiv::test::write_perch("alice", kiv::test::perch_record("alice", "", PerchState::Live));
  arm();
  auto s = WrapperState::make("alice", 1200, 0, "n");
  s.fire_echo_commune_if_due();
  // The due sentinel is removed even though nothing fired, so the same due state is not met again
  // on the next loop.
  EXPECT_FALSE(fs::exists(sentinel()));
  const std::string log = read_file(s.log_path);
  EXPECT_NE(log.find("echo commune due but Self has no session id; not fired"), std::string::npos) << log;
  // No line containing "firing" may appear: the refusal is the only thing logged.
  EXPECT_EQ(log.find("firing"), std::string::npos) << log;
  EXPECT_FALSE(s.next_pulse_override.has_value());
}

// ---- clocks ----------------------------------------------------------------

TEST(Lifecycle, InstantRoundTripsThroughUnixSeconds) {
  // A day back: further than this machine's monotonic clock may have run.
  const auto before = Clock::now() - std::chrono::seconds(86400);
  // An instant a day back is turned into Unix seconds and back; whole-second rounding plus clock
  // drift may move it by up to 2 s.
  const auto back = lifecycle::epoch_to_instant(lifecycle::instant_to_epoch(before));
  // Durations may come out either way round, so the absolute difference is taken by hand.
  const auto diff = back > before ? back - before : before - back;
  EXPECT_LE(diff, std::chrono::seconds(2));
}

// instant_to_epoch of now must be within one second of the wall clock, and an instant 100 s back
// within one second of wall minus 100.
TEST(Lifecycle, EpochOfNowAndOfAnInstantAgo) {
  const std::int64_t wall = time::now_epoch_or_zero();
  EXPECT_LE(std::llabs(lifecycle::instant_to_epoch(Clock::now()) - wall), 1);
  const std::int64_t ago = lifecycle::instant_to_epoch(Clock::now() - std::chrono::seconds(100));
  EXPECT_LE(std::llabs(ago - (wall - 100)), 1);
}

// Epochs after now (one far off, one only 5 s ahead) and the lowest int64 all map to the present
// instant, checked by bracketing the call with two Clock::now readings.
TEST(Lifecycle, FutureOrUnreachableEpochsGiveNow) {
  for (std::int64_t epoch : {std::int64_t{9999999999}, time::now_epoch_or_zero() + 5, std::int64_t{INT64_MIN}}) {
    const auto before = Clock::now();
    const auto got = lifecycle::epoch_to_instant(epoch);
    const auto after = Clock::now();
    EXPECT_GE(got, before) << epoch;
    EXPECT_LE(got, after) << epoch;
  }
}

// ---- construction from a hand-off ------------------------------------------

class MakeTest : public TempHomeTest {
 protected:
  // Where a handing-over wrapper leaves its state for the successor, inside the psyche's perch
  // folder.
  fs::path state_file() { return kivery::perch_dir("alice-psyche") / "wrapper-state.json"; }
};

// Without a hand-off, make takes the arguments as given, derives the psyche id by appending
// "-psyche", starts with no session uuid and iteration 0, and logs to logs/psyche-<self>.log under
// the home.
TEST_F(MakeTest, ColdStartTakesTheArguments) {
  auto s = WrapperState::make("alice", 1200, 3, "alice-psyche-1-02-03");
  EXPECT_EQ(s.self_id, "alice");
  EXPECT_EQ(s.psyche_id, "alice-psyche");
  EXPECT_EQ(s.period, 1200u);
  EXPECT_EQ(s.gen, 3u);
  EXPECT_EQ(s.session_name, "alice-psyche-1-02-03");
  EXPECT_EQ(s.session_uuid, "");
  EXPECT_EQ(s.cli_binary, "claude");
  EXPECT_EQ(s.iteration, 0u);
  EXPECT_FALSE(s.hydrated_from_handoff);
  EXPECT_FALSE(s.next_pulse_override.has_value());
  EXPECT_EQ(s.log_path, home.zem_home() / "logs" / "psyche-alice.log");
}

// With ZEM_WRAPPER_HANDOFF=1 the saved state wins over the arguments: uuid-7 and generation 9
// replace the given generation 3.
TEST_F(MakeTest, HandOffStateIsTakenAndRemoved) {
  home.set_env("ZEM_WRAPPER_HANDOFF", "1");
  fs::create_directories(state_file().parent_path());
  const std::int64_t launched = time::now_epoch_or_zero() - 3600;
  // The launch time is an hour back; it is stored as Unix seconds and read back as a steady-clock
  // instant.
  ASSERT_TRUE(wrapper_state::write_atomic(state_file(), WrapperHandoffState{"uuid-7", 9, launched}).ok());
  auto s = WrapperState::make("alice", 1200, 3, "n");
  EXPECT_TRUE(s.hydrated_from_handoff);
  EXPECT_EQ(s.session_uuid, "uuid-7");
  EXPECT_EQ(s.gen, 9u);
  // Converting the instant back to Unix seconds must land within 2 s of what was written.
  EXPECT_LE(std::llabs(lifecycle::instant_to_epoch(s.last_fresh_launch) - launched), 2);
  // The state file is consumed so a later start cannot take it again.
  EXPECT_FALSE(fs::exists(state_file()));
  // The hand-off mark is removed from the environment during make.
  EXPECT_EQ(std::getenv("ZEM_WRAPPER_HANDOFF"), nullptr) << "not passed on to the wrapper's children";
}

TEST_F(MakeTest, StateLeftBehindIsConsumedByAColdStart) {
  // A hand-over whose successor never ran leaves its state; a later start by
  // `live start` must still be cold (a new session, a new generation).
  fs::create_directories(state_file().parent_path());
  ASSERT_TRUE(wrapper_state::write_atomic(state_file(), WrapperHandoffState{"old-uuid", 9, 0}).ok());
  // Both an unset mark and a mark of "0" count as a cold start; each iteration rewrites the file
  // at its end so the next one finds it again.
  for (const std::optional<std::string>& mark : {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
    home.set_env("ZEM_WRAPPER_HANDOFF", mark);
    auto s = WrapperState::make("alice", 1200, 3, "n");
    EXPECT_FALSE(s.hydrated_from_handoff);
    EXPECT_EQ(s.session_uuid, "");
    EXPECT_EQ(s.gen, 3u);
    // A cold start still removes the leftover file, so it cannot be picked up by a later hand-off.
    EXPECT_FALSE(fs::exists(state_file()));
    ASSERT_TRUE(wrapper_state::write_atomic(state_file(), WrapperHandoffState{"old-uuid", 9, 0}).ok());
  }
}

// State that does not parse as JSON is ignored: the start is cold and the generation comes from
// the arguments.
TEST_F(MakeTest, UnreadableStateStartsCold) {
  home.set_env("ZEM_WRAPPER_HANDOFF", "1");
  fs::create_directories(state_file().parent_path());
  write_file(state_file(), "{not json");
  auto s = WrapperState::make("alice", 1200, 3, "n");
  EXPECT_FALSE(s.hydrated_from_handoff);
  EXPECT_EQ(s.gen, 3u);
}

// came_from is filled from KIV_HANDOFF_CHILD only when ZEM_WRAPPER_HANDOFF marks a hand-over
// start.
TEST_F(MakeTest, AHandOverTellsTheInstallItCameFrom) {
  handoff::Install origin;
  origin.file = "/opt/zem/2.0/bin/kiv";
  origin.stamp = {true, 1, 2, 3, 4, 5};
  // The origin is passed as its text form and read back into an equal Install.
  home.set_env("KIV_HANDOFF_CHILD", handoff::origin_text(origin));
  home.set_env("ZEM_WRAPPER_HANDOFF", "1");
  EXPECT_EQ(WrapperState::make("alice", 1200, 3, "n").came_from, origin);
  // The variable is removed during make either way, so children started later do not see it.
  EXPECT_EQ(std::getenv("KIV_HANDOFF_CHILD"), nullptr) << "not passed on to the wrapper's clients";

  // Only a start by a hand-over takes it.
  home.set_env("KIV_HANDOFF_CHILD", handoff::origin_text(origin));
  home.set_env("ZEM_WRAPPER_HANDOFF", std::nullopt);
  // Without the hand-over mark, the variable is present but ignored, and still removed from the
  // environment.
  EXPECT_EQ(WrapperState::make("alice", 1200, 3, "n").came_from, std::nullopt);
  EXPECT_EQ(std::getenv("KIV_HANDOFF_CHILD"), nullptr);
}

// ---- the inner poll ----------------------------------------------------------

class InnerPollTest : public TempHomeTest {
 protected:
  // A wrapper whose inner poll is a script that prints $KIV_HANDOFF_CHILD,
  // writes `err` on standard error and exits with `code`.
  PollOutcome poll_with(const std::string& err, int code, const std::optional<handoff::Install>& came_from = {},
                        const std::string& shown = "KIV_HANDOFF_CHILD") {
    const fs::path exe = home.root() / "inner-poll";
    // err goes into the printf format, so "\\n" in the C++ literal reaches printf as an escape and
    // becomes a line feed; stdout shows the named variable as the child saw it.
    write_file(exe, "#!/bin/sh\nprintf '%s' \"$" + shown + "\"\nprintf '" + err + "' >&2\nexit " +
                        std::to_string(code) + "\n");
    // Owner read, write and execute, replacing any earlier mode, so the script can run.
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::replace);
    auto s = WrapperState::make("alice", 1200, 0, "n");
    // Pointing exe at the script makes poll_psyche run it instead of the real binary.
    s.exe = exe;
    // Set after make, so the child's KIV_HANDOFF_CHILD comes from this field rather than from the
    // test's environment.
    s.came_from = came_from;
    auto outcome = s.poll_psyche();
    // poll_psyche returns an optional; value_or lets the caller keep checking with an empty
    // outcome after a failure.
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(PollOutcome{});
  }
};

// A deferral needs exit code 2 and, as the last line of standard error, exactly HANDOFF_DEFER
// followed by this psyche's id; earlier lines are allowed, but text after it, another id or
// another code are not.
TEST_F(InnerPollTest, OnlyCodeTwoWithTheDeferralTextLastIsADeferral) {
  const std::tuple<const char*, int, bool> cases[] = {
      {"HANDOFF_DEFER:alice-psyche\\n", 2, true},
      {"[kiv] a warning first\\nHANDOFF_DEFER:alice-psyche\\n", 2, true},
      {"usage: kiv poll ID\\n", 2, false},
      {"", 2, false},
      {"HANDOFF_DEFER:alice-psyche\\nthen more\\n", 2, false},
      {"HANDOFF_DEFER:bob\\n", 2, false},
      {"HANDOFF_DEFER:alice-psyche\\n", 0, false},
      {"HANDOFF_DEFER:alice-psyche\\n", 1, false},
  };
  // The exit code is passed through in every case, whether or not the run counts as a deferral.
  for (const auto& [err, code, deferred] : cases) {
    const PollOutcome outcome = poll_with(err, code);
    EXPECT_EQ(outcome.exit_code, code) << err;
    EXPECT_EQ(outcome.deferred, deferred) << err << " " << code;
  }
}

// The inner poll's stdout is the child's KIV_HANDOFF_CHILD: empty when came_from is unset, and the
// origin text when it is set.
TEST_F(InnerPollTest, ItKnowsTheInstallTheWrapperCameFrom) {
  EXPECT_EQ(poll_with("", 0).output, "");
  handoff::Install origin;
  origin.file = "/opt/zem/2.0/bin/kiv";
  origin.stamp = {true, 1, 2, 3, 4, 5};
  EXPECT_EQ(poll_with("", 0, origin).output, handoff::origin_text(origin));
}

TEST_F(InnerPollTest, AnInstallThatRestsInTheWrapperRestsForItsInnerPollRecordedOrNot) {
  // A trusted new install that the manifest names, and a rest record that
  // cannot be written (a folder stands there).
  const fs::path install = home.root() / "new";
  // The new install's binary just prints a version line; it is never run as a poll here.
  const fs::path exe = install / "bin" / "kiv";
  write_file(exe, "#!/bin/sh\necho 'kiv 1.9.14'\n");
  // Mode 755 on the binary, its bin folder and the install folder, replacing any umask result.
  for (const fs::path& p : {exe, exe.parent_path(), install}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
  }
  // The manifest path must resolve under the temporary home for the install to be found.
  const auto manifest = handoff::plugin_manifest_path();
  ASSERT_TRUE(manifest.has_value());
  // A manifest whose plugin entry names the new install path, so the install counts as the one the
  // manifest points to.
  write_file(*manifest, R"({"plugins": {"zem@tamrek": [{"installPath": ")" + install.string() + R"("}]}})");
  // The folder named here stands where the rest is recorded, so hold_back below cannot write its
  // record.
  fs::create_directories(kivery::kivery_dir() / ".handoff-rests");
  // trusted_file must accept the binary, else the test stops with the reason it gives.
  const auto target = handoff::trusted_file(exe);
  ASSERT_TRUE(target.ok()) << target.error().message;

  // The wrapper saw it fail: it rests here, and the wrapper passes the rest on.
  handoff::hold_back(*target);
  EXPECT_TRUE(handoff::holding_back(*target));
  // The script prints KIV_HANDOFF_RESTS instead, showing what the wrapper hands its inner poll.
  const std::string rests = poll_with("", 0, std::nullopt, "KIV_HANDOFF_RESTS").output;
  EXPECT_NE(rests.find(handoff::origin_text(*target)), std::string::npos) << rests;

  // A real inner poll with a message waiting: without the rest it defers to
  // the install at once; with it, it delivers.
  ASSERT_TRUE(spool::spool_message("alice-psyche", "bob", "hello", kivery::kivery_dir()).ok());
  const std::vector<std::string> args = {"poll", "alice-psyche", "listen", "--psyche", "--pulse-interval", "600",
                                         "--once"};
  test::RunOptions unrested;
  // KIV_UNDER_WRAPPER=1 makes the real binary act as a wrapper's inner poll.
  unrested.env = {{"KIV_UNDER_WRAPPER", "1"}};
  const auto deferred = test::run_kiv(args, unrested);
  // Without the rest it defers, which the wrapper reads as exit code 2.
  EXPECT_EQ(deferred.exit_code, 2) << deferred.err;
  test::RunOptions rested = unrested;
  // Same run plus the rests text captured above.
  rested.env["KIV_HANDOFF_RESTS"] = rests;
  const auto polled = test::run_kiv(args, rested);
  EXPECT_EQ(polled.exit_code, 0) << polled.err;
  EXPECT_NE(polled.out.find("hello"), std::string::npos) << polled.out;
  // Nothing on standard error may mention a deferral once the rest is passed on.
  EXPECT_EQ(polled.err.find("HANDOFF_DEFER"), std::string::npos) << polled.err;
}

// ---- the stale signoff drain -----------------------------------------------

class DrainTest : public TempHomeTest {
 protected:
  // Spools a message to the psyche, then backdates the newest row by age_secs and returns that
  // row's id, or -1 if the spool cannot be read.
  std::int64_t spool(const std::string& from, const std::string& body, std::int64_t age_secs) {
    const fs::path root = kivery::kivery_dir();
    EXPECT_TRUE(spool::spool_message("alice-psyche", from, body, root).ok());
    auto db = spool::open_spool("alice-psyche", root);
    EXPECT_TRUE(db.ok());
    // MAX(id) picks the row just inserted, so only that message is aged.
    const std::string sql = "UPDATE messages SET created_at = created_at - " + std::to_string(age_secs) +
                            " WHERE id = (SELECT MAX(id) FROM messages)";
    EXPECT_TRUE(db->exec(sql.c_str()).ok());
    auto all = spool::peek_all("alice-psyche", root);
    return all.ok() && !all->empty() ? all->back().id : -1;
  }
  // The bodies still waiting, in the order peek_all returns them.
  std::vector<std::string> waiting_bodies() {
    std::vector<std::string> out;
    auto all = spool::peek_all("alice-psyche", kivery::kivery_dir());
    EXPECT_TRUE(all.ok());
    if (all.ok()) {
      for (const auto& e : *all) out.push_back(e.body);
    }
    return out;
  }
};

// Launch is set 100 s back; only messages with an empty sender, a signoff payload as body and a
// time before the launch are drained, which here is old_notice (600 s) and old_final (550 s).
TEST_F(DrainTest, OnlySignoffNoticesFromBeforeTheLaunchAreTaken) {
  const std::string old_notice = signoff::init_signoff_payload("t", std::nullopt);
  const std::string old_final = signoff::init_signoff_payload("t", std::string("bye & thanks"));
  const std::string new_notice = signoff::init_signoff_payload("t2", std::nullopt);
  spool("", old_notice, 600);
  spool("", old_final, 550);
  spool("", "INIT_SIGNOFF (yesterday): old prose", 500);
  spool("bob", "fyi: the init_signoff docs moved", 600);
  spool("", "fyi: the init_signoff docs moved", 600);
  spool("bob", old_notice, 600);  // only a notice without sender is kiv's own
  spool("bob", "an old ordinary message", 600);
  spool("", new_notice, 0);
  auto s = WrapperState::make("alice", 1200, 0, "n");
  s.last_fresh_launch = Clock::now() - std::chrono::seconds(100);
  s.drain_stale_init_signoffs();
  // Kept, in order: the prose form, both fyi texts, the notice from bob, the ordinary message and
  // the new notice spooled after the launch.
  EXPECT_EQ(waiting_bodies(),
            (std::vector<std::string>{"INIT_SIGNOFF (yesterday): old prose", "fyi: the init_signoff docs moved",
                                      "fyi: the init_signoff docs moved", old_notice, "an old ordinary message",
                                      new_notice}));
  // The drain logs its count; the leading space is part of the expected text.
  EXPECT_NE(read_file(s.log_path).find(" drained 2 stale init_signoff message(s)"), std::string::npos);
}

// With the launch an hour back and the signoff only ten seconds old, the message is newer than the
// launch and stays.
TEST_F(DrainTest, HandedOverLaunchKeepsASignoffSpooledDuringTheHandOver) {
  // The predecessor launched an hour ago; the signoff came ten seconds ago,
  // while the hand-over ran: it belongs to this generation.
  spool("", signoff::init_signoff_payload("t", std::string("during hand-over")), 10);
  auto s = WrapperState::make("alice", 1200, 0, "n");
  s.last_fresh_launch = lifecycle::epoch_to_instant(time::now_epoch_or_zero() - 3600);
  s.drain_stale_init_signoffs();
  EXPECT_EQ(waiting_bodies().size(), 1u);
}

// Draining an empty spool neither fails nor leaves anything waiting.
TEST_F(DrainTest, EmptySpoolIsFine) {
  auto s = WrapperState::make("alice", 1200, 0, "n");
  s.drain_stale_init_signoffs();
  EXPECT_TRUE(waiting_bodies().empty());
}

// ---- the reply gate ----------------------------------------------------------

TEST(ReplyGate, OwnPerchIsDroppedAndEveryOtherReplyGoes) {
  using reply_gate::Verdict;
  // An empty record path: the gate counts in memory only and never reports a record problem.
  reply_gate::ReplyGate gate("alice-psyche", {});
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* target;
    Verdict verdict;
  };
  // The REPLYs of one answer, in order: each is judged on its own.
  const std::vector<Case> cases = {
      {"alice-psyche", Verdict::OwnPerch}, {"bob", Verdict::Send},          {"bob", Verdict::Send},
      {"carol-psyche", Verdict::Send},     {"carol-psyche", Verdict::Send}, {"alice-psyche", Verdict::OwnPerch},
      {"alice", Verdict::Send},
  };
  // Replies to the gate's own perch are always OwnPerch; every other target is sent, and no
  // admission reports a record problem.
  for (const auto& c : cases) {
    const auto admission = gate.admit(c.target, now);
    EXPECT_EQ(admission.verdict, c.verdict) << c.target;
    EXPECT_EQ(admission.record_problem, "") << c.target;
  }
  // Each refusing verdict has a non-empty reason text for the log.
  for (auto v : {Verdict::OwnPerch, Verdict::HourlyLimit}) {
    EXPECT_FALSE(reply_gate::reason(v).empty());
  }
}

// At most ten sends per psyche perch within any hour: sends at 0, 60, ..., 540 s pass, and the
// 11th at 600 s and at 3599 s is refused.
TEST(ReplyGate, TenAnHourToAnyOneOtherPsyche) {
  using reply_gate::Verdict;
  reply_gate::ReplyGate gate("alice-psyche", {});
  const std::int64_t start = 1'800'000'000;
  auto at = [&](int secs) { return start + secs; };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gate.admit("carol-psyche", at(i * 60)).verdict, Verdict::Send) << i;
  EXPECT_EQ(gate.admit("carol-psyche", at(600)).verdict, Verdict::HourlyLimit);
  EXPECT_EQ(gate.admit("carol-psyche", at(3599)).verdict, Verdict::HourlyLimit);
  // Another psyche has a count of its own; a perch that is no psyche has none.
  EXPECT_EQ(gate.admit("dave-psyche", at(600)).verdict, Verdict::Send);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(gate.admit("bob", at(600)).verdict, Verdict::Send);
  // The first send leaves the hour: one more goes out, then the limit again.
  EXPECT_EQ(gate.admit("carol-psyche", at(3600)).verdict, Verdict::Send);
  // At 3601 s the sends at 60 to 540 s plus the one at 3600 s make ten again.
  EXPECT_EQ(gate.admit("carol-psyche", at(3601)).verdict, Verdict::HourlyLimit);
  // At 4141 s all nine sends from 60 to 540 s are over an hour old; only the one at 3600 s
  // remains, so this send passes.
  EXPECT_EQ(gate.admit("carol-psyche", at(3600 + 9 * 60 + 1)).verdict, Verdict::Send);
}

class ReplyRecordTest : public TempHomeTest {
 protected:
  // The reply record lives in the temporary home, shared by every gate a test creates.
  fs::path record() const { return home.root() / "reply-times.json"; }
  // Each call builds a new gate on the same record, as a new wrapper life would.
  reply_gate::ReplyGate life() const { return reply_gate::ReplyGate("alice-psyche", record()); }
  static constexpr std::int64_t kNow = 1'800'000'000;
};

// Four sends in the first life and six in the second reach ten for carol-psyche, so the eleventh
// at kNow+200 is refused.
TEST_F(ReplyRecordTest, TheHourlyCountOutlivesTheGate) {
  using reply_gate::Verdict;
  // Three wrapper lives within the hour, each a fresh gate on the same record.
  {
    auto first = life();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(first.admit("carol-psyche", kNow + i).verdict, Verdict::Send) << i;
    EXPECT_EQ(first.admit("dave-psyche", kNow).verdict, Verdict::Send);
    EXPECT_EQ(first.admit("bob", kNow).verdict, Verdict::Send);
  }
  {
    auto second = life();
    for (int i = 0; i < 6; ++i) ASSERT_EQ(second.admit("carol-psyche", kNow + 100 + i).verdict, Verdict::Send) << i;
    EXPECT_EQ(second.admit("carol-psyche", kNow + 200).verdict, Verdict::HourlyLimit);
  }
  auto third = life();
  // A third life reads the same ten sends back from the record and refuses at once.
  EXPECT_EQ(third.admit("carol-psyche", kNow + 300).verdict, Verdict::HourlyLimit);
  // Carol's count does not spill over: dave has only two sends so far, well under ten.
  EXPECT_EQ(third.admit("dave-psyche", kNow + 300).verdict, Verdict::Send) << "two of ten";
  // The first four sends leave the hour.
  for (int i = 0; i < 4; ++i) {
    // At kNow+3600 to kNow+3603 the first life's four sends, made at kNow to kNow+3, each leave
    // the hour in turn.
    EXPECT_EQ(third.admit("carol-psyche", kNow + 3600 + i).verdict, Verdict::Send) << i;
  }
  // Now the six sends at kNow+100 to +105 and the four at kNow+3600 to +3603 make ten within the
  // hour.
  EXPECT_EQ(third.admit("carol-psyche", kNow + 3604).verdict, Verdict::HourlyLimit);

  // The record holds the sends to psyches within the hour, and only those
  // (dave's first has left it too).
  auto kept = reply_gate::parse_record(read_file(record()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at("carol-psyche").size(), 10u);
  EXPECT_EQ(kept->at("dave-psyche"), (std::deque<std::int64_t>{kNow + 300}));
  // No temporary file is left beside the record after the writes.
  EXPECT_FALSE(fs::exists(fs::path(record().string() + ".tmp")));
}

// Any record that cannot be read as a map of perch ids to arrays of whole 64-bit times is damage:
// the send passes, the problem is reported, and the count starts over from this send.
TEST_F(ReplyRecordTest, DamagedRecordCountsFromNowAndIsReplaced) {
  using reply_gate::Verdict;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "carol-psyche 1800000000"},
      {"cut short", "{\"carol-psyche\": [1800000000, 18"},
      {"an array", "[1800000000]"},
      {"times not in an array", "{\"carol-psyche\": 1800000000}"},
      {"a time with a fraction", "{\"carol-psyche\": [1800000000.5]}"},
      {"a time as text", "{\"carol-psyche\": [\"1800000000\"]}"},
      {"a time past 64 bits", "{\"carol-psyche\": [18446744073709551615]}"},
      {"not UTF-8", "{\"carol-psyche\xff\": [1800000000]}"},
  };
  // Each case starts from its own damaged text; the record is removed at the end of the loop.
  for (const auto& c : cases) {
    write_file(record(), c.text);
    auto gate = life();
    const auto admission = gate.admit("carol-psyche", kNow);
    EXPECT_EQ(admission.verdict, Verdict::Send) << c.name;
    EXPECT_EQ(admission.record_problem, "reply record " + record().string() + " is damaged; counting from now")
        << c.name;
    // Replaced by a sound record that the next life counts from.
    auto kept = reply_gate::parse_record(read_file(record()));
    ASSERT_TRUE(kept.has_value()) << c.name;
    // The rewritten record holds only the send just made.
    EXPECT_EQ(kept->at("carol-psyche"), (std::deque<std::int64_t>{kNow})) << c.name;
    auto next = life();
    // The next life counts that send: nine more pass and the tenth is refused.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(next.admit("carol-psyche", kNow + 1).verdict, Verdict::Send) << c.name;
    EXPECT_EQ(next.admit("carol-psyche", kNow + 1).verdict, Verdict::HourlyLimit) << c.name;
    fs::remove(record());
  }
}

// A directory at the record's path can be neither read nor replaced, yet replies still go and the
// in-memory count keeps the limit.
TEST_F(ReplyRecordTest, RecordThatCannotBeReadOrWrittenStopsNoReply) {
  using reply_gate::Verdict;
  // A directory where the record belongs can be neither read nor replaced:
  // every REPLY says so in the log, and the count of this life still holds.
  fs::create_directories(record());
  auto gate = life();
  auto first = gate.admit("carol-psyche", kNow);
  EXPECT_EQ(first.verdict, Verdict::Send);
  // The first admission reports both the failed read and the failed write in one problem text.
  EXPECT_TRUE(first.record_problem.starts_with("reply record unreadable (")) << first.record_problem;
  EXPECT_NE(first.record_problem.find("; reply record not written ("), std::string::npos) << first.record_problem;
  for (int i = 1; i < 10; ++i) {
    const auto admission = gate.admit("carol-psyche", kNow + i);
    EXPECT_EQ(admission.verdict, Verdict::Send) << i;
    // Later admissions only report the failed write; the read is not tried again.
    EXPECT_TRUE(admission.record_problem.starts_with("reply record not written (")) << admission.record_problem;
    EXPECT_TRUE(admission.record_problem.ends_with("); the count holds until this wrapper ends"));
  }
  // The eleventh send is refused: ten were made in this life, so the memory count applied.
  EXPECT_EQ(gate.admit("carol-psyche", kNow + 10).verdict, Verdict::HourlyLimit);
  // The gate never removes the directory in its way.
  EXPECT_TRUE(fs::is_directory(record()));
}

// A FIFO, a link to /dev/zero and a 64 GiB sparse file must each be treated as damage at once,
// never waited on or read whole.
TEST_F(ReplyRecordTest, ARecordThatIsNoRegularFileOrTooBigIsDamageNeverAWait) {
  using reply_gate::Verdict;
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a sparse file of 64 GiB",
       [](const fs::path& p) {
         write_file(p, "");
         // Truncating an empty file to 64 GiB makes it sparse, so the test disk does not fill.
         ASSERT_EQ(::truncate(p.c_str(), off_t{64} << 30), 0);
       }},
  };
  for (const auto& [name, make] : cases) {
    // The record path is replaced by the case's special file.
    make(record());
    // In a child with a deadline and a memory cap: a gate that waits on the
    // FIFO, or takes the whole file in, never answers.
    const bool answered = kiv::test::returns_within(
        [this] {
          auto gate = life();
          const auto admission = gate.admit("carol-psyche", kNow);
          // abort makes the child fail when the verdict or the problem text is wrong, which
          // returns_within reports as no answer.
          if (admission.verdict != Verdict::Send || !admission.record_problem.starts_with("reply record unreadable (")) {
            std::abort();
          }
        },
        std::chrono::seconds(20), std::size_t{512} << 20);
    ASSERT_TRUE(answered) << name;
    // The damage is replaced by a sound record.
    auto kept = reply_gate::parse_record(read_file(record()));
    ASSERT_TRUE(kept.has_value()) << name;
    EXPECT_EQ(kept->at("carol-psyche"), (std::deque<std::int64_t>{kNow})) << name;
    fs::remove(record());
  }
}

// Send times ahead of now, as after the clock was set back, are counted as now: the limit holds
// until kNow+3600 rather than a day longer.
TEST_F(ReplyRecordTest, SendTimesAfterNowCountAsNow) {
  using reply_gate::Verdict;
  // The clock was set back a day after ten sends: they hold for an hour from
  // now, not for a day and an hour.
  reply_gate::SendTimes later;
  for (int i = 0; i < 10; ++i) later["carol-psyche"].push_back(kNow + 86400 + i);
  write_file(record(), reply_gate::record_text(later));
  auto gate = life();
  EXPECT_EQ(gate.admit("carol-psyche", kNow).verdict, Verdict::HourlyLimit);
  EXPECT_EQ(gate.admit("carol-psyche", kNow + 3599).verdict, Verdict::HourlyLimit);
  EXPECT_EQ(gate.admit("carol-psyche", kNow + 3600).verdict, Verdict::Send);
}

// A life that only refuses still writes the record back with every future time set to its now.
TEST_F(ReplyRecordTest, SendTimesAfterNowAreStoredBackAsNow) {
  using reply_gate::Verdict;
  // The same, with a restart within the hour: the first life dropped the
  // REPLY, and still stored the ten times as its now, so that the next life
  // does not hold them for another hour from its own now.
  reply_gate::SendTimes later;
  for (int i = 0; i < 10; ++i) later["carol-psyche"].push_back(kNow + 86400 + i);
  // dave gets one past and one future time; only the future one is clamped.
  later["dave-psyche"] = {kNow - 10, kNow + 86400};
  write_file(record(), reply_gate::record_text(later));
  {
    auto first = life();
    const auto admission = first.admit("carol-psyche", kNow);
    EXPECT_EQ(admission.verdict, Verdict::HourlyLimit);
    EXPECT_EQ(admission.record_problem, "");
  }
  auto kept = reply_gate::parse_record(read_file(record()));
  ASSERT_TRUE(kept.has_value());
  // Carol's ten future times are stored as ten copies of kNow.
  EXPECT_EQ(kept->at("carol-psyche"), std::deque<std::int64_t>(10, kNow));
  EXPECT_EQ(kept->at("dave-psyche"), (std::deque<std::int64_t>{kNow - 10, kNow}));
  // The second life holds the limit one hour from kNow and not from its own now: refused at
  // kNow+3599 and allowed at kNow+3600.
  auto second = life();
  EXPECT_EQ(second.admit("carol-psyche", kNow + 3599).verdict, Verdict::HourlyLimit);
  EXPECT_EQ(second.admit("carol-psyche", kNow + 3600).verdict, Verdict::Send);
}

// Times at or below zero, or past the year 9999, are left out and reported with a count for each
// perch, while the valid times still count.
TEST_F(ReplyRecordTest, TimesThatAreNoUnixSecondAreLeftOut) {
  using reply_gate::Verdict;
  // A time before 1970 or after the year 9999 was never written by a gate:
  // it is damage, said in the log and left out, and the sound times of the
  // record still count.
  const std::string path = record().string();
  struct Case {
    const char* name;
    std::deque<std::int64_t> carol;  // ten times, a few of them damaged
    std::string problem;
  };
  // The lowest int64 is used for all ten of the first case's times.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  std::deque<std::int64_t> all_lowest(10, lowest);
  // Three rows: all ten times invalid; three at or below zero among seven at kNow; two too large
  // among eight at kNow.
  const std::vector<Case> cases = {
      {"the lowest 64-bit time", all_lowest,
       "reply record " + path + " is damaged: send times that are no Unix second left out (carol-psyche: 10)"},
      {"zero and below", {0, -1, -3600, kNow, kNow, kNow, kNow, kNow, kNow, kNow},
       "reply record " + path + " is damaged: send times that are no Unix second left out (carol-psyche: 3)"},
      {"past the year 9999", {kNow, kNow, kNow, kNow, kNow, kNow, kNow, kNow, 253'402'300'800, highest},
       "reply record " + path + " is damaged: send times that are no Unix second left out (carol-psyche: 2)"},
  };
  for (const auto& c : cases) {
    reply_gate::SendTimes damaged;
    damaged["carol-psyche"] = c.carol;
    // dave gets one valid time in every row, which must survive unchanged.
    damaged["dave-psyche"] = {kNow - 5};
    write_file(record(), reply_gate::record_text(damaged));
    // sound is the number of valid carol times, all equal to kNow.
    const auto sound = static_cast<std::size_t>(
        std::count_if(c.carol.begin(), c.carol.end(), [](std::int64_t t) { return t == kNow; }));
    {
      auto gate = life();
      const auto admission = gate.admit("carol-psyche", kNow + 1);
      EXPECT_EQ(admission.verdict, Verdict::Send) << c.name;
      EXPECT_EQ(admission.record_problem, c.problem) << c.name;
      // One send above plus 9 - sound more fill the hour: with 7 valid times, sends pass at i = 8
      // and 9, and 7 + 3 makes ten.
      for (std::size_t i = sound + 1; i < 10; ++i) {
        EXPECT_EQ(gate.admit("carol-psyche", kNow + 1).verdict, Verdict::Send) << c.name << " " << i;
      }
      EXPECT_EQ(gate.admit("carol-psyche", kNow + 1).verdict, Verdict::HourlyLimit) << c.name;
    }
    // Stored back without them; the next life finds nothing amiss.
    auto kept = reply_gate::parse_record(read_file(record()));
    ASSERT_TRUE(kept.has_value()) << c.name;
    // The record is written back with ten valid carol times and without the invalid ones.
    EXPECT_EQ(kept->at("carol-psyche").size(), 10u) << c.name;
    EXPECT_EQ(kept->at("dave-psyche"), (std::deque<std::int64_t>{kNow - 5})) << c.name;
    auto next = life();
    const auto admission = next.admit("carol-psyche", kNow + 2);
    EXPECT_EQ(admission.verdict, Verdict::HourlyLimit) << c.name;
    // The clean record gives the next life no problem text to report.
    EXPECT_EQ(admission.record_problem, "") << c.name;
    fs::remove(record());
  }
}

// Ten valid times at kNow and one at -1 for carol, two invalid ones for dave: the life refuses yet
// still writes the record back without the invalid times.
TEST_F(ReplyRecordTest, DamagedTimesOfADroppedReplyAreStoredBackToo) {
  using reply_gate::Verdict;
  // The damage is said once: a life that only drops REPLYs still rewrites
  // the record without it.
  reply_gate::SendTimes damaged;
  damaged["carol-psyche"] = std::deque<std::int64_t>(10, kNow);
  damaged["carol-psyche"].push_front(-1);
  damaged["dave-psyche"] = {-2, -1};
  write_file(record(), reply_gate::record_text(damaged));
  {
    auto first = life();
    const auto admission = first.admit("carol-psyche", kNow + 1);
    EXPECT_EQ(admission.verdict, Verdict::HourlyLimit);
    // The report lists each perch with its number of dropped times, carol before dave.
    EXPECT_EQ(admission.record_problem, "reply record " + record().string() +
                                            " is damaged: send times that are no Unix second left out"
                                            " (carol-psyche: 1, dave-psyche: 2)");
  }
  auto next = life();
  const auto admission = next.admit("carol-psyche", kNow + 2);
  EXPECT_EQ(admission.verdict, Verdict::HourlyLimit);
  // The next life finds nothing to report, and carol's ten valid times still hold the limit.
  EXPECT_EQ(admission.record_problem, "");
}

// record_text and parse_record round-trip exactly, including a non-ASCII perch id, a negative time
// and an empty map; range checks happen only at admission.
TEST(ReplyGate, RecordTextReadsBack) {
  reply_gate::SendTimes times;
  times["carol-psyche"] = {1, 2, 3};
  times["d\u00e9-psyche"] = {-5, 1'800'000'000};
  EXPECT_EQ(reply_gate::parse_record(reply_gate::record_text(times)), times);
  EXPECT_EQ(reply_gate::parse_record(reply_gate::record_text({})), reply_gate::SendTimes{});
  // Times out of order (a file edited by hand) are put in order.
  auto read = reply_gate::parse_record("{\"carol-psyche\": [30, 10, 20]}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("carol-psyche"), (std::deque<std::int64_t>{10, 20, 30}));
}

// A psyche perch id ends in "-psyche" after a non-empty name: "-psyche" alone and ids with text
// after the suffix are not.
TEST(ReplyGate, PsychePerchIds) {
  EXPECT_TRUE(reply_gate::is_psyche_perch("carol-psyche"));
  EXPECT_TRUE(reply_gate::is_psyche_perch("a-psyche"));
  EXPECT_FALSE(reply_gate::is_psyche_perch("-psyche"));
  EXPECT_FALSE(reply_gate::is_psyche_perch("carol"));
  EXPECT_FALSE(reply_gate::is_psyche_perch("carol-psyche-w1"));
}

// ---- orphan ----------------------------------------------------------------

class OrphanTest : public TempHomeTest {};

// Self is absent when there is no perch record, or when the recorded parent pid is dead and the
// pid is missing or dead; a record without a parent, or with a live parent or live pid, means
// present.
TEST_F(OrphanTest, SelfAbsentTable) {
  // This test process stands for a pid that is alive.
  const auto me = static_cast<std::uint32_t>(::getpid());
  // dead_pid gives a pid with no running process behind it.
  const auto gone = dead_pid();
  struct Case {
    const char* name;
    bool write;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent;
    bool absent;
  };
  const std::vector<Case> cases = {
      {"no record", false, std::nullopt, std::nullopt, true},
      {"record without parent", true, std::nullopt, std::nullopt, false},
      {"record without parent, dead pid", true, gone, std::nullopt, false},
      {"parent alive", true, std::nullopt, me, false},
      {"parent dead, pid text", true, std::nullopt, gone, true},
      {"parent dead, pid dead", true, gone, gone, true},
      {"parent dead, pid alive", true, me, gone, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The perch folder is wiped first so each case sees only its own record, or none.
    fs::remove_all(kivery::perch_dir("alice"), ec);
    if (c.write) {
      auto r = kiv::test::perch_record("alice", "s-1", PerchState::Live, c.pid);
      r.parent_pid = c.parent;
      kiv::test::write_perch("alice", r);
    }
    EXPECT_EQ(orphan::self_absent("alice"), c.absent) << c.name;
  }
}

// With the parent pid alive, check_orphan reports no orphan on the first check.
TEST_F(OrphanTest, PresentSelfIsNoOrphanAtOnce) {
  auto r = kiv::test::perch_record("alice", "s-1", PerchState::Live);
  r.parent_pid = static_cast<std::uint32_t>(::getpid());
  kiv::test::write_perch("alice", r);
  auto s = WrapperState::make("alice", 1200, 0, "n");
  EXPECT_FALSE(s.check_orphan());
  // classify_orphan_return passes its argument through, true for true and false for false.
  EXPECT_TRUE(orphan::classify_orphan_return(true));
  EXPECT_FALSE(orphan::classify_orphan_return(false));
}

// ---- cleanup ---------------------------------------------------------------

class CleanupTest : public TempHomeTest {};

// cleanup removes the psyche's ready file and keeps its info record; the wrapper pid file is
// removed only when it holds this process's pid.
TEST_F(CleanupTest, SoftStopsThePsycheAndRemovesOnlyItsOwnPidFile) {
  kiv::test::write_perch("alice-psyche", kiv::test::perch_record("alice-psyche", "s", PerchState::Psyche));
  write_file(kivery::ready_file("alice-psyche"), "");
  auto s = WrapperState::make("alice", 1200, 0, "n");

  // Pid 1 marks the file as another process's, so cleanup must leave it.
  ASSERT_TRUE(write_wrapper_pid("alice", 1).ok());  // another process's file
  s.cleanup();
  EXPECT_FALSE(fs::exists(kivery::ready_file("alice-psyche")));
  EXPECT_TRUE(fs::exists(kivery::info_path("alice-psyche")));
  EXPECT_TRUE(fs::exists(psyche_wrapper_pid_file("alice")));

  // Now the file holds this process's pid, and a second cleanup removes it.
  ASSERT_TRUE(write_wrapper_pid("alice", ::getpid()).ok());
  s.cleanup();
  EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alice")));
}

}  // namespace
}  // namespace kiv::live::wrapper
