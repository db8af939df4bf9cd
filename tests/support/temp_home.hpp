// A private data home for each test: every environment variable that names a
// home or config directory points into a fresh temporary directory, and the
// current directory is moved there too. Nothing touches the real home.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kiv::test {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path zem_home() const { return root_ / "zem"; }
  fs::path work_dir() const { return root_ / "work"; }

  // Sets (or with nullopt unsets) an environment variable until destruction.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  fs::path root_;
  fs::path old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// gtest fixture owning a TempHome.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// The fatal error `f` throws, as main prints it ("MESSAGE: detail"), or
// "<no fatal error>".
std::string fatal_message(const std::function<void()>& f);

}  // namespace kiv::test
