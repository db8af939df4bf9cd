// Logic of the commands around the poll: the record a poll or setup writes,
// the body and sender of send, and the list and whoami selections. (Which
// process stop may end is tested with common/serving.)
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/setup.hpp"
#include "support/temp_home.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Every case sends the same request and varies only the asked state and the existing record, so
// the expected state follows the order in the test name: case three asks Live over an existing
// Working, case two keeps Working because nothing is asked, and case one falls back to Listener.
TEST(BuildRecord, StateComesFromTheFlagThenTheExistingRecordThenListener) {
  // Only agent_id and parent_id of this record are expected to survive; its session "old" gives
  // way to the request's "S", and its cwd "/x" is not carried over, since a Working result records
  // no cwd at all.
  InfoJson working = InfoJson::make("w", "listen", 1, "old", PerchState::Working, 7, "/x");
  working.agent_id = "agent";
  working.parent_id = "parent";
  struct Case {
    std::optional<PerchState> asked;
    std::optional<InfoJson> existing;
    PerchState want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, PerchState::Listener},
      {std::nullopt, working, PerchState::Working},
      {PerchState::Live, working, PerchState::Live},
      {PerchState::Psyche, std::nullopt, PerchState::Psyche},
  };
  for (const auto& c : cases) {
    setup::RecordRequest req;
    req.id = "w";
    req.mode = "listen";
    req.state = c.asked;
    req.session_id = "S";
    req.pid = PidValue::number(42);
    req.parent_pid = 9;
    req.cwd = "C:/proj/dir";
    const InfoJson rec = setup::build_record(req, c.existing);
    EXPECT_EQ(rec.state, c.want);
    EXPECT_EQ(rec.session_id, "S");
    EXPECT_EQ(rec.pid, PidValue::number(42));
    EXPECT_EQ(rec.parent_pid, 9u);
    // Only a live perch records its working directory.
    EXPECT_EQ(rec.cwd.has_value(), c.want == PerchState::Live);
    // What `live start` put in the record survives the poll's rewrite.
    EXPECT_EQ(rec.agent_id, c.existing ? std::optional<std::string>("agent") : std::nullopt);
    EXPECT_EQ(rec.parent_id, c.existing ? std::optional<std::string>("parent") : std::nullopt);
  }
}

class RoadCmds : public test::TempHomeTest {};

// The ids ".." and "a/b" are refused whether or not a spool is asked for; a later call with true
// on an existing perch only adds spool.db to the directory the first call made.
TEST_F(RoadCmds, EnsurePerchRefusesBadIdsAndCreatesTheSpoolOnRequest) {
  EXPECT_FALSE(setup::ensure_perch("..", true).ok());
  EXPECT_FALSE(setup::ensure_perch("a/b", false).ok());
  ASSERT_TRUE(setup::ensure_perch("plain", false).ok());
  EXPECT_TRUE(fs::is_directory(kivery::perch_dir("plain")));
  EXPECT_FALSE(fs::exists(kivery::perch_dir("plain") / "spool.db"));
  ASSERT_TRUE(setup::ensure_perch("plain", true).ok());
  EXPECT_TRUE(fs::exists(kivery::perch_dir("plain") / "spool.db"));
}

// Only trailing line breaks are stripped: an inner CRLF, a leading newline and spaces-only text
// stay, and input that is empty once stripped, such as "\n\r\n", is refused just like "" and the
// broken bytes.
TEST(SendBody, TrailingLineBreaksGoAndEmptyOrBrokenBodiesAreRefused) {
  EXPECT_EQ(*send::body_from_input("hi\n"), "hi");
  EXPECT_EQ(*send::body_from_input("a\r\nb\r\n\n"), "a\r\nb");
  EXPECT_EQ(*send::body_from_input("\n lead"), "\n lead");
  EXPECT_EQ(*send::body_from_input("  "), "  ");
  for (std::string_view bad : {std::string_view(""), std::string_view("\n\r\n"),
                               std::string_view("\xc3\x28", 2)}) {
    EXPECT_FALSE(send::body_from_input(bad).ok());
  }
  // rfind at position 0 can only match at the very start, so this checks that the message begins
  // with the EMPTY_BODY: code.
  EXPECT_EQ(send::body_from_input("").error().message.rfind("EMPTY_BODY:", 0), 0u);
}

// The reply-to value is taken even when a from value is present; with neither, the sender is the
// empty string rather than an error.
TEST(SendSender, ReplyToWinsOverFrom) {
  EXPECT_EQ(send::sender_of("f", "r"), "r");
  EXPECT_EQ(send::sender_of("f", std::nullopt), "f");
  EXPECT_EQ(send::sender_of(std::nullopt, std::nullopt), "");
}

