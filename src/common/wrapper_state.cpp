/*
 * Saves the state one wrapper hands to its successor as a small JSON file, and reads it back
 * exactly once. to_json_text and parse_json_text convert between the struct and text. write_atomic
 * writes a temporary sibling and renames it over the target; load_and_delete reads the file, then
 * unlinks it. The parser takes the writer's object form or a three-element array, and rejects
 * duplicate known keys and out-of-range numbers.
 */
#include "common/wrapper_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"

namespace kiv {

std::string debug_string(const WrapperHandoffState& s) {
  // The uuid is shown as a quoted, escaped string literal.
  nlohmann::json quoted = s.session_uuid;
  std::ostringstream os;
  // The replace handler turns bytes that are not UTF-8 into U+FFFD, so printing a bad uuid does
  // not throw.
  os << "WrapperHandoffState { session_uuid: "
     << quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
     << ", gen: " << s.gen << ", last_fresh_launch_epoch: " << s.last_fresh_launch_epoch << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const WrapperHandoffState& s) { return os << debug_string(s); }

}  // namespace kiv

namespace kiv::wrapper_state {

namespace {

using ojson = nlohmann::ordered_json;

std::string os_error_text(const char* what, const fs::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err) + " (os error " +
         std::to_string(err) + ")";
}

// Fails, leaving `out` untouched, for negatives, fractions, non-numbers and values above
// 4294967295; "gen": 4294967296 rejects the whole text.
bool take_gen(const ojson& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  // A signed integer is accepted only when it is zero, as from "-0"; every negative gen fails.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) {  // "-0"
    out = 0;
    return true;
  }
  return false;
}

// Unsigned values above 9223372036854775807 fail; signed ones, negatives included, are kept, so
// pre-1970 epochs load.
bool take_epoch(const ojson& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;  // floats, exponents, out-of-range numbers, null, text
}

}  // namespace

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  // replace_extension adds the dot: "wrapper-state.json" becomes "wrapper-state.json.tmp", and
  // "state" becomes "state.json.tmp".
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::string to_json_text(const WrapperHandoffState& state) {
  ojson doc = ojson::object();
  doc["session_uuid"] = state.session_uuid;
  doc["gen"] = state.gen;
  doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::optional<WrapperHandoffState> parse_json_text(std::string_view text) {
  // Duplicate keys of the top-level object are found while parsing: the
  // parsed document keeps only one value per key.
  std::vector<std::string> seen;
  bool duplicate = false;
  json_reader::Options options;
  // Only the three known keys are tracked; repeating any other key is allowed.
  options.on_top_key = [&](const std::string& k) {
    if (k != "session_uuid" && k != "gen" && k != "last_fresh_launch_epoch") return;
    for (const auto& s : seen) {
      if (s == k) duplicate = true;
    }
    seen.push_back(k);
  };
  auto parsed = json_reader::parse<ojson>(text, options);
  // A duplicate fails the text even though the parse succeeded.
  if (!parsed || duplicate) return std::nullopt;
  const ojson& doc = *parsed.value;

  WrapperHandoffState s;
  if (doc.is_object()) {
    auto u = doc.find("session_uuid");
    auto g = doc.find("gen");
    auto e = doc.find("last_fresh_launch_epoch");
    if (u == doc.end() || g == doc.end() || e == doc.end()) return std::nullopt;
    if (!u->is_string()) return std::nullopt;
    s.session_uuid = u->get<std::string>();
    if (!take_gen(*g, s.gen) || !take_epoch(*e, s.last_fresh_launch_epoch)) return std::nullopt;
    return s;
  }
  // Array form: exactly [uuid, gen, epoch], checked by the same rules as the object.
  if (doc.is_array()) {
    if (doc.size() != 3 || !doc[0].is_string()) return std::nullopt;
    s.session_uuid = doc[0].get<std::string>();
    if (!take_gen(doc[1], s.gen) || !take_epoch(doc[2], s.last_fresh_launch_epoch)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

Status write_atomic(const fs::path& path, const WrapperHandoffState& state) {
  const fs::path tmp = temp_path_for(path);
  const std::string text = to_json_text(state);

  // The temporary sits beside `path`, so the rename below swaps the file in one step.
  if (auto written = fileio::write_fresh(tmp, text); !written) return Error{"failed to write " + written.error().message};

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error{os_error_text("failed to rename onto", path, errno)};
  }
  return {};
}

// A few numbers and a session name.
constexpr std::size_t kStateLimit = 64 * 1024;

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  // Read failures and non-UTF-8 text return before the unlink, so the file stays.
  auto text = fileio::read_record(path, kStateLimit);
  if (!text.ok() || !utf8::is_valid(*text)) return std::nullopt;
  // The unlink follows whatever the parse gives, so invalid content is removed too; its own
  // failure is ignored.
  auto state = parse_json_text(*text);
  ::unlink(path.c_str());
  return state;
}

}  // namespace kiv::wrapper_state
