/*
 * These tests cover the idle hook's ".more-done" sentinel. maybe_write_more_done_sentinel(self)
 * leaves an empty sentinel in the perch directory of self's "-psyche" companion only when all of
 * these hold: KIV_ECHO_COMMUNE is unset, empty or not UTF-8; self's info.json parses with state
 * Live and a non-empty session id; and the companion's ready file exists. find_self_perch picks
 * the Live perch of a session from all perches in the kivery directory. Each test runs in a fresh
 * temporary home from TempHomeTest.
 */
#include "kiv/hook_idle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "support/perches.hpp"
#include "support/temp_home.hpp"

namespace kiv::hook_idle {
namespace {

using kiv::test::perch_record;
using kiv::test::read_file;
using kiv::test::TempHomeTest;
using kiv::test::write_file;
using kiv::test::write_perch;

// This self id and its companion follow the "-psyche" naming that NamesFollowThePsycheTemplate
// checks.
const std::string SELF = "ab12";
const std::string PSYCHE = "ab12-psyche";

class HookIdleTest : public TempHomeTest {
 protected:
  fs::path sentinel() const { return sentinel_path(PSYCHE); }
  // This creates the companion perch with its empty ready file, one of the conditions for arming.
  void psyche_ready() const {
    fs::create_directories(kivery::perch_dir(PSYCHE));
    write_file(kivery::ready_file(PSYCHE), "");
  }
  static timespec mtime(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
  }
  // The access and modification times are both set to whole seconds, so the mtime check reads back
  // exactly this value.
  static void set_mtime(const fs::path& p, std::int64_t epoch) {
    const timespec times[2] = {{epoch, 0}, {epoch, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
};

TEST_F(HookIdleTest, NamesFollowThePsycheTemplate) {
  EXPECT_EQ(psyche_perch_id("ab12"), "ab12-psyche");
  EXPECT_EQ(sentinel_path("ab12-psyche"), home.zem_home() / "kivery" / "ab12-psyche" / ".more-done");
}

TEST_F(HookIdleTest, ArmsOnlyForALiveSelfWithSessionAndReadyPsyche) {
  struct Case {
    const char* what;
    std::optional<std::string> guard;
    std::optional<std::string> record;  // info.json text; none: no file
    bool ready;
    bool armed;
  };
  const std::string live = perch_record(SELF, "s1", PerchState::Live).serialize();
  const Case cases[] = {
      {"all conditions hold", std::nullopt, live, true, true},
      {"guard empty counts as unset", "", live, true, true},
      {"guard set", "1", live, true, false},
      {"guard set to any text", "no", live, true, false},
      {"guard not UTF-8 counts as unset", "\xff\xfe", live, true, true},
      {"no record", std::nullopt, std::nullopt, true, false},
      {"malformed record", std::nullopt, "{\"kiv_id\":", true, false},
      {"listener", std::nullopt, perch_record(SELF, "s1", PerchState::Listener).serialize(), true, false},
      {"psyche state", std::nullopt, perch_record(SELF, "s1", PerchState::Psyche).serialize(), true, false},
      {"capsule", std::nullopt, perch_record(SELF, "s1", PerchState::Capsule).serialize(), true, false},
      {"empty session id", std::nullopt, perch_record(SELF, "", PerchState::Live).serialize(), true, false},
      {"psyche not ready", std::nullopt, live, false, false},
  };
  // The whole kivery directory is removed each turn, so a sentinel armed by an earlier case cannot
  // make a later one pass.
  for (const auto& c : cases) {
    fs::remove_all(kivery::kivery_dir());
    home.set_env("KIV_ECHO_COMMUNE", c.guard);
    fs::create_directories(kivery::perch_dir(SELF));
    if (c.record) write_file(kivery::info_path(SELF), *c.record);
    fs::create_directories(kivery::perch_dir(PSYCHE));
    if (c.ready) write_file(kivery::ready_file(PSYCHE), "");

    maybe_write_more_done_sentinel(SELF);

    EXPECT_EQ(fs::exists(sentinel()), c.armed) << c.what;
    if (c.armed) {
      EXPECT_EQ(fs::file_size(sentinel()), 0u) << c.what;
    }
    std::size_t entries = 0;
    // The companion directory must hold only the ready file plus the sentinel when armed, so the
    // hook writes nothing else there.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(kivery::perch_dir(PSYCHE))) ++entries;
    EXPECT_EQ(entries, (c.ready ? 1u : 0u) + (c.armed ? 1u : 0u)) << c.what;
  }
}

// Ids that are empty, "..", or contain a slash are refused before any path is built, so no
// "-psyche" directory appears beside or above the kivery directory.
TEST_F(HookIdleTest, AnIdThatCannotNameAPerchTouchesNothing) {
  for (const char* id : {"", "..", "a/b"}) {
    maybe_write_more_done_sentinel(id);
  }
  EXPECT_FALSE(fs::exists(kivery::kivery_dir() / "..-psyche"));
  EXPECT_FALSE(fs::exists(kivery::kivery_dir() / "a"));
  EXPECT_FALSE(fs::exists(kivery::kivery_dir() / "-psyche"));
}

// An armed sentinel is not rewritten, so whoever reads its age sees when it was first armed.
TEST_F(HookIdleTest, ArmedSentinelKeepsItsAge) {
  write_perch(SELF, perch_record(SELF, "s1", PerchState::Live));
  psyche_ready();

  // Empty and armed: left untouched, so even the modification time (which
  // stands in where no creation time is kept) does not move.
  write_file(sentinel(), "");
  set_mtime(sentinel(), 1700000000);
  const auto born = platform::file_birth_time(sentinel());
  ASSERT_TRUE(born.has_value());
  maybe_write_more_done_sentinel(SELF);
  EXPECT_EQ(mtime(sentinel()).tv_sec, 1700000000);
  const auto again = platform::file_birth_time(sentinel());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->epoch, born->epoch);
  EXPECT_EQ(again->nanos, born->nanos);

  // Holding bytes: emptied in place, same file, same creation time.
  write_file(sentinel(), "stale text");
  struct stat before {};
  ASSERT_EQ(::stat(sentinel().c_str(), &before), 0);
  maybe_write_more_done_sentinel(SELF);
  struct stat after {};
  ASSERT_EQ(::stat(sentinel().c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const auto emptied = platform::file_birth_time(sentinel());
  ASSERT_TRUE(emptied.has_value());
  // Birth times are compared only when the platform reports a real creation time, because the
  // fallback is the modification time, which truncation moves.
  if (born->is_birth) {
    EXPECT_EQ(emptied->epoch, born->epoch);
    EXPECT_EQ(emptied->nanos, born->nanos);
  }
}

// These perches are passed over: listeners, perches of other sessions, psyche-state perches,
// unparseable records, and a Live id with a worker suffix such as ab12-w3. An empty session id
// matches nothing.
TEST_F(HookIdleTest, SelfIsTheLivePerchOfTheSession) {
  EXPECT_EQ(find_self_perch(kivery::kivery_dir(), "s1"), std::nullopt) << "no perches";
  write_perch("lis", perch_record("lis", "s1", PerchState::Listener));
  write_perch("other", perch_record("other", "s2", PerchState::Live));
  write_perch("ab12-w3", perch_record("ab12-w3", "s1", PerchState::Live));
  write_perch("ab12-psyche", perch_record("ab12-psyche", "s1", PerchState::Psyche));
  fs::create_directories(kivery::perch_dir("broken"));
  write_file(kivery::info_path("broken"), "not json");
  EXPECT_EQ(find_self_perch(kivery::kivery_dir(), "s1"), std::nullopt) << "no live non-worker";

  write_perch(SELF, perch_record(SELF, "s1", PerchState::Live));
  EXPECT_EQ(find_self_perch(kivery::kivery_dir(), "s1"), SELF);
  EXPECT_EQ(find_self_perch(kivery::kivery_dir(), "s2"), "other");
  EXPECT_EQ(find_self_perch(kivery::kivery_dir(), "s3"), std::nullopt);
  EXPECT_EQ(find_self_perch(kivery::kivery_dir(), ""), std::nullopt);
}

}  // namespace
}  // namespace kiv::hook_idle
