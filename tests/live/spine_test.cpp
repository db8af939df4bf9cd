// The spine's reading of dead-psyche notices and the touch loop's judgement
// of which psyches are dead and when to report them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/serving.hpp"
#include "live/boot_spine.hpp"
#include "live/psyche_files.hpp"
#include "live/touch_loop.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
namespace bs = live::boot_spine;

// The cases show how the id is extracted. Only the first "PSYCHE_DEAD:" counts, and at least one
// blank must follow the colon. The text up to a line feed or '<' is trimmed of white space,
// including Unicode spaces, and must then be non-empty and made only of ASCII letters, digits, '-'
// and '_'. A bad first notice gives none, even when a good one follows, and there is no length
// limit.
TEST(ExtractPsycheDeadId, FirstNoticeOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"bare notice", "PSYCHE_DEAD: alice-psyche", "alice-psyche"},
      {"inside an event element",
       "<EVENT type=\"msg\" from=\"ops-touch\">PSYCHE_DEAD: alice-psyche</EVENT>", "alice-psyche"},
      {"line feed ends it", "PSYCHE_DEAD: bob_2-psyche\nmore text", "bob_2-psyche"},
      {"carriage return and blanks trimmed", "PSYCHE_DEAD:   alice-psyche \r\nnext", "alice-psyche"},
      {"Unicode white space trimmed", "PSYCHE_DEAD: \xE2\x80\x83" "alice-psyche\xC2\xA0<", "alice-psyche"},
      {"text before the notice", "note: PSYCHE_DEAD: x-psyche", "x-psyche"},
      {"nothing after it", "PSYCHE_DEAD: ", std::nullopt},
      {"only blanks before the tag", "PSYCHE_DEAD:    </EVENT>", std::nullopt},
      {"no blank after the colon", "PSYCHE_DEAD:alice-psyche", std::nullopt},
      {"ordinary message", "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>", std::nullopt},
      {"blank inside the id", "PSYCHE_DEAD: alice psyche", std::nullopt},
      {"dot inside the id", "PSYCHE_DEAD: alice.psyche", std::nullopt},
      {"slash inside the id", "PSYCHE_DEAD: ../alice", std::nullopt},
      {"non-ASCII letter", "PSYCHE_DEAD: caf\xC3\xA9-psyche", std::nullopt},
      {"only the first notice counts", "PSYCHE_DEAD: bad id\nPSYCHE_DEAD: good-psyche", std::nullopt},
      {"no length limit", "PSYCHE_DEAD: " + std::string(100, 'a'), std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    const auto got = bs::extract_psyche_dead_id(c.text);
    // The result is copied into a std::string so it can be compared with the expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.id) << c.what;
  }
}

// self_of_psyche strips one trailing lowercase "-psyche", so "a-psyche-psyche" gives "a-psyche".
// It gives none when that suffix is missing, differs in case, or leaves nothing before it.
TEST(SpineTexts, NoticesAndIds) {
  EXPECT_EQ(bs::psyche_dead_notice("alice-psyche"), "PSYCHE_DEAD: alice-psyche");
  EXPECT_EQ(bs::extract_psyche_dead_id(bs::psyche_dead_notice("alice-psyche")), "alice-psyche");
  EXPECT_EQ(bs::revive_notice("alice-psyche", "alice"),
            "PSYCHE_DEAD: alice-psyche \xE2\x80\x94 the psyche's wrapper is gone. Revive it with: $LIVE revive alice");
  EXPECT_EQ(bs::touch_id_of("ops"), "ops-touch");
  EXPECT_EQ(bs::self_of_psyche("alice-psyche"), "alice");
  EXPECT_EQ(bs::self_of_psyche("a-psyche-psyche"), "a-psyche");
  EXPECT_EQ(bs::self_of_psyche("-psyche"), std::nullopt);
  EXPECT_EQ(bs::self_of_psyche("alice"), std::nullopt);
  EXPECT_EQ(bs::self_of_psyche("alice-Psyche"), std::nullopt);
}

// A psyche is reported only in the second of two scans in a row that find it dead. It is not
// reported again until some scan omits it. For example, in case three the scans go a, a
// (reported), none, a, a (reported again). Each psyche is tracked on its own.
TEST(DeathWatch, TwoScansInARowAndOnceUntilSeenAlive) {
  using Scan = std::vector<std::string>;
  struct Step {
    Scan dead;
    Scan reported;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one scan is not enough", {{{"a"}, {}}, {{}, {}}, {{"a"}, {}}}},
      {"two in a row, then never again", {{{"a"}, {}}, {{"a"}, {"a"}}, {{"a"}, {}}, {{"a"}, {}}}},
      {"seen alive, then dead twice more: reported again",
       {{{"a"}, {}}, {{"a"}, {"a"}}, {{}, {}}, {{"a"}, {}}, {{"a"}, {"a"}}}},
      {"each psyche on its own",
       {{{"a", "b"}, {}}, {{"b", "c"}, {"b"}}, {{"a", "b", "c"}, {"c"}}, {{"a", "c"}, {"a"}}}},
  };
  for (const auto& c : cases) {
    // Each case starts with a fresh watch, so no history carries over between cases.
    live::touch::DeathWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(watch.observe(c.steps[i].dead), c.steps[i].reported) << c.what << ", scan " << i + 1;
    }
  }
}

