// A private scratch directory for the fuzz targets that read files, made
// once per process: in /dev/shm when there is one, so that a write and its
// fsync cost no disk. The data home and Claude Code's directories point into
// it, so that a target never touches the real home.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

inline const std::filesystem::path& fuzz_home() {
  static const std::filesystem::path home = [] {
    char dir[] = "/dev/shm/kiv-fuzz-XXXXXX";
    char fallback[] = "/tmp/kiv-fuzz-XXXXXX";
    const char* made = ::mkdtemp(dir);
    if (made == nullptr) made = ::mkdtemp(fallback);
    if (made == nullptr) std::abort();
    const std::filesystem::path root(made);
    ::setenv("ZEM_HOME", (root / "zem").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "ZEM_TRACE"}) ::unsetenv(name);
    // Gone with an ordinary end of the run; a crash leaves it for a look.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_home(), ec);
    });
    return root;
  }();
  return home;
}
