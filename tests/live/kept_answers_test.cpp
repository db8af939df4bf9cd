#include "live/wrapper/kept_answers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Stands in for the recipients' spools: refuses the recipients in `broken`,
// records every answer it took. The retry thread calls it too.
struct Recipients {
  mutable std::mutex mutex;
  std::set<std::string> broken;
  std::vector<Answer> taken;
  std::size_t attempts = 0;
  std::function<void()> after_take;  // runs once an answer was taken

  KeptAnswers::Store store() {
    return [this](const Answer& a, std::string* why) {
      std::lock_guard<std::mutex> lock(mutex);
      ++attempts;
      if (broken.count(a.target) != 0) {
        *why = "unable to open database file";
        return send::Outcome::Failed;
      }
      taken.push_back(a);
      if (after_take) after_take();
      return send::Outcome::Spooled;
    };
  }
  void set_broken(std::set<std::string> ids) {
    std::lock_guard<std::mutex> lock(mutex);
    broken = std::move(ids);
  }
  std::vector<Answer> took() const {
    std::lock_guard<std::mutex> lock(mutex);
    return taken;
  }
  std::size_t tries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return attempts;
  }
};

class KeptAnswersTest : public test::TempHomeTest {
 protected:
  void SetUp() override { fs::create_directories(dir()); }
  fs::path dir() const { return home.root() / "perch"; }
  fs::path file() const { return dir() / KEPT_ANSWERS_FILE; }
  std::vector<Answer> on_disk() const {
    if (!fs::exists(file())) return {};
    auto parsed = parse_kept_answers(read_file(file()));
    EXPECT_TRUE(parsed.has_value()) << read_file(file());
    return parsed.value_or(std::vector<Answer>{});
  }
  std::unique_ptr<KeptAnswers> make(Recipients& r) {
    return std::make_unique<KeptAnswers>(file(), "a-psyche", [this](const std::string& t) { log.push_back(t); },
                                         r.store());
  }
  std::vector<std::string> log;
};

const Answer kNotify{"NOTIFY", "a", "heads up"};
const Answer kReply{"REPLY", "bob", "got it"};
const Answer kSecond{"NOTIFY", "a", "and more"};

TEST(KeptAnswersText, RoundTripsAndRefusesWhatIsNoList) {
  const std::vector<Answer> answers{kNotify, {"REPLY", "b", "line\nwith \"quotes\" \xc3\xa9"}};
  EXPECT_EQ(parse_kept_answers(kept_answers_text(answers)), answers);
  EXPECT_EQ(parse_kept_answers("[]"), std::vector<Answer>{});
  for (const char* bad : {"", "{}", "[1]", "[{\"kind\": \"NOTIFY\", \"to\": \"a\"}]", "[{\"kind\": 1, \"to\": \"a\", \"body\": \"x\"}]"}) {
    EXPECT_FALSE(parse_kept_answers(bad).has_value()) << bad;
  }
}

// Stored at once when the recipient takes it; else kept on disk, tried
// again, stored exactly once when the spool takes it, and the file goes.
TEST_F(KeptAnswersTest, AnAnswerNotStoredIsKeptAndStoredOnceWhenItCanBe) {
  Recipients r;
  auto kept = make(r);
  EXPECT_EQ(kept->deliver(kReply), Kept::Stored);
  EXPECT_FALSE(fs::exists(file()));

  r.set_broken({"a"});
  EXPECT_EQ(kept->deliver(kNotify), Kept::OnDisk);
  EXPECT_TRUE(kept->all_kept());
  EXPECT_EQ(on_disk(), std::vector<Answer>{kNotify});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "[MARKER] NOTIFY to a not stored: unable to open database file; kept in " +
                            file().string() + ", tried again every 3s");
  EXPECT_EQ(kept->retry(), 0u);
  EXPECT_EQ(kept->waiting(), 1u);

  r.set_broken({});
  EXPECT_EQ(kept->retry(), 1u);
  EXPECT_EQ(kept->retry(), 0u);
  EXPECT_EQ(r.took(), (std::vector<Answer>{kReply, kNotify}));
  EXPECT_EQ(kept->waiting(), 0u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(log.back(), "[MARKER] NOTIFY to a: stored after 3 attempts");
}

