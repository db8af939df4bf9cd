/*
 * Tests the guarded reads, writes, locks and copies of kiv::fileio against things that can stand
 * where kiv keeps a file: a FIFO, a link to a device, a link to another file, a folder, a huge
 * sparse file and a file one byte over the size limit. Each test builds those cases from the
 * shared damage() table in its own temporary home and runs one operation on each. It checks that
 * the operation refuses at once, with a message that starts with the path, changes nothing it was
 * given, and still works on a plain file. SetUp sends damage reports into the fixture's `reported`
 * list so tests can count them, and TearDown clears that sink again.
 */
#include "common/fileio.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "common/file_lock.hpp"
#include "support/temp_home.hpp"

namespace kiv::fileio {
namespace {

namespace fs = std::filesystem;
using kiv::test::TempHomeTest;
using kiv::test::read_file;
using kiv::test::write_file;

// Size cap passed to every read and copy. The damaged case writes kLimit + 1 = 1025 bytes and the
// sound case exactly 1024, so both sides of the boundary are checked.
constexpr std::size_t kLimit = 1024;

// What may stand where kiv keeps a file, each made at `at`.
struct Standing {
  const char* name;
  std::function<void(const fs::path& at)> make;
};

// A function-local static, built on first call and shared by every test, so each loop sees the
// same cases in the same order.
const std::vector<Standing>& damage() {
  static const std::vector<Standing> cases = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"a link to a record",
       [](const fs::path& at) {
         // The link's target holds "{}" so the writer test can later check that nothing was
         // written through the link.
         write_file(at.string() + ".real", "{}");
         fs::create_symlink(at.string() + ".real", at);
       }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a sparse file of 64 GiB",
       [](const fs::path& at) {
         write_file(at, "");
         // Grows the empty file to 64 << 30 bytes (64 GiB) without writing data. Only a reader
         // that checks the size before reading avoids pulling all of it in.
         ASSERT_EQ(::truncate(at.c_str(), off_t{64} << 30), 0);
       }},
      {"a file one byte past the limit", [](const fs::path& at) { write_file(at, std::string(kLimit + 1, 'x')); }},
  };
  return cases;
}

class FileioTest : public TempHomeTest {
 protected:
  void SetUp() override {
    // The lambda captures `this`, so TearDown must reset the sink before the fixture is destroyed.
    set_damage_sink([this](const std::string& line) { reported.push_back(line); });
  }
  void TearDown() override { set_damage_sink({}); }
  // Every path of a test lies directly under the temporary home's root.
  fs::path at(const std::string& name) const { return home.root() / name; }
  std::vector<std::string> reported;
};

TEST_F(FileioTest, ARecordIsReadOnlyAsARegularFileWithinItsLimit) {
  int n = 0;
  for (const auto& c : damage()) {
    // A numbered name per case keeps each case at its own path, untouched by what an earlier case
    // left.
    const fs::path p = at("record-" + std::to_string(n++));
    c.make(p);
    const auto got = read_record(p, kLimit);
    EXPECT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.damaged()) << c.name;
    EXPECT_FALSE(got.missing()) << c.name;
    if (!got.ok()) {
      // Taken only when the result failed, so error() is read from a failed result alone.
      EXPECT_TRUE(got.error().message.starts_with(p.string() + ": ")) << c.name;
    }
  }
  // One report per case: each damaged record reaches the sink exactly once.
  EXPECT_EQ(reported.size(), damage().size()) << "each damaged record is reported";

  // An absent file is missing, not damaged, and the count check at the end shows that it adds no
  // report.
  const auto missing = read_record(at("none"), kLimit);
  EXPECT_TRUE(missing.missing());
  EXPECT_FALSE(missing.damaged());

  write_file(at("full"), std::string(kLimit, 'y'));
  const auto full = read_record(at("full"), kLimit);
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(*full, std::string(kLimit, 'y'));
  // A path whose parent is a regular file counts as missing rather than damaged.
  EXPECT_TRUE(read_record(at("full") / "below", kLimit).missing()) << "a file on the way is no folder";
  write_file(at("empty"), "");
  // An empty regular file reads as the empty string, not as missing.
  EXPECT_EQ(read_record(at("empty"), kLimit).value(), "");
  EXPECT_EQ(reported.size(), damage().size()) << "a missing or sound record is no damage";
}

TEST_F(FileioTest, DamageIsReportedOncePerPath) {
  fs::create_directory(at("a"));
  fs::create_directory(at("b"));
  // Three reads of the same folder must add only one report between them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(read_record(at("a"), kLimit).damaged());
  }
  EXPECT_TRUE(read_record(at("b"), kLimit).damaged());
  ASSERT_EQ(reported.size(), 2u);
  // The report line is the path, the system's error text, and a note that kiv carries on.
  EXPECT_EQ(reported[0], "damaged file " + at("a").string() + ": Is a directory; kiv goes on without it");
  EXPECT_EQ(reported[1], "damaged file " + at("b").string() + ": Is a directory; kiv goes on without it");
  // A caller that says it itself is not repeated.
  fs::create_directory(at("c"));
  // Say::Caller keeps the sink quiet even for a new damaged path, while the result still says
  // damaged.
  EXPECT_TRUE(read_record(at("c"), kLimit, Say::Caller).damaged());
  EXPECT_EQ(reported.size(), 2u);
}

