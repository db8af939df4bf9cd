/*
 * Tests active_perch_blocks, which walks the perch directories under the kivery directory and
 * returns the text blocks a resumed session is given. Listener-like states get one listener block.
 * A live perch gets a live block, plus a psyche context and an orphan warning in the cases shown.
 * Worker, dead, foreign or non-private perches give nothing. A readdir defined here lets one test
 * make a directory listing fail partway through. Looping tests wipe the kivery directory each
 * round, so each case sees exactly one perch.
 */
#include "kiv/resume.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/kivery.hpp"
#include "live/context.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

// A directory listing that fails once, as a listing on a failing disk does:
// while armed, the read after the first real entry fails with EIO.
namespace {
// Armed by a test and cleared again right after its call, so listings in other tests run normally.
bool g_fail_listing_once = false;
// Set once a real entry has been returned; the failure fires only on the call after that.
bool g_listing_past_first_entry = false;
}  // namespace

// A readdir with C linkage in the test binary takes the place of the C library's, so the process's
// readdir calls come here.
extern "C" struct dirent* readdir(DIR* dir) {
  using Real = struct dirent* (*)(DIR*);
  // Looked up once on first use; RTLD_NEXT finds the next definition after this one, the C
  // library's real readdir.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  // Returning nullptr with errno set to EIO is how readdir reports an error, as opposed to the end
  // of the listing. Clearing the flag makes exactly one read fail.
  if (g_fail_listing_once && g_listing_past_first_entry) {
    g_fail_listing_once = false;
    errno = EIO;
    return nullptr;
  }
  struct dirent* entry = real(dir);
  // "." and ".." are not counted, so the failure lands after a real perch entry rather than before
  // any.
  if (g_fail_listing_once && entry != nullptr && std::strcmp(entry->d_name, ".") != 0 &&
      std::strcmp(entry->d_name, "..") != 0) {
    g_listing_past_first_entry = true;
  }
  return entry;
}

namespace kiv::resume {
namespace {

namespace fs = std::filesystem;
using test::perch_record;
using test::write_file;
using test::write_perch;

// Passed as the ancestor process id; a perch whose parent_pid equals it, or has none, counts as
// ours.
constexpr std::uint32_t kOwner = 4242;
// A perch recorded with this pid fails the liveness check and is skipped.
constexpr std::uint32_t kDeadPid = 2147483000;  // above any pid_max

// The test process is alive for the whole test, so perches given its pid pass the liveness check.
std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

class ResumeBlocks : public test::TempHomeTest {
 protected:
  // parent_pid stays unset unless given, and an unset parent is served as ours.
  static void perch(const std::string& id, PerchState state, std::optional<std::uint32_t> pid,
                    std::optional<std::uint32_t> parent = std::nullopt) {
    auto rec = perch_record(id, "s1", state, pid);
    rec.parent_pid = parent;
    write_perch(id, rec);
  }
  // Only a live perch writes this file; the first test checks that .claude never appears for the
  // other states.
  static fs::path agent_ids_file() { return fs::current_path() / ".claude" / "LIVE_AGENT_IDS.json"; }
};

// Listener, Capsule and Working perches get the same listener block; Psyche, Spine and Touch
// perches yield nothing.
TEST_F(ResumeBlocks, WhichStatesAreServedAndHow) {
  struct Case {
    PerchState state;
    bool served_as_listener;
  };
  const std::vector<Case> cases = {{PerchState::Listener, true}, {PerchState::Capsule, true},
                                   {PerchState::Working, true},  {PerchState::Psyche, false},
                                   {PerchState::Spine, false},   {PerchState::Touch, false}};
  for (const auto& c : cases) {
    // Clearing the directory leaves one perch, so the block count reflects this state alone.
    fs::remove_all(kivery::kivery_dir());
    perch("p", c.state, self_pid());
    const auto blocks = active_perch_blocks(kOwner, live::context::download_payload_for_injection);
    if (c.served_as_listener) {
      ASSERT_EQ(blocks.size(), 1u) << perch_state_name(c.state);
      EXPECT_EQ(blocks[0], listener_block("p"));
    } else {
      EXPECT_TRUE(blocks.empty()) << perch_state_name(c.state);
    }
  }
  // A listener perch leaves the project alone.
  EXPECT_FALSE(fs::exists(fs::current_path() / ".claude"));
}

TEST_F(ResumeBlocks, PerchesThatAreNotOursOrNotUpWriteNothing) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent;
    std::optional<std::uint32_t> ancestor;
    bool served;
  };
  // Only ids ending in "-w" plus digits, in lower case, count as worker perches, so "agent-w",
  // "w1" and "agent-W1" are served. The parent is compared with the ancestor only when both are
  // present.
  const std::vector<Case> cases = {
      {"worker perch", "agent-w3", self_pid(), std::nullopt, kOwner, false},
      {"-w without digits", "agent-w", self_pid(), std::nullopt, kOwner, true},
      {"w1 alone", "w1", self_pid(), std::nullopt, kOwner, true},
      {"upper-case W", "agent-W1", self_pid(), std::nullopt, kOwner, true},
      {"dead pid", "dead", kDeadPid, std::nullopt, kOwner, false},
      {"other Claude Code process", "other", self_pid(), kOwner + 1, kOwner, false},
      {"our Claude Code process", "ours", self_pid(), kOwner, kOwner, true},
      {"no parent_pid", "orphaned", self_pid(), std::nullopt, kOwner, true},
      {"no ancestor result: parent not compared", "any", self_pid(), kOwner + 1, std::nullopt, true},
      {"text pid passes", "busy", std::nullopt, std::nullopt, kOwner, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(kivery::kivery_dir());
    perch(c.id, PerchState::Listener, c.pid, c.parent);
    const auto blocks = active_perch_blocks(c.ancestor, live::context::download_payload_for_injection);
    EXPECT_EQ(blocks.size(), c.served ? 1u : 0u) << c.name;
  }
}

// A live perch with no pid yields three blocks. The psyche context is cut before the Pulse Log
// section and its trailing blank lines are dropped. The id is also recorded in the agent ids file
// as version 2 with an empty last_used.
TEST_F(ResumeBlocks, LivePerchGetsContextWarningAndReAttachRecord) {
  perch("self", PerchState::Live, std::nullopt);
  write_file(kivery::psyche_dir() / "self.md", "# self\nstate\n\n\n## Pulse Log (gen1)\n- p\n");
  const auto blocks = active_perch_blocks(kOwner, live::context::download_payload_for_injection);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], live_block("self"));
  EXPECT_EQ(blocks[1], "<psyche-context id=\"self\">\n# self\nstate</psyche-context>\n");
  EXPECT_EQ(blocks[2], orphan_warning_block("self"));

  const auto ids = agent_ids::read_from(agent_ids_file());
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "self");
  EXPECT_EQ(ids.last_used, "");
}

