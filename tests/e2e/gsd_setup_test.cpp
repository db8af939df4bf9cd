// `kiv gsd-setup` run as a user runs it: the found directory on standard
// output, or the missing report on standard error with exit status 1.
#include <filesystem>
#include <string>

#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class GsdSetupE2E : public TempHomeTest {};

TEST_F(GsdSetupE2E, ReportsMissingCommandsThenTheDirectoryThatHasThem) {
  const fs::path config = home.root() / "claude" / "commands" / "gsd";
  const fs::path project = home.work_dir() / ".claude" / "commands" / "gsd";
  const RunResult missing = run_kiv({"gsd-setup"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "GSD_MISSING: no GSD workflow commands found under " + config.string() + ", " +
                             project.string() +
                             "; install the GSD workflow for Claude Code, then run `kiv gsd-setup` again\n");
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(project));

  write_file(project / "plan-phase.md", "# plan\n");
  const RunResult ready = run_kiv({"gsd-setup"});
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_EQ(ready.err, "");
  EXPECT_EQ(ready.out, "GSD_READY: " + project.string() + "\n");
}

}  // namespace
}  // namespace kiv::test
