/*
 * Tests the psyche context files, "<id>.md" and "<id>-memformat.xml" in the psyche directory. The
 * pure text helpers (strip_pulse_log, with_saved_context, with_amendment and the git_history
 * naming helpers) are checked against fixed inputs. The ContextFiles fixture then drives download,
 * save, amend and clear in a temporary home, with git either present under an isolated config or
 * hidden by replacing PATH. Git-backed steps are verified through run_git on the psyche directory:
 * commit subjects, tracked files, tags, author identity and file modes. Error cases check that the
 * files are left exactly as they were.
 */
#include "live/context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "live/git_history.hpp"
#include "support/temp_home.hpp"

namespace kiv::live::context {
namespace {

using test::read_file;
using test::write_file;

// Holds one input text and the output strip_pulse_log must produce for it, named for the failure
// message.
struct CutCase {
  const char* name;
  std::string text;
  std::string expected;
};

// The cut rule these cases pin down: the first line that starts with "## Pulse Log (" at column
// zero, matched case-sensitively, begins the cut, and everything from there on goes. Blank lines
// before it, Unicode white space included, are trimmed, and one line feed ends what is kept. For
// example, "# me\nrunning\n\n## Pulse Log (gen2)\n- p1\n" gives "# me\nrunning\n". With CRLF
// input, the kept text ends in "\n" rather than "\r\n". A heading on the first line leaves "\n".
// Text with no heading is returned unchanged, trailing blanks and all.
TEST(StripPulseLog, Cases) {
  const std::vector<CutCase> cases = {
      {"no heading, no final line feed: unchanged", "title\nbody", "title\nbody"},
      {"no heading, trailing blanks kept", "title\n\n  \n", "title\n\n  \n"},
      {"empty text", "", ""},
      {"blank line before the heading", "# me\nrunning\n\n## Pulse Log (gen2)\n- p1\n- p2\n", "# me\nrunning\n"},
      {"heading right after content", "# me\nrunning\n## Pulse Log (gen2)\n- p1\n", "# me\nrunning\n"},
      {"heading as the first line", "## Pulse Log (gen1)\n- p1\n", "\n"},
      {"only the prefix is compared", "a\n## Pulse Log (generation\nb\n", "a\n"},
      {"heading without line end", "a\n## Pulse Log (gen", "a\n"},
      {"prefix after leading blanks does not count", "a\n  ## Pulse Log (gen1)\nb", "a\n  ## Pulse Log (gen1)\nb"},
      {"prefix in the middle of a line does not count", "a ## Pulse Log (gen1)\nb", "a ## Pulse Log (gen1)\nb"},
      {"letter case matters", "a\n## pulse log (gen1)\nb", "a\n## pulse log (gen1)\nb"},
      {"CRLF lines", "title\r\nrunning\r\n\r\n## Pulse Log (gen3)\r\n- p\r\n", "title\r\nrunning\n"},
      {"first heading wins, later sections go too",
       "a\n## Pulse Log (gen1)\n- p\n\n## Post-Signoff Amendment (x)\nnote\n", "a\n"},
      {"Unicode white space before the heading goes", "a\u00a0\u2003\n\t\n## Pulse Log (gen1)\n", "a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_pulse_log(c.text), c.expected) << c.name;
  }
}

class ContextFiles : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // Git reads a global config inside the temp home, and the system config is turned off. This
    // keeps the login's real identity and settings out of the commits these tests make; one test
    // writes that file itself.
    home.set_env("GIT_CONFIG_GLOBAL", (home.root() / "gitconfig").string());
    home.set_env("GIT_CONFIG_NOSYSTEM", "1");
  }
  static fs::path md(const std::string& id) { return kivery::psyche_dir() / (id + ".md"); }
  static fs::path mem(const std::string& id) { return kivery::psyche_dir() / (id + "-memformat.xml"); }
  // Hides git from the calls that follow.
  void without_git() {
    fs::create_directories(home.root() / "nogit");
    // PATH is replaced, not extended, so every program looked up by name is hidden for the rest of
    // the test, not just git.
    home.set_env("PATH", (home.root() / "nogit").string());
  }
};

// The payload wraps the memory file in "<memformat>\n" and "</memformat>\n\n", adds no line feed
// when the memory lacks one, and puts the context after it. An empty context still counts as
// present (""), not absent. The injection form differs only in that the Pulse Log is cut from the
// context part. A file that is not valid UTF-8 is treated as if it were absent.
TEST_F(ContextFiles, DownloadPayloadAndItsInjectionForm) {
  struct Case {
    const char* name;
    std::optional<std::string> memory;
    std::optional<std::string> context;
    std::optional<std::string> payload;
    std::optional<std::string> injection;
  };
  const std::string log_context = "# me\nrunning\n\n## Pulse Log (gen2)\n- pulse 1\n- pulse 2\n";
  const std::vector<Case> cases = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"memory only", "<m/>\n", std::nullopt, "<memformat>\n<m/>\n</memformat>\n\n",
       "<memformat>\n<m/>\n</memformat>\n\n"},
      {"memory without final line feed", "<m/>", std::nullopt, "<memformat>\n<m/></memformat>\n\n",
       "<memformat>\n<m/></memformat>\n\n"},
      {"context only", std::nullopt, "# me\nctx", "# me\nctx", "# me\nctx"},
      {"empty context is present", std::nullopt, "", "", ""},
      {"both, memory first", "<m/>\n", "# me\n", "<memformat>\n<m/>\n</memformat>\n\n# me\n",
       "<memformat>\n<m/>\n</memformat>\n\n# me\n"},
      {"both, Pulse Log cut from the injection", "<m/>\n", log_context,
       "<memformat>\n<m/>\n</memformat>\n\n" + log_context, "<memformat>\n<m/>\n</memformat>\n\n# me\nrunning\n"},
      {"a file that is not UTF-8 counts as absent", "\xff\xfe", "# me\n", "# me\n", "# me\n"},
  };
  for (const auto& c : cases) {
    // Both files are removed before each case so nothing leaks from the case before; removing a
    // file that does not exist is not an error.
    fs::remove(md("me"));
    fs::remove(mem("me"));
    if (c.memory) write_file(mem("me"), *c.memory);
    if (c.context) write_file(md("me"), *c.context);
    EXPECT_EQ(download_payload("me"), c.payload) << c.name;
    EXPECT_EQ(download_payload_for_injection("me"), c.injection) << c.name;
  }
}

