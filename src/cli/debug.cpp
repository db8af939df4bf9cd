// Diagnostic forms of the records: `Name { field: value, ... }`.
#include <cstdio>
#include <sstream>

#include "cli/records.hpp"

namespace kiv::cli {

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  // Reading each byte as unsigned char keeps bytes at or above 0x80 from comparing as negative, so
  // they are not escaped as control bytes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// There is one show overload per field type, and Form::f picks it by overload resolution, so a
// record field of a type without an overload here fails to compile.
std::string show(const std::string& v) { return quote(v); }
std::string show(const std::filesystem::path& v) { return quote(v.string()); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(std::uint64_t v) { return std::to_string(v); }
std::string show(std::uint32_t v) { return std::to_string(v); }
// Nested records render through debug_string, which puts the nested record's form inside the outer
// one, as for the Live record's command.
std::string show(const LiveCommands& v) { return debug_string(v); }
std::string show(const Commands& v) { return debug_string(v); }
// An optional prints as Some(inner) or None, e.g. Some("x") for a present text or Some(5) for a
// number.
template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? "Some(" + show(*v) + ")" : "None";
}
// A list prints as ["a", "b"], and an empty one as [].
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quote(v[i]);
  return out + "]";
}

// Builds `Name { field: value, ... }` one field at a time, and fields appear in the order of the f
// calls.
class Form {
 public:
  explicit Form(const char* name) : out_(name) {}
  template <typename T>
  Form& f(const char* field, const T& value) {
    // The first field opens the braces with " { ", and each later field is preceded by ", ".
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += std::string(field) + ": " + show(value);
    return *this;
  }
  // With no fields the bare name is returned and no braces are closed. Form("List").f("online",
  // true).str() gives List { online: true }.
  std::string str() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

using L = LiveCommands;
using C = Commands;

// Each form names the record and lists its fields in the order written here. Records without
// fields print their bare name, as List does.
std::string form(const L::Start& v) { return Form("Start").f("id", v.id).f("period", v.period).str(); }
std::string form(const L::Stop& v) { return Form("Stop").f("id", v.id).f("all", v.all).str(); }
std::string form(const L::List&) { return "List"; }
std::string form(const L::Commune& v) { return Form("Commune").f("self_id", v.self_id).str(); }
std::string form(const L::PulseWait& v) { return Form("PulseWait").f("seconds", v.seconds).str(); }
std::string form(const L::ListPsyches&) { return "ListPsyches"; }
std::string form(const L::ContextSave& v) {
  return Form("ContextSave").f("self_id", v.self_id).f("summary", v.summary).str();
}
std::string form(const L::PsycheDownload& v) { return Form("PsycheDownload").f("self_id", v.self_id).str(); }
std::string form(const L::ClearPsyche& v) { return Form("ClearPsyche").f("self_id", v.self_id).str(); }
std::string form(const L::Revive& v) { return Form("Revive").f("id", v.id).f("period", v.period).str(); }
std::string form(const L::BootSpine& v) { return Form("BootSpine").f("id", v.id).str(); }
std::string form(const L::Signoff& v) {
  return Form("Signoff").f("id", v.id).f("has_psyche", v.has_psyche).f("message", v.message).str();
}
std::string form(const L::AmendSignoff& v) {
  return Form("AmendSignoff").f("self_id", v.self_id).f("message", v.message).str();
}
std::string form(const L::Fork& v) {
  return Form("Fork").f("src", v.src).f("new_id", v.new_id).f("period", v.period).str();
}
std::string form(const L::PickSpec& v) { return Form("PickSpec").f("resolve", v.resolve).str(); }

std::string form(const C::Setup& v) { return Form("Setup").f("id", v.id).f("mode", v.mode).str(); }
// Lists all nine of Poll's fields in the same order Commands::from_parse_result takes them.
std::string form(const C::Poll& v) {
  return Form("Poll")
      .f("id", v.id)
      .f("mode", v.mode)
      .f("setup", v.setup)
      .f("live", v.live)
      .f("psyche", v.psyche)
      .f("timeout", v.timeout)
      .f("session_id", v.session_id)
      .f("pulse_interval", v.pulse_interval)
      .f("once", v.once)
      .str();
}
std::string form(const C::Send& v) {
  return Form("Send").f("target", v.target).f("from", v.from).f("reply_to", v.reply_to).f("deferred", v.deferred).str();
}
std::string form(const C::Ring& v) { return Form("Ring").f("target", v.target).f("from", v.from).str(); }
std::string form(const C::List& v) { return Form("List").f("online", v.online).str(); }
std::string form(const C::Whoami&) { return "Whoami"; }
std::string form(const C::Stop& v) { return Form("Stop").f("id", v.id).f("all", v.all).str(); }
std::string form(const C::CleanupSession& v) { return Form("CleanupSession").f("session_id", v.session_id).str(); }
std::string form(const C::GsdSetup&) { return "GsdSetup"; }
std::string form(const C::Reboot& v) { return Form("Reboot").f("id", v.id).str(); }
std::string form(const C::Signoff& v) { return Form("Signoff").f("id", v.id).f("has_psyche", v.has_psyche).str(); }
std::string form(const C::Stash& v) { return Form("Stash").f("id", v.id).f("has_psyche", v.has_psyche).str(); }
std::string form(const C::Reply& v) { return Form("Reply").f("sender", v.sender).f("my_id", v.my_id).str(); }
std::string form(const C::SessionResume&) { return "SessionResume"; }
std::string form(const C::PluginSessionStart&) { return "PluginSessionStart"; }
// The nested record prints inside, e.g. Live { command: Start { id: "a", period: None } }.
std::string form(const C::Live& v) { return Form("Live").f("command", v.command).str(); }
std::string form(const C::NewAlarm& v) {
  return Form("NewAlarm")
      .f("self_id", v.self_id)
      .f("time_spec", v.time_spec)
      .f("message_file", v.message_file)
      .f("message", v.message)
      .str();
}
std::string form(const C::HookSubagentStart&) { return "HookSubagentStart"; }
std::string form(const C::HookSubagentStop&) { return "HookSubagentStop"; }
std::string form(const C::ListWorking& v) { return Form("ListWorking").f("self_id", v.self_id).str(); }
std::string form(const C::PsycheWrapper& v) {
  return Form("PsycheWrapper")
      .f("self_id", v.self_id)
      .f("period", v.period)
      .f("gen", v.gen)
      .f("session_name", v.session_name)
      .str();
}
std::string form(const C::SpineWrapper& v) {
  return Form("SpineWrapper").f("spine_id", v.spine_id).f("touch_id", v.touch_id).str();
}
std::string form(const C::TouchWrapper& v) {
  return Form("TouchWrapper").f("spine_id", v.spine_id).f("touch_id", v.touch_id).str();
}
std::string form(const C::HookCheck&) { return "HookCheck"; }
std::string form(const C::HookIdle&) { return "HookIdle"; }
std::string form(const C::HookPrompt&) { return "HookPrompt"; }
std::string form(const C::Doctor& v) { return Form("Doctor").f("fix", v.fix).str(); }
std::string form(const C::EchoCommune& v) {
  return Form("EchoCommune")
      .f("session_uuid", v.session_uuid)
      .f("self_id", v.self_id)
      .f("psyche_id", v.psyche_id)
      .str();
}

}  // namespace

// std::visit calls the form overload for the alternative the variant holds; an alternative with no
// overload above fails to compile.
std::string debug_string(const LiveCommands& v) {
  return std::visit([](const auto& x) { return form(x); }, v.value);
}

std::string debug_string(const Commands& v) {
  return std::visit([](const auto& x) { return form(x); }, v.value);
}

// The command prints through show, which nests the chosen record's form inside Cli { command: ...
// }.
std::string debug_string(const Cli& v) { return Form("Cli").f("command", v.command).str(); }

// The stream operators write the same strings as debug_string.
std::ostream& operator<<(std::ostream& os, const Cli& v) { return os << debug_string(v); }
std::ostream& operator<<(std::ostream& os, const Commands& v) { return os << debug_string(v); }
std::ostream& operator<<(std::ostream& os, const LiveCommands& v) { return os << debug_string(v); }

}  // namespace kiv::cli
