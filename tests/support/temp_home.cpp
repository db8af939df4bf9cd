/*
 * Gives each test a fresh directory tree and points HOME and the other location variables into it.
 * It unsets a fixed set of session, handoff and trace variables and moves the working directory
 * into the work folder. set_env records each variable's first prior value, so the destructor can
 * restore the environment and the working directory before it removes the tree.
 */
#include "support/temp_home.hpp"

#include "common/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kiv::test {

namespace {
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
}  // namespace

TempHome::TempHome() {
  // mkdtemp fills in the XXXXXX in place; root_ is then the canonical form, with any symbolic
  // links in the temporary path resolved.
  std::string tmpl = (fs::temp_directory_path() / "kiv-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = fs::canonical(tmpl);
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "work");
  set_env("ZEM_HOME", (root_ / "zem").string());
  set_env("HOME", (root_ / "home").string());
  set_env("USERPROFILE", (root_ / "home").string());
  set_env("LOCALAPPDATA", (root_ / "local").string());
  set_env("CLAUDE_CONFIG_DIR", (root_ / "claude").string());
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("ZEM_TRACE", std::nullopt);
  set_env("KIV_SESSION_ID", std::nullopt);
  set_env("CLAUDE_CODE_SESSION_ID", std::nullopt);
  set_env("KIV_UNDER_WRAPPER", std::nullopt);
  set_env("KIV_HANDOFF_CHILD", std::nullopt);
  set_env("ZEM_WRAPPER_HANDOFF", std::nullopt);
  set_env("KIV_ECHO_COMMUNE", std::nullopt);
  old_cwd_ = fs::current_path();
  fs::current_path(root_ / "work");
}

TempHome::~TempHome() {
  std::error_code ec;
  // Errors are ignored so the destructor never throws; the working directory is restored before
  // the tree it points into is removed.
  fs::current_path(old_cwd_, ec);
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  fs::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  // Only a name's first change is saved, so setting a variable twice still restores the value it
  // had before this TempHome.
  if (!saved_.count(name)) saved_[name] = get_env(name);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  // Missing parent directories are created first; an existing file is truncated.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns "message: detail" for a FatalError and "<no fatal error>" when f returns normally; any
// other exception passes through.
std::string fatal_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.message() + ": " + e.detail();
  }
  return "<no fatal error>";
}

}  // namespace kiv::test