// With a running pid and no psyche file, neither the context nor the orphan warning appears.
TEST_F(ResumeBlocks, LivePerchWithListenerAndNoContextGetsItsBlockOnly) {
  perch("self", PerchState::Live, self_pid());
  const auto blocks = active_perch_blocks(kOwner, live::context::download_payload_for_injection);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], live_block("self"));
}

// The block takes the directory name, not the id inside info.json. Bad JSON, a missing info file
// and plain files are each skipped without hiding the good perch.
TEST_F(ResumeBlocks, DirectoryNameIsTheIdAndBrokenEntriesAreSkipped) {
  auto rec = perch_record("someone-else", "s1", PerchState::Listener, self_pid());
  write_perch("dirname", rec);
  fs::create_directories(kivery::perch_dir("broken"));
  write_file(kivery::info_path("broken"), "{not json");
  fs::create_directories(kivery::perch_dir("empty"));
  write_file(kivery::kivery_dir() / "plain-file", "x");
  const auto blocks = active_perch_blocks(kOwner, live::context::download_payload_for_injection);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], listener_block("dirname"));
}

// The first expectation proves the interposed failure really fired, and all three perches must
// still come back.
TEST_F(ResumeBlocks, AListingErrorSkipsOnlyTheEntryItHit) {
  for (const char* id : {"p1", "p2", "p3"}) perch(id, PerchState::Listener, self_pid());
  g_fail_listing_once = true;
  g_listing_past_first_entry = false;
  const auto blocks = active_perch_blocks(kOwner, live::context::download_payload_for_injection);
  EXPECT_FALSE(g_fail_listing_once) << "the listing error never happened";
  g_fail_listing_once = false;
  EXPECT_EQ(blocks.size(), 3u);
}

// A world-writable directory and a symlinked one are left out. chown to another user succeeds only
// as root, so the stranger is expected only when it failed. Both lists are sorted because listing
// order is not fixed.
TEST_F(ResumeBlocks, PerchDirectoriesThatAreNotPrivateAreNoPerches) {
  // What `list` leaves out, session resume leaves out too.
  perch("mine", PerchState::Listener, self_pid());
  perch("shared", PerchState::Listener, self_pid());
  ASSERT_EQ(::chmod((kivery::kivery_dir() / "shared").c_str(), 0777), 0);
  perch("stranger", PerchState::Listener, self_pid());
  // Only root can give a directory away; for anyone else it stays ours.
  const bool given_away =
      ::chown((kivery::kivery_dir() / "stranger").c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;
  // A perch that lives elsewhere and is linked in.
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "info.json", perch_record("linked", "s1", PerchState::Listener, self_pid()).serialize());
  fs::create_directory_symlink(elsewhere, kivery::kivery_dir() / "linked");

  auto blocks = active_perch_blocks(kOwner, live::context::download_payload_for_injection);
  std::vector<std::string> want = {listener_block("mine")};
  if (!given_away) want.push_back(listener_block("stranger"));
  std::sort(blocks.begin(), blocks.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(blocks, want);
}

// Trailing spaces, tabs and line feeds are trimmed, and a whitespace-only body leaves empty
// content. The fixed blocks are checked for line counts and for any "{}" placeholder left
// unfilled.
TEST(ResumeTexts, PsycheContextBlockTrimsTheEnd) {
  EXPECT_EQ(psyche_context_block("a", "x\n y\n\n \t\n"), "<psyche-context id=\"a\">\nx\n y</psyche-context>\n");
  EXPECT_EQ(psyche_context_block("a", " \n\n"), "<psyche-context id=\"a\">\n</psyche-context>\n");
  // Line counts of the fixed blocks, every line ending in a line feed.
  for (const auto& [text, lines] : std::vector<std::pair<std::string, int>>{
           {listener_block("p"), 11}, {live_block("p"), 18}, {orphan_warning_block("p"), 10}}) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("{}"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::resume
