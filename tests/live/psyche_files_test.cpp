// The live agent's own files: the psyche status file, the wrapper pid file and
// the check that a pid still belongs to the wrapper of that agent.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "live/psyche_files.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using live::PsycheStatus;

// The data home exists, as it does wherever a wrapper of it runs.
class PsycheFiles : public TempHomeTest {
 protected:
  PsycheFiles() { kivery::zem_home(); }
};

// Writes the status and compares the exact bytes: two-space indent, keys in the order generation,
// session_name, last_started, and a final newline. It then reads the file back and checks each
// field.
TEST_F(PsycheFiles, StatusFileRoundTripsAndKeepsKeyOrder) {
  ASSERT_TRUE(live::write_psyche_status("alice", {7, "alice-psyche-3-14-30", "2026-12-14T10:00:00Z"}));
  EXPECT_EQ(read_file(live::psyche_status_file("alice")),
            "{\n  \"generation\": 7,\n  \"session_name\": \"alice-psyche-3-14-30\",\n"
            "  \"last_started\": \"2026-12-14T10:00:00Z\"\n}\n");
  auto status = live::read_psyche_status("alice");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 7u);
  EXPECT_EQ(status->session_name, "alice-psyche-3-14-30");
  EXPECT_EQ(status->last_started, "2026-12-14T10:00:00Z");
}

// Each case overwrites bob's status file and checks only whether a status comes back. A status is
// usable only when the text is a UTF-8 JSON object that gives each of the three keys once and
// gives generation as a whole number from 0 to the largest 32-bit value. Other keys are ignored,
// even one nested inside them that is also named generation. For depth, the outer object plus 511
// arrays makes 512 levels, which is accepted; 512 arrays make 513 levels, which is refused.
TEST_F(PsycheFiles, StatusFileThatCannotServeIsNone) {
  const std::string rest = R"("session_name":"s","last_started":"t")";
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  } cases[] = {
      {"all three keys", R"({"generation":3,)" + rest + "}", true},
      {"other keys ignored", R"({"x":[1,{"generation":"no"}],"generation":3,)" + rest + "}", true},
      {"largest generation", R"({"generation":4294967295,)" + rest + "}", true},
      {"generation beyond 32 bits", R"({"generation":4294967296,)" + rest + "}", false},
      {"negative generation", R"({"generation":-1,)" + rest + "}", false},
      {"generation with a fraction", R"({"generation":3.0,)" + rest + "}", false},
      {"generation as text", R"({"generation":"3",)" + rest + "}", false},
      {"key given twice", R"({"generation":3,"generation":4,)" + rest + "}", false},
      {"missing key", R"({"generation":3,"session_name":"s"})", false},
      {"not an object", "[3]", false},
      {"not JSON", "generation: 3", false},
      {"not UTF-8", "{\"generation\":3,\"session_name\":\"\xff\",\"last_started\":\"t\"}", false},
      {"nested as deep as the reader takes",
       R"({"x":)" + std::string(511, '[') + std::string(511, ']') + R"(,"generation":3,)" + rest + "}", true},
      {"nested deeper than the reader takes",
       R"({"x":)" + std::string(512, '[') + std::string(512, ']') + R"(,"generation":3,)" + rest + "}", false},
  };
  for (const auto& c : cases) {
    write_file(live::psyche_status_file("bob"), c.text);
    EXPECT_EQ(live::read_psyche_status("bob").has_value(), c.usable) << c.what;
  }
  // A missing file gives none, the same as an unusable one.
  std::filesystem::remove(live::psyche_status_file("bob"));
  EXPECT_FALSE(live::read_psyche_status("bob"));
}

