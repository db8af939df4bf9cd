// The CLAUDE_ENV_FILE script of export lines: parse_kiv on any text, and the
// SessionStart hook's append to it, which a second start never repeats. The
// input is the path of the executable (any bytes but NUL), a NUL, then the
// script as found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fileio.hpp"
#include "fuzz_check.hpp"
#include "fuzz_home.hpp"
#include "kiv/plugin_session_start.hpp"

namespace pss = kiv::plugin_session_start;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string kiv(input.substr(0, nul));
  const std::string script(input.substr(nul + 1));

  // The value of the last counting line: never a quote, never a line end.
  if (const auto value = pss::parse_kiv(script)) {
    FUZZ_CHECK(value->find('"') == std::string::npos);
    FUZZ_CHECK(value->find('\n') == std::string::npos);
  }

  const std::filesystem::path path = fuzz_home() / "env.sh";
  if (!kiv::fileio::write_all(path, script)) return 0;
  const std::string live = kiv + " live";
  const auto first = pss::update_env_file(path, kiv, live, std::string_view("s1"));
  const auto after = kiv::fileio::read_all(path);
  FUZZ_CHECK(after.ok());
  if (kiv.find('\n') != std::string::npos) {
    // No export line can hold it: refused, the script left alone.
    FUZZ_CHECK(!first.ok() && *after == script);
    return 0;
  }
  FUZZ_CHECK(first.ok());
  if (*first) {
    // Appended, never rewritten: the script as it was, then the exports.
    FUZZ_CHECK(after->compare(0, script.size(), script) == 0);
    std::string added = after->substr(script.size());
    if (!script.empty() && script.back() != '\n') {
      FUZZ_CHECK(!added.empty() && added.front() == '\n');
      added.erase(0, 1);
    }
    FUZZ_CHECK(added == pss::env_exports(kiv, live, std::string_view("s1")));
  } else {
    FUZZ_CHECK(*after == script);
  }
  // Once the script names the executable, a later start adds nothing.
  const auto second = pss::update_env_file(path, kiv, live, std::string_view("s2"));
  FUZZ_CHECK(second.ok() && !*second);
  const auto last = kiv::fileio::read_all(path);
  FUZZ_CHECK(last.ok() && *last == *after);
  return 0;
}