class TouchScan : public TempHomeTest {
 protected:
  // A psyche perch of agent `self`: `ready` when asked; the record's pid is
  // `pid` (its inner poll) or the text "BUSY" (between two polls).
  void psyche(const std::string& self, bool ready, std::optional<std::uint32_t> pid,
              PerchState state = PerchState::Psyche) {
    // With no pid given, the record's pid is the text "BUSY", as the comment above says.
    const std::string id = self + "-psyche";
    write_perch(id, perch_record(id, "s", state, pid));
    if (ready) write_file(kivery::ready_file(id), "");
  }
  // A process that passes for the wrapper of `self`.
  std::unique_ptr<Child> wrapper(const std::string& self) {
    // The fifth argument is the session name that the wrapper would be started with.
    auto c = start_look_alike({"_psyche-wrapper", self, "1200", "0", self + "-psyche-1-00-00"});
    EXPECT_TRUE(live::is_psyche_wrapper_of(c->pid(), self));
    EXPECT_TRUE(live::write_wrapper_pid(self, c->pid()).ok());
    return c;
  }
};

// A psyche is dead when its "-psyche" perch is in Psyche state, has a ready file, and has neither
// a running inner poll nor a running wrapper of its own agent. The result is sorted by id. cat
// counts as alive because its record pid is the test process. eve counts as dead because her pid
// file names bob's wrapper. dan has no ready file, and fay and gus are not psyches, so all three
// are left out.
TEST_F(TouchScan, DeadMeansReadyWithoutInnerPollOrWrapper) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  psyche("zed", true, std::nullopt);    // wrapper and poll gone: dead
  psyche("amy", true, std::nullopt);    // dead too, sorted first
  psyche("bob", true, std::nullopt);    // between two polls, wrapper alive
  auto bob_wrapper = wrapper("bob");
  psyche("cat", true, me);              // inner poll running, no pid file
  psyche("dan", false, std::nullopt);   // stopped: no ready file
  psyche("eve", true, std::nullopt);    // pid file names a process that is no wrapper of eve
  ASSERT_TRUE(live::write_wrapper_pid("eve", bob_wrapper->pid()).ok());
  psyche("fay", true, std::nullopt, PerchState::Listener);  // not a psyche perch
  write_perch("gus", perch_record("gus", "s", PerchState::Psyche));  // psyche state, not a psyche id
  write_file(kivery::ready_file("gus"), "");

  EXPECT_EQ(live::touch::scan_dead_psyches(), (std::vector<std::string>{"amy-psyche", "eve-psyche", "zed-psyche"}));
  EXPECT_TRUE(live::touch::inner_poll_running("cat-psyche"));
  EXPECT_FALSE(live::touch::inner_poll_running("bob-psyche"));

  // Once bob's wrapper is gone too, bob is dead.
  bob_wrapper.reset();
  // With bob's wrapper handle reset, bob is no longer counted as alive.
  EXPECT_EQ(live::touch::scan_dead_psyches(),
            (std::vector<std::string>{"amy-psyche", "bob-psyche", "eve-psyche", "zed-psyche"}));
}

// Only a positive decimal value is used. An unset variable, 0, empty text, a negative number, a
// unit suffix or a leading blank all give the default of 30 seconds.
TEST_F(TouchScan, IntervalFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long secs;
  } cases[] = {{std::nullopt, 30}, {"1", 1}, {"45", 45}, {"0", 30}, {"", 30}, {"-3", 30}, {"2s", 30}, {" 5", 30}};
  for (const auto& c : cases) {
    home.set_env("KIV_TOUCH_INTERVAL", c.value);
    EXPECT_EQ(live::touch::scan_interval().count(), c.secs) << c.value.value_or("<unset>");
  }
}

TEST_F(TouchScan, SpineFiles) {
  EXPECT_EQ(bs::spine_pid_file("ops"), home.zem_home() / "kivery" / ".spine-ops.pid");
  EXPECT_EQ(bs::spine_log_file("ops"), home.zem_home() / "logs" / "spine-ops.log");
  // Without a pid file no spine is running.
  EXPECT_EQ(bs::running_spine_pid("ops"), std::nullopt);
  // A pid file that names a process which is no spine of that id counts as none.
  write_file(bs::spine_pid_file("ops"), std::to_string(::getpid()));
  // The pid named is alive, but it is no spine of ops, so it counts as none.
  EXPECT_EQ(bs::running_spine_pid("ops"), std::nullopt);
  auto spine = start_look_alike({"_spine-wrapper", "ops", "ops-touch"});
  // The look-alike is first confirmed as a spine-wrapper loop for ops. Only then is its pid
  // trusted for ops, and not for ops2.
  ASSERT_TRUE(serving::runs_loop(spine->pid(), serving::Loop::SpineWrapper, "ops"));
  write_file(bs::spine_pid_file("ops"), std::to_string(spine->pid()));
  EXPECT_EQ(bs::running_spine_pid("ops"), spine->pid());
  EXPECT_EQ(bs::running_spine_pid("ops2"), std::nullopt);

  live::append_log(bs::spine_log_file("ops"), "first\nline");
  live::append_log(bs::spine_log_file("ops"), "second");
  const std::string log = read_file(bs::spine_log_file("ops"));
  // Each appended line gets a 21-character prefix, a UTC stamp with 'T' at index 10 and 'Z' at
  // index 19 followed by one separator. A newline inside the message is written as a backslash and
  // n, so each append stays one line. The size is therefore 2 × 21 + 12 + 7 = 61.
  ASSERT_EQ(log.size(), 2 * 21 + std::string("first\\nline\nsecond\n").size()) << log;
  EXPECT_EQ(log.substr(21, 12), "first\\nline\n");
  EXPECT_EQ(log[10], 'T');
  EXPECT_EQ(log[19], 'Z');
}

}  // namespace
}  // namespace kiv::test