TEST_F(ContextFiles, DownloadCreatesThePsycheDirectory) {
  // Downloading, even when no file is found, leaves the psyches/tracked folder in place under the
  // zem home.
  ASSERT_FALSE(fs::exists(home.zem_home() / "psyches" / "tracked"));
  EXPECT_EQ(download_payload("me"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(home.zem_home() / "psyches" / "tracked"));
}

// A blank old text gets the title line "# <id> psyche context" first. Trailing blank lines are cut
// down to one blank line before the new section. When there is a Pulse Log, the section goes in
// front of it with a blank line between. For example, "# me\nnotes\n\n## Pulse Log (gen1)\n- p\n"
// becomes "# me\nnotes\n\n## Saved Context (T)\nsum\n\n## Pulse Log (gen1)\n- p\n".
TEST(SavedContext, SectionGoesBeforeThePulseLog) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string expected;
  };
  const std::string section = "## Saved Context (T)\nsum\n";
  const std::vector<Case> cases = {
      {"no text: title line first", "", "# me psyche context\n\n" + section},
      {"blank text: title line first", " \n\n", "# me psyche context\n\n" + section},
      {"appended at the end", "# me\nnotes\n\n\n", "# me\nnotes\n\n" + section},
      {"before the Pulse Log", "# me\nnotes\n\n## Pulse Log (gen1)\n- p\n",
       "# me\nnotes\n\n" + section + "\n## Pulse Log (gen1)\n- p\n"},
      {"Pulse Log as the first line", "## Pulse Log (gen1)\n- p\n",
       "# me psyche context\n\n" + section + "\n## Pulse Log (gen1)\n- p\n"},
  };
  for (const auto& c : cases) {
    const std::string out = with_saved_context("me", c.old_text, "T", "sum");
    EXPECT_EQ(out, c.expected) << c.name;
    // The saved section survives the injection cut.
    EXPECT_NE(strip_pulse_log(out).find("sum\n"), std::string::npos) << c.name;
  }
}

