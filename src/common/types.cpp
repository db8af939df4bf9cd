/*
 * Maps the perch record between its struct and the one-line JSON text of info.json. Writing goes
 * field by field through append_key and append_json_string in kKeys order. Reading streams the
 * text through the SAX handler RecordReader, which fills the struct as each top-level member
 * arrives and keeps the first failure as the record's error. parse_perch_record puts a UTF-8 check
 * in front of deserialize, and read_perch_record reads the file under kPerchRecordLimit first, so
 * the pid helpers fold every failure into none.
 */
#include "common/types.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/fileio.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace kiv {

namespace {

// One row per state, giving its JSON spelling and its diagnostic spelling; the three lookups below
// scan kStates linearly.
struct StateNames {
  PerchState state;
  std::string_view json;
  std::string_view debug;
};

constexpr std::array<StateNames, 7> kStates{{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Capsule, "capsule", "Capsule"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Psyche, "psyche", "Psyche"},
    {PerchState::Spine, "spine", "Spine"},
    {PerchState::Touch, "touch", "Touch"},
    {PerchState::Working, "working", "Working"},
}};

// The ten keys of the record, in field order.
enum Field { kKivId, kStarted, kMode, kPid, kSessionId, kState, kParentPid, kParentId, kAgentId, kCwd, kFieldCount };
// Indexed by Field, so kKeys[kPid] is "pid". This order is both the serialized key order and the
// order of the seen_ slots.
constexpr std::array<std::string_view, kFieldCount> kKeys{
    "kiv_id", "started", "mode", "pid", "session_id", "state", "parent_pid", "parent_id", "agent_id", "cwd"};
// finish() requires kiv_id, started, mode, pid, session_id and state; parent_pid, parent_id,
// agent_id and cwd may be absent.
constexpr int kRequiredFields = 6;  // the first six

