// fork_files_only: its checks in their order, and what it copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/kivery.hpp"
#include "live/fork.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

// The tail every invalid-id message ends with, after the quoted id.
const std::string kRule = "': must match [A-Za-z0-9_-]{1,64}";

class Fork : public TempHomeTest {
 protected:
  // Context and memory files for every psyche lie together in psyches/tracked under the test's
  // home.
  fs::path tracked(const std::string& name) const { return home.zem_home() / "psyches" / "tracked" / name; }
  void context(const std::string& id, const std::string& text) { write_file(tracked(id + ".md"), text); }
  void memory(const std::string& id, const std::string& text) { write_file(tracked(id + "-memformat.xml"), text); }
  void perch_record(const std::string& id, const std::string& text) {
    // Only an info.json inside the new id's kivery directory counts as an existing perch.
    write_file(home.zem_home() / "kivery" / id / "info.json", text);
  }
  // Turns the result into text: empty on success, otherwise the error message, so each case
  // compares a single string.
  std::string fork(const std::string& src, const std::string& new_id) {
    auto st = live::fork::fork_files_only(src, new_id);
    return st ? "" : st.error().message;
  }
};

// fork_files_only checks, in order: the source id, the new id, that the two differ, that the new
// id has no perch record, and that the source context exists. It reports only the first check that
// fails.
TEST_F(Fork, ChecksRunInOrderAndTheFirstFailureIsReported) {
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  struct Case {
    const char* what;
    std::string src, new_id;
    bool src_context;     // alice.md and <src>.md exist
    bool new_has_record;  // info.json of the new id
    std::string error;
  } cases[] = {
      {"source with a slash", "../alice", "bob", false, false,
       "INVALID_SRC:../alice (invalid agent_id '../alice" + kRule + ")"},
      {"both bad: only the source reported", "a/b", "..", false, false,
       "INVALID_SRC:a/b (invalid agent_id 'a/b" + kRule + ")"},
      {"empty source", "", "bob", true, false, "INVALID_SRC: (invalid agent_id '" + kRule + ")"},
      {"65 characters", id65, "bob", true, false, "INVALID_SRC:" + id65 + " (invalid agent_id '" + id65 + kRule + ")"},
      {"bad new id", "alice", "..", true, false, "INVALID_NEW_ID:.. (invalid agent_id '.." + kRule + ")"},
      {"new id with a blank", "alice", "al ice", true, true,
       "INVALID_NEW_ID:al ice (invalid agent_id 'al ice" + kRule + ")"},
      {"same id, even with a context", "alice", "alice", true, false, "INVALID_FORK:alice src and new_id must differ"},
      {"collision before the missing context", "ghost", "bob", false, true,
       "COLLISION:bob already has a perch (use a different new_id)"},
      {"no context", "ghost", "bob", false, false,
       "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ \xE2\x80\x94 nothing to fork)"},
      {"64 characters pass", id64, "bob", true, false, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty home, so files from an earlier case cannot satisfy or trip a
    // check.
    fs::remove_all(home.zem_home());
    if (c.src_context) context(c.src, "ctx of " + c.src);
    if (c.new_has_record) perch_record(c.new_id, "{}");
    EXPECT_EQ(fork(c.src, c.new_id), c.error) << c.what;
    // After any failure no context may appear for the new id. The check is skipped where the new
    // id is the source, or is not a valid id and so would not name a file.
    if (!c.error.empty() && c.src != c.new_id && kivery::is_valid_perch_id(c.new_id)) {
      EXPECT_FALSE(fs::exists(tracked(c.new_id + ".md"))) << c.what;
    }
  }
}

// A bare kivery/bob directory without info.json does not block the fork.
TEST_F(Fork, APerchDirectoryWithoutRecordIsNoCollision) {
  context("alice", "alice's context");
  fs::create_directories(home.zem_home() / "kivery" / "bob");
  EXPECT_EQ(fork("alice", "bob"), "");
  EXPECT_EQ(read_file(tracked("bob.md")), "alice's context");
}

// Only <id>.md and <id>-memformat.xml are copied. Other files such as a .log stay behind, and no
// perch directory is made for the new id.
TEST_F(Fork, CopiesTheContextAndTheMemoryFileOnly) {
  context("alice", "# alice\nnotes\n");
  memory("alice", "<mem>alice</mem>");
  write_file(tracked("alice.log"), "log");
  EXPECT_EQ(fork("alice", "bob"), "");
  EXPECT_EQ(read_file(tracked("bob.md")), "# alice\nnotes\n");
  EXPECT_EQ(read_file(tracked("bob-memformat.xml")), "<mem>alice</mem>");
  EXPECT_FALSE(fs::exists(tracked("bob.log")));
  EXPECT_FALSE(fs::exists(home.zem_home() / "kivery" / "bob"));
  // The source is untouched.
  EXPECT_EQ(read_file(tracked("alice.md")), "# alice\nnotes\n");
}

// A missing source memory file is not an error and prints nothing. An older memory file of the
// target stays as it was, while the target's context is overwritten.
TEST_F(Fork, WithoutAMemoryFileOnlyTheContextIsCopied) {
  context("alice", "ctx");
  memory("bob", "stale memory of an earlier bob");
  write_file(tracked("bob.md"), "an earlier bob's context");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fork("alice", "bob"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(tracked("bob.md")), "ctx");  // replaced
  EXPECT_EQ(read_file(tracked("bob-memformat.xml")), "stale memory of an earlier bob");
  EXPECT_FALSE(fs::exists(tracked("carol-memformat.xml")));
  EXPECT_EQ(fork("alice", "carol"), "");
  EXPECT_FALSE(fs::exists(tracked("carol-memformat.xml")));
}

// The context copy is fatal: the error names source and target and ends with a non-empty reason in
// parentheses, and the memory file is not copied. A failed memory copy only prints a one-line
// warning to stderr, and the fork still succeeds.
TEST_F(Fork, AFailedContextCopyEndsTheForkAndAFailedMemoryCopyDoesNot) {
  context("alice", "ctx");
  memory("alice", "<mem/>");
  // A directory at the target path makes the copy fail.
  fs::create_directories(tracked("bob.md"));  // a directory cannot be copied over
  const std::string err = fork("alice", "bob");
  const std::string head = "COPY_FAILED:" + tracked("alice.md").string() + " -> " + tracked("bob.md").string() + " (";
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_EQ(err.back(), ')');
  EXPECT_GT(err.size(), head.size() + 1);
  EXPECT_FALSE(fs::exists(tracked("bob-memformat.xml")));

  fs::create_directories(tracked("carol-memformat.xml"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fork("alice", "carol"), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("[fork] memformat copy failed (non-fatal): ", 0), 0u) << said;
  EXPECT_EQ(said.back(), '\n');
  EXPECT_EQ(read_file(tracked("carol.md")), "ctx");
}

TEST_F(Fork, AFileLargerThanItsReadersTakeIsNotCopied) {
  // Sparse: the size costs no room.
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    write_file(tracked(name), "");
    fs::resize_file(tracked(name), size);
  };
  // 16 << 20 = 16,777,216 bytes. A file of exactly this size is copied, and one byte more is
  // refused.
  constexpr std::uintmax_t kLimit = std::uintmax_t{16} << 20;
  sized("alice.md", kLimit + 1);
  const std::string err = fork("alice", "bob");
  EXPECT_EQ(err, "COPY_FAILED:" + tracked("alice.md").string() + " -> " + tracked("bob.md").string() + " (" +
                     tracked("alice.md").string() + ": File too large)");
  EXPECT_FALSE(fs::exists(tracked("bob.md")));

  // A memory file too large is left behind with a word; the context at the
  // limit is copied.
  sized("alice.md", kLimit);
  // 64 << 30 bytes, far over the limit, so only the memory copy fails; the warning names the
  // source file and ends in a newline.
  sized("alice-memformat.xml", std::uintmax_t{64} << 30);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fork("alice", "carol"), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "[fork] memformat copy failed (non-fatal): " + tracked("alice-memformat.xml").string() +
                      ": File too large\n");
  EXPECT_EQ(fs::file_size(tracked("carol.md")), kLimit);
  EXPECT_FALSE(fs::exists(tracked("carol-memformat.xml")));
}

// The success line shows the source, then an arrow, then the new id.
TEST(ForkLine, NamesBothIds) { EXPECT_EQ(live::fork::forked_line("alice", "bob"), "FORKED:alice -> bob"); }

}  // namespace
}  // namespace kiv::test