TEST(Amendment, SectionTextAndNumbering) {
  // Trailing blank lines, including one holding only a space, are trimmed before the section.
  // Empty text still gets the two leading line feeds, and unlike a saved context it gets no title
  // line.
  EXPECT_EQ(with_amendment("# me\nold\n\n\n \n", "2026-01-02T03:04:05+01:00", "note"),
            "# me\nold\n\n## Post-Signoff Amendment (2026-01-02T03:04:05+01:00)\nnote\n");
  EXPECT_EQ(with_amendment("", "T", "b"), "\n\n## Post-Signoff Amendment (T)\nb\n");

  struct Case {
    std::string log;
    std::uint64_t n;
  };
  // The number is one more than the count of lines in the log. A final line without a line feed
  // still counts, and so does a line that is not UTF-8: "a\nb" gives 3, and "" gives 1.
  for (const auto& c : std::vector<Case>{{"", 1}, {"abc me g1 #1\n", 2}, {"a\nb\n", 3}, {"a\nb", 3},
                                         {"a\n\xff\n", 3}}) {
    EXPECT_EQ(git_history::amendment_number_from_log(c.log), c.n) << c.log;
  }
  // The commit message takes the form "<id> g<generation> #<n>"; the tag takes the form
  // "<id>-gen-<generation>".
  EXPECT_EQ(git_history::amendment_message("me", 3, 12), "me g3 #12");
  EXPECT_EQ(git_history::generation_tag("me", 3), "me-gen-3");
}

TEST_F(ContextFiles, AmendmentErrorsLeaveEverythingAlone) {
  // Blank body: refused before the context file is looked at.
  for (const char* body : {"", "  \n\t", "\u3000"}) {
    auto r = amend_signoff_result("me", body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "empty amendment body");
  }
  // With no context file, the amendment reports NO-CONTEXT and does not create the file.
  auto missing = amend_signoff_result("me", "note");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "NO-CONTEXT:me (nothing to amend — no stored context)");
  EXPECT_FALSE(fs::exists(md("me")));

  // A context file holding an invalid byte is rejected, left byte for byte as it was, and no git
  // repository is started for it.
  write_file(md("me"), "bad \xff text");
  auto bad = amend_signoff_result("me", "note");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "failed to read context file: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(md("me")), "bad \xff text");
  EXPECT_FALSE(fs::exists(kivery::psyche_dir() / ".git"));
}

TEST_F(ContextFiles, AmendmentWritesTrimmedBodyAndMovesTheCursor) {
  without_git();
  fs::create_directories(kivery::perch_dir("me"));
  write_file(md("me"), "# me\nold\n\n\n");
  // Leading blank lines and trailing spaces and line feeds are trimmed, but the line break between
  // the two lines is kept.
  auto r = amend_signoff_result("me", "\n\n  first line\nsecond line  \n\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->amended);
  const std::string text = read_file(md("me"));
  const std::string head = "# me\nold\n\n## Post-Signoff Amendment (";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with(")\nfirst line\nsecond line\n")) << text;
  const std::string cursor = read_file(kivery::last_commune_epoch_path("me"));
  // The psyche's cursor moves to a positive value even though git could not record the amendment.
  EXPECT_GT(std::stoll(cursor), 0);
  // No ready file: nobody is warned about the missing git.
  EXPECT_FALSE(fs::exists(kivery::perch_dir("me") / "spool.db"));
}

// Self is up, git is missing, and Self's spool cannot be written: the
// amendment stands, and the warning that was not stored is said.
TEST_F(ContextFiles, AGitWarningThatWasNotStoredIsSaidAndTheAmendmentStands) {
  without_git();
  write_file(kivery::ready_file("me"), "");
  // A folder named spool.db makes the psyche's spool unopenable, just as in the commune tests. The
  // ready file makes the code try to send the missing-git warning.
  fs::create_directories(kivery::perch_dir("me") / "spool.db");
  write_file(md("me"), "# me\n");
  auto r = amend_signoff_result("me", "note");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->amended);
  // The send failure is reported in warning_failed, while the result itself stays ok.
  ASSERT_TRUE(r->warning_failed.has_value());
  EXPECT_EQ(*r->warning_failed,
            "SEND_FAILED: me did not take the message and its spool could not be written: unable to open "
            "database file; the message was not stored");
  EXPECT_TRUE(read_file(md("me")).ends_with(")\nnote\n"));

  // With the spool in place again the warning goes out and nothing is said.
  fs::remove(kivery::perch_dir("me") / "spool.db");
  auto again = amend_signoff_result("me", "more");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->warning_failed.has_value());
  auto rows = spool::peek_all("me", kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, kGitMissingWarning);
}