// Answers to one recipient keep their order; another recipient is not held up.
TEST_F(KeptAnswersTest, LaterAnswersToTheSameRecipientWaitBehindTheFirst) {
  Recipients r;
  auto kept = make(r);
  r.set_broken({"a"});
  EXPECT_EQ(kept->deliver(kNotify), Kept::OnDisk);
  const std::size_t tries = r.tries();
  EXPECT_EQ(kept->deliver(kSecond), Kept::OnDisk);
  EXPECT_EQ(r.tries(), tries) << "not tried past the one that waits";
  EXPECT_EQ(kept->deliver(kReply), Kept::Stored);
  EXPECT_EQ(on_disk(), (std::vector<Answer>{kNotify, kSecond}));

  r.set_broken({});
  EXPECT_EQ(kept->retry(), 2u);
  EXPECT_EQ(r.took(), (std::vector<Answer>{kReply, kNotify, kSecond}));
}

// The file cannot be rewritten after a store: the stored answer is still in
// it, and no other answer the file holds is stored until the file is right
// again, so a crash now would double that one answer only.
TEST_F(KeptAnswersTest, AFileBehindHoldsBackTheNextStore) {
  Recipients r;
  auto kept = make(r);
  r.set_broken({"a"});
  ASSERT_EQ(kept->deliver(kNotify), Kept::OnDisk);
  ASSERT_EQ(kept->deliver(kSecond), Kept::OnDisk);

  const fs::path tmp = file().string() + ".tmp";
  r.after_take = [&] { fs::create_directories(tmp / "x"); };  // the next rewrite fails
  r.set_broken({});
  EXPECT_EQ(kept->retry(), 1u);
  EXPECT_EQ(r.took(), std::vector<Answer>{kNotify});
  EXPECT_EQ(on_disk(), (std::vector<Answer>{kNotify, kSecond}));
  EXPECT_EQ(kept->retry(), 0u);
  EXPECT_EQ(r.took(), std::vector<Answer>{kNotify});

  r.after_take = nullptr;
  fs::remove_all(tmp);
  EXPECT_EQ(kept->retry(), 1u);
  EXPECT_EQ(r.took(), (std::vector<Answer>{kNotify, kSecond}));
  EXPECT_FALSE(fs::exists(file()));
}

// Neither the spool nor the file can be written: only memory holds the
// answer, which all_kept() tells; once the file can be written it is kept.
TEST_F(KeptAnswersTest, AnAnswerTheFileCannotHoldIsInMemoryUntilItCan) {
  Recipients r;
  auto kept = make(r);
  r.set_broken({"a"});
  fs::create_directories(file() / "x");  // a folder in the file's place
  EXPECT_EQ(kept->deliver(kNotify), Kept::InMemory);
  EXPECT_FALSE(kept->all_kept());
  EXPECT_EQ(kept->retry(), 0u);
  EXPECT_FALSE(kept->all_kept());

  fs::remove_all(file());
  EXPECT_EQ(kept->retry(), 0u);
  EXPECT_TRUE(kept->all_kept());
  EXPECT_EQ(on_disk(), std::vector<Answer>{kNotify});
}

TEST_F(KeptAnswersTest, AWrapperTakesOverWhatAnEarlierOneLeft) {
  Recipients r;
  write_file(file(), kept_answers_text({kNotify, kReply}));
  auto kept = make(r);
  EXPECT_EQ(kept->take_leftovers(), 2u);
  EXPECT_TRUE(kept->all_kept());
  EXPECT_EQ(kept->retry(), 2u);
  EXPECT_EQ(r.took(), (std::vector<Answer>{kNotify, kReply}));
  EXPECT_FALSE(fs::exists(file()));

  // A file that is no list of answers is left alone.
  write_file(file(), "not a list");
  auto other = make(r);
  EXPECT_EQ(other->take_leftovers(), 0u);
  EXPECT_EQ(read_file(file()), "not a list");
}

// Nobody calls retry(): the thread stores the answer once the spool takes it.
TEST_F(KeptAnswersTest, TheRetryThreadStoresOnItsOwn) {
  Recipients r;
  auto kept = make(r);
  r.set_broken({"a"});
  ASSERT_EQ(kept->deliver(kNotify), Kept::OnDisk);
  kept->start_retrying();
  r.set_broken({});
  EXPECT_TRUE(test::wait_until([&] { return kept->waiting() == 0; }, 20s));
  kept->stop_retrying();
  EXPECT_EQ(r.took(), std::vector<Answer>{kNotify});
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace kiv::live::wrapper
