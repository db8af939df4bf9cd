/*
 * Tests the doctor check, whose `run(fix, out)` writes one line per check (OK, PROBLEM or FIXED)
 * and then a closing `doctor:` verdict, returning 0 when nothing remains and 1 otherwise. Each
 * test works in a private home from TempHomeTest and plants damage there: dead pids, broken or
 * foreign SQLite files, links, FIFOs and bad JSON. It then reads the report, usually once while
 * only looking and once with fix, and checks both the text and the files left behind. When every
 * check runs, the report goes data home, registry, perches, spools, alarm files, git, verdict.
 */
#include "kiv/doctor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "kiv/alarm.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::doctor {
namespace {

namespace fs = std::filesystem;
using test::dead_pid;
using test::perch_record;
using test::write_file;
using test::write_perch;

// Fixture over TempHomeTest, which supplies `home`. It adds its own PATH so the git line of every
// report is predictable.
class DoctorTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // A PATH with a git of our own, so the test does not depend on the machine.
    bin_ = home.root() / "bin";
    fs::create_directories(bin_);
    // The stub must be executable. find_on_path passes over files without the execute bit, as the
    // FindOnPath test shows, so the chmod after this line is what lets the git check say OK.
    write_file(bin_ / "git", "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ / "git").c_str(), 0755);
    // PATH holds only this folder, so the report names exactly bin_/git, which the exact-text
    // tests below expect.
    home.set_env("PATH", bin_.string());
  }

  // Adds or overwrites (INSERT OR REPLACE) a row in the agents table of the registry under
  // kivery_dir. Calling it twice with one id changes the pid instead of failing. The address and
  // started values are fillers. A failed ASSERT here ends only this helper, not the calling test.
  static void add_registry_row(const std::string& id, std::uint32_t pid) {
    auto db = registry::open_registry(kivery::kivery_dir());
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, '127.0.0.1:9', ?2, 'x')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, id).ok());
    ASSERT_TRUE(st->bind_int64(2, pid).ok());
    ASSERT_TRUE(st->run().ok());
  }

  // Runs the doctor once into a string and stores its return in *status, which must not be null.
  // Each call is a fresh run, so a second call sees whatever a fix in the first one changed.
  static std::string report(bool fix, int* status) {
    std::ostringstream out;
    *status = run(fix, out);
    return out.str();
  }

  // Folder holding the stub git, filled in SetUp.
  fs::path bin_;
};