TEST_F(ContextFiles, SaveCreatesTheFileAndRefusesABlankSummary) {
  without_git();
  // A summary of only white space is refused before any file is created.
  auto blank = save_context("me", " \n ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "empty context summary");
  EXPECT_FALSE(fs::exists(md("me")));

  auto saved = save_context("me", "  what I did \n");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(*saved, md("me"));
  const std::string text = read_file(md("me"));
  // A new file gets the title line, then the section with the trimmed summary. No me.md.tmp file
  // stays behind.
  EXPECT_TRUE(text.starts_with("# me psyche context\n\n## Saved Context (")) << text;
  EXPECT_TRUE(text.ends_with(")\nwhat I did\n")) << text;
  EXPECT_FALSE(fs::exists(kivery::psyche_dir() / "me.md.tmp"));

  // A context file that is not valid UTF-8 makes the save fail and is left unchanged.
  write_file(md("you"), "\xc3(");
  auto bad = save_context("you", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(read_file(md("you")), "\xc3(");
}

TEST_F(ContextFiles, ClearRemovesBothFilesAfterCommittingThem) {
  // With neither file present, clearing succeeds and reports NothingToClear instead of failing.
  auto nothing = clear_psyche("me");
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, ClearOutcome::NothingToClear);

  write_file(md("me"), "# me\nkeep me\n");
  write_file(mem("me"), "<m/>\n");
  write_file(md("other"), "# other\n");
  // Both of this id's files go, and another id's file in the same folder stays.
  auto cleared = clear_psyche("me");
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(*cleared, ClearOutcome::Cleared);
  EXPECT_FALSE(fs::exists(md("me")));
  EXPECT_FALSE(fs::exists(mem("me")));
  EXPECT_TRUE(fs::exists(md("other")));

  // The cleared text is still in the history.
  const auto dir = kivery::psyche_dir();
  // Clear commits before it deletes: the last commit is "me g1 clear", and HEAD still holds the
  // old me.md text.
  auto subject = git_history::run_git(dir, {"log", "-1", "--format=%s"});
  ASSERT_TRUE(subject.ok());
  EXPECT_EQ(subject->out, "me g1 clear\n");
  auto shown = git_history::run_git(dir, {"show", "HEAD:me.md"});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->out, "# me\nkeep me\n");
}

