#include "kiv/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::doctor {
namespace {

namespace fs = std::filesystem;
using test::perch_record;
using test::write_file;
using test::write_perch;

// The id of a process that has ended (and been reaped).
std::uint32_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

class DoctorTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // A PATH with a git of our own, so the test does not depend on the machine.
    bin_ = home.root() / "bin";
    fs::create_directories(bin_);
    write_file(bin_ / "git", "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ / "git").c_str(), 0755);
    home.set_env("PATH", bin_.string());
  }

  static void add_registry_row(const std::string& id, std::uint32_t pid) {
    auto db = registry::open_registry(kivery::kivery_dir());
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, '127.0.0.1:9', ?2, 'x')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, id).ok());
    ASSERT_TRUE(st->bind_int64(2, pid).ok());
    ASSERT_TRUE(st->run().ok());
  }

  static std::string report(bool fix, int* status) {
    std::ostringstream out;
    *status = run(fix, out);
    return out.str();
  }

  fs::path bin_;
};

TEST_F(DoctorTest, AHealthyHomePasses) {
  write_perch("live-one", perch_record("live-one", "s", PerchState::Listener, ::getpid()));
  write_file(kivery::ready_file("live-one"), "");
  add_registry_row("live-one", ::getpid());
  ASSERT_TRUE(spool::spool_message("live-one", "a", "b", kivery::kivery_dir()).ok());
  write_file(kivery::pulse_dir() / "live-one.json", "[]");
  int status = -1;
  const std::string home_dir = kivery::zem_home().string();
  EXPECT_EQ(report(false, &status),
            "OK: data home " + home_dir + "\n"
            "OK: agents registry: 1 row(s), all alive\n"
            "OK: perches: 1 marked ready, all alive\n"
            "OK: spools: 1 checked, all pass\n"
            "OK: alarm files: 1 readable\n"
            "OK: git " + (bin_ / "git").string() + "\n"
            "doctor: all checks passed\n");
  EXPECT_EQ(status, 0);
}

TEST_F(DoctorTest, FindsProblemsAndFixesWhatItCan) {
  const std::uint32_t gone = dead_pid();
  add_registry_row("ghost", gone);
  add_registry_row("alive", ::getpid());
  write_perch("dead", perch_record("dead", "s", PerchState::Listener, gone));
  write_file(kivery::ready_file("dead"), "");
  write_file(kivery::perch_dir("dead") / ".has-messages", "");
  write_perch("busy", perch_record("busy", "s", PerchState::Listener));  // text pid: online
  write_file(kivery::ready_file("busy"), "");
  fs::create_directories(kivery::perch_dir("garbled"));
  write_file(kivery::info_path("garbled"), "{not a record");
  write_file(kivery::ready_file("garbled"), "");
  write_file(kivery::perch_dir("garbled") / "spool.db", std::string(4096, 'z'));
  write_file(kivery::pulse_dir() / "bad.json", "[{\"epoch\":1,");
  write_file(kivery::pulse_dir() / "obj.json", "{}");
  write_file(kivery::pulse_dir() / "ok.json.lock", "");  // not an alarm file
  home.set_env("PATH", (home.root() / "empty").string());

  const std::string g = std::to_string(gone);
  int status = -1;
  const std::string found = report(false, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(found,
            "OK: data home " + kivery::zem_home().string() + "\n"
            "PROBLEM: registry row ghost (pid " + g + "): its process is gone\n"
            "PROBLEM: perch dead is marked ready but its process " + g + " is gone\n"
            "PROBLEM: perch garbled is marked ready but its record cannot be read\n"
            "PROBLEM: spool of garbled fails the quick check: file is not a database\n"
            "PROBLEM: alarm file bad.json is not valid JSON\n"
            "PROBLEM: alarm file obj.json is not a JSON array\n"
            "PROBLEM: git not found on PATH (psyche context history needs it)\n"
            "doctor: 7 problem(s) remain (run `kiv doctor --fix` to repair dead registry rows and perches)\n");
  // Looking changes nothing.
  EXPECT_TRUE(registry::lookup_pid("ghost", kivery::kivery_dir()).has_value());
  EXPECT_TRUE(fs::exists(kivery::ready_file("dead")));

  const std::string fixed = report(true, &status);
  EXPECT_EQ(status, 1);  // the alarm files and git remain
  EXPECT_NE(fixed.find("FIXED: spool of garbled failed the quick check (file is not a database); "
                       "saved 0 row(s) into a fresh spool, the damaged file is now spool.db.corrupt-"),
            std::string::npos)
      << fixed;
  EXPECT_NE(fixed.find("FIXED: removed dead registry row ghost (pid " + g + ")\n"), std::string::npos);
  EXPECT_NE(fixed.find("FIXED: soft-stopped perch dead (its process " + g + " is gone)\n"), std::string::npos);
  EXPECT_NE(fixed.find("FIXED: soft-stopped perch garbled (its record cannot be read)\n"), std::string::npos);
  EXPECT_NE(fixed.find("doctor: 3 problem(s) remain, 4 fixed\n"), std::string::npos) << fixed;
  EXPECT_FALSE(registry::lookup_pid("ghost", kivery::kivery_dir()).has_value());
  EXPECT_TRUE(registry::lookup_pid("alive", kivery::kivery_dir()).has_value());
  EXPECT_FALSE(fs::exists(kivery::ready_file("dead")));
  EXPECT_FALSE(fs::exists(kivery::perch_dir("dead") / ".has-messages"));
  EXPECT_TRUE(fs::exists(kivery::info_path("dead")));  // a soft stop keeps the record
  EXPECT_TRUE(fs::exists(kivery::ready_file("busy")));

  // After the fix the same problems are gone for good.
  const std::string again = report(false, &status);
  EXPECT_EQ(again.find("registry row ghost"), std::string::npos);
  EXPECT_EQ(again.find("perch dead"), std::string::npos);
}

TEST_F(DoctorTest, TheCommandExitsWithTheVerdict) {
  auto r = test::run_kiv({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("doctor:")), "doctor: all checks passed\n");
  write_file(kivery::pulse_dir() / "x.json", "nope");
  r = test::run_kiv({"doctor", "--fix"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("PROBLEM: alarm file x.json is not valid JSON\n"), std::string::npos);
}

TEST(FindOnPath, EmptyEntriesAndMissingDirectories) {
  test::TempHome home;
  fs::create_directories("tools");
  write_file("tools/thing", "#!/bin/sh\n");
  ::chmod("tools/thing", 0755);
  write_file("tools/plain", "not executable");
  home.set_env("PATH", "/nonexistent:" + (home.work_dir() / "tools").string());
  EXPECT_EQ(find_on_path("thing"), std::optional<fs::path>(home.work_dir() / "tools" / "thing"));
  EXPECT_FALSE(find_on_path("plain").has_value());
  home.set_env("PATH", "/nonexistent::");
  fs::current_path("tools");
  EXPECT_EQ(find_on_path("thing"), std::optional<fs::path>(fs::path(".") / "thing"));
}

}  // namespace
}  // namespace kiv::doctor