// A strict SAX reader of one record. Members of the top-level object are
// matched against the ten keys; every other key is skipped with its value,
// however deeply nested that value is.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  bool null() override { return scalar(Value::Null); }
  bool boolean(bool) override { return scalar(Value::Other); }
  bool number_integer(number_integer_t v) override {
    // nlohmann reports negative integers here (and "-0").
    if (v < 0) return scalar(Value::Other);
    return number(static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  // Floats count as Other even when whole, so a pid of 12.0 fails.
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool string(string_t& s) override {
    // text_ points into the library's buffer for this one callback; scalar() moves out of it at
    // once, and nothing reads it afterwards.
    text_ = &s;
    return scalar(Value::String);
  }
  bool binary(binary_t&) override { return scalar(Value::Other); }

  // depth_ counts open containers, and the record itself is depth 1. An object under a known key
  // fails; one under an unknown key (field_ -1) is walked through and skipped.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ >= 0) return fail("a record field holds an object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the record is not a JSON object");
    if (depth_ == 1 && field_ >= 0) return fail("a record field holds an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only top-level keys matter. field_ is reset first, so a key outside kKeys leaves -1 and its
  // value is ignored; a known key seen twice fails the record.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = -1;
    for (int i = 0; i < kFieldCount; ++i) {
      if (k == kKeys[i]) {
        if (seen_[i]) return fail("duplicate field `" + k + "`");
        seen_[i] = true;
        field_ = i;
        break;
      }
    }
    return true;
  }
  // Keeps the first message, so a reason already stored by fail() is not replaced.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // A recorded error wins over missing fields. Otherwise the first absent required key is named; a
  // record without `mode` gives "missing field `mode`".
  Result<InfoJson> finish() {
    if (!error_.empty()) return Error{error_};
    for (int i = 0; i < kRequiredFields; ++i) {
      if (!seen_[i]) return Error{"missing field `" + std::string(kKeys[i]) + "`"};
    }
    return std::move(rec_);
  }
  bool failed() const { return !error_.empty(); }

 private:
  enum class Value { Null, String, Number, Other };

  // Returning false makes the SAX parser stop, and only the first reason is stored.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Both integer callbacks funnel here as uint64; range checks against uint32 are made per field
  // in scalar().
  bool number(std::uint64_t v) {
    number_ = v;
    return scalar(Value::Number);
  }

  static bool fits_u32(std::uint64_t v) { return v <= std::numeric_limits<std::uint32_t>::max(); }

  // At depth 0 the whole text is a bare scalar and fails. Below depth 1, or under an unknown key,
  // the value is skipped.
  bool scalar(Value kind) {
    if (depth_ == 0) return fail("the record is not a JSON object");
    if (depth_ > 1 || field_ < 0) return true;  // inside a skipped value
    const std::string name(kKeys[field_]);
    switch (field_) {
      case kKivId:
      case kStarted:
      case kMode:
      case kSessionId: {
        if (kind != Value::String) return fail("field `" + name + "` is not a string");
        std::string& dst = field_ == kKivId ? rec_.kiv_id
                           : field_ == kStarted ? rec_.started
                           : field_ == kMode ? rec_.mode
                                             : rec_.session_id;
        dst = std::move(*text_);
        return true;
      }
      // pid takes a text or a number up to 4294967295; 4294967296, null, a negative number or a
      // float fails.
      case kPid:
        if (kind == Value::String) {
          rec_.pid = PidValue::text(std::move(*text_));
          return true;
        }
        if (kind == Value::Number && fits_u32(number_)) {
          rec_.pid = PidValue::number(static_cast<std::uint32_t>(number_));
          return true;
        }
        return fail("field `pid` is neither a string nor an unsigned 32-bit integer");
      case kState: {
        if (kind != Value::String) return fail("field `state` is not a string");
        // Only the exact lower-case names in kStates pass, so "Live" fails as unknown.
        auto st = parse_perch_state(*text_);
        if (!st) return fail("unknown state `" + *text_ + "`");
        rec_.state = *st;
        return true;
      }
      case kParentPid:
        // null leaves parent_pid empty, the same as absence; a string fails here, unlike for pid.
        if (kind == Value::Null) {
          rec_.parent_pid.reset();
          return true;
        }
        if (kind == Value::Number && fits_u32(number_)) {
          rec_.parent_pid = static_cast<std::uint32_t>(number_);
          return true;
        }
        return fail("field `parent_pid` is not an unsigned 32-bit integer");
      case kParentId:
      case kAgentId:
      case kCwd: {
        // For the three optional texts, null clears the value and a string fills it.
        std::optional<std::string>& dst = field_ == kParentId ? rec_.parent_id
                                          : field_ == kAgentId ? rec_.agent_id
                                                               : rec_.cwd;
        if (kind == Value::Null) {
          dst.reset();
          return true;
        }
        if (kind != Value::String) return fail("field `" + name + "` is not a string");
        dst = std::move(*text_);
        return true;
      }
      default:
        return true;
    }
  }

  InfoJson rec_;
  // One flag per key, used both for the duplicate check and for the missing-field check.
  std::array<bool, kFieldCount> seen_{};
  int depth_ = 0;
  int field_ = -1;
  std::uint64_t number_ = 0;
  std::string* text_ = nullptr;
  std::string error_;
};

// Writes the quoted key and a colon, e.g. "pid": with the quotes. The names in kKeys are plain
// lower-case ASCII, so they need no escaping.
void append_key(std::string& out, Field f) {
  out += '"';
  out += kKeys[f];
  out += "\":";
}

}  // namespace

// The fallback is reached only for a value outside the seven enumerators, since kStates lists each
// of them.
std::string_view perch_state_name(PerchState s) {
  for (const auto& n : kStates) {
    if (n.state == s) return n.json;
  }
  return "listener";
}

std::string_view perch_state_debug_name(PerchState s) {
  for (const auto& n : kStates) {
    if (n.state == s) return n.debug;
  }
  return "Listener";
}

