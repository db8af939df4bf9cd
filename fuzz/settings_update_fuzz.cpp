// Claude Code's settings as the SessionStart hook updates them: whatever the
// file holds, a refusal leaves it byte for byte as it was, and an update
// keeps every other member in its place and is not due a second time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "fuzz_check.hpp"
#include "fuzz_home.hpp"
#include "kiv/plugin_session_start.hpp"

namespace pss = kiv::plugin_session_start;
using ojson = nlohmann::ordered_json;

namespace {

// A path with what JSON must escape, and a character beyond ASCII.
const std::string kKiv = "/opt/k\"i\\v/\xC3\xA9/bin/kiv";
const std::string kLive = kKiv + " live";

std::string read(const std::filesystem::path& p) {
  auto text = kiv::fileio::read_all(p);
  FUZZ_CHECK(text.ok());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz_home() / "claude" / "settings.json";
  const std::string before(reinterpret_cast<const char*>(data), size);
  std::filesystem::create_directories(path.parent_path());
  if (!kiv::fileio::write_all(path, before)) return 0;

  const auto outcome = pss::update_settings_file(path, kKiv, kLive);
  const std::string after = read(path);
  if (!outcome || *outcome == pss::SettingsOutcome::Unchanged) {
    FUZZ_CHECK(after == before);
    return 0;
  }

  // Written: the old document was one the reader takes, and the new one is.
  kiv::json_reader::Options strict;
  strict.refuse_duplicate_keys = true;
  const auto old_doc = kiv::json_reader::parse<ojson>(before, strict);
  const auto new_doc = kiv::json_reader::parse<ojson>(after, strict);
  FUZZ_CHECK(old_doc && old_doc.value->is_object());
  FUZZ_CHECK(new_doc && new_doc.value->is_object());
  const ojson& was = *old_doc.value;
  const ojson& now = *new_doc.value;
  FUZZ_CHECK(!pss::compute_settings_update(now, kKiv, kLive));
  FUZZ_CHECK(now["env"]["KIV"] == kKiv && now["env"]["LIVE"] == kLive);

  // Every member but env stands as it stood; env keeps its place.
  auto it = now.begin();
  for (auto old_it = was.begin(); old_it != was.end(); ++old_it, ++it) {
    FUZZ_CHECK(it != now.end() && it.key() == old_it.key());
    if (old_it.key() != "env") FUZZ_CHECK(*it == *old_it);
  }
  if (!was.contains("env")) {
    FUZZ_CHECK(it != now.end() && it.key() == "env");
    ++it;
  }
  FUZZ_CHECK(it == now.end());

  // Idempotent: a second run finds nothing to do and leaves the file alone.
  const auto again = pss::update_settings_file(path, kKiv, kLive);
  FUZZ_CHECK(again && *again == pss::SettingsOutcome::Unchanged);
  FUZZ_CHECK(read(path) == after);
  return 0;
}
