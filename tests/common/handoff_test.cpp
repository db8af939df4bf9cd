#include "common/handoff.hpp"

#include <gtest/gtest.h>

#include "common/platform/process.hpp"
#include "support/temp_home.hpp"

namespace kiv::handoff {
namespace {

using kiv::test::TempHomeTest;
using kiv::test::write_file;
using nlohmann::json;

TEST(ExtractInstallPath, TakesFirstRecordOfOurPluginOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"version": 2, "plugins": {"zem@tamrek": [{"installPath": "/opt/zem/1.9.13", "version": "1.9.13"}]}})",
       "/opt/zem/1.9.13"},
      {R"({"plugins": {"other@x": [{"installPath": "/a"}], "zem@tamrek": [{"installPath": ""}]}})", ""},
      {R"({"plugins": {"zem@tamrek": []}})", std::nullopt},
      {R"({"plugins": "zem@tamrek"})", std::nullopt},
      {R"({"plugins": {"other@x": [{"installPath": "/a"}]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": [{"version": "1"}, {"installPath": "/later"}]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": [{"installPath": 5}]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": ["/bare"]}})", std::nullopt},
      {R"({"plugins": {"zem@tamrek": {"installPath": "/obj"}}})", std::nullopt},
      {R"({"plugins": {"ZEM@TAMREK": [{"installPath": "/case"}]}})", std::nullopt},
      {R"({"zem@tamrek": [{"installPath": "/top"}]})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(extract_install_path(json::parse(text)), want) << text;
    EXPECT_EQ(extract_install_path(nlohmann::ordered_json::parse(text)), want) << text;
  }
}

class IsSameFileTest : public TempHomeTest {};

TEST_F(IsSameFileTest, LexicallyEqualPathsNeedNoFile) {
  const std::pair<const char*, const char*> same[] = {
      {"/nowhere/x", "/nowhere/x"},       {"/nowhere//x", "/nowhere/x"},
      {"/nowhere/x/", "/nowhere/x"},      {"/nowhere/./x", "/nowhere/x"},
      {"rel/x", "rel/./x/"},              {"./rel", "./rel"},
  };
  for (const auto& [a, b] : same) EXPECT_TRUE(is_same_file(a, b)) << a << " vs " << b;
  EXPECT_FALSE(is_same_file("/nowhere/x", "/nowhere/y"));
  EXPECT_FALSE(is_same_file("/nowhere/x", "/nowhere/../nowhere/x"));  // ".." needs the file system
}

TEST_F(IsSameFileTest, CanonicalFormsOfExistingFiles) {
  const fs::path dir = home.root() / "d";
  write_file(dir / "f", "x");
  write_file(dir / "g", "x");
  fs::create_symlink(dir / "f", home.root() / "link");
  EXPECT_TRUE(is_same_file(dir / "f", dir / "." / "f"));
  EXPECT_TRUE(is_same_file(dir / "f", dir / ".." / "d" / "f"));
  EXPECT_TRUE(is_same_file(home.root() / "link", dir / "f"));
  EXPECT_TRUE(is_same_file("../d/f", dir / "f"));  // relative to the current directory (work)
  EXPECT_FALSE(is_same_file(dir / "f", dir / "g"));
  EXPECT_FALSE(is_same_file(dir / "f", dir / "missing"));
  EXPECT_FALSE(is_same_file(dir / "missing", dir / ".." / "d" / "missing"));
}

TEST(EnvKeyEq, ExactOnLinux) {
  EXPECT_TRUE(env_key_eq("KIV_UNDER_WRAPPER", "KIV_UNDER_WRAPPER"));
  EXPECT_FALSE(env_key_eq("KIV_UNDER_WRAPPER", "kiv_under_wrapper"));
  EXPECT_FALSE(env_key_eq("KIV_UNDER_WRAPPER", "KIV_UNDER_WRAPPER "));
  EXPECT_STREQ(UNDER_WRAPPER_ENV, "KIV_UNDER_WRAPPER");
  EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "ZEM_WRAPPER_HANDOFF");
  EXPECT_STREQ(HANDOFF_CHILD_ENV, "KIV_HANDOFF_CHILD");
}

class HandoffAvailableTest : public TempHomeTest {
 protected:
  fs::path manifest() const { return home.root() / "claude" / "plugins" / "installed_plugins.json"; }
  void write_manifest(const fs::path& where, const fs::path& install) {
    json doc = {{"version", 2},
                {"plugins", {{"zem@tamrek", json::array({{{"installPath", install.string()}, {"version", "9"}}})}}}};
    write_file(where, doc.dump());
  }
  fs::path install_with_exe(const std::string& name) {
    fs::path install = home.root() / name;
    write_file(install / "bin" / "kiv", "#!/bin/sh\n");
    return install;
  }
};

TEST_F(HandoffAvailableTest, NamesNewExecutableFromConfigDirManifest) {
  fs::path install = install_with_exe("v2");
  write_manifest(manifest(), install);
  EXPECT_EQ(handoff_available(), install / "bin" / "kiv");
}

TEST_F(HandoffAvailableTest, FallsBackToHomeWhenConfigDirIsEmptyOrUnset) {
  fs::path install = install_with_exe("v3");
  write_manifest(home.root() / "home" / ".claude" / "plugins" / "installed_plugins.json", install);
  EXPECT_EQ(handoff_available(), std::nullopt);  // CLAUDE_CONFIG_DIR still wins and has no manifest
  home.set_env("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(handoff_available(), install / "bin" / "kiv");
  home.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(handoff_available(), install / "bin" / "kiv");
}

TEST_F(HandoffAvailableTest, NoneWithoutAUsableTarget) {
  EXPECT_EQ(handoff_available(), std::nullopt);  // no manifest at all

  write_file(manifest(), "{not json");
  EXPECT_EQ(handoff_available(), std::nullopt);

  write_file(manifest(), R"({"plugins": {"zem@tamrek": []}})");
  EXPECT_EQ(handoff_available(), std::nullopt);

  write_manifest(manifest(), home.root() / "not-installed");  // nothing at bin/kiv
  EXPECT_EQ(handoff_available(), std::nullopt);
}

TEST_F(HandoffAvailableTest, NoneWhenTheTargetIsOurOwnExecutable) {
  fs::path self = platform::current_exe();
  ASSERT_FALSE(self.empty());
  fs::path install = home.root() / "self-install";
  fs::create_directories(install / "bin");
  fs::create_symlink(self, install / "bin" / "kiv");
  write_manifest(manifest(), install);
  EXPECT_EQ(handoff_available(), std::nullopt);
}

}  // namespace
}  // namespace kiv::handoff
