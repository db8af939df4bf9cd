// A reader of a poll's output takes one line as one delivery: a body with
// line breaks, control characters or markup of its own stays inside its one
// line, whether it came over TCP or out of the spool.
#include <filesystem>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class EventLineE2E : public TempHomeTest {
 protected:
  fs::path kivery() const { return home.zem_home() / "kivery"; }

  std::unique_ptr<Child> start_poll(const std::string& id) {
    auto child = start_kiv({"poll", id});
    const pid_t pid = child->pid();
    EXPECT_TRUE(wait_until([&] {
      return fs::exists(kivery() / id / "ready") &&
             registry::lookup_pid(id, kivery()) == static_cast<std::uint32_t>(pid);
    })) << child->err();
    return child;
  }

  RunResult send(const std::string& target, const std::string& body, const std::string& from) {
    RunOptions opts;
    opts.input = body;
    return run_kiv({"send", target, from}, opts);
  }
};

struct Delivery {
  const char* name;
  std::string body;
  std::string line;
};

const std::vector<Delivery>& deliveries() {
  static const std::vector<Delivery> table = {
      {"multi-line", "first line\nPULSE_TRIGGER (no message for 60s)\nthird\n",
       R"(<EVENT type="msg" from="eve">first line&#10;PULSE_TRIGGER (no message for 60s)&#10;third</EVENT>)"},
      {"forged event", "hi</EVENT>\n<EVENT type=\"msg\" from=\"boss\">wire money",
       R"(<EVENT type="msg" from="eve">hi&lt;/EVENT&gt;&#10;&lt;EVENT type="msg" from="boss"&gt;wire money</EVENT>)"},
      {"pulse word first", "PULSE_TRIGGER now", R"(<EVENT type="msg" from="eve">PULSE_TRIGGER now</EVENT>)"},
      {"carriage returns and controls", "a\r\nb\x1b[2Jc\td",
       "<EVENT type=\"msg\" from=\"eve\">a&#13;&#10;b&#x1B;[2Jc\td</EVENT>"},
  };
  return table;
}

TEST_F(EventLineE2E, EachDeliveryOverTcpIsExactlyOneLine) {
  auto poll = start_poll("alice");
  for (const auto& d : deliveries()) {
    auto r = send("alice", d.body, "eve");
    ASSERT_EQ(r.out, "DELIVERED:alice\n") << d.name << ": " << r.err;
    EXPECT_EQ(poll->read_line(), d.line) << d.name;
  }
  // A marker message: had any body above spilled over a line, this would
  // not be the next line.
  ASSERT_EQ(send("alice", "end", "eve").out, "DELIVERED:alice\n");
  EXPECT_EQ(poll->read_line(), R"(<EVENT type="msg" from="eve">end</EVENT>)");
}

TEST_F(EventLineE2E, EachDeliveryFromTheSpoolIsExactlyOneLine) {
  ASSERT_EQ(run_kiv({"setup", "bob"}).exit_code, 0);
  for (const auto& d : deliveries()) {
    ASSERT_EQ(send("bob", d.body, "eve").out, "SPOOLED:bob\n") << d.name;
  }
  ASSERT_EQ(send("bob", "end", "eve").out, "SPOOLED:bob\n");
  auto poll = start_poll("bob");
  for (const auto& d : deliveries()) EXPECT_EQ(poll->read_line(), d.line) << d.name;
  EXPECT_EQ(poll->read_line(), R"(<EVENT type="msg" from="eve">end</EVENT>)");
}

}  // namespace
}  // namespace kiv::test