std::optional<PerchState> parse_perch_state(std::string_view name) {
  for (const auto& n : kStates) {
    if (n.json == name) return n.state;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = utf8::to_valid(s);
  out += '"';
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// now_pacific goes through now_epoch, so a clock before the epoch throws here. parent_id and
// agent_id stay empty.
InfoJson InfoJson::make(std::string kiv_id, std::string mode, std::uint32_t pid,
                        std::string session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid,
                        std::optional<std::string> cwd) {
  InfoJson r;
  r.kiv_id = std::move(kiv_id);
  r.started = time::now_pacific();
  r.mode = std::move(mode);
  r.pid = PidValue::number(pid);
  r.session_id = std::move(session_id);
  r.state = state;
  r.parent_pid = parent_pid;
  r.cwd = std::move(cwd);
  return r;
}

std::string InfoJson::serialize() const {
  std::string out;
  // An estimate for keys, punctuation and numbers; escapes can exceed it, which only costs a
  // regrowth.
  out.reserve(160 + kiv_id.size() + started.size() + mode.size() + session_id.size() +
              (cwd ? cwd->size() : 0));
  out += '{';
  append_key(out, kKivId);
  append_json_string(out, kiv_id);
  out += ',';
  append_key(out, kStarted);
  append_json_string(out, started);
  out += ',';
  append_key(out, kMode);
  append_json_string(out, mode);
  out += ',';
  append_key(out, kPid);
  // A pid that is not a number holds the string alternative, so the std::get below cannot throw.
  if (auto n = pid.as_number()) {
    out += std::to_string(*n);
  } else {
    append_json_string(out, std::get<std::string>(pid.value));
  }
  out += ',';
  append_key(out, kSessionId);
  append_json_string(out, session_id);
  out += ',';
  append_key(out, kState);
  append_json_string(out, perch_state_name(state));
  // Absent optionals are left out rather than written as null; the reader treats both the same.
  if (parent_pid) {
    out += ',';
    append_key(out, kParentPid);
    out += std::to_string(*parent_pid);
  }
  // The three optional texts follow in kKeys order, after parent_pid.
  const std::pair<Field, const std::optional<std::string>*> texts[] = {
      {kParentId, &parent_id}, {kAgentId, &agent_id}, {kCwd, &cwd}};
  for (const auto& [f, v] : texts) {
    if (!*v) continue;
    out += ',';
    append_key(out, f);
    append_json_string(out, **v);
  }
  out += '}';
  return out;
}

Result<InfoJson> InfoJson::deserialize(std::string_view text) {
  // The JSON library stops at a NUL byte as at the end of the text, so a
  // record followed by one would be taken whole.
  if (text.find('\0') != std::string_view::npos) return Error{"info.json holds a NUL byte"};
  RecordReader reader;
  bool ok = false;
  try {
    // strict: the one value must be followed by nothing but whitespace.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  // Gives a false result that left no reason in the reader a generic error. Otherwise finish()
  // reports the reader's own error or a missing field.
  if (!ok && !reader.failed()) return Error{"malformed record"};
  return reader.finish();
}

Result<InfoJson> parse_perch_record(std::string_view text) {
  // Invalid UTF-8 is rejected before parsing; serialize output passes this check, since
  // append_json_string makes every string valid.
  if (!utf8::is_valid(text)) return Error{"info.json is not valid UTF-8"};
  return InfoJson::deserialize(text);
}

Result<InfoJson> read_perch_record(const std::filesystem::path& perch_dir, fileio::Say say) {
  // A read failure, including a file over kPerchRecordLimit (1 MiB), returns its error without
  // parsing.
  auto text = fileio::read_record(perch_dir / "info.json", kPerchRecordLimit, say);
  if (!text) return text.error();
  return parse_perch_record(*text);
}

std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch_dir) {
  // Every read or parse failure becomes none, as does a text pid such as "BUSY".
  auto rec = read_perch_record(perch_dir);
  if (!rec) return std::nullopt;
  return rec->pid.as_number();
}

std::optional<std::uint32_t> read_perch_parent_pid(const std::filesystem::path& perch_dir) {
  auto rec = read_perch_record(perch_dir);
  if (!rec) return std::nullopt;
  return rec->parent_pid;
}

}  // namespace kiv
