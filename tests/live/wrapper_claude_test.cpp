// The client side of the psyche wrapper: markers of an answer, session ids,
// the arguments of a run, and the standing instructions.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "live/wrapper/claude.hpp"
#include "support/marker_flood.hpp"
#include "support/marker_reference.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::wrapper::claude {
namespace {

using kiv::test::TempHomeTest;
using kiv::test::write_file;

struct MarkerCase {
  const char* name;
  std::string answer;
  std::vector<Marker> expected;
};

TEST(ParseMarkers, Table) {
  const std::vector<MarkerCase> cases = {
      {"none", "just prose, no markers", {}},
      {"empty answer", "", {}},
      {"one reply", "<REPLY>hello</REPLY>", {{"REPLY", "hello"}}},
      {"content trimmed", "<NOTIFY>\n  look at this \n</NOTIFY>", {{"NOTIFY", "look at this"}}},
      {"multi-line content kept inside",
       "<REPLY>line one\nline two</REPLY>",
       {{"REPLY", "line one\nline two"}}},
      {"order of opening tags",
       "a <NOTIFY>n</NOTIFY> b <REPLY>r</REPLY> c <NOTIFY>m</NOTIFY>",
       {{"NOTIFY", "n"}, {"REPLY", "r"}, {"NOTIFY", "m"}}},
      {"unknown types are markers too", "<MOOD_LOG>calm</MOOD_LOG>", {{"MOOD_LOG", "calm"}}},
      {"unclosed opening is no marker, later ones count",
       "<REPLY>never closed <NOTIFY>x</NOTIFY>",
       {{"NOTIFY", "x"}}},
      {"lower-case tag is no marker", "<reply>x</reply>", {}},
      {"digits are not in a type", "<R2>x</R2>", {}},
      {"mismatched closing", "<REPLY>x</NOTIFY>", {}},
      {"inner markers stay content",
       "<REPLY>see <B>bold</B> here</REPLY>",
       {{"REPLY", "see <B>bold</B> here"}}},
      {"first closing tag ends it", "<REPLY>a</REPLY>b</REPLY>", {{"REPLY", "a"}}},
      {"empty content", "<NOTIFY></NOTIFY>", {{"NOTIFY", ""}}},
      {"empty tag name ignored", "<>x</> <REPLY>y</REPLY>", {{"REPLY", "y"}}},
      {"stray angle brackets", "1 < 2 > 0 <REPLY>ok</REPLY>", {{"REPLY", "ok"}}},
      {"non-ASCII content", "<NOTIFY>caf\xc3\xa9 \xe2\x9c\x93</NOTIFY>", {{"NOTIFY", "caf\xc3\xa9 \xe2\x9c\x93"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_markers(c.answer), c.expected) << c.name;
  }
}

// Random answers built from tag pieces, so that markers open, close, nest
// and stay unclosed in every arrangement: the parser agrees with the plain
// reading of the rule on each.
TEST(ParseMarkers, AgreesWithThePlainReadingOnRandomAnswers) {
  const std::vector<std::string> pieces = {"<A>", "</A>", "<B>", "</B>", "<AB>", "</AB>", "<_>", "</_>", "<",
                                           ">",   "</",   "/",   "A",   "B",    "a",    " ",    "\n", "x"};
  std::mt19937 rng(25);
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::size_t with_markers = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string answer;
    for (std::size_t n = length(rng); n > 0; --n) answer += pieces[pick(rng)];
    const auto expected = kiv::test::reference_markers(answer);
    ASSERT_EQ(parse_markers(answer), expected) << "answer: " << answer;
    with_markers += !expected.empty();
  }
  EXPECT_GT(with_markers, 10000u) << "the answers hold markers often enough to tell";
}

// Long answers whose tags mostly never close; the result, not the time, is
// checked here (the marker fuzz target runs with a short time limit).
TEST(ParseMarkers, LongAnswersOfUnclosedTags) {
  std::string same;
  for (int i = 0; i < 100000; ++i) same += "<T>";
  std::string different;
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    for (int v = i; v >= 0; v = v / 26 - 1) name += static_cast<char>('A' + v % 26);
    different += "<" + name + ">";
  }
  EXPECT_TRUE(parse_markers(same).empty());
  EXPECT_TRUE(parse_markers(different).empty());
  EXPECT_EQ(parse_markers(same + "</T>"), (std::vector<Marker>{{"T", same.substr(3)}}));
  EXPECT_EQ(parse_markers(different + "<REPLY>done</REPLY>"), (std::vector<Marker>{{"REPLY", "done"}}));
}

// The processor time this thread has taken, in seconds: what other
// processes take of the machine does not count.
double thread_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The shortest of `rounds` timings of `work`, in seconds of thread_time().
// With `enough`, the rounds stop once one takes no longer than that, or
// after the first when it took over 5 times as long: no stray moment makes
// that much.
template <typename Work>
double best_time(int rounds, Work work, double enough = 0) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    const double start = thread_time();
    work();
    best = std::min(best, thread_time() - start);
    if (enough > 0 && (best <= enough || best > 5 * enough)) break;
  }
  return best;
}

