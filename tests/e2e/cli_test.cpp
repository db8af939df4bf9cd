// The built kiv on its command line: streams, exit statuses and texts of
// help, version and usage errors.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

// Each test gets the temporary home that TempHomeTest provides, so runs of kiv never touch the
// user's real data.
class CliE2E : public TempHomeTest {};

// One command line and the text its standard output must begin with, so a long help page is
// checked by its head alone.
struct PageCase {
  std::vector<std::string> args;
  std::string starts_with;
};

TEST_F(CliE2E, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // The top page is reached three ways: no arguments, the flag, and the help subcommand. A
  // subcommand's page is reached through "help <sub>", "<sub> help <sub>", or the subcommand's own
  // -h or --help.
  const std::vector<PageCase> cases = {
      {{}, "Veziziz kiv messaging for Claude Code\n\nUsage: kiv [COMMAND]\n"},
      {{"--help"}, "Veziziz kiv messaging for Claude Code\n\nUsage: kiv [COMMAND]\n"},
      {{"help"}, "Veziziz kiv messaging for Claude Code\n\nUsage: kiv [COMMAND]\n"},
      {{"live"}, "Live agent subcommands\n\nUsage: kiv live <COMMAND>\n"},
      {{"help", "live"}, "Live agent subcommands\n\nUsage: kiv live <COMMAND>\n"},
      {{"help", "live", "start"}, "Start a live agent\n\nUsage: kiv live start [OPTIONS] <ID>\n"},
      {{"live", "help", "start"}, "Start a live agent\n\nUsage: kiv live start [OPTIONS] <ID>\n"},
      {{"live", "fork", "--help"}, "Fork an existing live agent's psyche state to a new ID and start it."},
      {{"poll", "-h"}, "Poll for incoming messages\n\nUsage: kiv poll [OPTIONS] <ID> [MODE]\n"},
      {{"-V"}, "kiv 1.9.13\n"},
      {{"--version"}, "kiv 1.9.13\n"},
  };
  for (const auto& c : cases) {
    std::string line = "kiv";
    for (const auto& a : c.args) line += " " + a;
    // Names the command in any failure report from this iteration, since all cases share the same
    // expectations.
    SCOPED_TRACE(line);
    auto r = run_kiv(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 returns 0 only when the output begins with the expected text, so this
    // is a prefix test.
    EXPECT_EQ(r.out.rfind(c.starts_with, 0), 0u) << r.out;
  }
  // Unlike the prefix checks above, this requires the whole version output to be exactly one line.
  EXPECT_EQ(run_kiv({"-V"}).out, "kiv 1.9.13\n");
}

TEST_F(CliE2E, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // A non-numeric option value is a usage error: status 2, nothing on standard output, and the
  // parser's message followed by the subcommand's usage line.
  auto r = run_kiv({"poll", "--timeout", "abc", "x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: invalid value 'abc' for '--timeout <TIMEOUT>': invalid digit found in string\n"
            "\n"
            "Usage: kiv poll [OPTIONS] <ID> [MODE]\n"
            "\n"
            "For more information, try '--help'.\n");

  // A mistyped subcommand gets a suggestion of the nearest real one, and the top-level usage
  // because no subcommand matched.
  auto pol = run_kiv({"pol", "a"});
  EXPECT_EQ(pol.exit_code, 2);
  EXPECT_EQ(pol.out, "");
  EXPECT_EQ(pol.err,
            "error: unrecognized subcommand 'pol'\n"
            "\n"
            "  tip: a similar subcommand exists: 'poll'\n"
            "\n"
            "Usage: kiv [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");

  // These lines have missing or extra arguments, a flag the subcommand does not take, or a bad
  // value. Only the shape is fixed: an "error: " head and the closing hint, with status 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"send"}, {"send", "a", "b", "c"}, {"poll", "a", "-V"}, {"live", "timed-pulse", "a", "+1h", "x"},
           {"_psyche-wrapper", "s", "1200", "4294967296", "n"}, {"new-alarm", "x", "+1h", "--message-file="}}) {
    std::string line = "kiv";
    for (const auto& a : args) line += " " + a;
    SCOPED_TRACE(line);
    auto e = run_kiv(args);
    EXPECT_EQ(e.exit_code, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.rfind("error: ", 0), 0u) << e.err;
    EXPECT_TRUE(e.err.ends_with("\n\nFor more information, try '--help'.\n")) << e.err;
  }
}

TEST_F(CliE2E, ProgramNameInUsageFollowsTheExecutableName) {
  // A symlink with a different name leads to the same binary, showing that the usage text takes
  // the program name from how kiv was invoked.
  const auto link = home.root() / "bin" / "kiv.exe";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(KIV_BINARY, link);

  auto err = run_program(link.string(), {"poll"});
  EXPECT_EQ(err.exit_code, 2);
  EXPECT_NE(err.err.find("\nUsage: kiv.exe poll [OPTIONS] <ID> [MODE]\n"), std::string::npos) << err.err;

  auto help = run_program(link.string(), {"help", "live"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("\nUsage: kiv.exe live <COMMAND>\n"), std::string::npos) << help.out;

  auto version = run_program(link.string(), {"-V"});
  // The version line keeps "kiv" whatever the executable is called.
  EXPECT_EQ(version.out, "kiv 1.9.13\n");
}

TEST_F(CliE2E, AClosedStandardOutputDoesNotKillKiv) {
  // kiv ignores SIGPIPE: writing help into a pipe nobody reads is an
  // ordinary failed write, not death by signal.
  int fds[2];
  // The read end is closed before the fork, so the child's output pipe has no reader at all;
  // O_CLOEXEC keeps the descriptors from leaking through exec.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child, stdout becomes the readerless pipe and stderr is discarded. SIGPIPE is reset to
  // default before exec, so surviving the failed write must come from kiv itself and not from a
  // disposition inherited from the test.
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execl(KIV_BINARY, KIV_BINARY, "--help", static_cast<char*>(nullptr));
    // Reached only if execl fails; 127 marks that without running the parent's normal exit
    // handlers.
    _exit(127);
  }
  // The parent drops its copy of the write end so that only the child holds the pipe.
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A normal exit of any status passes; if a signal ended kiv, its number is printed.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
}  // namespace kiv::test
