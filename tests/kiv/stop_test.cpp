/*
 * Checks how a soft stop clears a perch directory: has_msg_extension decides which inbox entries
 * count as messages, and soft_stop_perch deletes the top-level markers and the inbox's regular
 * .msg files while records, spools and all else stay. Each test compares the resulting tree,
 * including a directory, file or link in an unexpected place, and a missing perch.
 */
#include "kiv/stop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/temp_home.hpp"

namespace kiv::stop {
namespace {

namespace fs = std::filesystem;

// The table follows std::filesystem::path::extension compared case-sensitively with ".msg": a
// leading dot starts no extension, so ".msg" has none while "..msg" does.
TEST(HasMsgExtension, OnlyTheLastDotCountsAndCaseMatters) {
  const std::pair<const char*, bool> cases[] = {
      {"a.msg", true},     {"x.y.msg", true},  {"..msg", true},  {"b.MSG", false},
      {"c.txt", false},    {".msg", false},    {"msg", false},   {"a.msg.bak", false},
      {"a.msgx", false},   {"a.", false},      {"", false},      {".", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(has_msg_extension(name), expected) << name;
  }
}

// Every regular file and directory under `dir`, as paths relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // Directories are listed too, so an emptied inbox still shows as "inbox"; the default iterator
  // does not descend into a directory symlink.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

class SoftStop : public test::TempHomeTest {
 protected:
  fs::path dir = home.root() / "zem" / "kivery" / "alpha";
};

TEST_F(SoftStop, RemovesExactlyTheMarkersAndMsgFiles) {
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "spool.db",
                        ".last-commune-epoch", ".more-done", "wrapper-state.json", "inbox/a.msg",
                        "inbox/b.MSG", "inbox/c.txt", "inbox/.msg", "inbox/..msg",
                        "inbox/a.msg.bak"}) {
    test::write_file(dir / f, "x");
  }
  // A directory named like a message is not a file and stays.
  fs::create_directories(dir / "inbox" / "d.msg");

  soft_stop_perch(dir);

  EXPECT_EQ(tree(dir), (std::set<std::string>{"info.json", "spool.db", ".last-commune-epoch",
                                               ".more-done", "wrapper-state.json", "inbox",
                                               "inbox/b.MSG", "inbox/c.txt", "inbox/.msg",
                                               "inbox/a.msg.bak", "inbox/d.msg"}));
  // A kept file is left as it was, not rewritten.
  EXPECT_EQ(test::read_file(dir / "info.json"), "x");
}

TEST_F(SoftStop, NothingToRemoveIsNoFailure) {
  test::write_file(dir / "info.json", "{}");
  soft_stop_perch(dir);
  EXPECT_EQ(tree(dir), (std::set<std::string>{"info.json"}));

  // An `inbox` that is a plain file, and a perch directory that is missing.
  test::write_file(dir / "inbox", "not a directory");
  soft_stop_perch(dir);
  EXPECT_TRUE(fs::is_regular_file(dir / "inbox"));
  soft_stop_perch(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A marker that is a directory is skipped, while the file marker in the same call still goes.
TEST_F(SoftStop, MarkerThatIsADirectoryStays) {
  fs::create_directories(dir / "ready");
  test::write_file(dir / "poison", "");
  soft_stop_perch(dir);
  EXPECT_TRUE(fs::is_directory(dir / "ready"));
  EXPECT_FALSE(fs::exists(dir / "poison"));
}

// Only the link itself is looked at: the ready marker goes, but nothing behind the link is deleted
// and the link stays.
TEST_F(SoftStop, AnInboxThatIsALinkIsNotEmptied) {
  const fs::path elsewhere = home.root() / "elsewhere";
  test::write_file(elsewhere / "theirs.msg", "x");
  test::write_file(dir / "ready", "");
  fs::create_directory_symlink(elsewhere, dir / "inbox");
  soft_stop_perch(dir);
  EXPECT_FALSE(fs::exists(dir / "ready"));
  EXPECT_TRUE(fs::exists(elsewhere / "theirs.msg"));
  EXPECT_TRUE(fs::is_symlink(dir / "inbox"));
}

}  // namespace
}  // namespace kiv::stop