// Each check gets one sound item: a ready perch and a registry row both carrying this process's
// pid (alive), one spooled message, and one alarm file. The whole report must match exactly, with
// status 0.
TEST_F(DoctorTest, AHealthyHomePasses) {
  write_perch("live-one", perch_record("live-one", "s", PerchState::Listener, ::getpid()));
  write_file(kivery::ready_file("live-one"), "");
  add_registry_row("live-one", ::getpid());
  ASSERT_TRUE(spool::spool_message("live-one", "a", "b", kivery::kivery_dir()).ok());
  // An empty JSON array is a readable alarm file, and it gives the count of 1.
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

// Plants seven problems next to healthy items (the "alive" row and the "busy" perch) that must
// draw no line. It checks that looking reports all seven and changes nothing, that the fix repairs
// four, and that the repaired ones stay gone.
TEST_F(DoctorTest, FindsProblemsAndFixesWhatItCan) {
  // A pid with no running process behind it, shared by the ghost row and the dead perch, so both
  // report the same number.
  const std::uint32_t gone = dead_pid();
  add_registry_row("ghost", gone);
  add_registry_row("alive", ::getpid());
  write_perch("dead", perch_record("dead", "s", PerchState::Listener, gone));
  write_file(kivery::ready_file("dead"), "");
  // A message marker in the dead perch. The fix must remove it along with the ready mark (see the
  // checks after the fix).
  write_file(kivery::perch_dir("dead") / ".has-messages", "");
  write_perch("busy", perch_record("busy", "s", PerchState::Listener));  // text pid: online
  write_file(kivery::ready_file("busy"), "");
  fs::create_directories(kivery::perch_dir("garbled"));
  write_file(kivery::info_path("garbled"), "{not a record");
  write_file(kivery::ready_file("garbled"), "");
  // 4096 bytes of 'z' are no SQLite file, so the quick check fails with "file is not a database".
  // The fix later finds 0 rows to save from it.
  write_file(kivery::perch_dir("garbled") / "spool.db", std::string(4096, 'z'));
  // Cut-off JSON gives "not valid JSON", while obj.json below parses but is an object, not an
  // array.
  write_file(kivery::pulse_dir() / "bad.json", "[{\"epoch\":1,");
  write_file(kivery::pulse_dir() / "obj.json", "{}");
  write_file(kivery::pulse_dir() / "ok.json.lock", "");  // not an alarm file
  // PATH now points at a folder that is never created, so git is not found and adds the seventh
  // problem.
  home.set_env("PATH", (home.root() / "empty").string());

  const std::string g = std::to_string(gone);
  int status = -1;
  const std::string found = report(false, &status);
  EXPECT_EQ(status, 1);
  // Seven PROBLEM lines: ghost row, dead perch, garbled perch, garbled spool, two alarm files,
  // git. The closing line suggests --fix only because some are fixable.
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
  // The ready mark of the dead perch also survives the look.
  EXPECT_TRUE(fs::exists(kivery::ready_file("dead")));

  // Four are FIXED (the spool, the ghost row and two perches). The two alarm files and git are
  // never repaired, so 3 remain and the status stays 1.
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
  // The busy perch has a live process, so its ready mark must stay.
  EXPECT_TRUE(fs::exists(kivery::ready_file("busy")));

  // After the fix the same problems are gone for good.
  const std::string again = report(false, &status);
  // A second look no longer mentions the row or the perch.
  EXPECT_EQ(again.find("registry row ghost"), std::string::npos);
  EXPECT_EQ(again.find("perch dead"), std::string::npos);
}

// A ring perch is removed only if its id ends in ring-<pid>, the whole id or after a "<name>-",
// the pid's process is gone, and its record is missing or has mode "ring". The cases vary one of
// these at a time.
TEST_F(DoctorTest, RemovesTemporaryRingPerchesWhoseRingIsGone) {
  const std::uint32_t gone = dead_pid();
  const std::string g = std::to_string(gone);
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string id;
    std::optional<std::string> mode;  // none: no record (ring died before writing it)
    bool removed;
  };
  // Only the first two qualify. spring-<pid> is no ring perch id, ring-0<pid> has a leading zero,
  // carol's record is in listen mode, and ring-<own pid> names a live process.
  const Case cases[] = {
      {"ring-" + g, "ring", true},
      {"bob-ring-" + g, std::nullopt, true},
      {"ring-" + me, "ring", false},          // its ring still waits
      {"carol-ring-" + g, "listen", false},  // someone's own perch of that name
      {"spring-" + g, "ring", false},        // not a ring perch id
      {"ring-0" + g, "ring", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(kivery::perch_dir(c.id));
    if (c.mode) {
      // Every record carries the dead pid, even in the ring-<own pid> case. That perch staying
      // shows the pid in the id, not the record's, decides whether the ring is gone.
      auto rec = perch_record(c.id, "s", PerchState::Listener, gone);
      rec.mode = *c.mode;
      write_perch(c.id, rec);
    }
    // A marker in every folder, so each has content for the fix to leave or take away.
    write_file(kivery::perch_dir(c.id) / ".has-messages", "");
  }
  // A registry row for the first ring perch. The fix must drop it together with the folder
  // (checked after the fix).
  add_registry_row("ring-" + g, gone);

  int status = -1;
  const std::string found = report(false, &status);
  EXPECT_EQ(status, 1);
  for (const auto& c : cases) {
    const std::string line = "PROBLEM: temporary ring perch " + c.id + " (its process " + g + " is gone)\n";
    EXPECT_EQ(found.find(line) != std::string::npos, c.removed) << c.id << "\n" << found;
    EXPECT_TRUE(fs::exists(kivery::perch_dir(c.id))) << c.id;  // looking changes nothing
  }

  const std::string fixed = report(true, &status);
  for (const auto& c : cases) {
    const std::string line = "FIXED: removed temporary ring perch " + c.id + " (its process " + g + " is gone)\n";
    EXPECT_EQ(fixed.find(line) != std::string::npos, c.removed) << c.id << "\n" << fixed;
    // Folders that qualify are gone after the fix, and all others remain.
    EXPECT_EQ(fs::exists(kivery::perch_dir(c.id)), !c.removed) << c.id;
  }
  EXPECT_FALSE(registry::lookup_pid("ring-" + g, kivery::kivery_dir()).has_value());
  // After the fix a look finds no temporary ring perch at all.
  EXPECT_EQ(report(false, &status).find("temporary ring perch"), std::string::npos);
}

// Perch folders that are directory links get only a refusal line, even with --fix. No dead-perch
// or ring-perch repair may reach through them to the target.
TEST_F(DoctorTest, NeverFixesThroughALinkedPerchDirectory) {
  // A dead perch and a dead ring perch, each a link to a directory elsewhere.
  const std::string g = std::to_string(dead_pid());
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Round-trips the dead pid through its decimal string, so the record and the ring-<pid> name
  // carry the same number.
  write_perch("real", perch_record("real", "s", PerchState::Listener, static_cast<std::uint32_t>(std::stoul(g))));
  // The record, a ready mark and a message marker move to "elsewhere" and the real perch folder is
  // removed. Seen through a link, "elsewhere" is then a dead ready perch with messages.
  fs::copy_file(kivery::info_path("real"), elsewhere / "info.json");
  fs::remove_all(kivery::perch_dir("real"));
  write_file(elsewhere / "ready", "");
  write_file(elsewhere / ".has-messages", "");
  fs::create_directory_symlink(elsewhere, kivery::kivery_dir() / "linked");
  // Two links to the same target: one with an ordinary name, one with a name that qualifies as a
  // ring perch.
  fs::create_directory_symlink(elsewhere, kivery::kivery_dir() / ("ring-" + g));

  int status = -1;
  const std::string fixed = report(true, &status);
  // Each is named only as a perch folder that kiv refuses.
  std::string rest = fixed;
  for (const std::string& name : {std::string("linked"), "ring-" + g}) {
    const std::string line =
        "PROBLEM: perch " + name + " is refused: " + (kivery::kivery_dir() / name).string() + " is a symbolic link\n";
    const auto at = rest.find(line);
    ASSERT_NE(at, std::string::npos) << fixed;
    // Each refusal line is cut out of a copy of the report, so the checks below can prove no other
    // line names either link.
    rest.erase(at, line.size());
  }
  EXPECT_EQ(rest.find("linked"), std::string::npos) << fixed;
  EXPECT_EQ(rest.find("ring-" + g), std::string::npos) << fixed;
  // Nothing in the target was removed by the fix.
  for (const char* name : {"info.json", "ready", ".has-messages"}) {
    EXPECT_TRUE(fs::exists(elsewhere / name)) << name;
  }
  // The ring-named link itself is not removed either.
  EXPECT_TRUE(fs::is_symlink(kivery::kivery_dir() / ("ring-" + g)));
}

// A perch folder that kiv refuses (a send to it fails with UNSAFE_DATA_HOME)
// is a problem that --fix leaves to the user; one that only the user's own
// group may also write is no problem.
TEST_F(DoctorTest, PerchFoldersKivRefusesAreProblemsLeftAsTheyAre) {
  // Each folder made here has an id and an optional refusal text. Those with one must be reported
  // in exactly that wording, and those without must not appear in the report at all.
  const auto folders = test::make_refused_perches(home.root() / "elsewhere");
  // Both runs must give the same report, since --fix leaves refused folders to the user.
  for (bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "--fix" : "looking");
    int status = -1;
    const std::string found = report(fix, &status);
    std::size_t refused = 0;
    for (const auto& f : folders) {
      if (f.refusal) {
        ++refused;
        EXPECT_NE(found.find("PROBLEM: perch " + f.id + " is refused: " + *f.refusal + "\n"), std::string::npos)
            << f.id << "\n" << found;
      } else {
        EXPECT_EQ(found.find(f.id), std::string::npos) << f.id << "\n" << found;
      }
    }
    // At least two refused folders, so the count check below has something to count.
    EXPECT_GE(refused, 2u);
    // The remaining count equals the refused count, which shows the planted folders cause no other
    // problem in either mode.
    EXPECT_NE(found.find("doctor: " + std::to_string(refused) + " problem(s) remain"), std::string::npos) << found;
    EXPECT_EQ(status, 1);
  }
  for (const auto& f : folders) {
    // symlink_status counts a link as present even when its target is missing, so no folder or
    // link was removed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kivery::kivery_dir() / f.id))) << f.id;
  }
}

