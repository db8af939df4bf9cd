// The command line from argument list to record: a table of accepted lines
// with their records, a table of refused lines with their reasons, help and
// version requests, and the record conversions on hand-made parse results.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/command_def.hpp"
#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "cli/records.hpp"

namespace kiv::cli {
namespace {

using Args = std::vector<std::string>;
using C = Commands;
using L = LiveCommands;

// Prepends the program word as the first argument, because parse_command_line reads the first word
// as the program name and not as a subcommand. Tests that pass a path here check that usage lines
// take their name from it.
Parsed<Cli> parse(Args words, std::string program = "kiv") {
  words.insert(words.begin(), std::move(program));
  return Cli::parse_command_line(words);
}

// Wraps one command variant in Commands and then Cli, so each table row can state its whole
// expected record and compare it with == against the parse result.
Cli cli_of(C::Variant v) { return Cli{Commands{std::move(v)}}; }
// Live words sit one level deeper: the LiveCommands variant goes inside C::Live before the usual
// Commands and Cli wrapping.
Cli live_of(L::Variant v) { return cli_of(C::Live{LiveCommands{std::move(v)}}); }

// Builds the record that a bare `poll <id>` yields: mode "listen", timeout 500, and every flag and
// optional left at its default. Rows then change only the fields their line sets.
C::Poll default_poll(std::string id) {
  C::Poll p;
  p.id = std::move(id);
  p.mode = "listen";
  p.timeout = 500;
  return p;
}

// One accepted line: the words after the program name, and the record they must turn into.
struct Accepted {
  Args args;
  Cli expected;
};

// Labels each row for SCOPED_TRACE. Each word is quoted, so empty or spaced words stay visible;
// for example {"setup", ""} prints as "kiv 'setup' ''".
std::string joined(const Args& args) {
  std::string s = "kiv";
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

// Every row must parse cleanly and give exactly its record. Rows pin word order, aliases, "--"
// handling, number edge values and text passing.
TEST(CommandLine, AcceptedLinesYieldTheirRecords) {
  // Positional MODE given explicitly plus three options; pulse_interval holds 1200 because
  // "--pulse-interval 1200" appears in the row.
  auto poll_psyche = default_poll("p");
  poll_psyche.psyche = true;
  poll_psyche.pulse_interval = 1200;
  poll_psyche.once = true;
  // One record serves three rows, because "--live" may stand before the id, after it, or after
  // MODE.
  auto poll_live = default_poll("p");
  poll_live.live = true;
  // The largest unsigned 64-bit value must be accepted, both plain and with a leading '+'.
  auto poll_max = default_poll("x");
  poll_max.timeout = 18446744073709551615ull;
  // Every poll option at once, given in scrambled order in its row. session_id is set to an empty
  // string, not left empty, because "--session-id=" supplies an empty value; "--timeout=" is
  // refused instead, since an empty string is no number. pulse_interval 0 shows that zero is
  // accepted.
  auto poll_all = default_poll("a");
  poll_all.mode = "other";
  poll_all.setup = poll_all.live = poll_all.psyche = poll_all.once = true;
  poll_all.timeout = 7;
  poll_all.session_id = "";
  poll_all.pulse_interval = 0;

  // Points to note in the rows below. "deliver" builds the same Send record as "send", and "ask"
  // the same Ring record as "ring". After "--", words starting with a dash count as positionals,
  // and a lone "-" is positional without it. In new-alarm, once the message list has begun,
  // "--message-file" and "--" are kept as message text, while "--message-file" before the list
  // sets the path. context-save keeps "--period" inside its summary. The u32 GEN field takes
  // 4294967295.
  const std::vector<Accepted> table = {
      {{"setup", "a"}, cli_of(C::Setup{"a", "listen"})},
      {{"setup", "a", "capsule"}, cli_of(C::Setup{"a", "capsule"})},
      {{"setup", ""}, cli_of(C::Setup{"", "listen"})},
      {{"poll", "a"}, cli_of(default_poll("a"))},
      {{"poll", "p", "listen", "--psyche", "--pulse-interval", "1200", "--once"}, cli_of(poll_psyche)},
      {{"poll", "--live", "p"}, cli_of(poll_live)},
      {{"poll", "p", "--live"}, cli_of(poll_live)},
      {{"poll", "p", "listen", "--live"}, cli_of(poll_live)},
      {{"poll", "x", "--timeout", "18446744073709551615"}, cli_of(poll_max)},
      {{"poll", "x", "--timeout=+18446744073709551615"}, cli_of(poll_max)},
      {{"poll", "--once", "--timeout=7", "a", "--setup", "--session-id=", "--psyche", "other", "--live",
        "--pulse-interval", "0"},
       cli_of(poll_all)},
      {{"send", "a"}, cli_of(C::Send{"a", std::nullopt, std::nullopt, false})},
      {{"deliver", "a", "b"}, cli_of(C::Send{"a", "b", std::nullopt, false})},
      {{"send", "t", "--reply-to", "s", "--deferred"}, cli_of(C::Send{"t", std::nullopt, "s", true})},
      {{"send", "--", "-t", "-f"}, cli_of(C::Send{"-t", "-f", std::nullopt, false})},
      {{"send", "a", "-"}, cli_of(C::Send{"a", "-", std::nullopt, false})},
      {{"ask", "a"}, cli_of(C::Ring{"a", std::nullopt})},
      {{"ring", "a", "b"}, cli_of(C::Ring{"a", "b"})},
      {{"list"}, cli_of(C::List{false})},
      {{"list", "--online"}, cli_of(C::List{true})},
      {{"whoami"}, cli_of(C::Whoami{})},
      {{"stop"}, cli_of(C::Stop{std::nullopt, false})},
      {{"stop", "--all"}, cli_of(C::Stop{std::nullopt, true})},
      {{"cleanup-session"}, cli_of(C::CleanupSession{})},
      {{"cleanup-session", "u-1"}, cli_of(C::CleanupSession{"u-1"})},
      {{"gsd-setup"}, cli_of(C::GsdSetup{})},
      {{"reboot", "r"}, cli_of(C::Reboot{"r"})},
      {{"signoff", "x"}, cli_of(C::Signoff{"x", std::nullopt})},
      {{"stash", "x", "yes"}, cli_of(C::Stash{"x", "yes"})},
      {{"reply", "s"}, cli_of(C::Reply{"s", std::nullopt})},
      {{"session-resume"}, cli_of(C::SessionResume{})},
      {{"plugin-session-start"}, cli_of(C::PluginSessionStart{})},
      {{"new-alarm", "x", "+1h", "body", "reminder"}, cli_of(C::NewAlarm{"x", "+1h", std::nullopt, {"body", "reminder"}})},
      {{"new-alarm", "x", "+30m", "--message-file", "m.txt"}, cli_of(C::NewAlarm{"x", "+30m", "m.txt", {}})},
      {{"new-alarm", "--message-file=m.txt", "x", "+30m"}, cli_of(C::NewAlarm{"x", "+30m", "m.txt", {}})},
      {{"new-alarm", "x", "+1h", "note", "--message-file", "f"},
       cli_of(C::NewAlarm{"x", "+1h", std::nullopt, {"note", "--message-file", "f"}})},
      {{"new-alarm", "x", "+1h", "--", "-y"}, cli_of(C::NewAlarm{"x", "+1h", std::nullopt, {"-y"}})},
      {{"new-alarm", "x", "+1h", "a", "--", "-h", "--help", "-V"},
       cli_of(C::NewAlarm{"x", "+1h", std::nullopt, {"a", "--", "-h", "--help", "-V"}})},
      {{"hook-subagent-start"}, cli_of(C::HookSubagentStart{})},
      {{"hook-subagent-stop"}, cli_of(C::HookSubagentStop{})},
      {{"list-working"}, cli_of(C::ListWorking{})},
      {{"list-working", "me"}, cli_of(C::ListWorking{"me"})},
      {{"_psyche-wrapper", "s", "1200", "4294967295", "n"}, cli_of(C::PsycheWrapper{"s", 1200, 4294967295u, "n"})},
      {{"_psyche-wrapper", "s", "1200", "+7", "n"}, cli_of(C::PsycheWrapper{"s", 1200, 7, "n"})},
      {{"_spine-wrapper", "sp", "to"}, cli_of(C::SpineWrapper{"sp", "to"})},
      {{"_touch-wrapper", "sp", "to"}, cli_of(C::TouchWrapper{"sp", "to"})},
      {{"hook-check"}, cli_of(C::HookCheck{})},
      {{"hook-idle"}, cli_of(C::HookIdle{})},
      {{"hook-prompt"}, cli_of(C::HookPrompt{})},
      {{"doctor", "--fix"}, cli_of(C::Doctor{true})},
      {{"_echo-commune", "u", "s", "p"}, cli_of(C::EchoCommune{"u", "s", "p"})},
      // live words
      {{"live", "start", "a"}, live_of(L::Start{"a", std::nullopt})},
      {{"live", "start", ""}, live_of(L::Start{"", std::nullopt})},
      {{"live", "start", "--period", "60", "a"}, live_of(L::Start{"a", 60})},
      {{"live", "stop"}, live_of(L::Stop{std::nullopt, false})},
      {{"live", "stop", "a", "--all"}, live_of(L::Stop{"a", true})},
      {{"live", "list"}, live_of(L::List{})},
      {{"live", "commune"}, live_of(L::Commune{})},
      {{"live", "commune", "me"}, live_of(L::Commune{"me"})},
      {{"live", "pulse-wait", "18446744073709551615"}, live_of(L::PulseWait{18446744073709551615ull})},
      {{"live", "pulse-wait", "+7"}, live_of(L::PulseWait{7})},
      {{"live", "list-psyches"}, live_of(L::ListPsyches{})},
      {{"live", "context-save", "a"}, live_of(L::ContextSave{"a", {}})},
      {{"live", "context-save", "a", "fixed", "the", "--period", "flag"},
       live_of(L::ContextSave{"a", {"fixed", "the", "--period", "flag"}})},
      {{"live", "psyche-download"}, live_of(L::PsycheDownload{})},
      {{"live", "clear-psyche", "a"}, live_of(L::ClearPsyche{"a"})},
      {{"live", "revive", "a", "--period=5"}, live_of(L::Revive{"a", 5})},
      {{"live", "boot-spine", "b"}, live_of(L::BootSpine{"b"})},
      {{"live", "signoff", "a"}, live_of(L::Signoff{"a", std::nullopt, std::nullopt})},
      {{"live", "signoff", "a", "yes", "-m", "bye"}, live_of(L::Signoff{"a", "yes", "bye"})},
      {{"live", "signoff", "-mbye", "a"}, live_of(L::Signoff{"a", std::nullopt, "bye"})},
      {{"live", "signoff", "a", "-m=bye"}, live_of(L::Signoff{"a", std::nullopt, "bye"})},
      {{"live", "signoff", "a", "--message", "bye now"}, live_of(L::Signoff{"a", std::nullopt, "bye now"})},
      {{"live", "signoff", "a", "--message=-dash"}, live_of(L::Signoff{"a", std::nullopt, "-dash"})},
      {{"live", "amend-signoff", "a", "more", "notes"}, live_of(L::AmendSignoff{"a", {"more", "notes"}})},
      {{"live", "amend-signoff", "a"}, live_of(L::AmendSignoff{"a", {}})},
      {{"live", "fork", "src", "dst"}, live_of(L::Fork{"src", "dst", std::nullopt})},
      {{"live", "fork", "src", "dst", "--period", "120"}, live_of(L::Fork{"src", "dst", 120})},
      {{"live", "pick-spec"}, live_of(L::PickSpec{})},
      {{"live", "pick-spec", "--resolve", "name"}, live_of(L::PickSpec{"name"})},
      // Texts pass unchanged, non-ASCII included.
      {{"setup", "caf\xC3\xA9 \xE2\x80\x94 x"}, cli_of(C::Setup{"caf\xC3\xA9 \xE2\x80\x94 x", "listen"})},
  };
  // ASSERT_TRUE returns from the whole test, so the first row that fails to parse ends the run;
  // later rows go unchecked until it passes.
  for (const auto& row : table) {
    SCOPED_TRACE(joined(row.args));
    auto r = parse(row.args);
    // On failure the streamed error text shows the parser's full report for that line.
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Records compare with ==, so both sides are also printed through debug_string to show which
    // field differs.
    EXPECT_EQ(r.value(), row.expected) << "got      " << debug_string(r.value()) << "\nexpected "
                                       << debug_string(row.expected);
  }
}

// One refused line: the expected ErrorKind, a substring that must appear in the error message, and
// the tip text, or an empty string when no tip line may appear at all.
struct Refused {
  Args args;
  ErrorKind kind;
  std::string reason;  // must appear in the first line ("error: ...")
  std::string tip;     // must appear as "  tip: ..." when not empty
};

// Every refused line must give a usage error: exit code 2, output to stderr, the reason in the
// message, an exact tip or none, then the usage line and the pointer to --help.
TEST(CommandLine, RefusedLinesReportTheirReasons) {
  // The shared message for text that is not a number. It also covers "5s", "-2.5", and a "-5" that
  // reached a number field through "--".
  const std::string digit = "invalid digit found in string";
  // Subcommand matching is case-sensitive: "Poll" is refused but gets a tip toward "poll". "-V"
  // after a subcommand is an unknown argument, while "-V" at the root asks for the version. A "-5"
  // after pulse-wait reads as an unknown option, but after "--" it is a bad number. After
  // --period, "-1" is taken as the value and refused with a tip, yet "-x" or "--all" leaves
  // --period without a value. A prefix such as "--onc" gets a similar-argument tip, and "--zzz"
  // gets the value tip only where the command takes positionals ("poll", not "list").
  const std::vector<Refused> table = {
      {{"pol", "a"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'pol'", "a similar subcommand exists: 'poll'"},
      {{"Poll", "a"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'Poll'", "a similar subcommand exists: 'poll'"},
      {{"nosuchword"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'nosuchword'", ""},
      {{"send"}, ErrorKind::MissingRequiredArgument, "the following required arguments were not provided:\n  <TARGET>", ""},
      {{"send", "a", "b", "c"}, ErrorKind::UnknownArgument, "unexpected argument 'c' found", ""},
      {{"poll", "-V"}, ErrorKind::UnknownArgument, "unexpected argument '-V' found", "to pass '-V' as a value, use '-- -V'"},
      {{"poll", "a", "--timeout", "abc"}, ErrorKind::InvalidValue,
       "invalid value 'abc' for '--timeout <TIMEOUT>': " + digit, ""},
      {{"poll", "a", "--timeout", "5s"}, ErrorKind::InvalidValue, digit, ""},
      {{"poll", "a", "--timeout", "18446744073709551616"}, ErrorKind::InvalidValue,
       "number too large to fit in target type", ""},
      {{"poll", "a", "--timeout", ""}, ErrorKind::InvalidValue, "cannot parse integer from empty string", ""},
      {{"poll", "a", "--timeout="}, ErrorKind::InvalidValue, "cannot parse integer from empty string", ""},
      {{"poll", "a", "--timeout"}, ErrorKind::MissingValue,
       "a value is required for '--timeout <TIMEOUT>' but none was supplied", ""},
      {{"poll", "a", "--session-id", "-x"}, ErrorKind::MissingValue,
       "a value is required for '--session-id <SESSION_ID>' but none was supplied",
       "to pass '-x' as a value, use '--session-id=-x'"},
      {{"poll", "a", "--once", "--once"}, ErrorKind::ArgumentRepeated,
       "the argument '--once' cannot be used multiple times", ""},
      {{"poll", "a", "--once=yes"}, ErrorKind::UnexpectedValue,
       "unexpected value 'yes' for '--once' found; no more were expected", ""},
      {{"poll", "a", "--onc"}, ErrorKind::UnknownArgument, "unexpected argument '--onc' found",
       "a similar argument exists: '--once'"},
      {{"poll", "a", "--zzz"}, ErrorKind::UnknownArgument, "unexpected argument '--zzz' found",
       "to pass '--zzz' as a value, use '-- --zzz'"},
      {{"list", "--zzz"}, ErrorKind::UnknownArgument, "unexpected argument '--zzz' found", ""},
      {{"--onlin", "list"}, ErrorKind::UnknownArgument, "unexpected argument '--onlin' found", "'list --online' exists"},
      // The subcommand word that stands first wins.
      {{"--onlin", "doctor", "list"}, ErrorKind::UnknownArgument, "unexpected argument '--onlin' found",
       "'list --online' exists"},
      {{"--al", "live", "stop"}, ErrorKind::UnknownArgument, "unexpected argument '--al' found", "'stop --all' exists"},
      {{"--", "poll"}, ErrorKind::UnknownArgument, "unexpected argument 'poll' found",
       "subcommand 'poll' exists; to use it, remove the '--' before it"},
      {{"live", "--", "start"}, ErrorKind::UnknownArgument, "unexpected argument 'start' found",
       "subcommand 'start' exists; to use it, remove the '--' before it"},
      {{"_psyche-wrapper", "s", "1200", "4294967296", "n"}, ErrorKind::InvalidValue,
       "invalid value '4294967296' for '<GEN>': 4294967296 is not in 0..=4294967295", ""},
      {{"_psyche-wrapper", "s", "1200", "--", "-1", "n"}, ErrorKind::InvalidValue, "-1 is not in 0..=4294967295", ""},
      {{"_psyche-wrapper", "s", "1200", "7"}, ErrorKind::MissingRequiredArgument, "\n  <SESSION_NAME>", ""},
      {{"_psyche-wrapper", "s", "x", "7", "n"}, ErrorKind::InvalidValue, "for '<PERIOD>': " + digit, ""},
      {{"_echo-commune", "u"}, ErrorKind::MissingRequiredArgument,
       "not provided:\n  <SELF_ID>\n  <PSYCHE_ID>", ""},
      {{"new-alarm", "x"}, ErrorKind::MissingRequiredArgument, "\n  <TIME_SPEC>", ""},
      {{"new-alarm", "x", "+1h", "--message-file", ""}, ErrorKind::InvalidValue,
       "invalid value '' for '--message-file <MESSAGE_FILE>'", ""},
      {{"new-alarm", "x", "+1h", "--message-file="}, ErrorKind::InvalidValue, "--message-file <MESSAGE_FILE>", ""},
      {{"new-alarm", "x", "+1h", "-y"}, ErrorKind::UnknownArgument, "unexpected argument '-y' found",
       "to pass '-y' as a value, use '-- -y'"},
      // A trailing list shows the value tip even when a similar option exists.
      {{"new-alarm", "x", "+1h", "--message-fil", "f"}, ErrorKind::UnknownArgument,
       "unexpected argument '--message-fil' found", "to pass '--message-fil' as a value, use '-- --message-fil'"},
      {{"stop", "a", "b"}, ErrorKind::UnknownArgument, "unexpected argument 'b' found", ""},
      {{"whoami", "x"}, ErrorKind::UnknownArgument, "unexpected argument 'x' found", ""},
      // The hook words take nothing more, though their bare lines skip the tree.
      {{"hook-check", "x"}, ErrorKind::UnknownArgument, "unexpected argument 'x' found", ""},
      {{"hook-subagent-stop", "--", "x"}, ErrorKind::UnknownArgument, "unexpected argument 'x' found", ""},
      {{"hook-prompt", "-x"}, ErrorKind::UnknownArgument, "unexpected argument '-x' found", ""},
      {{"-x"}, ErrorKind::UnknownArgument, "unexpected argument '-x' found", ""},
      {{"live", "-V"}, ErrorKind::UnknownArgument, "unexpected argument '-V' found", ""},
      {{"live", "--"}, ErrorKind::MissingSubcommand, "'kiv live' requires a subcommand but one was not provided", ""},
      {{"live", "timed-pulse", "a", "+1h", "body"}, ErrorKind::InvalidSubcommand,
       "unrecognized subcommand 'timed-pulse'", ""},
      {{"live", "Start"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'Start'",
       "a similar subcommand exists: 'start'"},
      {{"live", "sta"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'sta'",
       "some similar subcommands exist: 'stop', 'start'"},
      {{"live", "commune", "a", "body"}, ErrorKind::UnknownArgument, "unexpected argument 'body' found", ""},
      {{"live", "pulse-wait"}, ErrorKind::MissingRequiredArgument, "\n  <SECONDS>", ""},
      {{"live", "pulse-wait", "18446744073709551616"}, ErrorKind::InvalidValue,
       "number too large to fit in target type", ""},
      {{"live", "pulse-wait", "5s"}, ErrorKind::InvalidValue, digit, ""},
      {{"live", "pulse-wait", "-5"}, ErrorKind::UnknownArgument, "unexpected argument '-5' found",
       "to pass '-5' as a value, use '-- -5'"},
      {{"live", "pulse-wait", "--", "-5"}, ErrorKind::InvalidValue, digit, ""},
      {{"live", "context-save", "a", "-x"}, ErrorKind::UnknownArgument, "unexpected argument '-x' found",
       "to pass '-x' as a value, use '-- -x'"},
      {{"live", "fork", "a"}, ErrorKind::MissingRequiredArgument, "\n  <NEW_ID>", ""},
      // A number below zero is a wrong value, not a missing one.
      {{"live", "start", "a", "--period", "-1"}, ErrorKind::InvalidValue,
       "invalid value '-1' for '--period <PERIOD>': " + digit, "'--period' takes a whole number of seconds, never below zero"},
      {{"live", "revive", "a", "--period=-5"}, ErrorKind::InvalidValue, "invalid value '-5' for '--period <PERIOD>'",
       "'--period' takes a whole number of seconds, never below zero"},
      {{"live", "fork", "a", "b", "--period", "-2.5"}, ErrorKind::InvalidValue, digit,
       "'--period' takes a whole number of seconds, never below zero"},
      {{"poll", "a", "--timeout", "-5"}, ErrorKind::InvalidValue, "invalid value '-5' for '--timeout <TIMEOUT>'",
       "'--timeout' takes a whole number of milliseconds, never below zero"},
      {{"poll", "a", "--pulse-interval", "-1"}, ErrorKind::InvalidValue, digit,
       "'--pulse-interval' takes a whole number of seconds, never below zero"},
      // An option name after a number option is still no value for it.
      {{"live", "start", "a", "--period", "--all"}, ErrorKind::MissingValue,
       "a value is required for '--period <PERIOD>' but none was supplied", ""},
      {{"live", "start", "a", "--period", "-x"}, ErrorKind::MissingValue,
       "a value is required for '--period <PERIOD>' but none was supplied", ""},
      {{"live", "signoff", "a", "-m"}, ErrorKind::MissingValue,
       "a value is required for '--message <MESSAGE>' but none was supplied", ""},
      {{"live", "signoff", "a", "-z"}, ErrorKind::UnknownArgument, "unexpected argument '-z' found",
       "to pass '-z' as a value, use '-- -z'"},
      {{"help", "nosuch"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'nosuch'", ""},
      {{"help", "live", "nosuch"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'nosuch'", ""},
      {{"help", "-h"}, ErrorKind::UnknownArgument, "unexpected argument '-h' found", ""},
      {{"setup", "\xFF"}, ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", ""},
      {{"\xFF"}, ErrorKind::InvalidUtf8, "invalid UTF-8 was detected", ""},
      {{"new-alarm", "x", "+1h", "ok", "\xC3"}, ErrorKind::InvalidUtf8, "invalid UTF-8 was detected", ""},
  };
  // Each row is checked against the full report format, not only its kind, so the wording of
  // messages and the layout are pinned here.
  for (const auto& row : table) {
    SCOPED_TRACE(joined(row.args));
    auto r = parse(row.args);
    // On an unexpected success, the streamed record shows what the line turned into.
    ASSERT_FALSE(r.ok()) << debug_string(r.value());
    const auto& e = r.error();
    EXPECT_EQ(e.kind, row.kind) << e.text;
    // Every usage error here exits with 2 and writes to stderr, which sets these apart from the
    // display requests tested below, which exit with 0 on stdout.
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_TRUE(e.use_stderr());
    // rfind with start position 0 can only match at the beginning, so this is a prefix test: the
    // text must open with "error: " followed by the message and a newline.
    EXPECT_EQ(e.text.rfind("error: " + e.message + "\n", 0), 0u) << e.text;
    EXPECT_NE(e.message.find(row.reason), std::string::npos) << e.text;
    // A tip is matched as a whole line, with its two-space indent and closing newline, so a longer
    // or shorter tip fails.
    if (!row.tip.empty()) {
      EXPECT_NE(e.text.find("\n  tip: " + row.tip + "\n"), std::string::npos) << e.text;
    } else {
      // An empty tip means the text may hold no "tip:" anywhere.
      EXPECT_EQ(e.text.find("tip:"), std::string::npos) << e.text;
    }
    // Every usage error ends with the usage line and the pointer to --help.
    EXPECT_NE(e.text.find("\n\nUsage: kiv"), std::string::npos) << e.text;
    // ends_with also rules out any trailing text after the --help pointer.
    EXPECT_TRUE(e.text.ends_with("\n\nFor more information, try '--help'.\n")) << e.text;
  }
}

// The usage line names the level where the error arose: a bad GEN shows the _psyche-wrapper usage,
// while an unknown root word shows the root's "[COMMAND]" usage.
TEST(CommandLine, UsageErrorNamesTheCommandWhereItArose) {
  auto r = parse({"_psyche-wrapper", "s", "1200", "4294967296", "n"});
  ASSERT_FALSE(r.ok());
  // Exact text for a value error with no tip: message, blank line, usage, blank line, pointer.
  EXPECT_EQ(r.error().text,
            "error: invalid value '4294967296' for '<GEN>': 4294967296 is not in 0..=4294967295\n"
            "\n"
            "Usage: kiv _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME>\n"
            "\n"
            "For more information, try '--help'.\n");

  // With a tip, the tip sits between two blank lines before the usage.
  auto pol = parse({"pol", "a"});
  ASSERT_FALSE(pol.ok());
  EXPECT_EQ(pol.error().text,
            "error: unrecognized subcommand 'pol'\n"
            "\n"
            "  tip: a similar subcommand exists: 'poll'\n"
            "\n"
            "Usage: kiv [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");

  // "sta" is close to two live words, so the tip switches to the plural wording and lists both.
  auto many = parse({"live", "sta"});
  ASSERT_FALSE(many.ok());
  // Several similar words: least similar first, most similar last.
  EXPECT_NE(many.error().text.find("tip: some similar subcommands exist: 'stop', 'start'\n"), std::string::npos)
      << many.error().text;
  // The usage here is the live level's, because "sta" was refused while matching under "live".
  EXPECT_NE(many.error().text.find("Usage: kiv live <COMMAND>\n"), std::string::npos);
}

// "-55" could read as a cluster of short options. The tip must quote the whole argument as typed
// rather than one letter of it.
TEST(CommandLine, ShortOptionTipUsesTheWholeArgument) {
  auto r = parse({"live", "pulse-wait", "-55"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unexpected argument '-55' found");
  EXPECT_NE(r.error().text.find("tip: to pass '-55' as a value, use '-- -55'"), std::string::npos);
}

// --- help and version ---

struct Display {
  // The words after the program name.
  Args args;
  // The display kind expected, which tells help shown by request from help shown because a line
  // had nothing to run.
  ErrorKind kind;
  std::string first_line;  // about text, or the version line
  std::string usage;       // "Usage: ..." line when a page
};

// Help and version requests come back as errors that are displays: exit code 0, output to stdout.
// Help goes to the page of the level it names, and a help flag wins over everything after it. The
// rows also show that "--help poll" shows the root page, because the flag comes before the word.
// "help deliver" and "ask -h" show the send and ring pages, with usage lines that give the main
// word instead of the alias. The version line is the whole output.
TEST(CommandLine, HelpAndVersionRequestsEndWithAPage) {
  // The first line of the root page; rows compare only this prefix of the page's first line.
  const std::string root_about = "Veziziz kiv messaging for Claude Code";
  const std::string live_about = "Live agent subcommands";
  const std::vector<Display> table = {
      {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, root_about, "Usage: kiv [COMMAND]"},
      {{"-h"}, ErrorKind::DisplayHelp, root_about, "Usage: kiv [COMMAND]"},
      {{"--help"}, ErrorKind::DisplayHelp, root_about, "Usage: kiv [COMMAND]"},
      {{"help"}, ErrorKind::DisplayHelp, root_about, "Usage: kiv [COMMAND]"},
      {{"--help", "poll"}, ErrorKind::DisplayHelp, root_about, "Usage: kiv [COMMAND]"},
      {{"-V"}, ErrorKind::DisplayVersion, "kiv 1.9.13", ""},
      {{"--version"}, ErrorKind::DisplayVersion, "kiv 1.9.13", ""},
      {{"-V", "poll"}, ErrorKind::DisplayVersion, "kiv 1.9.13", ""},
      {{"live"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, live_about, "Usage: kiv live <COMMAND>"},
      {{"help", "live"}, ErrorKind::DisplayHelp, live_about, "Usage: kiv live <COMMAND>"},
      {{"live", "help"}, ErrorKind::DisplayHelp, live_about, "Usage: kiv live <COMMAND>"},
      {{"live", "--help"}, ErrorKind::DisplayHelp, live_about, "Usage: kiv live <COMMAND>"},
      {{"help", "poll"}, ErrorKind::DisplayHelp, "Poll for incoming messages", "Usage: kiv poll [OPTIONS] <ID> [MODE]"},
      // Help wins over missing arguments, and over anything after it.
      {{"poll", "-h"}, ErrorKind::DisplayHelp, "Poll for incoming messages", "Usage: kiv poll [OPTIONS] <ID> [MODE]"},
      {{"poll", "--help", "--timeout", "abc"}, ErrorKind::DisplayHelp, "Poll for incoming messages",
       "Usage: kiv poll [OPTIONS] <ID> [MODE]"},
      {{"help", "live", "start"}, ErrorKind::DisplayHelp, "Start a live agent",
       "Usage: kiv live start [OPTIONS] <ID>"},
      {{"live", "help", "start"}, ErrorKind::DisplayHelp, "Start a live agent",
       "Usage: kiv live start [OPTIONS] <ID>"},
      {{"live", "start", "--help"}, ErrorKind::DisplayHelp, "Start a live agent",
       "Usage: kiv live start [OPTIONS] <ID>"},
      {{"help", "deliver"}, ErrorKind::DisplayHelp, "Send a message to a target perch (fire-and-forget)",
       "Usage: kiv send [OPTIONS] <TARGET> [FROM]"},
      {{"ask", "-h"}, ErrorKind::DisplayHelp, "Send a message and wait for reply (alias: ask)",
       "Usage: kiv ring <TARGET> [FROM]"},
      {{"_psyche-wrapper", "--help"}, ErrorKind::DisplayHelp, "Hidden: Psyche wrapper loop (spawned by live start)",
       "Usage: kiv _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME>"},
      {{"whoami", "-h"}, ErrorKind::DisplayHelp, "Identify which active perch belongs to this session",
       "Usage: kiv whoami"},
      {{"new-alarm", "-h"}, ErrorKind::DisplayHelp, "Schedule a one-shot timed reminder",
       "Usage: kiv new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."},
      {{"live", "signoff", "-h"}, ErrorKind::DisplayHelp, "Graceful signoff with INIT_SIGNOFF",
       "Usage: kiv live signoff [OPTIONS] <ID> [HAS_PSYCHE]"},
      {{"help", "help"}, ErrorKind::DisplayHelp, "Print this message or the help of the given subcommand(s)",
       "Usage: kiv help [COMMAND]..."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(joined(row.args));
    auto r = parse(row.args);
    ASSERT_FALSE(r.ok()) << debug_string(r.value());
    const auto& e = r.error();
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_TRUE(e.is_display());
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_FALSE(e.use_stderr());
    // The first line is cut at the first newline (or is the whole text if there is none), then
    // shortened to the expected length, so the expected text is a prefix of that line.
    EXPECT_EQ(e.text.substr(0, e.text.find('\n')).substr(0, row.first_line.size()), row.first_line) << e.text;
    if (row.usage.empty()) {
      // A version display is just the one line and its newline, with no page around it.
      EXPECT_EQ(e.text, row.first_line + "\n");
    } else {
      // The usage line must stand after a blank line as its own line.
      EXPECT_NE(e.text.find("\n\n" + row.usage + "\n"), std::string::npos) << e.text;
      // A page ends with exactly one newline, with no blank line after the last entry.
      EXPECT_TRUE(e.text.ends_with("\n") && !e.text.ends_with("\n\n")) << e.text;
    }
  }
}

// Help pages laid out at the width used for piped output.
std::string page_for(const Args& args) {
  // Calls match_args directly with default ParseOptions, so the first argument is already a word
  // and not a program name; usage lines then show the root's own word.
  ParseOptions options;
  auto r = match_args(root_command(), args, options);
  // Help always ends the match as an error carrying the page. If matching ever succeeds, an empty
  // string is returned so the page comparisons fail.
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().text;
}

// The root page lists only words that are not hidden, in declared order, with their about texts
// aligned in one column, then the root options.
TEST(HelpPages, RootListsVisibleWordsOnly) {
  const std::string page = page_for({"--help"});
  const std::string expected_start =
      "Veziziz kiv messaging for Claude Code\n"
      "\n"
      "Usage: kiv [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  setup                 Register a perch (listener inbox)\n"
      "  poll                  Poll for incoming messages\n"
      "  send                  Send a message to a target perch (fire-and-forget)\n"
      "  ring                  Send a message and wait for reply (alias: ask)\n"
      "  list                  List active perches\n"
      "  whoami                Identify which active perch belongs to this session\n"
      "  stop                  Stop a perch or all perches\n"
      "  cleanup-session       Clean up a session\n"
      "  gsd-setup             Set up GSD workflow\n"
      "  reboot                Reboot an agent\n"
      "  session-resume        Resume a session\n"
      "  plugin-session-start  Plugin SessionStart hook handler (env var injection + session-resume)\n"
      "  live                  Live agent subcommands\n"
      "  new-alarm             Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse "
      "subcommand; relocated under $KIV because the Self listener owns firing. See Phase 18.7)\n"
      "  list-working          List active working perches\n"
      "  doctor                Run diagnostic checks on kiv/zem health\n"
      "  help                  Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  // Compared byte for byte, including the column padding and the long new-alarm text that stays on
  // one line at this width.
  EXPECT_EQ(page, expected_start);
  // Prefixing two spaces aims at the command column, so a word that only appears inside a
  // description, such as "ask" in "(alias: ask)", is not counted as a listed word.
  for (const char* hidden : {"signoff", "stash", "reply", "hook-", "_psyche-wrapper", "_spine-wrapper",
                             "_touch-wrapper", "_echo-commune", "deliver", "ask "}) {
    EXPECT_EQ(page.find(std::string("  ") + hidden), std::string::npos) << hidden;
  }
}

// The poll page shows MODE's default in brackets and appends "[default: 500]" to the timeout help
// even though that help already names the default. On this page each option's help, -h included,
// sits on its own line below the option name, at a deeper indent.
TEST(HelpPages, PollShowsDefaultsAndPutsLongHelpBelowNames) {
  EXPECT_EQ(page_for({"poll", "--help"}),
            "Poll for incoming messages\n"
            "\n"
            "Usage: kiv poll [OPTIONS] <ID> [MODE]\n"
            "\n"
            "Arguments:\n"
            "  <ID>\n"
            "  [MODE]  [default: listen]\n"
            "\n"
            "Options:\n"
            "      --setup\n"
            "      --live\n"
            "      --psyche\n"
            "      --timeout <TIMEOUT>\n"
            "          TCP accept timeout in milliseconds (default: 500) [default: 500]\n"
            "      --session-id <SESSION_ID>\n"
            "          Use this session ID instead of generating one (accepts Claude Code UUID)\n"
            "      --pulse-interval <PULSE_INTERVAL>\n"
            "          Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
            "message\n"
            "      --once\n"
            "          Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
            "behavior is stream mode (long-running, one <EVENT> line per delivery)\n"
            "  -h, --help\n"
            "          Print help\n");
  // -h and --help show the same page.
  EXPECT_EQ(page_for({"poll", "-h"}), page_for({"poll", "--help"}));
}

// These pages are compared byte for byte; the non-ASCII bytes in the argument help pass through
// unchanged. Unlike the poll page, fork's options keep their help on the same line as the name.
TEST(HelpPages, LiveWordsShowTheirExactTexts) {
  EXPECT_EQ(page_for({"live", "fork", "--help"}),
            "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
            "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
            "id_validate regex\n"
            "\n"
            "Usage: kiv live fork [OPTIONS] <SRC> <NEW_ID>\n"
            "\n"
            "Arguments:\n"
            "  <SRC>     Source agent ID \xE2\x80\x94 must have an existing context file in psyches/tracked/\n"
            "  <NEW_ID>  New agent ID \xE2\x80\x94 must not already have an kivery perch\n"
            "\n"
            "Options:\n"
            "      --period <PERIOD>\n"
            "  -h, --help             Print help\n");
  EXPECT_EQ(page_for({"live", "signoff", "-h"}),
            "Graceful signoff with INIT_SIGNOFF\n"
            "\n"
            "Usage: kiv live signoff [OPTIONS] <ID> [HAS_PSYCHE]\n"
            "\n"
            "Arguments:\n"
            "  <ID>\n"
            "  [HAS_PSYCHE]\n"
            "\n"
            "Options:\n"
            "  -m, --message <MESSAGE>  Optional final commune message bundled with signoff\n"
            "  -h, --help               Print help\n");
  // Reached through "help live pick-spec"; the test checks that the about text and the --resolve
  // help each appear as a whole line.
  const std::string pick = page_for({"help", "live", "pick-spec"});
  EXPECT_NE(pick.find("Build an AskUserQuestion-ready JSON spec for /zem:live no-arg picker. Without --resolve, "
                      "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
                      "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
                      "name\n"),
            std::string::npos);
  EXPECT_NE(pick.find("Resolve a user-typed agent name against project + kivery state. When set, output kind is "
                      "\"resolve\" instead of auto/pick/prompt-new\n"),
            std::string::npos);

  // With no word after "live", the live page is shown, since "live" requires a subcommand and
  // shows help when empty.
  const std::string live = page_for({"live"});
  std::size_t at = 0;
  // Each search starts just past the previous match, so the words must appear in this order. The
  // leading newline with two spaces and the trailing space match only entries in the command list.
  // "help" comes last, after the fifteen declared words.
  for (const char* word : {"start", "stop", "list", "commune", "pulse-wait", "list-psyches", "context-save",
                           "psyche-download", "clear-psyche", "revive", "boot-spine", "signoff", "amend-signoff",
                           "fork", "pick-spec", "help"}) {
    auto next = live.find(std::string("\n  ") + word + " ", at);
    ASSERT_NE(next, std::string::npos) << word;
    at = next + 1;
  }
  // The version option belongs to the root only, so the live page has no --version entry.
  EXPECT_EQ(live.find("--version"), std::string::npos);
}

// With the width set to 60 in HelpStyle, every line of the poll page must fit in 60 characters.
TEST(HelpPages, WrappedForATerminal) {
  ParseOptions options;
  options.style = HelpStyle{60, true};
  auto r = match_args(root_command(), {"poll", "--help"}, options);
  ASSERT_FALSE(r.ok());
  std::istringstream lines(r.error().text);
  std::string line;
  bool saw_continuation = false;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 60u) << line;
    // This exact line proves that long help wraps onto continuation lines at the ten-space help
    // indent, and is not just cut off.
    if (line == "          mode for Bash fallback callers). Default behavior") saw_continuation = true;
  }
  EXPECT_TRUE(saw_continuation) << r.error().text;
}

// The usage lines use only the last path part of the program word, extension kept: both
// "C:/tools/bin/kiv.exe" and "/opt/x/kiv.exe" become "kiv.exe".
TEST(ProgramName, UsageLinesFollowTheNameGiven) {
  auto r = parse({"poll"}, "C:/tools/bin/kiv.exe");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("\nUsage: kiv.exe poll [OPTIONS] <ID> [MODE]\n"), std::string::npos)
      << r.error().text;

  // The same holds when the help subcommand leads to a nested page.
  auto h = parse({"help", "live", "start"}, "/opt/x/kiv.exe");
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().text.find("\nUsage: kiv.exe live start [OPTIONS] <ID>\n"), std::string::npos);

  // The version line always names the root's own word.
  auto v = parse({"-V"}, "/opt/x/kiv.exe");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text, "kiv 1.9.13\n");

  // A name that is not valid UTF-8 falls back to the root's word.
  auto bad = parse({"poll"}, "/opt/\xFF\xFE");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("\nUsage: kiv poll "), std::string::npos);

  // No arguments at all: no program name, the root's help.
  auto none = Cli::parse_command_line({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_NE(none.error().text.find("\nUsage: kiv [COMMAND]\n"), std::string::npos);
}

// A lone "--" is a full line with no subcommand: it parses cleanly to a record whose command is
// empty. An empty line, by contrast, shows the root help.
TEST(CommandLine, EscapeAloneAtTheRootChoosesNothing) {
  auto r = parse({"--"});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(r.value().command.has_value());
}

// --- the conversions on hand-made parse results ---

ParseResult level_with(std::vector<std::pair<std::string, ValueKind>> defs) {
  // Defines each id with its kind but adds no values, so conversions run against a level where
  // every field is absent unless a test adds values afterward.
  ParseResult r;
  for (const auto& [id, kind] : defs) r.define(id, kind);
  return r;
}

// Cli treats a missing word as a valid empty command, while Commands and LiveCommands each require
// one and report MissingSubcommand.
TEST(Conversion, NoSelectedWord) {
  ParseResult empty;
  auto cli = Cli::from_parse_result(empty);
  ASSERT_TRUE(cli.ok());
  EXPECT_FALSE(cli.value().command.has_value());

  // A fresh result is used for each call, because conversion takes values out of the result it
  // reads.
  ParseResult empty2;
  auto cmd = Commands::from_parse_result(empty2);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(cmd.error().message, "a subcommand is required but one was not provided");

  ParseResult empty3;
  auto live = LiveCommands::from_parse_result(empty3);
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().message, "a subcommand is required but one was not provided");
}

// The same unknown word is accepted by Cli, as no command, but refused by Commands as
// InvalidSubcommand.
TEST(Conversion, UnknownWords) {
  ParseResult top;
  top.set_subcommand("nosuch", ParseResult{});
  // Not one of the 28 words: the whole line has no command.
  auto cli = Cli::from_parse_result(top);
  ASSERT_TRUE(cli.ok());
  EXPECT_FALSE(cli.value().command.has_value());

  ParseResult top2;
  top2.set_subcommand("nosuch", ParseResult{});
  auto cmd = Commands::from_parse_result(top2);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(cmd.error().message, "the subcommand 'nosuch' wasn't recognized");

  // A live word error passes through Commands unchanged.
  ParseResult live_level;
  // The unknown word sits one level down, under "live", so the failure comes from LiveCommands and
  // reaches Cli with its kind and message unchanged.
  live_level.set_subcommand("timed-pulse", ParseResult{});
  ParseResult top3;
  top3.set_subcommand("live", std::move(live_level));
  auto cli3 = Cli::from_parse_result(top3);
  ASSERT_FALSE(cli3.ok());
  EXPECT_EQ(cli3.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(cli3.error().message, "the subcommand 'timed-pulse' wasn't recognized");

  // "live" with an empty level below it fails as a missing subcommand, not as an empty command.
  ParseResult top4;
  top4.set_subcommand("live", ParseResult{});
  auto cli4 = Cli::from_parse_result(top4);
  ASSERT_FALSE(cli4.ok());
  EXPECT_EQ(cli4.error().kind, ErrorKind::MissingSubcommand);
}

TEST(Conversion, FirstMissingFieldIsReportedAndLaterOnesAreNotTaken) {
  using K = ValueKind;
  // session_uuid and psyche_id have values and self_id, between them, does not; the error names
  // self_id, so a missing field does not stop the one before it from being read.
  ParseResult echo = level_with({{"session_uuid", K::Text}, {"self_id", K::Text}, {"psyche_id", K::Text}});
  echo.add_value("session_uuid", std::string("u"));
  echo.add_value("psyche_id", std::string("p"));
  ParseResult top;
  top.set_subcommand("_echo-commune", std::move(echo));
  auto r = Cli::from_parse_result(top);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: self_id");

  struct Case {
    std::string word;
    std::vector<std::pair<std::string, ValueKind>> defs;
    std::string missing;
  };
  // Each case defines the fields but gives none of them values, so the error names the first field
  // in record order that is required. A flag counts too: "list" and "doctor" report their only
  // flag when the flag has no value recorded.
  const std::vector<Case> cases = {
      {"setup", {{"id", K::Text}, {"mode", K::Text}}, "id"},
      {"poll",
       {{"id", K::Text}, {"mode", K::Text}, {"setup", K::Flag}, {"live", K::Flag}, {"psyche", K::Flag},
        {"timeout", K::U64}, {"session_id", K::Text}, {"pulse_interval", K::U64}, {"once", K::Flag}},
       "id"},
      {"send", {{"target", K::Text}, {"from", K::Text}, {"reply_to", K::Text}, {"deferred", K::Flag}}, "target"},
      {"list", {{"online", K::Flag}}, "online"},
      {"doctor", {{"fix", K::Flag}}, "fix"},
      {"_psyche-wrapper", {{"self_id", K::Text}, {"period", K::U64}, {"gen", K::U32}, {"session_name", K::Text}},
       "self_id"},
      {"_echo-commune", {{"session_uuid", K::Text}, {"self_id", K::Text}, {"psyche_id", K::Text}}, "session_uuid"},
  };
  // Each case builds its own top level, since conversion consumes the level it reads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ParseResult top_c;
    top_c.set_subcommand(c.word, level_with(c.defs));
    auto rc = Commands::from_parse_result(top_c);
    ASSERT_FALSE(rc.ok());
    EXPECT_EQ(rc.error().message, "the following required argument was not provided: " + c.missing);
  }

  // Later fields of _psyche-wrapper: the first missing in field order.
  ParseResult wrapper = level_with({{"self_id", K::Text}, {"period", K::U64}, {"gen", K::U32}, {"session_name", K::Text}});
  wrapper.add_value("self_id", std::string("s"));
  wrapper.add_value("period", std::uint64_t{5});
  wrapper.add_value("session_name", std::string("n"));
  ParseResult top_w;
  top_w.set_subcommand("_psyche-wrapper", std::move(wrapper));
  auto rw = Commands::from_parse_result(top_w);
  ASSERT_FALSE(rw.ok());
  EXPECT_EQ(rw.error().message, "the following required argument was not provided: gen");

  // The live words that can fail, each with its first field.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, ValueKind>>>> live_cases = {
      {"start", {{"id", K::Text}, {"period", K::U64}}},
      {"stop", {{"id", K::Text}, {"all", K::Flag}}},
      {"pulse-wait", {{"seconds", K::U64}}},
      {"context-save", {{"self_id", K::Text}, {"summary", K::List}}},
      {"fork", {{"src", K::Text}, {"new_id", K::Text}, {"period", K::U64}}},
  };
  // Kept parallel to live_cases by index, so the two lists must stay the same length and order.
  const std::vector<std::string> live_missing = {"id", "all", "seconds", "self_id", "src"};
  for (std::size_t i = 0; i < live_cases.size(); ++i) {
    SCOPED_TRACE(live_cases[i].first);
    ParseResult live_level;
    live_level.set_subcommand(live_cases[i].first, level_with(live_cases[i].second));
    auto rl = LiveCommands::from_parse_result(live_level);
    ASSERT_FALSE(rl.ok());
    EXPECT_EQ(rl.error().message, "the following required argument was not provided: " + live_missing[i]);
  }
  // With src present, fork's next required field new_id is reported; period, which comes after it
  // and is optional, does not matter.
  ParseResult fork = level_with({{"src", K::Text}, {"new_id", K::Text}, {"period", K::U64}});
  fork.add_value("src", std::string("a"));
  ParseResult live_level;
  live_level.set_subcommand("fork", std::move(fork));
  auto rf = LiveCommands::from_parse_result(live_level);
  ASSERT_FALSE(rf.ok());
  EXPECT_EQ(rf.error().message, "the following required argument was not provided: new_id");
}

// An optional path with no value becomes an empty optional, and a list with no values becomes an
// empty list; neither counts as missing.
TEST(Conversion, OptionalFieldsAndListsWithoutValues) {
  using K = ValueKind;
  ParseResult alarm = level_with({{"self_id", K::Text}, {"time_spec", K::Text}, {"message_file", K::Path}, {"message", K::List}});
  alarm.add_value("self_id", std::string("x"));
  alarm.add_value("time_spec", std::string("+1h"));
  ParseResult top;
  top.set_subcommand("new-alarm", std::move(alarm));
  auto r = Cli::from_parse_result(top);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), cli_of(C::NewAlarm{"x", "+1h", std::nullopt, {}}));
}

// A conversion error is framed with the root's usage line whatever word it came from, since it is
// formatted from the message alone.
TEST(Conversion, ErrorReportIsFramedAgainstTheRoot) {
  EXPECT_EQ(format_conversion_error("the following required argument was not provided: id"),
            "error: the following required argument was not provided: id\n"
            "\n"
            "Usage: kiv [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
}

// Each take removes what it returns: a second take_text gives no value, a second take_list gives
// an empty list, and a second take_subcommand gives nothing. Values added to a list id come back
// in the order they were added.
TEST(ParseResultTaking, ValuesAreTakenOnce) {
  ParseResult r = level_with({{"id", ValueKind::Text}, {"m", ValueKind::List}});
  r.add_value("id", std::string("a"));
  r.add_value("m", std::string("x"));
  r.add_value("m", std::string("y"));
  EXPECT_EQ(r.take_text("id"), "a");
  EXPECT_EQ(r.take_text("id"), std::nullopt);
  EXPECT_EQ(r.take_list("m"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(r.take_list("m").empty());
  ParseResult sub;
  r.set_subcommand("w", std::move(sub));
  ASSERT_TRUE(r.take_subcommand().has_value());
  EXPECT_FALSE(r.take_subcommand().has_value());
}

// Asking for an id that was never defined, or reading or adding with the wrong kind, ends the
// process. The threadsafe style runs each death statement in a freshly started child process, and
// each pattern must appear in that child's stderr.
TEST(ParseResultTakingDeathTest, UndefinedIdOrWrongKindStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ParseResult r = level_with({{"id", ValueKind::Text}});
        (void)r.take_text("nope");
      },
      "not defined");
  // "id" was defined as text, so asking for a u64 names both kinds in the message.
  EXPECT_DEATH(
      {
        ParseResult r = level_with({{"id", ValueKind::Text}});
        (void)r.take_u64("id");
      },
      "holds text values, asked for u64");
  // The kind check also applies when adding: text cannot be added to an id defined as U64.
  EXPECT_DEATH(
      {
        ParseResult r = level_with({{"n", ValueKind::U64}});
        r.add_value("n", std::string("5"));
      },
      "wrong kind");
}

// debug_string prints records with their fields in declaration order. Strings are quoted with
// inner quotes escaped, optionals show as Some(...) or None, and lists show as bracketed items.
TEST(DiagnosticForm, NamesRecordsAndFieldsInOrder) {
  auto poll = parse({"poll", "a", "--session-id", "s\"x"});
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(debug_string(poll.value()),
            "Cli { command: Some(Poll { id: \"a\", mode: \"listen\", setup: false, live: false, psyche: false, "
            "timeout: 500, session_id: Some(\"s\\\"x\"), pulse_interval: None, once: false }) }");
  auto fork = parse({"live", "fork", "a", "b", "--period", "120"});
  ASSERT_TRUE(fork.ok());
  EXPECT_EQ(debug_string(fork.value()),
            "Cli { command: Some(Live { command: Fork { src: \"a\", new_id: \"b\", period: Some(120) } }) }");
  auto alarm = parse({"new-alarm", "x", "+1h", "a", "b"});
  ASSERT_TRUE(alarm.ok());
  EXPECT_EQ(debug_string(alarm.value()),
            "Cli { command: Some(NewAlarm { self_id: \"x\", time_spec: \"+1h\", message_file: None, message: "
            "[\"a\", \"b\"] }) }");
  // A Cli with no command prints None for that field.
  EXPECT_EQ(debug_string(Cli{}), "Cli { command: None }");
  // A command with no fields prints as its bare name, without braces.
  EXPECT_EQ(debug_string(Commands{C::Whoami{}}), "Whoami");
}

// The root declares 28 words in this exact order, and the live level declares 15; the "help" word
// seen on the live page is not among those 15.
TEST(Tree, HasTheDeclaredShape) {
  const CommandDef root = root_command();
  ASSERT_EQ(root.subcommands.size(), 28u);
  const std::vector<std::string> order = {
      "setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session", "gsd-setup", "reboot",
      "signoff", "stash", "reply", "session-resume", "plugin-session-start", "live", "new-alarm",
      "hook-subagent-start", "hook-subagent-stop", "list-working", "_psyche-wrapper", "_spine-wrapper",
      "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt", "doctor", "_echo-commune"};
  int hidden = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(root.subcommands[i].name, order[i]);
    hidden += root.subcommands[i].hidden ? 1 : 0;
  }
  // Twelve hidden words, so the 16 visible words plus "help" make up the command list on the root
  // page.
  EXPECT_EQ(hidden, 12);
  const CommandDef* live = root.find_subcommand("live");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->subcommands.size(), 15u);
  EXPECT_TRUE(live->subcommand_required);
  EXPECT_TRUE(live->help_on_empty);
  // Aliases resolve to the very same definition as their main word, checked by pointer.
  EXPECT_EQ(root.find_subcommand("deliver"), root.find_subcommand("send"));
  EXPECT_EQ(root.find_subcommand("ask"), root.find_subcommand("ring"));
  // A prefix of a word is not matched; "pol" finds nothing.
  EXPECT_EQ(root.find_subcommand("pol"), nullptr);
}

}  // namespace
}  // namespace kiv::cli
