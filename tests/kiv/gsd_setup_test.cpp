// gsd-setup: where it looks for the GSD workflow's commands and what it says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/gsd_setup.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

// In the default fixture environment, config_cmds is where candidate_dirs looks first. home_cmds
// is the fallback under the fixture's HOME, and project_cmds lies under the work directory.
class GsdSetup : public TempHomeTest {
 protected:
  fs::path config_cmds() const { return home.root() / "claude" / "commands" / "gsd"; }
  fs::path home_cmds() const { return home.root() / "home" / ".claude" / "commands" / "gsd"; }
  fs::path project_cmds() const { return home.work_dir() / ".claude" / "commands" / "gsd"; }
  // This is the exact message locate gives when no candidate qualifies, where dirs is the
  // candidate list joined with ", ".
  std::string missing_text(const std::string& dirs) const {
    return "GSD_MISSING: no GSD workflow commands found under " + dirs +
           "; install the GSD workflow for Claude Code, then run `kiv gsd-setup` again";
  }
};

// An empty CLAUDE_CONFIG_DIR is treated like an unset one and falls back to HOME's .claude. With
// HOME also unset, only the project directory remains.
TEST_F(GsdSetup, LooksInTheConfigDirectoryThenTheProject) {
  EXPECT_EQ(gsd::candidate_dirs(), (std::vector<fs::path>{config_cmds(), project_cmds()}));
  home.set_env("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(gsd::candidate_dirs(), (std::vector<fs::path>{home_cmds(), project_cmds()}));
  home.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(gsd::candidate_dirs(), (std::vector<fs::path>{home_cmds(), project_cmds()}));
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(gsd::candidate_dirs(), (std::vector<fs::path>{project_cmds()}));
}

// A candidate qualifies only when it holds a regular file ending in ".md", so a directory named
// plan.md does not count. The first qualifying candidate in candidate_dirs order wins.
TEST_F(GsdSetup, TheFirstDirectoryWithAMarkdownCommandWins) {
  struct Case {
    const char* what;
    std::vector<fs::path> files;  // created (a path ending in "/" is a directory)
    std::string line;
    bool found;
  } cases[] = {
      {"nothing anywhere", {}, "", false},
      {"empty directories", {config_cmds() / "", project_cmds() / ""}, "", false},
      {"no markdown file", {config_cmds() / "notes.txt", project_cmds() / "README"}, "", false},
      {"a directory named like a command", {config_cmds() / "plan.md" / ""}, "", false},
      {"config directory", {config_cmds() / "plan.md"}, "GSD_READY: " + config_cmds().string(), true},
      {"project only", {project_cmds() / "execute.md"}, "GSD_READY: " + project_cmds().string(), true},
      {"both: the config directory first", {project_cmds() / "a.md", config_cmds() / "b.md"},
       "GSD_READY: " + config_cmds().string(), true},
  };
  for (const auto& c : cases) {
    // Both trees are cleared before each case, so files from an earlier case cannot make a later
    // one pass.
    fs::remove_all(home.root() / "claude");
    fs::remove_all(home.work_dir() / ".claude");
    for (const auto& f : c.files) {
      // A path built with a trailing "/" has an empty filename(), which marks a directory to
      // create instead of a file.
      if (f.filename().empty()) {
        fs::create_directories(f);
      } else {
        write_file(f, "# command\n");
      }
    }
    const auto outcome = gsd::locate();
    EXPECT_EQ(outcome.found, c.found) << c.what;
    EXPECT_EQ(outcome.line, c.found ? c.line : missing_text(config_cmds().string() + ", " + project_cmds().string()))
        << c.what;
  }
  // locate only looks: a miss creates neither directory.
  fs::remove_all(home.root() / "claude");
  fs::remove_all(home.work_dir() / ".claude");
  EXPECT_FALSE(gsd::locate().found);
  EXPECT_FALSE(fs::exists(home.root() / "claude")) << "nothing is created";
  EXPECT_FALSE(fs::exists(home.work_dir() / ".claude")) << "nothing is created";
}

}  // namespace
}  // namespace kiv::test