// Rows given four values leave no_listener false. The status column is its longest entry plus two
// spaces (9 for "offline", 13 once "no listener" appears), while the waiting count follows
// unpadded, so "0" and "12" are not right-aligned.
TEST(ListRender, ColumnsLineUp) {
  const std::vector<list::PerchRow> rows = {
      {"a", PerchState::Live, true, 0},
      {"longer-id", PerchState::Listener, false, 12},
  };
  EXPECT_EQ(list::render(rows),
            "a          live     online   0 waiting\n"
            "longer-id  listener offline  12 waiting\n");
  EXPECT_EQ(list::render({}), "");
  // A perch whose poll has ended widens the column.
  const std::vector<list::PerchRow> ended = {
      {"a", PerchState::Live, true, 0, false},
      {"b", PerchState::Listener, true, 3, true},
      {"c", PerchState::Listener, false, 0, false},
  };
  EXPECT_EQ(list::render(ended),
            "a   live     online       0 waiting\n"
            "b   listener no listener  3 waiting\n"
            "c   listener offline      0 waiting\n");
}

// Every row has a record and a ready file, so all read as online; what no_listener follows here is
// only whether the perch is in the registry, whether its pid is the text "BUSY" or this test's own
// live process.
TEST_F(RoadCmds, APerchWhosePollEndedHasNoListenerUntilItRegistersAgain) {
  const fs::path root = kivery::kivery_dir();
  struct Case {
    const char* id;
    PidValue pid;
    bool registered;
    bool no_listener;
  } cases[] = {
      {"ended", PidValue::text("BUSY"), false, true},
      {"back-again", PidValue::text("BUSY"), true, false},
      {"starting", PidValue::number(static_cast<std::uint32_t>(getpid())), false, true},
      {"running", PidValue::number(static_cast<std::uint32_t>(getpid())), true, false},
  };
  int port = 9;  // one address per row: a new row takes its address from any other
  for (const auto& c : cases) {
    ASSERT_TRUE(setup::ensure_perch(c.id, false).ok());
    auto rec = InfoJson::make(c.id, "listen", 1, "S", PerchState::Listener, std::nullopt, std::nullopt);
    rec.pid = c.pid;
    ASSERT_TRUE(setup::write_record(c.id, rec).ok());
    test::write_file(kivery::ready_file(c.id), "");
    if (c.registered) {
      auto addr = registry::parse_socket_address("127.0.0.1:" + std::to_string(port++));
      ASSERT_TRUE(addr.has_value());
      ASSERT_TRUE(registry::register_agent(c.id, *addr->ipv4(), root).ok());
    }
  }
  // collect(false) keeps offline perches too, so all four rows come back; their order is not
  // relied on, hence the lookup by id.
  const auto rows = list::collect(false);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const auto& c : cases) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const list::PerchRow& r) { return r.id == c.id; });
    ASSERT_NE(row, rows.end()) << c.id;
    EXPECT_TRUE(row->online) << c.id;  // the online test itself is unchanged
    EXPECT_EQ(row->no_listener, c.no_listener) << c.id;
  }
}

// owned_by returns ids sorted by name whose record has the given session or the given parent
// value: "S" with 77 picks "a-parent" by the number and "b-session" by session, never "c-neither"
// ("T", 5) or "d-no-parent".
TEST_F(RoadCmds, OwnedByMatchesTheSessionOrTheClaudeProcess) {
  auto put = [](const std::string& id, const std::string& session, std::optional<std::uint32_t> parent) {
    ASSERT_TRUE(setup::ensure_perch(id, false).ok());
    ASSERT_TRUE(setup::write_record(
                    id, InfoJson::make(id, "listen", 1, session, PerchState::Listener, parent, std::nullopt))
                    .ok());
  };
  put("b-session", "S", 5);
  put("a-parent", "T", 77);
  put("c-neither", "T", 5);
  put("d-no-parent", "U", std::nullopt);
  EXPECT_EQ(list::owned_by("S", 77u), (std::vector<std::string>{"a-parent", "b-session"}));
  EXPECT_EQ(list::owned_by("S", std::nullopt), (std::vector<std::string>{"b-session"}));
  EXPECT_EQ(list::owned_by("none", 999u), std::vector<std::string>{});
}

// collect returns rows sorted by id, with online taken from the ready file and waiting from the
// spool, and collect(true) drops offline rows; listing must not make a spool for a perch that has
// none.
TEST_F(RoadCmds, CollectSortsFiltersAndCountsWithoutCreatingSpools) {
  auto put = [](const std::string& id, bool ready) {
    ASSERT_TRUE(setup::ensure_perch(id, false).ok());
    ASSERT_TRUE(setup::write_record(id, InfoJson::make(id, "listen", static_cast<std::uint32_t>(getpid()),
                                                       "S", PerchState::Capsule, std::nullopt, std::nullopt))
                    .ok());
    if (ready) test::write_file(kivery::ready_file(id), "");
  };
  put("zz", true);
  put("aa", false);
  // Arguments are perch, sender, body and kivery dir: one message with an empty sender, so "aa"
  // gets a spool and a waiting count of 1.
  ASSERT_TRUE(spool::spool_message("aa", "", "x", kivery::kivery_dir()).ok());
  const auto rows = list::collect(false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "aa");
  EXPECT_FALSE(rows[0].online);
  EXPECT_EQ(rows[0].waiting, 1u);
  EXPECT_EQ(rows[1].id, "zz");
  EXPECT_TRUE(rows[1].online);
  EXPECT_EQ(rows[1].state, PerchState::Capsule);
  EXPECT_FALSE(fs::exists(kivery::perch_dir("zz") / "spool.db"));
  const auto online = list::collect(true);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].id, "zz");
}

}  // namespace
}  // namespace kiv
