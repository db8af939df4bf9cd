// The psyche context commands run as a user runs them: download, save,
// clear and the post-signoff amendment with its git history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "support/acl.hpp"
#include "support/child.hpp"
#include "support/perches.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

// Runs kiv and git inside the temporary home and inspects the psyche directory's files and its git
// repository.
class ContextE2E : public TempHomeTest {
 protected:
  // Points git's global config at a file in the temporary home so commits inside the test cannot
  // pick up the user's settings.
  void SetUp() override {
    // git works in the temporary home, never with the user's configuration.
    home.set_env("GIT_CONFIG_GLOBAL", (home.root() / "gitconfig").string());
    // Stops git from reading the system-wide configuration as well.
    home.set_env("GIT_CONFIG_NOSYSTEM", "1");
  }

  static fs::path psyche_dir() { return kivery::psyche_dir(); }
  // The stored psyche context of an agent is <id>.md in the psyche directory.
  static fs::path md(const std::string& id) { return psyche_dir() / (id + ".md"); }

  // Runs kiv with the given text as standard input and the given environment overrides.
  static RunResult kiv(const std::vector<std::string>& args, const std::string& input = "",
                       std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.input = input;
    opts.env = std::move(env);
    return run_kiv(args, opts);
  }

  // Lines of `git <args>` in the psyche directory.
  static std::string git(const std::vector<std::string>& args) {
    // -C makes git act on the psyche directory's repository without changing the test's working
    // directory.
    std::vector<std::string> all = {"-C", psyche_dir().string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run_program("/usr/bin/git", all);
    // A failing git command fails the test but still returns its output, so the comparison that
    // follows also reports.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Writes the agent's status record with the given generation number; without such a file the
  // commits below are labelled g1.
  static void set_generation(const std::string& id, int gen) {
    write_file(kivery::status_dir() / (id + ".json"),
               "{\"generation\":" + std::to_string(gen) +
                   ",\"session_name\":\"n\",\"last_started\":\"2026-01-01T00:00:00Z\"}");
  }
};

TEST_F(ContextE2E, AmendmentsAreNumberedPerGenerationAndTagged) {
  // A context and a memformat file exist before the first amendment, so both become tracked.
  write_file(md("me"), "# me\nstate\n");
  write_file(psyche_dir() / "me-memformat.xml", "<m/>\n");

  // Two amendments at the default generation are numbered #1 and #2.
  for (const char* body : {"first note", "second note"}) {
    auto r = kiv({"live", "amend-signoff", "me", body});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "AMENDED:me\n");
    EXPECT_EQ(r.err, "");
  }
  // Raising the generation to 2 restarts the amendment numbering at #1 and creates a new tag.
  set_generation("me", 2);
  // No words: the body comes from standard input.
  auto r = kiv({"live", "amend-signoff", "me"}, "  third\nnote  \n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "AMENDED:me\n");

  // git log lists the newest first: the generation 2 amendment, then the two of generation 1.
  EXPECT_EQ(git({"log", "--format=%s"}), "me g2 #1\nme g1 #2\nme g1 #1\n");
  EXPECT_EQ(git({"tag", "-l"}), "me-gen-1\nme-gen-2\n");
  // The generation's tag stays on its first amendment.
  EXPECT_EQ(git({"rev-list", "-n1", "me-gen-1"}), git({"rev-list", "-n1", "HEAD~2"}));
  // Both files are in the history; the context holds the three sections.
  EXPECT_EQ(git({"ls-files"}), "me-memformat.xml\nme.md\n");
  const std::string text = read_file(md("me"));
  // The original text is kept and the amendment is appended after a blank line under a heading;
  // the part in parentheses is not a fixed string and goes unchecked.
  EXPECT_TRUE(text.starts_with("# me\nstate\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with(")\nthird\nnote\n")) << text;
  // The committed file must equal the working file, so the last commit has the final text.
  EXPECT_EQ(git({"show", "HEAD:me.md"}), text);
}

TEST_F(ContextE2E, AmendmentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Each case fails with status 1: a blank word body, blank standard input, an agent with no
  // stored context, and an id outside the allowed pattern.
  const std::vector<Case> cases = {
      {{"live", "amend-signoff", "me", " "}, "", "empty amendment body\n"},
      {{"live", "amend-signoff", "me"}, "\n\n", "empty amendment body\n"},
      {{"live", "amend-signoff", "me", "note"}, "", "NO-CONTEXT:me (nothing to amend — no stored context)\n"},
      {{"live", "amend-signoff", "../x", "note"}, "",
       "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
  };
  for (const auto& c : cases) {
    auto r = kiv(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No failed amendment may create the repository.
  EXPECT_FALSE(fs::exists(psyche_dir() / ".git"));
}

TEST_F(ContextE2E, WithoutGitTheWarningReachesSelfFromItsPsyche) {
  write_file(md("me"), "# me\n");
  fs::create_directories(kivery::perch_dir("me"));
  write_file(kivery::ready_file("me"), "");
  // PATH holds only an empty directory, so kiv cannot find git and must go on without history.
  const fs::path empty_bin = home.root() / "empty-bin";
  fs::create_directories(empty_bin);

  // The amendment still succeeds and no repository appears.
  auto r = kiv({"live", "amend-signoff", "me", "note"}, "", {{"PATH", empty_bin.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "AMENDED:me\n");
  EXPECT_FALSE(fs::exists(psyche_dir() / ".git"));

  // Because Self's ready file exists, the warning is put in Self's spool as a message from its
  // psyche.
  auto waiting = spool::peek_all("me", kivery::kivery_dir());
  ASSERT_TRUE(waiting.ok());
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].from_id, "me-psyche");
  EXPECT_EQ((*waiting)[0].body,
            "WARNING: git is not installed. Psyche context is being saved but has no version history. "
            "Install git for full audit trail.");

  // Without Self's ready file nobody is told.
  fs::remove(kivery::ready_file("me"));
  // With the ready file gone, a second run without git adds no further message, so the spool still
  // holds one entry.
  EXPECT_EQ(kiv({"live", "amend-signoff", "me", "again"}, "", {{"PATH", empty_bin.string()}}).exit_code, 0);
  auto after = spool::peek_all("me", kivery::kivery_dir());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), 1u);
}

TEST_F(ContextE2E, ConcurrentWritersLoseNoSection) {
  write_file(md("me"), "# me\n");
  const fs::path empty_bin = home.root() / "empty-bin";
  // Git is kept off PATH, so only the context file's concurrent writes are under test.
  fs::create_directories(empty_bin);
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Even writers save context and odd writers amend, so both kinds of write run at the same time
    // on one file.
    const std::string word = i % 2 ? "amend-signoff" : "context-save";
    writers.push_back(start_kiv({"live", word, "me", "note-" + std::to_string(i)}, {{"PATH", empty_bin.string()}}));
  }
  for (auto& w : writers) EXPECT_EQ(w->wait_exit(), 0) << w->err();
  const std::string text = read_file(md("me"));
  for (int i = 0; i < kWriters; ++i) {
    // Each writer's note must be found on a line of its own; a lost write would leave one missing.
    EXPECT_NE(text.find("\nnote-" + std::to_string(i) + "\n"), std::string::npos) << i << ":\n" << text;
  }
}

TEST_F(ContextE2E, DownloadPrintsThePayloadWhole) {
  // With no stored context, the download fails with status 1 and prints nothing on standard
  // output.
  auto none = kiv({"live", "psyche-download", "me"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO_PSYCHE_STATE:me\n");

  const std::string context = "# me\nstate\n\n## Pulse Log (gen1)\n- p";
  write_file(md("me"), context);
  write_file(psyche_dir() / "me-memformat.xml", "<m/>");
  auto r = kiv({"live", "psyche-download", "me"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The memformat file goes inside memformat tags, then a blank line, then the context verbatim;
  // the context's missing final newline is not added.
  EXPECT_EQ(r.out, "<memformat>\n<m/></memformat>\n\n" + context);

  // Without an id: the live perch of this session.
  write_perch("me", perch_record("me", "sess-1", PerchState::Live));
  write_perch("lis", perch_record("lis", "sess-1", PerchState::Listener));
  auto mine = kiv({"live", "psyche-download"}, "", {{"KIV_SESSION_ID", "sess-1"}});
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_EQ(mine.out, r.out);
  // A session that owns no live perch cannot infer the id, and the error asks for one.
  auto other = kiv({"live", "psyche-download"}, "", {{"KIV_SESSION_ID", "sess-2"}});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "NO_PERCH: no live perch belongs to this session (give SELF_ID)\n");
}

TEST_F(ContextE2E, SaveAndClearAreRecordedInGit) {
  write_file(md("me"), "# me\nstate\n\n## Pulse Log (gen1)\n- p\n");
  // The summary words are joined with single spaces.
  auto saved = kiv({"live", "context-save", "me", "did", "the", "thing"});
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "CONTEXT_SAVED:me (" + md("me").string() + ")\n");
  const std::string text = read_file(md("me"));
  EXPECT_TRUE(text.starts_with("# me\nstate\n\n## Saved Context (")) << text;
  // The saved section is inserted before the existing Pulse Log section, not appended after it.
  EXPECT_TRUE(text.ends_with(")\ndid the thing\n\n## Pulse Log (gen1)\n- p\n")) << text;

  auto from_stdin = kiv({"live", "context-save", "new"}, "summary from input\n");
  EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
  // Saving for an id with no context creates the file with a default heading first.
  EXPECT_TRUE(read_file(md("new")).starts_with("# new psyche context\n\n## Saved Context ("));

  // A summary that is blank after trimming is refused and adds no commit.
  auto blank = kiv({"live", "context-save", "me"}, " \n");
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "empty context summary\n");

  auto cleared = kiv({"live", "clear-psyche", "me"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "PSYCHE_CLEARED:me\n");
  EXPECT_FALSE(fs::exists(md("me")));
  // Three commits: the two saves and the clear, newest first; the refused blank save is absent.
  EXPECT_EQ(git({"log", "--format=%s"}), "me g1 clear\nnew g1 save\nme g1 save\n");
  // The clear's commit still holds the last saved text at HEAD, so the cleared context stays
  // recoverable from history.
  EXPECT_EQ(git({"show", "HEAD:me.md"}), text);

  // Clearing twice fails because the file is already gone.
  auto again = kiv({"live", "clear-psyche", "me"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "NO_PSYCHE_STATE:me\n");
}

TEST_F(ContextE2E, GitRunsNoHookAndARepositoryOthersMayChangeIsRefused) {
  write_file(md("me"), "# me\nstate\n");
  // The first save creates the repository, including its hooks directory.
  auto first = kiv({"live", "context-save", "me", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path repo = psyche_dir() / ".git";
  ASSERT_TRUE(fs::is_directory(repo / "hooks"));

  // A hook in the repository, and one where the repository's config points.
  const fs::path ran = home.root() / "hook-ran";
  // Every hook that runs appends its own path to a marker file, so any hook run leaves a trace.
  const std::string hook = "#!/bin/sh\necho \"$0\" >> '" + ran.string() + "'\n";
  const fs::path elsewhere = home.root() / "hooks";
  fs::create_directories(elsewhere);
  // The same three hooks go into the repository's own hooks directory and into a second directory.
  for (const fs::path& dir : {repo / "hooks", elsewhere}) {
    for (const char* name : {"pre-commit", "commit-msg", "post-commit"}) {
      write_file(dir / name, hook);
      fs::permissions(dir / name, fs::perms::owner_all);
    }
  }
  auto plain = kiv({"live", "context-save", "me", "second"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // core.hooksPath now sends git to the second directory; the next save must ignore it too.
  ASSERT_EQ(::system(("git -C '" + psyche_dir().string() + "' config core.hooksPath '" + elsewhere.string() + "'")
                         .c_str()),
            0);
  auto pointed = kiv({"live", "context-save", "me", "third"});
  EXPECT_EQ(pointed.exit_code, 0) << pointed.err;
  // Both saves still commit, and the marker file was never written.
  EXPECT_EQ(git({"log", "--format=%s"}), "me g1 save\nme g1 save\nme g1 save\n");
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);

  // Each way someone else could change what git reads, undone after its run.
  const fs::path other_repo = home.root() / "other.git";
  // A full copy of the repository gives the link cases below a real repository to point at.
  fs::copy(repo, other_repo, fs::copy_options::recursive);
  // spoil returns false when the setup is impossible here, and that case is skipped; mend undoes
  // the setup.
  struct Case {
    const char* what;
    fs::path refused;
    std::function<bool()> spoil;
    std::function<void()> mend;
  };
  // Other users gain write access through mode bits or an ACL, a file or the whole .git is
  // replaced by a symlink, or a hook changes owner. The chown case needs root.
  const Case cases[] = {
      {"hooks writable by others", repo / "hooks",
       [&] { return ::chmod((repo / "hooks").c_str(), 0777) == 0; },
       [&] { ::chmod((repo / "hooks").c_str(), 0700); }},
      {"config writable by others", repo / "config",
       [&] { return ::chmod((repo / "config").c_str(), 0666) == 0; },
       [&] { ::chmod((repo / "config").c_str(), 0600); }},
      {"an ACL entry for another user on hooks", repo / "hooks",
       [&] { return set_acl(repo / "hooks", "u::rwx,u:65534:rwx,g::---,m::rwx,o::---"); },
       [&] { set_acl(repo / "hooks", "u::rwx,g::---,o::---"); }},
      {"config a link", repo / "config",
       [&] {
         fs::rename(repo / "config", home.root() / "config.kept");
         fs::create_symlink(home.root() / "config.kept", repo / "config");
         return true;
       },
       [&] {
         fs::remove(repo / "config");
         fs::rename(home.root() / "config.kept", repo / "config");
       }},
      {".git a link", repo,
       [&] {
         fs::rename(repo, home.root() / "repo.kept");
         fs::create_directory_symlink(other_repo, repo);
         return true;
       },
       [&] {
         fs::remove(repo);
         fs::rename(home.root() / "repo.kept", repo);
       }},
      {"a hook of another user", repo / "hooks" / "pre-commit",
       [&] { return ::geteuid() == 0 && ::chown((repo / "hooks" / "pre-commit").c_str(), 65534, 65534) == 0; },
       [&] { (void)::chown((repo / "hooks" / "pre-commit").c_str(), 0, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.spoil()) continue;  // no ACLs here, or no other owner to give a file
    auto r = kiv({"live", "context-save", "me", "spoiled"});
    // The repository is restored before the assertions, so a failing case cannot spoil the cases
    // after it.
    c.mend();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The refusal names the exact path found at fault.
    EXPECT_TRUE(r.err.starts_with("UNSAFE_DATA_HOME: " + c.refused.string() + " is ")) << r.err;
  }
  // No refused save added a commit, and no hook ran during any of them.
  EXPECT_EQ(git({"log", "--format=%s"}), "me g1 save\nme g1 save\nme g1 save\n");
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
  // A ".git" file that sends git to a repository elsewhere: git is not run.
  fs::rename(repo, home.root() / "repo.kept");
  // A .git file with a gitdir line, where git would otherwise follow it to another repository.
  write_file(repo, "gitdir: " + other_repo.string() + "\n");
  auto sent_away = kiv({"live", "context-save", "me", "sent away"});
  // The save still writes the context and reports success, but records nothing.
  EXPECT_EQ(sent_away.exit_code, 0) << sent_away.err;  // a save goes on without its record
  // Clearing, by contrast, fails while .git is not a directory, and the context file stays in
  // place.
  auto not_cleared = kiv({"live", "clear-psyche", "me"});
  EXPECT_EQ(not_cleared.exit_code, 1);
  EXPECT_NE(not_cleared.err.find(repo.string() + " is not a directory"), std::string::npos) << not_cleared.err;
  EXPECT_TRUE(fs::exists(md("me")));
  // The other repository keeps its three copied commits, so nothing was committed there.
  auto other_log = run_program("/usr/bin/git", {"--git-dir", other_repo.string(), "log", "--format=%s"});
  EXPECT_EQ(other_log.out, "me g1 save\nme g1 save\nme g1 save\n");
  fs::remove(repo);
  fs::rename(home.root() / "repo.kept", repo);
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);

  // With the real repository restored, saving works again.
  auto mended = kiv({"live", "context-save", "me", "mended"});
  EXPECT_EQ(mended.exit_code, 0) << mended.err;
}

}  // namespace
}  // namespace kiv::test
