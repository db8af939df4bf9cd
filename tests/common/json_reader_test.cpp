// The one reader of outside JSON, and the readers of kiv's files and inputs
// that share it.
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/wrapper_state.hpp"
#include "kiv/alarm.hpp"
#include "kiv/hook_input.hpp"
#include "kiv/plugin_session_start.hpp"
#include "live/psyche_files.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using json = nlohmann::json;

// Columns count characters, not bytes. In "inside a string", the two-byte UTF-8 sequence is column
// 3, so the NUL is column 4 and not 5. In "after the document", the 16-character object puts the
// NUL at column 17. A text that already failed before the NUL reports that earlier fault instead.
TEST(JsonReader, ANulByteIsRefusedWhereItStandsUnlessTheTextFailsBeforeIt) {
  struct Case {
    const char* what;
    std::string text;
    const char* problem;
  };
  // The NUL is built as a one-byte string because a string literal would end at it.
  const std::string nul(1, '\0');
  const std::vector<Case> cases = {
      {"after the document", R"({"theme":"dark"})" + nul + " my notes",
       "not JSON: unexpected U+0000 at line 1, column 17"},
      {"last byte after the document", "[1]\n" + nul, "not JSON: unexpected U+0000 at line 2, column 1"},
      {"at the start", nul + "{}", "not JSON: unexpected U+0000 at line 1, column 1"},
      {"the whole text", nul, "not JSON: unexpected U+0000 at line 1, column 1"},
      {"between tokens", "{\n  \"a\":" + nul + "1}", "not JSON: unexpected U+0000 at line 2, column 7"},
      {"inside a string", "[\"\xC3\xA9" + nul + "\"]", "not JSON: unexpected U+0000 at line 1, column 4"},
      {"after a fault", "{]" + nul, "not JSON: unexpected ']' at line 1, column 2"},
      {"after bytes that are not UTF-8", "[\"\xff\"]" + nul, "not UTF-8 at line 1, column 3"},
      {"after nesting too deep", std::string(513, '[') + nul, "nested deeper than 512 levels at line 1, column 513"},
  };
  for (const auto& c : cases) {
    // A failed parse is falsy and carries its `problem`, whose `text()` holds the exact message.
    const auto parsed = json_reader::parse<json>(c.text);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.problem.text(), c.problem) << c.what;
  }
}

// Every reader of a JSON file or input refuses a NUL byte wherever it
// stands, and still takes the document without it.
class JsonReaders : public TempHomeTest {};

// Every reader must first take its own sample document unchanged, so a refusal below can only come
// from the inserted NUL.
TEST_F(JsonReaders, EachRefusesANulByteAnywhere) {
  const fs::path settings = home.root() / "claude" / "settings.json";
  const fs::path agent_ids = agent_ids::AGENT_IDS_RELATIVE_PATH;
  struct Reader {
    const char* name;
    std::string document;                             // one the reader takes
    std::function<bool(const std::string&)> takes;  // whether it takes `text`
  };
  const std::vector<Reader> readers = {
      {"settings update", R"({"theme":"dark","env":{"OTHER":"1"}})",
       [&](const std::string& text) {
         write_file(settings, text);
         // Both `update_settings_file` arguments are written into the file only on success. On
         // refusal the check below demands that the file be left byte for byte.
         const auto r = plugin_session_start::update_settings_file(settings, "/k", "/k live");
         // A refused file stays as it was, byte for byte.
         if (!r.ok()) {
           EXPECT_EQ(read_file(settings), text);
         }
         return r.ok();
       }},
      {"alarm file", R"([{"epoch":1700000000,"message":"stand up"}])",
       [](const std::string& text) { return alarm::parse_document(text).has_value(); }},
      {"agent ids", R"({"version":2,"ids":[{"id":"alice","last_active":"2026-01-02T03:04:05Z"}]})",
       [&](const std::string& text) {
         write_file(agent_ids, text);
         // The agent-ids reader reports a refusal on stderr and returns empty ids. The check after
         // it ties the two together: empty ids exactly when something was written.
         testing::internal::CaptureStderr();
         const auto state = agent_ids::read_from(agent_ids);
         const std::string err = testing::internal::GetCapturedStderr();
         EXPECT_EQ(state.ids.empty(), !err.empty()) << err;
         return !state.ids.empty();
       }},
      {"hand-off state", R"({"session_uuid":"u-1","gen":3,"last_fresh_launch_epoch":1700000000})",
       [](const std::string& text) { return wrapper_state::parse_json_text(text).has_value(); }},
      {"hook input", R"({"session_id":"s-1","hook_event_name":"Stop"})",
       [](const std::string& text) { return hooks::parse_hook_input(text).has_value(); }},
      {"psyche status", R"({"generation":3,"session_name":"s","last_started":"t"})",
       [](const std::string& text) {
         // The status is read back through the psyche's name, so the file is written at the path
         // `psyche_status_file` gives for "bob".
         write_file(live::psyche_status_file("bob"), text);
         return live::read_psyche_status("bob").has_value();
       }},
  };
  struct Place {
    const char* where;
    std::function<std::string(const std::string&)> put;
  };
  const std::string nul(1, '\0');
  // "in the middle" splits at size/2, so the NUL lands inside a token or string of each sample
  // rather than between documents.
  const std::vector<Place> places = {
      {"at the start", [&](const std::string& d) { return nul + d; }},
      {"after the first character", [&](const std::string& d) { return d.substr(0, 1) + nul + d.substr(1); }},
      {"in the middle", [&](const std::string& d) { return d.substr(0, d.size() / 2) + nul + d.substr(d.size() / 2); }},
      {"right after the document", [&](const std::string& d) { return d + nul; }},
      {"after the document, before more text", [&](const std::string& d) { return d + nul + " my notes\n"; }},
  };
  for (const auto& reader : readers) {
    ASSERT_TRUE(reader.takes(reader.document)) << reader.name;
    for (const auto& place : places) {
      EXPECT_FALSE(reader.takes(place.put(reader.document))) << reader.name << ", NUL " << place.where;
    }
  }
}

}  // namespace
}  // namespace kiv::test
