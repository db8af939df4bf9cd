/*
 * Checks the session-start step that points the `KIV` and `LIVE` settings at the current kiv
 * executable, both in a JSON settings file and in a shell env file. `compute_settings_update`
 * works on a parsed document and returns a changed copy only when a change is needed.
 * `update_settings_file` wraps it with a lock, reading, parse checks and writing back. The env
 * file side is `parse_kiv`, which finds the last exported KIV, and `env_exports` with
 * `shell_quoted`, which build the lines that `update_env_file` appends when the value differs.
 * Tests that touch files run in the temporary home from `TempHomeTest`.
 */
#include "kiv/plugin_session_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::plugin_session_start {
namespace {

using test::read_file;
using test::write_file;

// Parses into `ojson`, whose members keep their written order, so the expected outputs below can
// check where keys land.
ojson j(const char* text) { return ojson::parse(text); }

TEST(ComputeSettingsUpdate, Cases) {
  struct Case {
    const char* name;
    const char* settings;
    const char* expected;  // nullptr: no update
  };
  const std::vector<Case> cases = {
      {"both already right", R"({"env":{"KIV":"X","LIVE":"X live"}})", nullptr},
      {"only KIV", R"({"env":{"KIV":"X"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"env is a text", R"({"a":1,"env":"oops","b":2})", R"({"a":1,"env":{"KIV":"X","LIVE":"X live"},"b":2})"},
      {"no env: added last", R"({"permissions":{"allow":["x"]}})",
       R"({"permissions":{"allow":["x"]},"env":{"KIV":"X","LIVE":"X live"}})"},
      {"old values replaced in place", R"({"permissions":{},"env":{"LIVE":"old live","KIV":"old","O":"k"},"z":0})",
       R"({"permissions":{},"env":{"LIVE":"X live","KIV":"X","O":"k"},"z":0})"},
      {"array root", "[1,2,3]", nullptr},
      {"text root", R"("settings")", nullptr},
      {"null root", "null", nullptr},
      {"KIV as a number", R"({"env":{"KIV":1,"LIVE":"X live"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"KIV differs in case", R"({"env":{"KIV":"x","LIVE":"X live"}})", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
      {"key names match with case", R"({"env":{"kiv":"X","KIV":"X","LIVE":"X live"}})", nullptr},
      {"LIVE missing", R"({"env":{"KIV":"X"},"x":true})", R"({"env":{"KIV":"X","LIVE":"X live"},"x":true})"},
      {"empty object", "{}", R"({"env":{"KIV":"X","LIVE":"X live"}})"},
  };
  for (const auto& c : cases) {
    const ojson settings = j(c.settings);
    const ojson before = settings;
    // The settings are passed as const and stay equal to `before`; the update comes back as a
    // separate document, or as nothing.
    auto update = compute_settings_update(settings, "X", "X live");
    // The cases pin the rules down. A non-object root gets no update. A missing `env` is added as
    // the last member, and an `env` that is not an object is replaced where it stands. Existing
    // keys are overwritten in place, and other keys such as "O" are kept. Values are compared
    // exactly, so `1` and `"x"` both differ from `"X"`. Key names match by case, so a lowercase
    // `kiv` is left alone.
    EXPECT_EQ(settings, before) << c.name;
    if (c.expected == nullptr) {
      EXPECT_FALSE(update.has_value()) << c.name;
    } else {
      ASSERT_TRUE(update.has_value()) << c.name;
      // dump() shows member order, which == on ordered_json would also check.
      EXPECT_EQ(update->dump(), j(c.expected).dump()) << c.name;
    }
  }
}

TEST(ParseKiv, Cases) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"last KIV line wins", "export KIV=\"/a\"\nexport LIVE=\"/a live\"\nexport KIV=\"/b\"\n", "/b"},
      {"only a session id", "export KIV_SESSION_ID=\"s\"\n", std::nullopt},
      {"no quotes: not counted", "export KIV=\"/a\"\nexport KIV=/b\n", "/a"},
      {"no closing quote: not counted", "export KIV=\"/a\"\nexport KIV=\"/b\n", "/a"},
      {"CRLF", "export KIV=\"/a b\"\r\nexport LIVE=\"x\"\r\n", "/a b"},
      {"last line without line end", "x=1\nexport KIV=\"/c\"", "/c"},
      {"empty value is a value", "export KIV=\"\"\n", ""},
      {"leading blanks do not count", "  export KIV=\"/a\"\n", std::nullopt},
      {"backslash taken as it stands", "export KIV=\"C:\\kiv\\\"x\"\n", "C:\\kiv\\"},
      {"text after the closing quote ignored", "export KIV=\"/a\" # note\n", "/a"},
  };
  // Only lines that begin with `export KIV="` count, and the value runs to the next `"` with
  // backslashes taken literally. So `"C:\kiv\"x"` yields `C:\kiv\`, and the last such line wins.
  for (const auto& c : cases) EXPECT_EQ(parse_kiv(c.script), c.expected) << c.name;
}

