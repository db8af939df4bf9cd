/*
 * Checks a fork's two ids and copies the source agent's context file, and its memory file when
 * there is one, to the new id's names in the psyche directory. check_fork_ids touches no file;
 * fork_files_only repeats that check and then refuses a new id that already has a perch info file
 * before it copies anything.
 */
#include "live/fork.hpp"

#include "common/fileio.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/kivery.hpp"
#include "live/context.hpp"

namespace kiv::live::fork {

namespace {

namespace fs = std::filesystem;

// A path exists when its attributes can be read; any failure counts as absence.
bool attributes_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A file larger than any reader takes would be no use to the new agent.
Status copy_replacing(const fs::path& from, const fs::path& to) {
  // The copy is capped at kContextLimit, the same limit that the context readers use.
  return fileio::copy_fresh(from, to, context::kContextLimit);
}

Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace

Status check_fork_ids(std::string_view src, std::string_view new_id) {
  const std::string s(src);
  const std::string n(new_id);
  if (const auto check = validate_agent_id(s); !check) {
    return fail("INVALID_SRC:" + s + " (" + check.error().message() + ")");
  }
  if (const auto check = validate_agent_id(n); !check) {
    return fail("INVALID_NEW_ID:" + n + " (" + check.error().message() + ")");
  }
  // Ids that pass the rule must still differ: forking "a" to "a" gives "INVALID_FORK:a src and
  // new_id must differ".
  if (s == n) return fail("INVALID_FORK:" + s + " src and new_id must differ");
  return {};
}

Status fork_files_only(std::string_view src, std::string_view new_id) {
  if (auto st = check_fork_ids(src, new_id); !st) return st;
  const std::string s(src);
  const std::string n(new_id);
  // The collision test looks only at the new id's perch info file, and it comes before any psyche
  // file is touched.
  if (attributes_readable(kivery::info_path(n))) {
    return fail("COLLISION:" + n + " already has a perch (use a different new_id)");
  }

  const fs::path dir = kivery::psyche_dir();
  const fs::path src_md = dir / (s + ".md");
  const fs::path new_md = dir / (n + ".md");
  const fs::path src_mem = dir / (s + "-memformat.xml");
  const fs::path new_mem = dir / (n + "-memformat.xml");

  if (!attributes_readable(src_md)) {
    return fail("NO_CONTEXT:" + s + " (no " + s + ".md in psyches/tracked/ \xE2\x80\x94 nothing to fork)");
  }
  if (auto st = copy_replacing(src_md, new_md); !st) {
    return fail("COPY_FAILED:" + src_md.string() + " -> " + new_md.string() + " (" + st.error().message + ")");
  }
  // The memory file is optional: a missing one is skipped and a failed copy only warns, so the
  // fork still succeeds with the context file alone.
  if (attributes_readable(src_mem)) {
    if (auto st = copy_replacing(src_mem, new_mem); !st) {
      const std::string line = "[fork] memformat copy failed (non-fatal): " + st.error().message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  return {};
}

std::string forked_line(std::string_view src, std::string_view new_id) {
  return "FORKED:" + std::string(src) + " -> " + std::string(new_id);
}

}  // namespace kiv::live::fork