TEST_F(FileioTest, WritesAndLocksTakeOnlyARegularFileAndNeverWait) {
  // A FIFO with nobody reading it, a device behind a link, a folder: each
  // writer refuses it at once, writes nothing through it, and leaves it be.
  const std::vector<std::pair<const char*, std::function<bool(const fs::path&)>>> writers = {
      {"write_all", [](const fs::path& p) { return write_all(p, "text").ok(); }},
      {"append", [](const fs::path& p) { return append(p, "text").ok(); }},
      {"lock", [](const fs::path& p) { return file_lock::FileLock::acquire(p, {file_lock::kCommandPatience}).ok(); }},
      {"try lock",
       [](const fs::path& p) {
         bool broken = false;
         const bool taken = file_lock::FileLock::try_acquire(p, &broken).has_value();
         // try_acquire must either take the lock or set `broken`, so a refusal is never silent.
         EXPECT_TRUE(broken || taken) << p;
         return taken;
       }},
  };
  int n = 0;
  for (const auto& [writer, write] : writers) {
    for (const auto& c : damage()) {
      // The sizes are a reader's matter.
      const std::string name = c.name;
      // Skips the two size cases by matching their names in the shared table, so writers are
      // checked only on the kinds of file.
      if (name.find("limit") != std::string::npos || name.find("sparse") != std::string::npos) continue;
      const fs::path p = at("w-" + std::to_string(n++));
      c.make(p);
      // symlink_status looks at the entry itself, so a link or FIFO replaced by a regular file
      // would show up as a changed type.
      const auto before = fs::symlink_status(p).type();
      EXPECT_FALSE(write(p)) << writer << " on " << c.name;
      EXPECT_EQ(fs::symlink_status(p).type(), before) << writer << " on " << c.name;
      // Only the link-to-record case leaves a .real file; it must still hold the "{}" its maker
      // wrote.
      if (fs::exists(p.string() + ".real")) {
        EXPECT_EQ(read_file(p.string() + ".real"), "{}") << writer;
      }
    }
    // A path that does not exist yet must be created as a regular file, so refusing everything
    // would not pass.
    const fs::path plain = at("w-" + std::to_string(n++));
    EXPECT_TRUE(write(plain)) << writer;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plain))) << writer;
  }
}

TEST_F(FileioTest, ACopyTakesARegularFileWithinItsLimitAndLeavesNothingPartial) {
  int n = 0;
  for (const auto& c : damage()) {
    // A copier that ignored its limit would fill the disk with this one;
    // the file one byte past the limit shows the same.
    if (std::string(c.name).find("sparse") != std::string::npos) continue;
    const fs::path from = at("from-" + std::to_string(n));
    const fs::path to = at("to-" + std::to_string(n++));
    c.make(from);
    const auto copied = copy_fresh(from, to, kLimit);
    EXPECT_FALSE(copied.ok()) << c.name;
    if (!copied.ok()) {
      EXPECT_TRUE(copied.error().message.starts_with(from.string() + ": ")) << c.name << ": " << copied.error().message;
    }
    // symlink_status so that even a dangling link at the destination would count as something left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << c.name;
  }

  // A file as large as the limit is copied whole, over what stood there.
  write_file(at("full"), std::string(kLimit, 'y'));
  write_file(at("copy"), "older and different");
  // An existing destination with other content is replaced whole by the kLimit bytes.
  ASSERT_TRUE(copy_fresh(at("full"), at("copy"), kLimit).ok());
  EXPECT_EQ(read_file(at("copy")), std::string(kLimit, 'y'));

  // A write that fails midway (a file size limit below the source, as on a
  // full disk: EFBIG, the signal ignored) leaves no part of the copy.
  rlimit before{};
  // The old file size limit is saved so it can be put back right after the copy.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the test
  // process.
  const auto old_action = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // kLimit / 2 = 512 bytes, below the 1024-byte source, so the copy fails part way through.
  small.rlim_cur = kLimit / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto cut_short = copy_fresh(at("full"), at("partial"), kLimit);
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Restored after the limit, so the signal stays ignored for as long as the small limit holds.
  std::signal(SIGXFSZ, old_action);
  ASSERT_FALSE(cut_short.ok());
  // Unlike the damaged sources above, this message names the destination, because the failure
  // happens while writing.
  EXPECT_EQ(cut_short.error().message, at("partial").string() + ": File too large");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("partial"))));
}

}  // namespace
}  // namespace kiv::fileio