TEST(EnvExports, ShellEscaping) {
  // Inside double quotes, `"`, `\`, `$` and backblock quotes are each escaped with a backslash.
  EXPECT_EQ(shell_quoted(R"(/a "b" \c $d `e`)"), R"("/a \"b\" \\c \$d \`e\`")");
  // KIV_SESSION_ID is written only when a session id is given, and it is quoted the same way:
  // `s$1` becomes `s\$1`.
  EXPECT_EQ(env_exports("/k", "/k live", std::nullopt), "export KIV=\"/k\"\nexport LIVE=\"/k live\"\n");
  EXPECT_EQ(env_exports("/k", "/k live", "s$1"),
            "export KIV=\"/k\"\nexport LIVE=\"/k live\"\nexport KIV_SESSION_ID=\"s\\$1\"\n");
}

class SettingsFile : public test::TempHomeTest {
 protected:
  fs::path path() const { return home.root() / "claude" / "settings.json"; }
};

TEST_F(SettingsFile, MissingFileIsCreatedWithItsDirectory) {
  // Under the temporary home, the default settings path resolves to `claude/settings.json` below
  // its root.
  EXPECT_EQ(settings_path(), path());
  auto r = update_settings_file(path(), "/k", "/k live");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, SettingsOutcome::Written);
  // The new file is written with two-space indents and a final line break, and no `.tmp` file is
  // left beside it afterwards.
  EXPECT_EQ(read_file(path()), "{\n  \"env\": {\n    \"KIV\": \"/k\",\n    \"LIVE\": \"/k live\"\n  }\n}\n");
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

TEST_F(SettingsFile, UpdateKeepsOrderModeAndOtherMembers) {
  write_file(path(), R"({"z":{"b":1,"a":"é"},"env":{"OTHER":"1","KIV":"/old"},"a":[1.5,true]})");
  // Mode 0640 is set first so the test can show that a rewrite keeps the file's permission bits.
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  auto r = update_settings_file(path(), "/k", "/k live");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, SettingsOutcome::Written);
  EXPECT_EQ(read_file(path()),
            "{\n  \"z\": {\n    \"b\": 1,\n    \"a\": \"é\"\n  },\n  \"env\": {\n    \"OTHER\": \"1\",\n"
            "    \"KIV\": \"/k\",\n    \"LIVE\": \"/k live\"\n  },\n  \"a\": [\n    1.5,\n    true\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto again = update_settings_file(path(), "/k", "/k live");
  ASSERT_TRUE(again.ok());
  // Once the values match, a second run reports `Unchanged`.
  EXPECT_EQ(*again, SettingsOutcome::Unchanged);
}

