/*
 * Checks how the psmux helper is found and how messages are framed. Each fixture test runs in a
 * temporary home: make() and Psmux::create() look for psmux.exe under the data home's bin
 * directory and create that directory first. A missing entry gives a NotFound error, an entry of
 * any kind with metadata is accepted, and a bin directory that cannot be made throws FatalError.
 * frame_message puts a fixed header naming the sender in front of the body.
 */
#include "common/psmux.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/error.hpp"
#include "support/temp_home.hpp"

namespace kiv::psmux {
namespace {

using kiv::test::TempHomeTest;
using kiv::test::write_file;

class PsmuxTest : public TempHomeTest {};

TEST_F(PsmuxTest, MissingExecutableIsNotFoundAndBinDirIsCreated) {
  ASSERT_FALSE(fs::exists(home.zem_home()));
  // make() needs no data home in advance: the bin directory exists afterwards even though the
  // lookup fails.
  auto r = make();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "psmux.exe not found at " + (home.zem_home() / "bin" / "psmux.exe").string());
  EXPECT_TRUE(fs::is_directory(home.zem_home() / "bin"));
}

TEST_F(PsmuxTest, AnythingWithMetadataCountsAsPresent) {
  const fs::path exe = home.zem_home() / "bin" / "psmux.exe";
  write_file(exe, "");
  auto file = Psmux::create();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().exe, exe);

  fs::remove(exe);
  // The entry passes even though it is a directory and not a file.
  fs::create_directories(exe);  // the kind of entry is not looked at
  EXPECT_TRUE(make().ok());

  fs::remove(exe);
  // A symlink to a missing target has no metadata of its own target, so it counts as absent.
  fs::create_symlink(home.root() / "nowhere", exe);  // dangling: no metadata
  auto dangling = make();
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().kind, IoErrorKind::NotFound);
}

TEST_F(PsmuxTest, BinDirThatCannotBeCreatedIsFatal) {
  write_file(home.root() / "file-home", "x");
  // The data home points at a regular file, so bin cannot be created beneath it.
  home.set_env("ZEM_HOME", (home.root() / "file-home").string());
  try {
    (void)make();
    FAIL() << "expected a fatal error";
  } catch (const FatalError& e) {
    EXPECT_FALSE(e.message().empty());
  }
}

TEST(FrameMessage, SentinelSenderLineAndBody) {
  std::string framed = frame_message("alpha", "hello world");
  EXPECT_EQ(framed, "--- [INCOMING] message from alpha ---\nhello world");
  // The header "--- [INCOMING] message from alpha ---\n" is 38 characters and "hello world" is 11,
  // which gives 49.
  EXPECT_EQ(framed.size(), 49u);
  EXPECT_EQ(framed.rfind(INCOMING_SENTINEL, 0), 0u);

  EXPECT_EQ(frame_message("", "b"), "--- [INCOMING] message from  ---\nb");
  EXPECT_EQ(frame_message("x", ""), "--- [INCOMING] message from x ---\n");
  EXPECT_EQ(frame_message("x", "a\nb\n"), "--- [INCOMING] message from x ---\na\nb\n");
}

}  // namespace
}  // namespace kiv::psmux
