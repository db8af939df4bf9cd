#include "common/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fileio.hpp"
#include "common/json_reader.hpp"
#include "common/platform/process.hpp"

namespace kiv::handoff {

namespace {

template <typename Json>
std::optional<std::string> extract_install_path_impl(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find(PLUGIN_KEY);
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->template get<std::string>();
}

// The components of a path as a comparison sees them: doubled separators,
// a trailing separator and "." components after the first are ignored.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  std::size_t i = 0;
  if (p[0] == '/') {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  bool first = true;
  while (i < p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(i, slash - i);
    if (!part.empty()) {
      // A leading "." of a relative path is kept; any other "." is not.
      if (part != "." || (first && out.empty())) out.push_back(part);
      first = false;
    }
    i = slash;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::json& manifest) {
  return extract_install_path_impl(manifest);
}

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
  return extract_install_path_impl(manifest);
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (components(a.string()) == components(b.string())) return true;
  std::error_code ec_a, ec_b;
  fs::path ca = fs::canonical(a, ec_a);
  if (ec_a) return false;
  fs::path cb = fs::canonical(b, ec_b);
  if (ec_b) return false;
  return components(ca.string()) == components(cb.string());
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

std::optional<fs::path> plugin_manifest_path() {
  const fs::path tail = fs::path("plugins") / "installed_plugins.json";
  if (auto dir = env_value("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / tail;
  if (auto home = env_value("HOME")) return fs::path(*home) / ".claude" / tail;
  if (auto profile = env_value("USERPROFILE")) return fs::path(*profile) / ".claude" / tail;
  return std::nullopt;
}

fs::path executable_in_install(const fs::path& install_path) { return install_path / "bin" / "kiv"; }

std::optional<fs::path> handoff_available() {
  auto manifest_path = plugin_manifest_path();
  if (!manifest_path) return std::nullopt;
  auto text = fileio::read_all(*manifest_path);
  if (!text) return std::nullopt;
  const auto manifest = json_reader::parse<nlohmann::json>(*text);
  if (!manifest) return std::nullopt;
  auto install = extract_install_path(*manifest.value);
  if (!install || install->empty()) return std::nullopt;

  fs::path candidate = executable_in_install(*install);
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;

  // Without knowing our own file we cannot tell a new executable from
  // ourselves; handing over blindly would repeat at every turn.
  fs::path self = platform::current_exe();
  if (self.empty()) return std::nullopt;
  if (is_same_file(candidate, self)) return std::nullopt;
  return candidate;
}

Result<std::int32_t> spawn_and_wait_inherit_stdio(const fs::path& exe, const std::vector<std::string>& args,
                                                  const win_spawn::EnvPairs& env) {
  namespace d = win_spawn::detail;
  auto prepared = d::prepare_exec(exe, args, env);
  if (!prepared) return prepared.error();
  const d::PreparedExec& p = *prepared;

  d::Fd exec_r, exec_w;
  if (auto st = d::make_pipe(exec_r, exec_w); !st) return st.error();

  pid_t pid = ::fork();
  if (pid < 0) return Error{d::errno_text("fork", errno)};
  if (pid == 0) {
    d::start_child(p, -1, -1, -1, exec_w.get());
  }
  exec_w.reset();
  int e = d::read_exec_errno(exec_r.get());
  exec_r.reset();
  int status = d::wait_for(pid);
  if (e != 0) return Error{d::errno_text("cannot start " + exe.string(), e)};
  if (status == -1) return Error{d::errno_text("waitpid", errno)};
  return d::exit_code_of(status);
}

}  // namespace kiv::handoff