// The pid file holds bare decimal digits with no newline, and its name is built from the agent id.
// A read refuses empty text, zero, a sign, any junk before or after the digits, and a 20-digit
// value too large for a pid. One trailing newline is accepted.
TEST_F(PsycheFiles, WrapperPidFileHoldsOnlyADecimalPid) {
  EXPECT_FALSE(live::read_wrapper_pid("alice"));
  ASSERT_TRUE(live::write_wrapper_pid("alice", 4242));
  EXPECT_EQ(read_file(live::psyche_wrapper_pid_file("alice")), "4242");
  EXPECT_EQ(live::read_wrapper_pid("alice"), 4242);
  EXPECT_EQ(live::psyche_wrapper_pid_file("alice").filename(), ".psyche-wrapper-alice.pid");
  for (const char* bad : {"", "0", "-5", "12x", "x12", "99999999999999999999"}) {
    write_file(live::psyche_wrapper_pid_file("alice"), bad);
    EXPECT_FALSE(live::read_wrapper_pid("alice")) << bad;
  }
  write_file(live::psyche_wrapper_pid_file("alice"), "4243\n");
  EXPECT_EQ(live::read_wrapper_pid("alice"), 4243);
}

TEST_F(PsycheFiles, OnlyARunningWrapperOfThatAgentCounts) {
  // Processes (no child to leave behind) with the wrapper's arguments: the
  // look-alike named kiv passes for a wrapper, a script does not.
  auto wrapper = start_look_alike({"_psyche-wrapper", "alice", "1200", "0", "s"});
  auto other = start_look_alike({"_psyche-wrapper", "alice2", "1200", "0", "s"});
  // The perl script carries exactly the wrapper's arguments, so matching the arguments alone is
  // not enough to pass for a wrapper.
  Child script("/usr/bin/perl", {"-e", "sleep 30", "_psyche-wrapper", "alice", "1200", "0", "s"});
  EXPECT_TRUE(live::is_psyche_wrapper_of(wrapper->pid(), "alice"));
  EXPECT_FALSE(live::is_psyche_wrapper_of(wrapper->pid(), "bob"));
  EXPECT_TRUE(live::is_psyche_wrapper_of(other->pid(), "alice2"));
  EXPECT_FALSE(live::is_psyche_wrapper_of(other->pid(), "alice"));

  // The pid file names alice's wrapper, another agent's, a script's or
  // nothing: alice's running wrapper is found all the same.
  ASSERT_TRUE(wait_until([&] { return platform::process_args(script.pid()).size() == 8; }));
  const auto pid_file = live::psyche_wrapper_pid_file("alice");
  // The file names alice's wrapper, alice2's wrapper, the script, or nothing (0 removes the file).
  // Each time, running_wrapper_pid still returns alice's wrapper, so the pid file is not what
  // decides the answer.
  for (const pid_t named : {wrapper->pid(), other->pid(), script.pid(), pid_t{0}}) {
    SCOPED_TRACE(named);
    if (named == 0) {
      std::filesystem::remove(pid_file);
    } else {
      ASSERT_TRUE(live::write_wrapper_pid("alice", named));
    }
    EXPECT_EQ(live::running_wrapper_pid("alice"), wrapper->pid());
    EXPECT_EQ(live::running_wrapper_pids("alice"), std::vector<std::int64_t>{wrapper->pid()});
  }
  // The list holds alice and alice2, the agents whose look-alike wrappers are running now.
  EXPECT_EQ(live::agents_with_running_wrappers(), (std::vector<std::string>{"alice", "alice2"}));

  // The pid is kept before the kill. Once wait_exit has reaped the process, that pid must no
  // longer count as alice's wrapper.
  const pid_t gone = wrapper->pid();
  wrapper->send_signal(SIGKILL);
  ASSERT_TRUE(wrapper->wait_exit());
  EXPECT_FALSE(live::is_psyche_wrapper_of(gone, "alice"));
  EXPECT_FALSE(live::running_wrapper_pid("alice"));
  EXPECT_EQ(live::agents_with_running_wrappers(), std::vector<std::string>{"alice2"});
}

// The log path lies under logs in the data home, and that directory exists once the path has been
// asked for. A psyche id is the agent id with "-psyche" appended.
TEST_F(PsycheFiles, LogsLieInTheDataHome) {
  EXPECT_EQ(live::wrapper_log_file("alice"), home.zem_home() / "logs" / "psyche-alice.log");
  EXPECT_TRUE(std::filesystem::is_directory(home.zem_home() / "logs"));
  EXPECT_EQ(live::psyche_id_of("alice"), "alice-psyche");
}

}  // namespace
}  // namespace kiv::test
