/*
 * Exercises InfoJson, the info.json record. The tests cover PerchState name mapping, byte-exact
 * compact serialisation with JSON string escaping, and strict deserialisation. The deserialiser
 * rejects duplicate keys, wrong value types, out-of-range pids and trailing text. The read_perch_*
 * helpers, which load info.json from a directory, are tested as well. Records are built either
 * from sample() or from the minimal text that record_with splices extra keys into. Round trips
 * compare whole records with operator== so that every field is covered.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "support/temp_home.hpp"

namespace kiv {
namespace {

using test::write_file;

// The six required keys in compact form, without braces. record_with("") therefore yields a valid
// record with pid 42 and state live.
constexpr const char* kRequired =
    R"("kiv_id":"a","started":"s","mode":"listen","pid":42,"session_id":"sess","state":"live")";

// extra is inserted after the last required key, so it must be empty or begin with a comma, as in
// record_with(",\"cwd\":5").
std::string record_with(const std::string& extra) {
  return std::string("{") + kRequired + extra + "}";
}

// Sets every required field and no optional one. Capsule is chosen so the serialised state name
// can be checked.
InfoJson sample() {
  InfoJson r;
  r.kiv_id = "alpha";
  r.started = "2026-01-15 09:30:00 PST";
  r.mode = "listen";
  r.pid = PidValue::number(4321);
  r.session_id = "3f2a-77";
  r.state = PerchState::Capsule;
  return r;
}

TEST(PerchState, NamesAndParsing) {
  const std::pair<PerchState, const char*> all[] = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"},
      {PerchState::Live, "live"},         {PerchState::Psyche, "psyche"},
      {PerchState::Spine, "spine"},       {PerchState::Touch, "touch"},
      {PerchState::Working, "working"},
  };
  for (const auto& [state, name] : all) {
    EXPECT_EQ(perch_state_name(state), name);
    EXPECT_EQ(parse_perch_state(name), state);
    std::string debug(name);
    // Turns the wire name into its debug form by upper-casing the first letter, e.g. "capsule" to
    // "Capsule". Parsing accepts only the lower-case wire names, so the debug form must parse to
    // nullopt.
    debug[0] = static_cast<char>(debug[0] - 'a' + 'A');
    EXPECT_EQ(perch_state_debug_name(state), debug);
    EXPECT_EQ(parse_perch_state(debug), std::nullopt) << "capitalised " << debug;
  }
  EXPECT_EQ(parse_perch_state(""), std::nullopt);
  EXPECT_EQ(parse_perch_state("sleeping"), std::nullopt);
}

TEST(InfoJsonWrite, ExactCompactBytes) {
  InfoJson r = sample();
  // Keys come in a fixed order with no spaces: the six required keys, then parent_pid, parent_id,
  // agent_id and cwd, each only when set. A number pid is written bare and a text pid is quoted.
  EXPECT_EQ(r.serialize(),
            R"({"kiv_id":"alpha","started":"2026-01-15 09:30:00 PST","mode":"listen","pid":4321,)"
            R"("session_id":"3f2a-77","state":"capsule"})");

  r.pid = PidValue::text("BUSY");
  r.parent_pid = 17;
  // An empty but present parent_id is still written as "". Optional fields are dropped only when
  // unset, not when empty.
  r.parent_id = "";
  r.agent_id = "bob";
  r.cwd = "C:/Work/demo";
  EXPECT_EQ(r.serialize(),
            R"({"kiv_id":"alpha","started":"2026-01-15 09:30:00 PST","mode":"listen","pid":"BUSY",)"
            R"("session_id":"3f2a-77","state":"capsule","parent_pid":17,"parent_id":"",)"
            R"("agent_id":"bob","cwd":"C:/Work/demo"})");
}

TEST(InfoJsonWrite, EmptyRequiredTextsAreStillWritten) {
  InfoJson r;
  r.pid = PidValue::number(0);
  // A default record's texts serialise as empty strings and its state as listener.
  EXPECT_EQ(r.serialize(),
            R"({"kiv_id":"","started":"","mode":"","pid":0,"session_id":"","state":"listener"})");
}

TEST(InfoJsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and the solidus are not escaped
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},  // ill-formed UTF-8 never reaches the file
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
  }
}

TEST(InfoJsonWrite, RoundTripKeepsEveryField) {
  InfoJson r = sample();
  // The top of the uint32 range must survive the round trip.
  r.parent_pid = std::numeric_limits<std::uint32_t>::max();
  r.parent_id = "parent";
  r.agent_id = std::string("we\"ird\\\x01\n", 9);
  r.cwd = "/home/\xc3\xa9l\xc3\xa8ve/proj";
  auto back = InfoJson::deserialize(r.serialize());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);

  // A text pid that looks numeric stays text after the round trip: the reader keeps the JSON type,
  // not the content.
  r.pid = PidValue::text("1234");
  r.parent_pid.reset();
  r.cwd.reset();
  back = InfoJson::deserialize(r.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(back->pid.is_number());
}

TEST(InfoJsonWrite, MakeStampsNowAndLeavesIdsAbsent) {
  // The arguments are id, mode, pid, session, state, parent_pid and cwd. started is filled from
  // the current time in the Pacific format.
  InfoJson r = InfoJson::make("p1", "listen", 99, "sess", PerchState::Live, 7, "C:/x");
  EXPECT_EQ(r.kiv_id, "p1");
  EXPECT_EQ(r.mode, "listen");
  EXPECT_EQ(r.pid, PidValue::number(99));
  EXPECT_EQ(r.session_id, "sess");
  EXPECT_EQ(r.state, PerchState::Live);
  EXPECT_EQ(r.parent_pid, 7u);
  EXPECT_EQ(r.cwd, "C:/x");
  EXPECT_FALSE(r.parent_id);
  EXPECT_FALSE(r.agent_id);
  EXPECT_TRUE(std::regex_match(r.started,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")));
  // The session clean-up finds records by this exact raw text.
  EXPECT_NE(r.serialize().find(R"("session_id":"sess")"), std::string::npos);
  EXPECT_NE(r.serialize().find(R"("cwd":"C:/x")"), std::string::npos);
  // A nullopt cwd leaves the key out entirely rather than writing null.
  EXPECT_EQ(InfoJson::make("p", "m", 1, "s", PerchState::Listener, std::nullopt, std::nullopt)
                .serialize()
                .find("cwd"),
            std::string::npos);
}

TEST(InfoJsonRead, AcceptedForms) {
  // Only the six required keys, as older records were written.
  auto r = InfoJson::deserialize(record_with(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kiv_id, "a");
  EXPECT_EQ(r->pid, PidValue::number(42));
  EXPECT_EQ(r->state, PerchState::Live);
  EXPECT_FALSE(r->parent_pid || r->parent_id || r->agent_id || r->cwd);

  // Optional keys given as null read as absent.
  r = InfoJson::deserialize(
      record_with(R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->parent_pid || r->parent_id || r->agent_id || r->cwd);

  // Unknown keys are skipped whatever their value, nested containers included.
  r = InfoJson::deserialize(record_with(
      R"(,"extra":{"pid":"x","state":[1,{"a":null}]},"more":[[],{}],"n":1.5e3,"t":true,"z":null)"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pid, PidValue::number(42));

  // Keys in any order; whitespace and line breaks around and inside.
  r = InfoJson::deserialize(
      " \n\t{ \"state\" : \"working\" ,\n \"pid\" : \"BUSY\", \"session_id\":\"\", \"mode\":\"m\","
      " \"started\":\"t\", \"kiv_id\":\"k\", \"parent_pid\": 0 }\r\n  ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->state, PerchState::Working);
  EXPECT_EQ(r->pid, PidValue::text("BUSY"));
  EXPECT_EQ(r->parent_pid, 0u);

  // Escapes decode.
  r = InfoJson::deserialize(record_with(R"(,"cwd":"a\/b\u00e9\ud83d\ude00")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cwd, "a/b\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(InfoJsonRead, PidAndParentPidRanges) {
  // pid accepts a JSON integer from 0 to 4294967295, or any string including an empty one. Any
  // other value fails the whole record: 4294967296 is one past the range, 1234.0 and 1e3 are
  // rejected although they equal integers, and null is rejected because pid is required.
  const std::pair<std::string, std::optional<PidValue>> pids[] = {
      {"0", PidValue::number(0)},
      {"4294967295", PidValue::number(4294967295u)},
      {"\"123\"", PidValue::text("123")},
      {"\"\"", PidValue::text("")},
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1234.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : pids) {
    // Built by hand rather than with record_with, because pid is the key being varied.
    std::string rec =
        R"({"kiv_id":"a","started":"s","mode":"m","pid":)" + text + R"(,"session_id":"x","state":"live"})";
    auto r = InfoJson::deserialize(rec);
    ASSERT_EQ(r.ok(), expected.has_value()) << "pid " << text;
    if (expected) {
      EXPECT_EQ(r->pid, *expected) << "pid " << text;
    }
  }

  // parent_pid is stricter than pid: only integers within the uint32 range are accepted, and there
  // is no text form.
  const std::pair<std::string, std::optional<std::uint32_t>> parents[] = {
      {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-5", std::nullopt},
      {"\"12\"", std::nullopt}, {"12.5", std::nullopt}, {"false", std::nullopt},
  };
  for (const auto& [text, expected] : parents) {
    auto r = InfoJson::deserialize(record_with(",\"parent_pid\":" + text));
    ASSERT_EQ(r.ok(), expected.has_value()) << "parent_pid " << text;
    if (expected) {
      EXPECT_EQ(r->parent_pid, *expected);
    }
  }
}

TEST(InfoJsonRead, RejectedTexts) {
  // Each text must make deserialize fail. A duplicate key is an error even when the first value
  // was null.
  const std::string cases[] = {
      "",
      "   ",
      "{not valid json",
      "[]",
      "\"text\"",
      "null",
      // a required key missing, or null
      R"({"kiv_id":"a","started":"s","mode":"m","pid":1,"session_id":"x"})",
      R"({"kiv_id":null,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      R"({"kiv_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":null})",
      R"({"kiv_id":1,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      // states are lower case and from this version only
      R"({"kiv_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"Live"})",
      R"({"kiv_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"dormant"})",
      R"({"kiv_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":{"live":null}})",
      // a key given twice, even after a null first value
      record_with(R"(,"pid":42)"),
      record_with(R"(,"cwd":null,"cwd":"x")"),
      record_with(R"(,"agent_id":"a","agent_id":"a")"),
      // optional texts of the wrong kind
      record_with(R"(,"cwd":5)"),
      record_with(R"(,"agent_id":["x"])"),
      // anything but whitespace after the object
      record_with("") + "x",
      record_with("") + "{}",
      record_with("") + "\n//",
      // ill-formed UTF-8 inside a string, and a lone surrogate escape
      record_with(",\"cwd\":\"\xff\""),
      record_with(R"(,"cwd":"\ud800")"),
      // a NUL byte, which the JSON library takes for the end of the text
      record_with("") + std::string("\0 notes", 7),
      std::string("\0", 1) + record_with(""),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(InfoJson::deserialize(text).ok()) << text;
  }
}

TEST(InfoJsonRead, KeyNamesAreCaseSensitive) {
  // "PID" is an unknown key, so the required pid is missing.
  EXPECT_FALSE(InfoJson::deserialize(
      R"({"kiv_id":"a","started":"s","mode":"m","PID":1,"session_id":"x","state":"live"})"));
  // An unknown key that only looks like a known one may repeat freely.
  EXPECT_TRUE(InfoJson::deserialize(record_with(R"(,"Cwd":1,"Cwd":2)")));
}

class PerchReaders : public test::TempHomeTest {
 protected:
  // A perch directory under the temporary home, created in SetUp. put replaces its info.json with
  // the given text.
  std::filesystem::path dir = home.root() / "perch";
  void SetUp() override { std::filesystem::create_directories(dir); }
  void put(const std::string& text) { write_file(dir / "info.json", text); }
};

TEST_F(PerchReaders, NumberTextAndMissingForms) {
  put(record_with(R"(,"parent_pid":77)"));
  EXPECT_EQ(read_perch_pid(dir), 42u);
  EXPECT_EQ(read_perch_parent_pid(dir), 77u);

  put(R"({"kiv_id":"a","started":"s","mode":"m","pid":"BUSY","session_id":"x","state":"live","parent_pid":77})");
  // A text pid leaves the record valid, so read_perch_pid gives nullopt while parent_pid still
  // reads 77.
  EXPECT_EQ(read_perch_pid(dir), std::nullopt);
  EXPECT_EQ(read_perch_parent_pid(dir), 77u);

  put(R"({"kiv_id":"a","started":"s","mode":"m","pid":0,"session_id":"x","state":"live"})");
  EXPECT_EQ(read_perch_pid(dir), 0u);
  EXPECT_EQ(read_perch_parent_pid(dir), std::nullopt);

  put(R"({"kiv_id":"a","started":"s","mode":"m","pid":-1,"session_id":"x","state":"live","parent_pid":77})");
  // A pid of -1 invalidates the whole record, so parent_pid reads nothing either, though it is
  // well formed.
  EXPECT_EQ(read_perch_pid(dir), std::nullopt);
  EXPECT_EQ(read_perch_parent_pid(dir), std::nullopt);

  // Bytes that are not UTF-8 anywhere in the file make it unreadable.
  put(record_with(R"(,"parent_pid":77)") + "\xff");
  EXPECT_EQ(read_perch_parent_pid(dir), std::nullopt);

  std::filesystem::remove(dir / "info.json");
  // A missing file and a missing directory both give nullopt rather than an error.
  EXPECT_EQ(read_perch_pid(dir), std::nullopt);
  EXPECT_EQ(read_perch_parent_pid(dir), std::nullopt);
  EXPECT_EQ(read_perch_pid(home.root() / "no-such-dir"), std::nullopt);

  // info.json that is a directory is no record either.
  std::filesystem::create_directories(dir / "info.json");
  EXPECT_EQ(read_perch_pid(dir), std::nullopt);
}

TEST_F(PerchReaders, WrittenRecordReadsBack) {
  // parent_pid 5 is given and cwd is left out. The record read back must equal the original,
  // including its started stamp.
  InfoJson r = InfoJson::make("w", "listen", 31337, "s", PerchState::Psyche, 5, std::nullopt);
  put(r.serialize());
  EXPECT_EQ(read_perch_pid(dir), 31337u);
  EXPECT_EQ(read_perch_parent_pid(dir), 5u);
  auto back = read_perch_record(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace kiv