TEST_F(ContextFiles, TheContextLockStaysOutOfTheGitTree) {
  // With git: the psyche directory holds only what git tracks.
  auto saved = save_context("me", "what I did");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // Porcelain status with every untracked file listed is empty, so nothing, the lock included,
  // sits untracked in the psyche directory; the lock lives in locks_dir instead.
  auto status = git_history::run_git(kivery::psyche_dir(), {"status", "--porcelain", "--untracked-files=all"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->out, "");
  EXPECT_FALSE(fs::exists(kivery::psyche_dir() / "me.md.lock"));
  EXPECT_TRUE(fs::exists(kivery::locks_dir() / "me.md.lock"));
}

TEST_F(ContextFiles, ClearWithoutGitStillClears) {
  without_git();
  // The memory file alone is enough for Cleared, and git's absence does not stop the removal.
  write_file(mem("me"), "<m/>\n");
  auto cleared = clear_psyche("me");
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(*cleared, ClearOutcome::Cleared);
  EXPECT_FALSE(fs::exists(mem("me")));
}

TEST_F(ContextFiles, ClearKeepsTheFilesWhenGitCannotRecordThem) {
  // A ".git" that is no repository: git is there but every step fails.
  write_file(kivery::psyche_dir() / ".git", "not a repository\n");
  write_file(md("me"), "# me\n");
  // When git cannot record the files, clear fails and keeps the context file rather than losing it
  // unrecorded.
  auto cleared = clear_psyche("me");
  ASSERT_FALSE(cleared.ok());
  EXPECT_TRUE(fs::exists(md("me")));
}

TEST_F(ContextFiles, CommitsUseTheUsersIdentityOrTheFallback) {
  struct Case {
    const char* name;
    std::string global_config;
    std::string author;
  };
  const std::vector<Case> cases = {
      {"no identity: kiv's fallback", "", "kiv <kiv@localhost>"},
      {"the user's own identity", "[user]\n\tname = Ada\n\temail = ada@example.org\n", "Ada <ada@example.org>"},
  };
  const auto dir = kivery::psyche_dir();
  for (const auto& c : cases) {
    // Removing .git before each case leaves the log with a single commit to compare.
    fs::remove_all(dir / ".git");
    write_file(home.root() / "gitconfig", c.global_config);
    write_file(md("me"), std::string("# me ") + c.name + "\n");
    write_file(mem("me"), "<m/>\n");
    auto st = git_history::commit_context_files("me", "me g4 start");
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    auto log = git_history::run_git(dir, {"log", "--format=%an <%ae>|%s"});
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->out, c.author + "|me g4 start\n") << c.name;
    auto files = git_history::run_git(dir, {"ls-files"});
    ASSERT_TRUE(files.ok());
    // Both context files are tracked; ls-files lists them in sorted order.
    EXPECT_EQ(files->out, "me-memformat.xml\nme.md\n") << c.name;
  }
}

// What git makes in the psyche directory is the owner's alone under any
// umask of the login: under 002 its folders would be 0775 and files 0664.
TEST_F(ContextFiles, GitKeepsItsFilesPrivateWhateverTheUmask) {
  const fs::path git_dir = kivery::psyche_dir() / ".git";
  // Each folder under .git with its mode, and the files that others may write.
  const auto walk = [&](std::map<fs::path, mode_t>& folders, std::vector<std::string>& open_files) {
    for (const auto& e : fs::recursive_directory_iterator(git_dir)) {
      struct stat st{};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      if (S_ISDIR(st.st_mode)) folders[e.path()] = st.st_mode & 07777;
      if (S_ISREG(st.st_mode) && (st.st_mode & 022) != 0) open_files.push_back(e.path().string());
    }
  };
  // Under umask 002, git would create group-writable folders and files unless the code sets their
  // modes itself.
  const mode_t old_mask = ::umask(002);
  write_file(md("me"), "# me\n");
  auto first = git_history::commit_context_files("me", "me g1 start");

  std::map<fs::path, mode_t> folders;
  std::vector<std::string> open_files;
  // Walking only happens after a successful commit; the ok() assertion waits until the umask has
  // been restored.
  if (first.ok()) walk(folders, open_files);
  EXPECT_FALSE(folders.empty());
  for (const auto& [path, mode] : folders) EXPECT_EQ(mode, 0700u) << path;
  EXPECT_EQ(open_files, std::vector<std::string>{});

  // A repository made before with open folders: what git adds to it is private.
  for (const auto& [path, mode] : folders) ::chmod(path.c_str(), 0775);
  write_file(md("me"), "# me\nmore\n");
  write_file(mem("me"), "<m/>\n");
  write_file(kivery::psyche_dir() / "me.log", "log\n");
  git_history::record_amendment("me", 1);
  std::map<fs::path, mode_t> after;
  open_files.clear();
  walk(after, open_files);
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error().message;
  int added = 0;
  for (const auto& [path, mode] : after) {
    if (folders.count(path) != 0) continue;
    ++added;
    EXPECT_EQ(mode, 0700u) << path;
  }
  // At least one new folder must appear, so the mode check above cannot pass vacuously.
  EXPECT_GT(added, 0);  // the folders of the new objects
  EXPECT_EQ(open_files, std::vector<std::string>{});
  auto tags = git_history::run_git(kivery::psyche_dir(), {"tag", "-l"});
  ASSERT_TRUE(tags.ok());
  // record_amendment with generation 1 leaves the tag "me-gen-1", matching generation_tag.
  EXPECT_EQ(tags->out, "me-gen-1\n");
}

}  // namespace
}  // namespace kiv::live::context
