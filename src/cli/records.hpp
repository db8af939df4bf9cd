// The typed command records: one start of kiv parses its command line into a
// `Cli`, whose `command` holds the `Commands` variant of the chosen word (and,
// for `live`, the `LiveCommands` variant of the live word). Handlers receive
// only these records.
//
// Field names are the argument ids; types follow the argument kinds: text ->
// std::string, flag -> bool, numbers -> std::uint64_t / std::uint32_t, path ->
// std::filesystem::path, optional arguments without a default ->
// std::optional, trailing lists -> std::vector<std::string> (empty when none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "cli/parse_result.hpp"

namespace kiv::cli {

struct LiveCommands {
  struct Start {
    std::string id;
    std::optional<std::uint64_t> period;
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    std::optional<std::string> id;
    bool all = false;
    bool operator==(const Stop&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Commune {
    std::optional<std::string> self_id;
    bool operator==(const Commune&) const = default;
  };
  struct PulseWait {
    std::uint64_t seconds = 0;
    bool operator==(const PulseWait&) const = default;
  };
  struct ListPsyches {
    bool operator==(const ListPsyches&) const = default;
  };
  struct ContextSave {
    std::string self_id;
    std::vector<std::string> summary;
    bool operator==(const ContextSave&) const = default;
  };
  struct PsycheDownload {
    std::optional<std::string> self_id;
    bool operator==(const PsycheDownload&) const = default;
  };
  struct ClearPsyche {
    std::optional<std::string> self_id;
    bool operator==(const ClearPsyche&) const = default;
  };
  struct Revive {
    std::string id;
    std::optional<std::uint64_t> period;
    bool operator==(const Revive&) const = default;
  };
  struct BootSpine {
    std::string id;
    bool operator==(const BootSpine&) const = default;
  };
  struct Signoff {
    std::string id;
    std::optional<std::string> has_psyche;
    std::optional<std::string> message;
    bool operator==(const Signoff&) const = default;
  };
  struct AmendSignoff {
    std::string self_id;
    std::vector<std::string> message;
    bool operator==(const AmendSignoff&) const = default;
  };
  struct Fork {
    std::string src;
    std::string new_id;
    std::optional<std::uint64_t> period;
    bool operator==(const Fork&) const = default;
  };
  struct PickSpec {
    std::optional<std::string> resolve;
    bool operator==(const PickSpec&) const = default;
  };

  using Variant = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave,
                               PsycheDownload, ClearPsyche, Revive, BootSpine, Signoff, AmendSignoff,
                               Fork, PickSpec>;
  Variant value;

  bool operator==(const LiveCommands&) const = default;

  // Converts the parse result below `live`. Errors: "a subcommand is required
  // but one was not provided", "the subcommand '{}' wasn't recognized", "the
  // following required argument was not provided: {id}".
  static Parsed<LiveCommands> from_parse_result(ParseResult& result);
};

struct Commands {
  struct Setup {
    std::string id;
    std::string mode;
    bool operator==(const Setup&) const = default;
  };
  struct Poll {
    std::string id;
    std::string mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 0;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval;
    bool once = false;
    bool operator==(const Poll&) const = default;
  };
  struct Send {
    std::string target;
    std::optional<std::string> from;
    std::optional<std::string> reply_to;
    bool deferred = false;
    bool operator==(const Send&) const = default;
  };
  struct Ring {
    std::string target;
    std::optional<std::string> from;
    bool operator==(const Ring&) const = default;
  };
  struct List {
    bool online = false;
    bool operator==(const List&) const = default;
  };
  struct Whoami {
    bool operator==(const Whoami&) const = default;
  };
  struct Stop {
    std::optional<std::string> id;
    bool all = false;
    bool operator==(const Stop&) const = default;
  };
  struct CleanupSession {
    std::optional<std::string> session_id;
    bool operator==(const CleanupSession&) const = default;
  };
  struct GsdSetup {
    bool operator==(const GsdSetup&) const = default;
  };
  struct Reboot {
    std::optional<std::string> id;
    bool operator==(const Reboot&) const = default;
  };
  struct Signoff {
    std::string id;
    std::optional<std::string> has_psyche;
    bool operator==(const Signoff&) const = default;
  };
  struct Stash {
    std::string id;
    std::optional<std::string> has_psyche;
    bool operator==(const Stash&) const = default;
  };
  struct Reply {
    std::string sender;
    std::optional<std::string> my_id;
    bool operator==(const Reply&) const = default;
  };
  struct SessionResume {
    bool operator==(const SessionResume&) const = default;
  };
  struct PluginSessionStart {
    bool operator==(const PluginSessionStart&) const = default;
  };
  struct Live {
    LiveCommands command;
    bool operator==(const Live&) const = default;
  };
  struct NewAlarm {
    std::string self_id;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;
    bool operator==(const NewAlarm&) const = default;
  };
  struct HookSubagentStart {
    bool operator==(const HookSubagentStart&) const = default;
  };
  struct HookSubagentStop {
    bool operator==(const HookSubagentStop&) const = default;
  };
  struct ListWorking {
    std::optional<std::string> self_id;
    bool operator==(const ListWorking&) const = default;
  };
  struct PsycheWrapper {
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    bool operator==(const PsycheWrapper&) const = default;
  };
  struct SpineWrapper {
    std::string spine_id;
    std::string touch_id;
    bool operator==(const SpineWrapper&) const = default;
  };
  struct TouchWrapper {
    std::string spine_id;
    std::string touch_id;
    bool operator==(const TouchWrapper&) const = default;
  };
  struct HookCheck {
    bool operator==(const HookCheck&) const = default;
  };
  struct HookIdle {
    bool operator==(const HookIdle&) const = default;
  };
  struct HookPrompt {
    bool operator==(const HookPrompt&) const = default;
  };
  struct Doctor {
    bool fix = false;
    bool operator==(const Doctor&) const = default;
  };
  struct EchoCommune {
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
    bool operator==(const EchoCommune&) const = default;
  };

  using Variant =
      std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, GsdSetup, Reboot,
                   Signoff, Stash, Reply, SessionResume, PluginSessionStart, Live, NewAlarm,
                   HookSubagentStart, HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper,
                   TouchWrapper, HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;
  Variant value;

  bool operator==(const Commands&) const = default;

  // Takes the selected top-level word and its parse result out of `result`
  // and converts them. Errors as for LiveCommands::from_parse_result.
  static Parsed<Commands> from_parse_result(ParseResult& result);
};

struct Cli {
  std::optional<Commands> command;

  bool operator==(const Cli&) const = default;

  // Parses a whole argument list (program name first) against the command
  // tree (root_command()). Returns the record, or an error whose
  // `text` is complete for display: a help page, the version line or a usage
  // error report.
  static Parsed<Cli> parse_command_line(const std::vector<std::string>& args);
  // `command` is absent when `result` names none of the 28 top-level words.
  static Parsed<Cli> from_parse_result(ParseResult& result);
};

// Diagnostic forms: the record or variant name, then its fields by name in
// field order, e.g. `Setup { id: "a", mode: "listen" }`.
std::string debug_string(const Cli& v);
std::string debug_string(const Commands& v);
std::string debug_string(const LiveCommands& v);
std::ostream& operator<<(std::ostream& os, const Cli& v);
std::ostream& operator<<(std::ostream& os, const Commands& v);
std::ostream& operator<<(std::ostream& os, const LiveCommands& v);

}  // namespace kiv::cli
