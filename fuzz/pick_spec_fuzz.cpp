// The agent picker's spec (`live pick-spec [--resolve NAME]`) from whatever
// the project's agent-ids file, a perch record and the project directory's
// name hold.
//
// Input: a first line, then the agent-ids file up to a NUL, then the record
// of a perch "alice". A first line that begins with '?' is the name to
// resolve; any other first line names the project directory.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.hpp"
#include "common/id_validate.hpp"
#include "common/json_reader.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "fuzz_home.hpp"
#include "live/pick_spec.hpp"

namespace ps = kiv::live::pick_spec;
using ojson = nlohmann::ordered_json;

namespace {

std::vector<std::string> keys_of(const ojson& spec) {
  std::vector<std::string> keys;
  for (auto it = spec.begin(); it != spec.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Keys = std::vector<std::string>;

void check_options(const ojson& spec, std::size_t at_most) {
  const ojson& options = spec["options"];
  FUZZ_CHECK(options.is_array() && !options.empty() && options.size() <= at_most);
  for (const auto& o : options) {
    FUZZ_CHECK(keys_of(o) == (Keys{"label", "description"}));
    FUZZ_CHECK(o["label"].is_string() && o["description"].is_string());
  }
  FUZZ_CHECK(spec["body_addendum"].is_string());
}

void check_history_spec(const ojson& spec) {
  const std::string kind = spec["kind"];
  if (kind == "auto") {
    FUZZ_CHECK(keys_of(spec) == (Keys{"kind", "id"}));
    FUZZ_CHECK(spec["id"].is_string());
  } else if (kind == "pick") {
    FUZZ_CHECK(keys_of(spec) == (Keys{"kind", "header", "question", "options", "body_addendum"}));
    check_options(spec, ps::kOptionCount);
    FUZZ_CHECK(spec["options"].size() >= 2);
  } else {
    FUZZ_CHECK(kind == "prompt-new");
    FUZZ_CHECK(keys_of(spec) == (Keys{"kind", "header", "question", "options", "body_addendum"}));
    check_options(spec, ps::kOptionCount);
    // Every offered starter can be launched as it stands.
    for (const auto& o : spec["options"]) FUZZ_CHECK(kiv::validate_agent_id(o["label"].get<std::string>()));
  }
}

void check_resolve_spec(const ojson& spec, const std::string& name) {
  FUZZ_CHECK(spec["kind"] == "resolve" && spec["name"] == name);
  const bool valid = kiv::validate_agent_id(name).ok();
  if (!valid) {
    FUZZ_CHECK(keys_of(spec) == (Keys{"kind", "name", "error", "in_this_repo_history", "live", "other_repos"}));
    FUZZ_CHECK(spec["in_this_repo_history"] == false && spec["live"] == false);
    FUZZ_CHECK(spec["other_repos"] == ojson::array());
    return;
  }
  FUZZ_CHECK(keys_of(spec) == (Keys{"kind", "name", "in_this_repo_history", "live", "other_repos"}));
  FUZZ_CHECK(spec["in_this_repo_history"].is_boolean() && spec["live"].is_boolean());
  const ojson& repos = spec["other_repos"];
  FUZZ_CHECK(repos.is_array());
  std::vector<std::string> seen;
  for (const auto& r : repos) {
    FUZZ_CHECK(r.is_string());
    const std::string text = r;
    // A last component: a name, never a root, "." or "..".
    FUZZ_CHECK(!text.empty() && text != "." && text != "..");
    FUZZ_CHECK(text.find('/') == std::string::npos);
    FUZZ_CHECK(std::find(seen.begin(), seen.end(), text) == seen.end());
    seen.push_back(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& home = fuzz_home();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string first(input.substr(0, nl));
  const std::string_view rest = input.substr(nl + 1);
  const auto nul = rest.find('\0');
  const std::string ids_file(rest.substr(0, nul));
  const std::string record(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

  std::optional<std::string> resolve;
  std::string dir_name = "project";
  if (!first.empty() && first.front() == '?') {
    resolve = first.substr(1);
  } else if (!first.empty() && first.size() <= 255 && first != "." && first != ".." &&
             first.find_first_of(std::string("/\0", 2)) == std::string::npos) {
    dir_name = first;
  }

  const std::filesystem::path projects = home / "projects";
  std::filesystem::remove_all(projects);
  const std::filesystem::path here = projects / dir_name;
  std::filesystem::create_directories(here / ".claude");
  if (::chdir(here.c_str()) != 0) return 0;
  if (!kiv::fileio::write_all(here / ".claude" / "LIVE_AGENT_IDS.json", ids_file)) return 0;

  const auto kivery = kiv::kivery::kivery_dir();
  std::filesystem::remove_all(kivery / "alice");
  std::filesystem::create_directories(kivery / "alice");
  std::filesystem::permissions(kivery / "alice", std::filesystem::perms::owner_all);
  if (!kiv::fileio::write_all(kivery / "alice" / "info.json", record)) return 0;
  if (!record.empty() && (record.back() & 1) != 0) (void)kiv::fileio::write_all(kivery / "alice" / "ready", "");

  const ojson spec = ps::build_spec(resolve);
  FUZZ_CHECK(spec.is_object() && !spec.empty() && spec.begin().key() == "kind");
  if (resolve) {
    check_resolve_spec(spec, *resolve);
  } else {
    check_history_spec(spec);
  }
  // What the command prints is JSON, and reads back as the same object (a
  // name that is not UTF-8 is printed with replacement characters).
  const std::string printed = ps::render(spec);
  const auto back = kiv::json_reader::parse<ojson>(printed);
  FUZZ_CHECK(back.value.has_value());
  if (!resolve || kiv::utf8::is_valid(*resolve)) {
    FUZZ_CHECK(*back.value == spec);
  } else {
    FUZZ_CHECK((*back.value)["name"] == kiv::utf8::to_valid(*resolve));
  }
  return 0;
}