TEST_F(SettingsFile, UnusableFilesAreLeftUntouchedAndTheErrorSaysWhatAndWhere) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // after "<path>: ", before "; left untouched"
  };
  // The "columns in characters" case counts characters: `{`, `"`, é, `"`, `:`, space, `"`, é puts
  // the lone 0xC3 byte at column 9, even though it is byte 11.
  const std::vector<Case> cases = {
      {"not JSON", "{\"env\": ", "not JSON: the text ends before the JSON value does at line 1, column 9"},
      {"empty", "", "not JSON: the text ends before the JSON value does at line 1, column 1"},
      {"a stray character", "{\n  \"a\": 1,\n}", "not JSON: unexpected '}' at line 3, column 1"},
      {"text after the value", "{} x", "not JSON: unexpected 'x' at line 1, column 4"},
      {"a control character in a text", "{\"a\":\"\t\"}", "not JSON: unexpected U+0009 at line 1, column 7"},
      {"a number out of range", "{\"a\": 1e999}", "not JSON: a number out of range at line 1, column 11"},
      {"not UTF-8", "{\"a\":\"\xff\"}", "not UTF-8 at line 1, column 7"},
      {"not UTF-8, columns in characters", "{\"\xC3\xA9\": \"\xC3\xA9\xC3\"}", "not UTF-8 at line 1, column 9"},
      {"duplicate top-level key", R"({"env":{"KIV":"a"},"env":{"KIV":"b"}})",
       R"(the key "env" is given twice in one object at line 1, column 20)"},
      {"duplicate nested key", "{\"p\":[\n{\"x\":1,\"x\":2}]}",
       R"(the key "x" is given twice in one object at line 2, column 8)"},
      {"nested too deep", std::string(600, '[') + std::string(600, ']'),
       "nested deeper than 512 levels at line 1, column 513"},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    auto r = update_settings_file(path(), "/k", "/k live");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, path().string() + ": " + c.reason + "; left untouched") << c.name;
    // Every refusal leaves the file's text exactly as it was.
    EXPECT_EQ(read_file(path()), c.text) << c.name;
  }
  // The same key in two different objects is no duplicate, and 512 levels
  // are still taken.
  write_file(path(), R"({"a":{"x":1},"b":{"x":2}})");
  EXPECT_TRUE(update_settings_file(path(), "/k", "/k live").ok());
  // An object holding 511 nested arrays makes 512 levels, the most that is still taken.
  write_file(path(), "{\"deep\":" + std::string(511, '[') + std::string(511, ']') + "}");
  EXPECT_TRUE(update_settings_file(path(), "/k", "/k live").ok());
}

TEST_F(SettingsFile, TheLockLiesInTheDataHome) {
  ASSERT_TRUE(update_settings_file(path(), "/k", "/k live").ok());
  // The lock is `claude-settings.lock` in the locks directory of the data home, never a `.lock`
  // file beside the settings.
  EXPECT_EQ(settings_lock_path(), kivery::locks_dir() / "claude-settings.lock");
  EXPECT_TRUE(fs::exists(settings_lock_path()));
  EXPECT_FALSE(fs::exists(path().string() + ".lock"));
}

TEST_F(SettingsFile, ALinkedSettingsFileIsWrittenThroughTheLink) {
  const fs::path real = home.root() / "dotfiles" / "settings.json";
  write_file(real, "{}");
  fs::create_directories(path().parent_path());
  fs::create_symlink(real, path());
  ASSERT_TRUE(update_settings_file(path(), "/k", "/k live").ok());
  // The link itself stays a link, and its target gets the new text.
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_NE(read_file(real).find("\"KIV\": \"/k\""), std::string::npos);
}

