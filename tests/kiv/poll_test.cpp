// The pieces of the receive loop that run in-process: printing the spool
// before marking it, the stream checks and the hand-over's argument list.
#include "kiv/poll.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "support/temp_home.hpp"

namespace kiv::poll {
namespace {

namespace fs = std::filesystem;

class PrintSpool : public test::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    close(fds_[1]);
  }
  std::string drained() {
    std::string out;
    char buf[4096];
    ssize_t k;
    while ((k = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(k));
    return out;
  }
  void spool(const std::string& from, const std::string& body, bool deferred = false) {
    const auto root = kivery::kivery_dir();
    auto st = deferred ? spool::spool_message_deferred("p", from, body, root)
                       : spool::spool_message("p", from, body, root);
    ASSERT_TRUE(st.ok());
  }
  std::uint64_t pending() { return *spool::pending_count("p", kivery::kivery_dir()); }
  fs::path marker() { return kivery::perch_dir("p") / ".has-messages"; }

  int fds_[2] = {-1, -1};
};

TEST_F(PrintSpool, PrintsNonDeferredInOrderThenMarksThem) {
  spool("a", "one");
  spool("", "two");
  spool("b", "later", /*deferred=*/true);
  const SpoolPass pass = print_spool("p", fds_[1], SIZE_MAX);
  EXPECT_EQ(pass.printed, 2u);
  EXPECT_FALSE(pass.output_failed);
  EXPECT_EQ(drained(),
            "<EVENT type=\"msg\" from=\"a\">one</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">two</EVENT>\n");
  EXPECT_EQ(pending(), 1u);
  // The deferred row still waits, and the marker says so.
  EXPECT_TRUE(pass.more_waiting);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(PrintSpool, TheMarkerIsGoneAfterAPassThatLeavesNothing) {
  spool("a", "one");
  ASSERT_TRUE(fs::exists(marker()));
  const SpoolPass pass = print_spool("p", fds_[1], SIZE_MAX);
  EXPECT_EQ(pass.printed, 1u);
  EXPECT_FALSE(pass.more_waiting);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(PrintSpool, ALimitTakesOnlyTheOldest) {
  spool("", "m1");
  spool("", "m2");
  const SpoolPass pass = print_spool("p", fds_[1], 1);
  EXPECT_EQ(pass.printed, 1u);
  EXPECT_TRUE(pass.more_waiting);
  EXPECT_EQ(drained(), "<EVENT type=\"msg\" from=\"\">m1</EVENT>\n");
  EXPECT_EQ(pending(), 1u);
}

TEST_F(PrintSpool, NothingIsMarkedThatCouldNotBePrinted) {
  spool("", "m1");
  // As in kiv itself, a gone reader makes the write fail instead of ending us.
  signal(SIGPIPE, SIG_IGN);
  close(fds_[0]);
  fds_[0] = -1;
  EXPECT_TRUE(output_closed(fds_[1]));
  const SpoolPass pass = print_spool("p", fds_[1], SIZE_MAX);
  EXPECT_TRUE(pass.output_failed);
  EXPECT_EQ(pass.printed, 0u);
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(PrintSpool, ASpoolThatCannotBeReadKeepsItsMarkerForTheNextPass) {
  spool("a", "kept");
  const fs::path db = spool::spool_path("p", kivery::kivery_dir());
  const fs::path away = db.string() + ".away";
  fs::rename(db, away);
  fs::create_directory(db);  // the spool cannot be opened for this pass
  const SpoolPass failed = print_spool("p", fds_[1], SIZE_MAX);
  EXPECT_EQ(failed.printed, 0u);
  EXPECT_TRUE(failed.more_waiting);
  EXPECT_TRUE(fs::exists(marker())) << "nothing would look at the spool again";
  fs::remove(db);
  fs::rename(away, db);
  const SpoolPass pass = print_spool("p", fds_[1], SIZE_MAX);
  EXPECT_EQ(pass.printed, 1u);
  EXPECT_EQ(drained(), "<EVENT type=\"msg\" from=\"a\">kept</EVENT>\n");
}

// A reader whose own pass left the marker (deferred rows wait) learns
// whether anyone changed the spool since, however many rows it holds: only
// then does a delivery look at the spool first.
TEST_F(PrintSpool, NewsIsWhatOthersCommittedSinceThePass) {
  spool("", "old");
  spool("", "for the hooks", /*deferred=*/true);
  SpoolDrain drain("p");
  EXPECT_TRUE(drain.news());  // before any pass
  EXPECT_EQ(print_spool(drain, fds_[1], SIZE_MAX).printed, 1u);
  EXPECT_FALSE(drain.news());  // its own marks are no news
  EXPECT_FALSE(drain.news());
  const auto root = kivery::kivery_dir();
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a sender stores", [&] { spool("", "new"); }},
      {"a sender stores a deferred one", [&] { spool("", "later", true); }},
      {"a hook takes", [&] { (void)spool::drain_all("p", root); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(drain.news());
    (void)print_spool(drain, fds_[1], SIZE_MAX);
    EXPECT_FALSE(drain.news());
  }
}

// A psyche's perch has no hook: its drain takes the deferred rows too, in
// id order with the rest.
TEST_F(PrintSpool, APsychesDrainTakesDeferredRowsInOrder) {
  spool("", "one", /*deferred=*/true);
  spool("", "two");
  SpoolDrain drain("p", /*with_deferred=*/true);
  const SpoolPass pass = print_spool(drain, fds_[1], SIZE_MAX);
  EXPECT_EQ(pass.printed, 2u);
  EXPECT_FALSE(pass.more_waiting);
  EXPECT_EQ(drained(), "<EVENT type=\"msg\" from=\"\">one</EVENT>\n<EVENT type=\"msg\" from=\"\">two</EVENT>\n");
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(fs::exists(marker()));
}

// Marks that fail: what was printed is not printed again, neither by the
// same drain nor by the next poll, which marks it once it can.
TEST_F(PrintSpool, PrintedRowsWhoseMarksFailAreNeverPrintedTwice) {
  spool("", "m1");
  spool("", "m2");
  const auto db_file = spool::spool_path("p", kivery::kivery_dir());
  auto exec = [&](const char* sql) {
    auto db = sqlite::Db::open(db_file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  };
  exec("CREATE TRIGGER full BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  {
    SpoolDrain drain("p");
    EXPECT_EQ(print_spool(drain, fds_[1], SIZE_MAX).printed, 2u);
    EXPECT_EQ(drain.unmarked(), 2u);
    spool("", "m3");
    const SpoolPass again = print_spool(drain, fds_[1], SIZE_MAX);
    EXPECT_EQ(again.printed, 1u);
    EXPECT_TRUE(again.more_waiting);  // the marks still wait
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(pending(), 3u);
  }
  EXPECT_EQ(drained(),
            "<EVENT type=\"msg\" from=\"\">m1</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">m2</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">m3</EVENT>\n");
  exec("DROP TRIGGER full");
  SpoolDrain next("p");
  const SpoolPass pass = print_spool(next, fds_[1], SIZE_MAX);
  EXPECT_EQ(pass.printed, 0u);
  EXPECT_FALSE(pass.more_waiting);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(drained(), "");
}

// Marks that keep failing while more rows wait than the print record holds:
// a drain hands on no row that a death right after its line would hand on
// again. With room in the record it stops once the record is full; where no
// record can be made it marks each row before the next, and stops when that
// fails. The next reader, after the first died, prints the rest, and the
// only line that ever comes twice is the one in flight.
TEST_F(PrintSpool, MarksThatFailNeverLetMoreOutThanTheNextReaderKnowsOf) {
  constexpr std::size_t kRows = spool::PrintRecord::kSlots + 5;
  struct Case {
    const char* name;
    bool record_unwritable;
    std::size_t first_printed;  // by the reader whose marks fail
    std::size_t next_printed;   // by the one after it, marks working
  };
  const Case cases[] = {
      {"the record fills up", false, spool::PrintRecord::kSlots, 5},
      {"no record can be made", true, 1, kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = kivery::kivery_dir();
    const auto db_file = spool::spool_path("p", root);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file.string() + suffix);
    fs::remove_all(spool::print_record_path("p", root));
    spool("", "m1");
    {
      auto db = sqlite::Db::open(db_file, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec("BEGIN").ok());
      auto st = db->prepare(
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'm' || ?1, strftime('%s', 'now'))");
      ASSERT_TRUE(st.ok());
      for (std::size_t i = 2; i <= kRows; ++i) {
        ASSERT_TRUE(st->bind_int64(1, static_cast<std::int64_t>(i)).ok());
        ASSERT_TRUE(st->run().ok());
        ASSERT_TRUE(st->reset().ok());
      }
      ASSERT_TRUE(db->exec("COMMIT").ok());
      ASSERT_TRUE(db->exec("CREATE TRIGGER full BEFORE UPDATE ON messages "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                      .ok());
    }
    if (c.record_unwritable) fs::create_directory(spool::print_record_path("p", root));
    const fs::path out_file = fs::current_path() / "out.txt";
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    {
      SpoolDrain drain("p");
      const SpoolPass pass = print_spool(drain, out, SIZE_MAX);
      EXPECT_EQ(pass.printed, c.first_printed);
      EXPECT_TRUE(pass.more_waiting);
      EXPECT_TRUE(fs::exists(marker()));
      // Nothing more goes out while the marks still fail.
      EXPECT_EQ(print_spool(drain, out, SIZE_MAX).printed, 0u);
    }  // the reader dies with its marks unwritten
    {
      auto db = sqlite::Db::open(db_file, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec("DROP TRIGGER full").ok());
    }
    SpoolDrain next("p");
    EXPECT_EQ(print_spool(next, out, SIZE_MAX).printed, c.next_printed);
    ::close(out);
    EXPECT_EQ(pending(), 0u);
    std::map<std::string, int> times;
    std::istringstream lines(test::read_file(out_file));
    for (std::string line; std::getline(lines, line);) ++times[line];
    EXPECT_EQ(times.size(), kRows);
    std::size_t doubled = 0;
    for (const auto& [line, n] : times) doubled += static_cast<std::size_t>(n - 1);
    EXPECT_EQ(doubled, c.first_printed + c.next_printed - kRows);
    EXPECT_LE(doubled, 1u);
  }
}

TEST_F(PrintSpool, AnEmptySpoolPrintsNothing) {
  const SpoolPass pass = print_spool("p", fds_[1], SIZE_MAX);
  EXPECT_EQ(pass.printed, 0u);
  EXPECT_FALSE(pass.more_waiting);
  EXPECT_EQ(drained(), "");
  EXPECT_FALSE(output_closed(fds_[1]));
}

TEST(WriteLine, WritesTheWholeLineWithItsLineFeed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string big(100000, 'x');  // more than a pipe holds at once
  std::string got;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(write_line(fds[1], big) ? 0 : 1);
  }
  close(fds[1]);
  char buf[8192];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(k));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, big + "\n");
}

// A backlog longer than one read batch, every 97th row deferred, printed
// into a file: all of it (or up to the limit) in id order, each row marked
// once, the deferred ones left waiting.
TEST_F(PrintSpool, ABacklogPastOneBatchIsPrintedWholeInOrderUpToTheLimit) {
  constexpr int kRows = 1300;
  const auto root = kivery::kivery_dir();
  {
    auto db = spool::open_spool("p", root);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("BEGIN").ok());
    auto st = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES ('', ?1, 1, 0, ?2)");
    ASSERT_TRUE(st.ok());
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(st->bind_text(1, "m" + std::to_string(i)).ok());
      ASSERT_TRUE(st->bind_int64(2, i % 97 == 0 ? 1 : 0).ok());
      ASSERT_TRUE(st->run().ok());
      ASSERT_TRUE(st->reset().ok());
    }
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }
  const std::size_t deferred = (kRows + 96) / 97;
  const std::size_t ordinary = kRows - deferred;
  struct Case {
    std::size_t limit;
    std::size_t expect_printed;
  };
  std::size_t done = 0;
  for (const Case& c : {Case{700, 700}, Case{SIZE_MAX, ordinary - 700}, Case{SIZE_MAX, 0}}) {
    SCOPED_TRACE(c.limit);
    const fs::path out_file = fs::path("out") += std::to_string(done);
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SpoolDrain drain("p");
    const SpoolPass pass = print_spool(drain, fd, c.limit);
    ::close(fd);
    EXPECT_EQ(pass.printed, c.expect_printed);
    EXPECT_FALSE(pass.output_failed);
    EXPECT_TRUE(pass.more_waiting);  // the deferred rows at least
    EXPECT_TRUE(fs::exists(marker()));
    std::string expected;
    std::size_t seen = 0;
    for (int i = 0; i < kRows && seen < done + c.expect_printed; ++i) {
      if (i % 97 == 0) continue;
      if (seen++ < done) continue;
      expected += "<EVENT type=\"msg\" from=\"\">m" + std::to_string(i) + "</EVENT>\n";
    }
    EXPECT_EQ(test::read_file(out_file), expected);
    done += c.expect_printed;
    EXPECT_EQ(pending(), kRows - done);
  }
}

TEST(HandoffArgv, ListenWordsThenTheSessionId) {
  EXPECT_EQ(handoff_argv("/new/kiv", "me", true, false, "s-1"),
            (std::vector<std::string>{"/new/kiv", "poll", "me", "listen", "--live", "--session-id", "s-1"}));
  EXPECT_EQ(handoff_argv("/new/kiv", "me-psyche", true, true, ""),
            (std::vector<std::string>{"/new/kiv", "poll", "me-psyche", "listen", "--psyche", "--session-id", ""}));
  EXPECT_EQ(handoff_argv("k", "x", false, false, "s"),
            (std::vector<std::string>{"k", "poll", "x", "listen", "--session-id", "s"}));
}

}  // namespace
}  // namespace kiv::poll