// An alarm file counts as readable exactly when the alarms can read it.
TEST_F(DoctorTest, AlarmFilesAreJudgedAsTheAlarmsReadThem) {
  // A one-byte string holding NUL, used to place a NUL after otherwise valid JSON.
  const std::string nul(1, '\0');
  // The first case is readable. Trailing NUL bytes make a file invalid even after a complete
  // array, as does nesting 601 arrays deep. An object parses but is not an array.
  const struct Case {
    const char* name;
    std::string text;
    const char* problem;  // none: readable
  } cases[] = {
      {"plain.json", R"([{"epoch":1700000000,"message":"m"}])", nullptr},
      {"nul-after.json", R"([{"epoch":1700000000,"message":"m"}])" + nul + " notes", "is not valid JSON"},
      {"nul-only-after.json", "[]" + nul, "is not valid JSON"},
      {"deep.json", "[" + std::string(600, '[') + std::string(600, ']') + "]", "is not valid JSON"},
      {"object.json", "{}", "is not a JSON array"},
  };
  for (const auto& c : cases) {
    // The pulse folder is emptied for each case, so exactly one alarm file is judged and the "1
    // readable" line depends on it alone.
    fs::remove_all(kivery::pulse_dir());
    write_file(kivery::pulse_dir() / c.name, c.text);
    int status = -1;
    const std::string found = report(false, &status);
    const std::string problem = std::string("PROBLEM: alarm file ") + c.name + " " + (c.problem ? c.problem : "");
    EXPECT_EQ(found.find(problem) != std::string::npos, c.problem != nullptr) << c.name << "\n" << found;
    EXPECT_EQ(found.find("OK: alarm files: 1 readable\n") != std::string::npos, c.problem == nullptr) << found;
    // alarm::parse_document must accept exactly the files the doctor calls readable, which keeps
    // the two in step.
    EXPECT_EQ(alarm::parse_document(c.text).has_value(), c.problem == nullptr) << c.name;
  }
}