TEST_F(SettingsFile, SettingsOrAnEnvFileThatIsNoRegularFileIsRefusedAtOnce) {
  const fs::path env = home.root() / "env.sh";
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  fs::create_directories(path().parent_path());
  for (const auto& [kind, make] : kinds) {
    for (const fs::path& file : {path(), env}) {
      make(file);
      // In a child with a deadline and a memory cap: an update that waits
      // on the FIFO or reads /dev/zero to its end never comes back.
      const bool refused = test::returns_within(
          [&] {
            // The lambda runs in a child process; it aborts if the update succeeds, so only an
            // update that refuses counts.
            const bool ok = file == env ? update_env_file(env, "/k", "/k live", std::nullopt).ok()
                                        : update_settings_file(path(), "/k", "/k live").ok();
            if (ok) std::abort();
          },
          std::chrono::seconds(20), std::size_t{512} << 20);
      EXPECT_TRUE(refused) << kind << " at " << file;
      // `symlink_status` looks at the path itself, so a link to /dev/zero still shows as a
      // non-regular file and proves it was not replaced.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << "left as it was: " << kind << " at " << file;
      fs::remove(file);
    }
  }
}

TEST_F(SettingsFile, EnvFileGetsExportsOnlyWhenKivDiffers) {
  const fs::path env = home.root() / "env.sh";
  write_file(env, "export OTHER=\"1\"");
  // The existing last line has no line break, so the expected text shows one added before the
  // exports are appended.
  auto first = update_env_file(env, "/k $x", "/k $x live", "s1");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  const std::string expected =
      "export OTHER=\"1\"\nexport KIV=\"/k \\$x\"\nexport LIVE=\"/k \\$x live\"\nexport KIV_SESSION_ID=\"s1\"\n";
  EXPECT_EQ(read_file(env), expected);

  auto second = update_env_file(env, "/k $x", "/k $x live", "s1");
  ASSERT_TRUE(second.ok());
  // `false` means KIV already matched and nothing was written, so the file stays byte for byte the
  // same.
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(env), expected);

  // Whatever the path holds, the second start adds nothing; a later export
  // of KIV is overridden once more.
  const std::vector<std::string> paths = {"/a \"b\"/kiv", "C:\\kiv\\", "/$HOME/`x`", "/cr\r/kiv", "/\xff/kiv"};
  for (const auto& kiv : paths) {
    const fs::path script = home.root() / "odd.sh";
    write_file(script, "export KIV=\"/old\"\n");
    auto added = update_env_file(script, kiv, kiv + " live", std::nullopt);
    ASSERT_TRUE(added.ok() && *added) << kiv;
    const std::string once = read_file(script);
    EXPECT_EQ(once, "export KIV=\"/old\"\n" + env_exports(kiv, kiv + " live", std::nullopt)) << kiv;
    auto again = update_env_file(script, kiv, kiv + " live", std::nullopt);
    ASSERT_TRUE(again.ok()) << kiv;
    EXPECT_FALSE(*again) << kiv;
    EXPECT_EQ(read_file(script), once) << kiv;
    write_file(script, once + "export KIV=\"/other\"\n");
    // A later export line naming another KIV makes the last KIV differ again, so the exports are
    // appended once more.
    auto overridden = update_env_file(script, kiv, kiv + " live", std::nullopt);
    ASSERT_TRUE(overridden.ok()) << kiv;
    EXPECT_TRUE(*overridden) << kiv;
  }

  // A line feed cannot stand in one export line: refused, nothing written.
  const fs::path script = home.root() / "lf.sh";
  write_file(script, "export A=1\n");
  // A line feed in the path would split the export over two lines, and the text after it would run
  // as its own command; so the update is refused and the file is left as it was.
  auto refused = update_env_file(script, "/line\nexport KIV=\"/x\"", "/line live", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "the path of the kiv executable holds a line feed; KIV and LIVE not exported to " + script.string());
  EXPECT_EQ(read_file(script), "export A=1\n");

  const fs::path fresh = home.root() / "fresh.sh";
  // A missing env file is created holding only the exports.
  ASSERT_TRUE(update_env_file(fresh, "/k", "/k live", std::nullopt).ok());
  EXPECT_EQ(read_file(fresh), "export KIV=\"/k\"\nexport LIVE=\"/k live\"\n");
}

}  // namespace
}  // namespace kiv::plugin_session_start