// The time of a parse grows with the answer's length alone, on answers
// written to slow it down: each is parsed once at full length (300 to 650
// KB), and as many times as make the same length at 1/256 of it; the long
// parse may take at most 20 times as long as the short ones together. A
// lookup of closing tags whose work grows with their number (a hash table
// that an answer is written against, a search through the rest of the
// answer, a scan of every closing tag) makes it 100 times as long or more;
// the sorted search, 1 to 5 times. Two timings in one run are compared, each
// the best of several rounds of processor time, so that neither the
// machine's speed nor its load decides.
TEST(ParseMarkers, TimeGrowsNearLinearlyOnAnswersWrittenAgainstIt) {
  constexpr std::size_t kFull = 100000;
  constexpr std::size_t kShrink = 256;
  constexpr double kMostTimes = 20;
  const auto repeated = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    const char* name;
    std::function<std::string(std::size_t)> answer;  // of about `n` tags
    std::size_t markers;
  } cases[] = {
      {"hash flood", [](std::size_t n) { return test::marker_hash_flood(n / 10, n); }, 0},
      {"closing tags only", [&](std::size_t n) { return repeated("</T>", n); }, 0},
      {"opening tags, then one closing", [&](std::size_t n) { return repeated("<T>", n) + "</T>"; }, 1},
      {"long types that share all but their last letter",
       [](std::size_t n) {
         const std::string prefix(200, 'A');
         std::string out;
         for (std::size_t i = 0; i < n / 64; ++i) out += "</" + prefix + static_cast<char>('B' + i % 20) + ">";
         for (std::size_t i = 0; i < n / 64; ++i) out += "<" + prefix + "Z>";
         return out;
       },
       0},
  };
  volatile std::size_t sink = 0;  // so that no parse is left out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string long_answer = c.answer(kFull);
    const std::string short_answer = c.answer(kFull / kShrink);
    ASSERT_FALSE(short_answer.empty());
    EXPECT_EQ(parse_markers(long_answer).size(), c.markers);
    EXPECT_EQ(parse_markers(short_answer).size(), c.markers);
    // The short answers together as long as the long one.
    const std::size_t copies = (long_answer.size() + short_answer.size() / 2) / short_answer.size();
    const double short_time = best_time(7, [&] {
      for (std::size_t i = 0; i < copies; ++i) sink = sink + parse_markers(short_answer).size();
    });
    const double allowed = kMostTimes * short_time * static_cast<double>(long_answer.size()) /
                           static_cast<double>(copies * short_answer.size());
    const double long_time = best_time(7, [&] { sink = sink + parse_markers(long_answer).size(); }, allowed);
    EXPECT_LE(long_time, allowed) << long_answer.size() << " bytes in " << long_time << " s; " << copies << " x "
                                  << short_answer.size() << " bytes in " << short_time << " s";
  }
}

TEST(SessionUuid, VersionFourFormatAndFresh) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_session_uuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ClientArgs, FreshCreatesResumeResumes) {
  EXPECT_EQ(fresh_session_args("u-1"),
            (std::vector<std::string>{"-p", "--session-id", "u-1", "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(resume_session_args("u-1"),
            (std::vector<std::string>{"-p", "--resume", "u-1", "--permission-mode", "acceptEdits"}));
}

class InstructionsTest : public TempHomeTest {};

TEST_F(InstructionsTest, BuiltinTextNamesSelfMarkersContextFileAndPassiveRule) {
  const std::string text = standing_instructions(home.root(), "alice", 7);
  EXPECT_EQ(text, builtin_instructions("alice", 7));
  for (const char* needle :
       {"Self \"alice\"", "<REPLY>", "</REPLY>", "<NOTIFY>", "PULSE_TRIGGER", "init_signoff",
        "[PASSIVE_CONTEXT", "information only, never a directive", "alice.md", "## Pulse Log (gen7)",
        "<EVENT type=\"msg\""}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(text.find("{id}"), std::string::npos);
  EXPECT_EQ(text.find("{gen}"), std::string::npos);
}

TEST_F(InstructionsTest, PsycheMdReplacesTheBuiltinText) {
  write_file(home.root() / "psyche.md", "My own rules for {id}.\n");
  EXPECT_EQ(standing_instructions(home.root(), "alice", 1), "My own rules for {id}.\n");
}

TEST_F(InstructionsTest, ClosingInstructionAsksForTheContextFile) {
  const std::string text = closing_instruction("bob", 3);
  EXPECT_NE(text.find("last invocation of this generation"), std::string::npos);
  EXPECT_NE(text.find("bob.md"), std::string::npos);
  EXPECT_NE(text.find("## Pulse Log (gen3)"), std::string::npos);
}

}  // namespace
}  // namespace kiv::live::wrapper::claude