// Runs the kiv program itself, so the exit code is checked as well as the text.
TEST_F(DoctorTest, TheCommandExitsWithTheVerdict) {
  auto r = test::run_kiv({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The text from the last "doctor:" to the end must be the verdict, so the verdict is the final
  // line.
  EXPECT_EQ(r.out.substr(r.out.rfind("doctor:")), "doctor: all checks passed\n");
  // "nope" is not JSON, and alarm files are never repaired, so even --fix exits 1.
  write_file(kivery::pulse_dir() / "x.json", "nope");
  r = test::run_kiv({"doctor", "--fix"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("PROBLEM: alarm file x.json is not valid JSON\n"), std::string::npos);
  fs::remove(kivery::pulse_dir() / "x.json");

  // A data home that kiv refuses is a problem like any other.
  const fs::path data_home = kivery::zem_home();
  // Mode 0777 makes the data home writable by group and others, which kiv refuses.
  ASSERT_EQ(::chmod(data_home.c_str(), 0777), 0);
  for (const char* fix : {"", "--fix"}) {
    // An empty flag stands for a run without --fix, so both ways of running are checked.
    r = test::run_kiv(*fix ? std::vector<std::string>{"doctor", fix} : std::vector<std::string>{"doctor"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("PROBLEM: data home: UNSAFE_DATA_HOME: " + data_home.string() +
                         " is writable by group or others\n"),
              std::string::npos)
        << r.out;
    // The refused data home is the only problem counted, in both modes.
    EXPECT_NE(r.out.find("doctor: 1 problem(s) remain"), std::string::npos) << r.out;
  }
  ::chmod(data_home.c_str(), 0700);
}

// Moves everything in the WAL into the main file (so that damage to the
// main file is what a reader meets) and returns its page count.
int checkpoint(const fs::path& file) {
  // Opens read-write without CREATE, so the file must already exist. Failures here are EXPECTs,
  // and the function still goes on to return.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // TRUNCATE writes every WAL frame into the main file and empties the WAL. Damage written to the
  // main file afterwards is then what any reader sees.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr);
  const int pages = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return pages;
}

// Overwrites page `page` (from 1) of a database of 4096-byte pages with 0xff.
void damage_page(const fs::path& file, int page) {
  // Opened write-only without truncation, so only the one page written below changes.
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(4096, '\xff');
  // Page numbers start at 1. Page 2, for example, covers bytes 4096 to 8191.
  EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(page - 1) * 4096), 4096);
  ::close(fd);
}

// Lists entries of `dir` whose name starts with `prefix` (rfind at 0 is a starts-with test) and
// skips any name containing -wal or -shm. A database is then counted once, whatever sidecar files
// it has.
std::vector<fs::path> set_aside_files(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Three kinds of registry damage. Each must be reported while looking, then moved aside for an
// empty registry under --fix, after which the registry works and counts as healthy.
TEST_F(DoctorTest, ADamagedRegistryIsReportedThenReplaced) {
  const fs::path file = kivery::kivery_dir() / ".registry";
  const struct Case {
    const char* what;
    void (*damage)(const fs::path&);
  } cases[] = {
      {"a folder in its place",
       [](const fs::path& f) {
         // The WAL and shm files go first, so nothing of the old registry lingers beside the
         // folder.
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(f.string() + suffix));
         fs::remove(f);
         fs::create_directories(f / "inside");
       }},
      {"garbage bytes",
       [](const fs::path& f) {
         // The whole file set replaced: no WAL still holds the pages.
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(f.string() + suffix));
         // 8192 bytes of 'g' in place of the database.
         write_file(f, std::string(8192, 'g'));
       }},
      {"a damaged table page",
       [](const fs::path& f) {
         // Adds a second row, moves all pages into the main file, then overwrites page 2, so the
         // damage falls on a page holding table data.
         add_registry_row("someone", ::getpid());
         checkpoint(f);
         damage_page(f, 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefix also matches the live .registry, so this clears both the registry and earlier
    // copies set aside. Each case then starts fresh and leaves exactly one .registry.corrupt-
    // copy.
    for (const auto& old : set_aside_files(kivery::kivery_dir(), ".registry")) fs::remove_all(old);
    // A row present before the damage. It is not carried into the new registry (checked below).
    add_registry_row("first", ::getpid());
    c.damage(file);
    int status = -1;
    const std::string found = report(false, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(found.find("PROBLEM: agents registry is damaged: "), std::string::npos) << found;

    const std::string fixed = report(true, &status);
    EXPECT_NE(fixed.find("FIXED: agents registry was damaged ("), std::string::npos) << fixed;
    EXPECT_NE(fixed.find("); moved it aside to .registry.corrupt-"), std::string::npos) << fixed;
    const auto aside = set_aside_files(kivery::kivery_dir(), ".registry.corrupt-");
    // Exactly one copy set aside per fix.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(fixed.find(aside[0].filename().string() + " and started a new one\n"), std::string::npos);
    // The new registry works and is healthy.
    add_registry_row("second", ::getpid());
    EXPECT_TRUE(registry::lookup_pid("second", kivery::kivery_dir()).has_value());
    // The replacement starts empty: nothing is salvaged from the damaged registry.
    EXPECT_FALSE(registry::lookup_pid("first", kivery::kivery_dir()).has_value());
    EXPECT_NE(report(false, &status).find("OK: agents registry: 1 row(s), all alive\n"), std::string::npos);
  }
}

// Writes 300 messages and marks the first ten delivered, then ruins one page in the middle of the
// table. The fix must save every row it can still read, keep delivery state and ids, and leave a
// spool that passes.
TEST_F(DoctorTest, ADamagedSpoolKeepsEveryRowThatCanStillBeRead) {
  const fs::path root = kivery::kivery_dir();
  // Each body is about 160 bytes, so 300 rows spread over many pages and one damaged leaf loses
  // only some of them.
  const auto body_of = [](std::int64_t id) {
    return "message " + std::to_string(id) + " " + std::string(150, 'x');
  };
  constexpr std::int64_t kRows = 300;
  {
    // One transaction for all rows, with the spool's own insert.
    auto db = spool::open_spool("s", root);
    ASSERT_TRUE(db.ok());
    // One transaction, so the 300 inserts commit together.
    ASSERT_TRUE(db->exec("BEGIN").ok());
    auto st = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES (?1, ?2, ?3, ?4, 0)");
    ASSERT_TRUE(st.ok());
    for (std::int64_t id = 1; id <= kRows; ++id) {
      ASSERT_TRUE(st->bind_text(1, "from-" + std::to_string(id)).ok());
      ASSERT_TRUE(st->bind_text(2, body_of(id)).ok());
      ASSERT_TRUE(st->bind_int64(3, 1700000000).ok());
      ASSERT_TRUE(st->bind_int64(4, 0).ok());
      ASSERT_TRUE(st->run().ok());
      // Reset clears the finished step so the next loop pass can bind and run again.
      ASSERT_TRUE(st->reset().ok());
    }
    ASSERT_TRUE(db->exec("COMMIT").ok());
  }
  const std::vector<std::int64_t> first_ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Messages 1 to 10 become delivered and must not wait again after the repair.
  ASSERT_TRUE(spool::mark_delivered("s", first_ten, root).ok());
  const fs::path file = spool::spool_path("s", root);
  // Checkpoint first, so the damaged page is not hidden by a WAL copy. More than 10 pages means
  // the middle page is a real data page.
  const int pages = checkpoint(file);
  ASSERT_GT(pages, 10);
  damage_page(file, pages / 2);  // a leaf in the middle of the table

  int status = -1;
  EXPECT_NE(report(false, &status).find("PROBLEM: spool of s fails the quick check: "),
            std::string::npos);
  const std::string fixed = report(true, &status);
  const std::string lead = "FIXED: spool of s failed the quick check (";
  const auto at = fixed.find(lead);
  ASSERT_NE(at, std::string::npos) << fixed;
  const auto saved_at = fixed.find("); saved ", at);
  ASSERT_NE(saved_at, std::string::npos) << fixed;
  // Offset 9 skips "); saved " (nine characters), and stoull reads the count that follows.
  const std::uint64_t saved = std::stoull(fixed.substr(saved_at + 9));
  EXPECT_NE(fixed.find(" row(s) into a fresh spool, the damaged file is now spool.db.corrupt-", saved_at),
            std::string::npos)
      << fixed;
  // One leaf's rows are lost, the rows on both sides of it are kept.
  EXPECT_LT(saved, static_cast<std::uint64_t>(kRows));
  // At least 260 of 300 rows saved: one leaf's worth lost, not more.
  EXPECT_GE(saved, static_cast<std::uint64_t>(kRows - 40));
  ASSERT_EQ(set_aside_files(kivery::perch_dir("s"), "spool.db.corrupt-").size(), 1u);

  auto waiting = spool::peek_all("s", root);
  ASSERT_TRUE(waiting.ok()) << waiting.error().message;
  // The saved count includes the ten delivered rows, which are not waiting, so the waiting rows
  // number saved minus 10.
  EXPECT_EQ(waiting->size(), saved - first_ten.size());  // delivered rows stay delivered
  ASSERT_FALSE(waiting->empty());
  // The first waiting id is 11 and the last is 300, so rows on both sides of the damaged leaf
  // survived.
  EXPECT_EQ(waiting->front().id, 11);
  EXPECT_EQ(waiting->back().id, kRows);
  // Ids rise strictly, and each body and sender still match its id, so no rows were mixed up in
  // the copy.
  for (std::size_t i = 0; i < waiting->size(); ++i) {
    const auto& e = (*waiting)[i];
    if (i > 0) {
      EXPECT_GT(e.id, (*waiting)[i - 1].id);
    }
    EXPECT_EQ(e.body, body_of(e.id));
    EXPECT_EQ(e.from_id, "from-" + std::to_string(e.id));
  }
  // Ids are not handed out again, and the new spool is sound.
  ASSERT_TRUE(spool::spool_message("s", "late", "after the repair", root).ok());
  auto after = spool::peek_all("s", root);
  ASSERT_TRUE(after.ok());
  // The next message gets id 301, so numbering goes on after the highest saved id.
  EXPECT_EQ(after->back().id, kRows + 1);
  EXPECT_NE(report(false, &status).find("OK: spools: 1 checked, all pass\n"), std::string::npos);
  // A marker of waiting messages is present after the repair and the late send.
  EXPECT_TRUE(fs::exists(kivery::perch_dir("s") / ".has-messages"));
}

// Runs `sql` on a database of our own making at `file`.
void make_database(const fs::path& file, const std::vector<std::string>& sql) {
  // Makes the parent folder and creates the file if needed. Each statement is checked on its own,
  // so a failing one names itself and the rest still run.
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  for (const auto& statement : sql) {
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }
  sqlite3_close(db);
}

// A registry or spool whose table kiv did not make is damaged: a table that
// lacks columns, a view and a virtual table, though these two have every
// column kiv names. Each is reported, then repaired: the registry moved
// aside for a new one, the spool's readable rows saved into a fresh spool.
TEST_F(DoctorTest, TablesKivDidNotMakeAreReportedThenRepaired) {
  // One case pairs a registry and a spool that kiv did not make, with the reasons the report must
  // give and the one row the spool must keep.
  struct Case {
    const char* name;
    std::vector<std::string> registry_sql;
    std::vector<std::string> spool_sql;
    std::string registry_why;
    std::string spool_why;
    spool::SpoolEntry kept;  // created_at 0: the time of the repair, not checked
  };
  // First case: tables missing columns. Second case: a view standing in for agents (over a table
  // of another name) and an FTS5 virtual table standing in for messages. Both have every column
  // kiv names.
  const std::vector<Case> cases = {
      {"tables that lack columns",
       {"CREATE TABLE agents (x)"},
       {"CREATE TABLE messages (body TEXT, from_id TEXT, id INTEGER PRIMARY KEY)",
        "INSERT INTO messages VALUES ('kept', 'a', 3)"},
       "table agents lacks the column(s) id, address, pid, started",
       "table messages lacks the column(s) created_at, ttl_seconds",
       {3, "a", "kept", 0}},
      {"a view and a virtual table",
       {"CREATE TABLE kept (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, started TEXT)",
        "INSERT INTO kept VALUES ('gone', '127.0.0.1:9', " + std::to_string(dead_pid()) + ", 'then')",
        "CREATE VIEW agents AS SELECT * FROM kept"},
       {"CREATE VIRTUAL TABLE messages USING fts5(id, from_id, body, created_at, ttl_seconds, delivered, "
        "deferred)",
        "INSERT INTO messages VALUES (4, 'a', 'kept', 10, 0, 0, 0)"},
       "agents is a view, not a plain table",
       "messages is a virtual table, not a plain one",
       {4, "a", "kept", 10}},
  };
  const fs::path root = kivery::kivery_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole kivery folder is emptied, so each case holds only its two hand-made databases.
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    make_database(root / ".registry", c.registry_sql);
    make_database(spool::spool_path("w", root), c.spool_sql);
    int status = -1;
    // The exact report shows the registry line as damaged, no registry row count, and the spool
    // line as a wrong table. Only these two problems are counted.
    EXPECT_EQ(report(false, &status),
              "OK: data home " + kivery::zem_home().string() + "\n"
              "PROBLEM: agents registry is damaged: " + c.registry_why + "\n"
              "OK: perches: 0 marked ready, all alive\n"
              "PROBLEM: spool of w has the wrong table: " + c.spool_why + "\n"
              "OK: alarm files: 0 readable\n"
              "OK: git " + (bin_ / "git").string() + "\n"
              "doctor: 2 problem(s) remain (run `kiv doctor --fix` to repair dead registry rows and perches)\n");
    EXPECT_EQ(status, 1);

    const std::string fixed = report(true, &status);
    // Status 0 after the fix: both repairs count as FIXED and nothing remains.
    EXPECT_EQ(status, 0) << fixed;
    EXPECT_NE(fixed.find("FIXED: agents registry was damaged (" + c.registry_why + "); moved it aside to "
                         ".registry.corrupt-"),
              std::string::npos)
        << fixed;
    EXPECT_NE(fixed.find("FIXED: spool of w had the wrong table (" + c.spool_why +
                         "); saved 1 row(s) into a fresh spool, the damaged file is now spool.db.corrupt-"),
              std::string::npos)
        << fixed;
    auto waiting = spool::peek_all("w", root);
    ASSERT_TRUE(waiting.ok()) << waiting.error().message;
    ASSERT_EQ(waiting->size(), 1u);
    // The kept row keeps its id and sender and body.
    EXPECT_EQ((*waiting)[0].id, c.kept.id);
    EXPECT_EQ((*waiting)[0].from_id, c.kept.from_id);
    EXPECT_EQ((*waiting)[0].body, c.kept.body);
    // created_at is compared only when the case gives one (10 for the virtual-table row). A 0
    // means the repair chose the time.
    if (c.kept.created_at != 0) {
      EXPECT_EQ((*waiting)[0].created_at, c.kept.created_at);
    }
    // The new registry takes rows again.
    add_registry_row("someone", ::getpid());
    EXPECT_NE(report(false, &status).find("doctor: all checks passed\n"), std::string::npos);
  }
}

// A spool file that is a link to another spool, and a pulses folder that is a link. Each ends its
// own check with one UNSAFE_DATA_HOME problem, while the later git check still runs.
TEST_F(DoctorTest, ALinkEndsItsOwnCheckWithAProblemAndTheOthersGoOn) {
  const fs::path elsewhere = home.root() / "elsewhere";
  // Creates a spool for "v" under "elsewhere" holding one message, as the link's target.
  ASSERT_TRUE(spool::spool_message("v", "", "theirs", elsewhere).ok());
  fs::create_directories(kivery::perch_dir("p"));
  fs::create_symlink(spool::spool_path("v", elsewhere), spool::spool_path("p", kivery::kivery_dir()));
  fs::create_directories(elsewhere / "alarms");
  write_file(elsewhere / "alarms" / "x.json", "nope");
  // The linked pulses folder holds an invalid alarm file. It must not be read, since the report
  // names only the link.
  fs::create_directory_symlink(elsewhere / "alarms", kivery::zem_home() / "pulses");

  for (bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "--fix" : "looking");
    int status = -1;
    // The report is the same in both modes except the closing line, which shows "0 fixed" with
    // --fix. The registry line says "none yet" because no registry file was ever made.
    EXPECT_EQ(report(fix, &status),
              "OK: data home " + kivery::zem_home().string() + "\n"
              "OK: agents registry: none yet\n"
              "OK: perches: 0 marked ready, all alive\n"
              "PROBLEM: UNSAFE_DATA_HOME: " + spool::spool_path("p", kivery::kivery_dir()).string() +
              " is a symbolic link\n"
              "PROBLEM: UNSAFE_DATA_HOME: " + (kivery::zem_home() / "pulses").string() + " is a symbolic link\n"
              "OK: git " + (bin_ / "git").string() + "\n"
              "doctor: 2 problem(s) remain" + (fix ? ", 0 fixed" : " (run `kiv doctor --fix` to repair dead registry rows and perches)") + "\n");
    EXPECT_EQ(status, 1);
  }
  // The target spool still holds its one message, so neither run changed it through the link.
  auto theirs = spool::peek_all("v", elsewhere);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->size(), 1u);
  EXPECT_TRUE(fs::is_symlink(spool::spool_path("p", kivery::kivery_dir())));
}

// Rows no reader can read: shown (set aside or still waiting) without
// --fix, exported byte for byte with it, never through a link.
TEST_F(DoctorTest, UnreadableMessagesAreReportedThenExported) {
  const fs::path root = kivery::kivery_dir();
  for (const char* id : {"s", "t"}) {
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool::spool_message(id, "", body, root).ok());
    auto db = spool::open_spool(id, root);
    ASSERT_TRUE(db.ok());
    // Rows 1 and 3 of both spools get a blob body, which no reader can read as text.
    ASSERT_TRUE(db->exec("UPDATE messages SET body = X'00FF' WHERE id IN (1, 3)").ok());
  }
  // A reader met the rows of s and set them aside; those of t still wait.
  ASSERT_EQ(spool::peek_all("s", root)->size(), 1u);
  fs::create_directories(home.root() / "elsewhere");
  // The set-aside folder of t is a link to "elsewhere", so exporting t's rows must be refused.
  fs::create_directory_symlink(home.root() / "elsewhere", kivery::perch_dir("t") / "set-aside");
  int status = -1;
  // The reader's error for a blob body, quoted word for word in each line.
  const std::string reason = "Invalid column type Blob at index: 2, name: body";
  std::string out = report(false, &status);
  EXPECT_NE(out.find("PROBLEM: spool of s holds 2 message(s) that cannot be read (ids 1, 3; " + reason +
                     "); `kiv doctor --fix` exports them\n"
                     "PROBLEM: spool of t holds 2 message(s) that cannot be read (ids 1, 3; " + reason +
                     "); `kiv doctor --fix` exports them\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(status, 1);
  // Looking left all three rows of t waiting.
  EXPECT_EQ(spool::pending_count("t", root).value(), 3u) << "doctor without --fix changed the spool";

  out = report(true, &status);
  EXPECT_NE(out.find("FIXED: spool of s held 2 message(s) that cannot be read (ids 1, 3; " + reason +
                     "); exported them to " + (kivery::perch_dir("s") / "set-aside" / "<id>.txt").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PROBLEM: spool of t holds 2 message(s) that cannot be read (ids 1, 3; " + reason +
                     ") and they cannot be exported: UNSAFE_DATA_HOME: "),
            std::string::npos)
      << out;
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(home.root() / "elsewhere"));
  for (const char* id : {"1", "3"}) {
    // Each export holds the raw two bytes 00 FF. The string is given its length because its first
    // byte is NUL.
    EXPECT_EQ(test::read_file(kivery::perch_dir("s") / "set-aside" / (std::string(id) + ".txt")),
              std::string("\0\xFF", 2));
  }
  // Set aside in the fix all the same: only "two" waits in t.
  EXPECT_EQ(spool::pending_count("t", root).value(), 1u);

  // With the link gone, the next fix can export t's rows.
  fs::remove(kivery::perch_dir("t") / "set-aside");
  EXPECT_NE(report(true, &status).find("FIXED: spool of t held 2 message(s)"), std::string::npos);
  // Once both spools are exported, both pass and the status is 0.
  EXPECT_NE(report(false, &status).find("OK: spools: 2 checked, all pass\n"), std::string::npos);
  EXPECT_EQ(status, 0);
}

// Rows whose id is no integer (a table made by hand, whose id is not its
// row id): reported as messages that cannot be read, named by their row
// ids, and exported by --fix; the spool then passes.
TEST_F(DoctorTest, RowsWhoseIdIsNoIntegerAreReportedThenExported) {
  const fs::path root = kivery::kivery_dir();
  // The id column has no type, so it is no row id. The four rows get row ids 1 to 4, and only the
  // third has an integer id.
  make_database(spool::spool_path("s", root),
                {"CREATE TABLE messages (id, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                 "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT "
                 "NULL DEFAULT 0)",
                 "INSERT INTO messages (id, from_id, body, created_at) VALUES (NULL, 'a', 'no id', 1), "
                 "(1.5, '', 'half', 1), (7, '', 'fine', 1), (X'00', '', 'bytes', 1)"});
  int status = -1;
  // The reason quoted is the reader's error for the first bad row, the one whose id is NULL.
  const std::string reason = "Invalid column type Null at index: 0, name: id";
  std::string out = report(false, &status);
  EXPECT_NE(out.find("PROBLEM: spool of s holds 3 message(s) that cannot be read (ids 1, 2, 4; " + reason +
                     "); `kiv doctor --fix` exports them\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(status, 1);

  out = report(true, &status);
  EXPECT_NE(out.find("FIXED: spool of s held 3 message(s) that cannot be read (ids 1, 2, 4; " + reason + ")"),
            std::string::npos)
      << out;
  const fs::path aside = kivery::perch_dir("s") / "set-aside";
  // Row 1 came from 'a', so its export starts with a __REPLY_TO__ line. Rows 2 and 4 had an empty
  // sender and hold only the body.
  EXPECT_EQ(test::read_file(aside / "1.txt"), "__REPLY_TO__:a\nno id");
  EXPECT_EQ(test::read_file(aside / "2.txt"), "half");
  EXPECT_EQ(test::read_file(aside / "4.txt"), "bytes");
  // Only the row with id 7 still waits.
  EXPECT_EQ(spool::pending_count("s", root).value(), 1u);
  EXPECT_NE(report(false, &status).find("OK: spools: 1 checked, all pass\n"), std::string::npos);
  EXPECT_EQ(status, 0);
}

// Splits a report into lines, without their newline, and keeps those that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& report, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The number of problems the last line of a report says remain.
std::size_t problems_said_to_remain(const std::string& report) {
  const auto last = lines_starting(report, "doctor: ");
  if (last.size() != 1) ADD_FAILURE() << report;
  if (last.empty() || last[0] == "doctor: all checks passed") return 0;
  return std::stoul(last[0].substr(std::string("doctor: ").size()));
}

// Whatever the damage, --fix says FIXED only for what it changed, and what
// it says remains is what a look right after it finds.
TEST_F(DoctorTest, FixClaimsOnlyWhatItDidAndAgreesWithTheNextLook) {
  // The registry file, which each case deletes along with its sidecars before building it again.
  const fs::path file = kivery::kivery_dir() / ".registry";
  const std::string gone = std::to_string(dead_pid());
  // Inserts rows whose id and pid are raw SQL expressions. This lets cases store blobs, casts,
  // NULLs and text pids that add_registry_row's bound values could not.
  const auto add_rows = [&](const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::string> sql;
    for (const auto& [id, pid] : rows) {
      sql.push_back("INSERT INTO agents (id, address, pid, started) VALUES (" + id + ", '127.0.0.1:9', " + pid +
                    ", 'x')");
    }
    make_database(file, sql);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::size_t fixed;      // FIXED lines
    std::size_t remaining;  // problems left
  };
  // Every dead or malformed row is one FIXED line with nothing left. A text id and a blob id are
  // separate rows, so two fixes. The stuck ready mark cannot be removed: 0 fixed, 1 remaining.
  const std::vector<Case> cases = {
      {"a dead row", [&] { add_rows({{"'alice'", gone}}); }, 1, 0},
      {"an id stored as a blob", [&] { add_rows({{"X'616c696365'", gone}}); }, 1, 0},
      {"one id as text and as a blob", [&] { add_rows({{"'alice'", gone}, {"X'616c696365'", gone}}); }, 2, 0},
      {"an id that is not UTF-8", [&] { add_rows({{"CAST(X'616cff' AS TEXT)", gone}}); }, 1, 0},
      {"an id with a NUL byte", [&] { add_rows({{"CAST(X'61006263' AS TEXT)", gone}}); }, 1, 0},
      {"rows without an id", [&] { add_rows({{"NULL", gone}, {"NULL", gone}}); }, 2, 0},
      {"a pid that is no number", [&] { add_rows({{"'bob'", "'gone'"}}); }, 1, 0},
      {"a dead perch whose ready mark cannot be removed",
       [&] {
         write_perch("dead", perch_record("dead", "s", PerchState::Listener, dead_pid()));
         // The ready mark is a folder holding another folder, so removing it as a file fails.
         fs::create_directories(kivery::ready_file("dead") / "stuck");
       },
       0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::remove_all(kivery::perch_dir("dead"));
    // A live row added before each case's damage must survive every fix (checked at the end).
    add_registry_row("alive", ::getpid());
    c.damage();

    int status = -1;
    // A fix followed at once by a look. Both must agree on what remains.
    const std::string fixed = report(true, &status);
    const std::string after = report(false, &status);
    EXPECT_EQ(lines_starting(fixed, "FIXED: ").size(), c.fixed) << fixed;
    EXPECT_EQ(lines_starting(fixed, "PROBLEM: ").size(), c.remaining) << fixed;
    EXPECT_EQ(problems_said_to_remain(fixed), c.remaining) << fixed;
    EXPECT_EQ(lines_starting(after, "PROBLEM: ").size(), c.remaining) << after;
    EXPECT_EQ(problems_said_to_remain(after), c.remaining) << after;
    EXPECT_NE(after.find("OK: agents registry: 1 row(s), all alive\n"), std::string::npos) << after;
    EXPECT_TRUE(registry::lookup_pid("alive", kivery::kivery_dir()).has_value());
  }
}

// What stands where a perch keeps a file and fails whatever opens it (a
// link, a FIFO, a folder): reported, then moved aside by --fix, after which
// the next look finds nothing wrong; what a link points to stays.
TEST_F(DoctorTest, DamagedPerchFilesAreReportedThenMovedAside) {
  const fs::path outside = home.root() / "outside.json";
  // Makes a FIFO at the path with mode 0600. Opening it to read would block until a writer
  // appears.
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const struct {
    const char* file;
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"info.json", "a symbolic link", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"info.json", "a FIFO", fifo},
      {"info.json", "a folder", [](const fs::path& at) { fs::create_directories(at / "x"); }},
      {"ready", "a dangling symbolic link", [&](const fs::path& at) { fs::create_symlink(home.root() / "none", at); }},
      {"spool.db-shm", "a folder", [](const fs::path& at) { fs::create_directories(at); }},
      {"spool.db", "a FIFO", fifo},
      {"spool.db.take-lock", "a FIFO", fifo},
      {"spool.db.take-lock", "a symbolic link", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"spool.db.take-lock", "a folder", [](const fs::path& at) { fs::create_directories(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.what);
    // Rewritten each case, so a change made through a link would show at the end of that case.
    write_file(outside, "theirs");
    fs::remove_all(kivery::perch_dir("p"));
    write_perch("p", perch_record("p", "s", PerchState::Listener, ::getpid()));
    // The real file is removed first, so the planted object can take its path.
    fs::remove(kivery::perch_dir("p") / c.file);
    c.plant(kivery::perch_dir("p") / c.file);
    // The same wording opens both the PROBLEM line and the FIXED line.
    const std::string said = "perch p: " + std::string(c.file) + " is " + c.what;

    int status = -1;
    const std::string found = report(false, &status);
    EXPECT_NE(found.find("PROBLEM: " + said + "\n"), std::string::npos) << found;
    EXPECT_EQ(status, 1);
    const std::string fixed = report(true, &status);
    // The fix moves the object aside under the same name plus .damaged- and a suffix.
    EXPECT_NE(fixed.find("FIXED: " + said + "; moved it aside to " + c.file + ".damaged-"), std::string::npos)
        << fixed;
    // symlink_status, so a link left at the path would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kivery::perch_dir("p") / c.file)));
    const std::string after = report(false, &status);
    EXPECT_EQ(after.find("perch p: "), std::string::npos) << after;
    // The file a link pointed to was not touched.
    EXPECT_EQ(test::read_file(outside), "theirs");
  }
}

// The folder where removed perches go: one open to others is reported as
// every removal refuses it, and a perch that a removal cut short left
// there, its name taken since by a late send, is reported, then put back
// with every message by --fix.
TEST_F(DoctorTest, TheFolderOfRemovedPerchesAndPerchesLeftThereAreReported) {
  // The folder where perch removals move perches. Its mode is loosened first so the doctor refuses
  // it.
  const fs::path removed = kivery::kivery_dir() / ".removed";
  fs::create_directories(removed);
  ::chmod(removed.c_str(), 0777);
  int status = -1;
  // A group- or other-writable .removed folder is reported the same way removals refuse it.
  std::string found = report(false, &status);
  EXPECT_NE(found.find("PROBLEM: UNSAFE_DATA_HOME: " + removed.string() + " is writable by group or others\n"),
            std::string::npos)
      << found;
  EXPECT_EQ(status, 1);
  ::chmod(removed.c_str(), 0700);

  write_perch("w", perch_record("w", "s", PerchState::Listener, ::getpid()));
  ASSERT_TRUE(spool::spool_message("w", "bob", "waiting", kivery::kivery_dir()).ok());
  // The child moves perch w aside and exits at once through _exit, so nothing finishes the
  // removal. This leaves the perch in .removed with its waiting message.
  const pid_t child = ::fork();
  if (child == 0) {
    std::error_code ec;
    auto aside = kivery::RemovedPerch::move_aside(kivery::perch_dir("w"), true, ec);
    ::_exit(aside ? 0 : 1);  // left as a removal that was killed leaves it
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  // A late send makes a new perch w under the same name while the old one sits in .removed.
  ASSERT_TRUE(spool::spool_message("w", "carol", "late", kivery::kivery_dir()).ok());

  found = report(false, &status);
  EXPECT_NE(found.find("PROBLEM: perch w left in " + removed.string() + "/"), std::string::npos) << found;
  EXPECT_EQ(status, 1);
  const std::string fixed = report(true, &status);
  EXPECT_NE(fixed.find("FIXED: put back perch w left in " + removed.string() + "/"), std::string::npos) << fixed;
  // Putting the perch back empties .removed.
  EXPECT_TRUE(fs::is_empty(removed));
  EXPECT_TRUE(read_perch_record(kivery::perch_dir("w")).ok());
  // Both the message waiting before the move and the late one are pending.
  EXPECT_EQ(spool::pending_count("w", kivery::kivery_dir()).value(), 2u);
  const std::string after = report(false, &status);
  EXPECT_EQ(after.find("perch w"), std::string::npos) << after;
}

// Uses TempHome directly, so relative paths here resolve inside its work dir, as the expected
// paths show.
TEST(FindOnPath, EmptyEntriesAndMissingDirectories) {
  test::TempHome home;
  fs::create_directories("tools");
  write_file("tools/thing", "#!/bin/sh\n");
  ::chmod("tools/thing", 0755);
  write_file("tools/plain", "not executable");
  // A missing folder comes first in PATH and is passed over.
  home.set_env("PATH", "/nonexistent:" + (home.work_dir() / "tools").string());
  EXPECT_EQ(find_on_path("thing"), std::optional<fs::path>(home.work_dir() / "tools" / "thing"));
  // A file without the execute bit is not a match.
  EXPECT_FALSE(find_on_path("plain").has_value());
  // Empty PATH entries stand for the current folder, so after moving into tools the match is
  // returned as "./thing".
  home.set_env("PATH", "/nonexistent::");
  fs::current_path("tools");
  EXPECT_EQ(find_on_path("thing"), std::optional<fs::path>(fs::path(".") / "thing"));
}

}  // namespace
}  // namespace kiv::doctor
