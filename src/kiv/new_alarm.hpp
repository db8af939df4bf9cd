// The `new-alarm` command: schedules a one-shot reminder for an agent by
// adding an entry to its alarm file (fired later by the agent's own
// listening poll).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::new_alarm {

namespace fs = std::filesystem;

// The reminder's text: the words joined by single blanks when they hold
// anything but white space (taken as they are); else the message file's
// content; else standard input (read from `stdin_fd` to its end). File and
// input lose their trailing carriage returns and line feeds and must not be
// empty then. Errors are the "NEW-ALARM-INVALID: ..." texts.
Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<fs::path>& message_file,
                                 int stdin_fd = STDIN_FILENO);

// True when `text` (after leading white space) has the shape of a path that
// the MSYS shell of Git for Windows made out of an argument: "/usr/...",
// "/mingw64/...", "/mingw32/...", "/c/...", "/d/...", or a drive root
// "X:/" followed by "Program Files/Git/" or holding "gsd-", "/zem:" or
// "/claude" (case-insensitive).
bool is_msys_mangled(std::string_view text);

// "1h30m", "45s", "2d3h": the two largest non-zero units of a span.
std::string format_span(std::int64_t seconds);

struct Io {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  int stdin_fd = STDIN_FILENO;
  std::optional<std::int64_t> now;  // the clock when absent
};

// `new-alarm SELF_ID TIME_SPEC [--message-file F] [MESSAGE...]`. Checks the
// id by the agent id rule, resolves the body (refusing one that the MSYS
// shell mangled), parses the time spec, adds the entry to the agent's alarm
// file under its lock and prints the due time. Returns the exit status: 0
// when the alarm is stored, 1 with the reason on standard error otherwise.
int run(std::string_view self_id, std::string_view time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
        const Io& io = {});

}  // namespace kiv::new_alarm
