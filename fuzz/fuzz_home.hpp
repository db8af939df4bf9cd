// A private scratch directory for the fuzz targets that read files, made
// once per process: in /dev/shm when there is one, so that a write and its
// fsync cost no disk. The data home and Claude Code's directories point into
// it, so that a target never touches the real home. Its name holds the
// process id ("kiv-fuzz-<pid>-XXXXXX"), so that scripts/fuzz.sh can tell
// that a run which ended normally removed it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

inline const std::filesystem::path& fuzz_home() {
  // Never destroyed: the clean-up at exit runs after the destructors of
  // statically constructed objects made before it was registered, and still
  // needs the path.
  static const std::filesystem::path* const home = [] {
    const char* made = nullptr;
    char dir[64];
    for (const char* parent : {"/dev/shm", "/tmp"}) {
      std::snprintf(dir, sizeof dir, "%s/kiv-fuzz-%ld-XXXXXX", parent, static_cast<long>(::getpid()));
      made = ::mkdtemp(dir);
      if (made != nullptr) break;
    }
    if (made == nullptr) std::abort();
    const auto* root = new std::filesystem::path(made);
    ::setenv("ZEM_HOME", (*root / "zem").c_str(), 1);
    ::setenv("HOME", root->c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (*root / "claude").c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "ZEM_TRACE"}) ::unsetenv(name);
    // Gone with an ordinary end of the run; a crash leaves it for a look.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_home(), ec);
    });
    return root;
  }();
  return *home;
}
