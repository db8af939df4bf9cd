// The Spine: one supervisor per machine that hears of psyches whose wrapper
// died and tells their Self how to revive them. `live boot-spine ID` starts it
// detached as `_spine-wrapper ID ID-touch`; the spine holds its perch (state
// spine) with a poll's receive loop and runs the Touch health loop
// (`_touch-wrapper ID ID-touch`, see touch_loop.hpp) as its child. The touch
// loop sends the spine a dead-psyche notice, "PSYCHE_DEAD: <psyche-id>".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::live::boot_spine {

namespace fs = std::filesystem;

// The word that starts a dead-psyche notice, its blank included.
inline constexpr std::string_view kPsycheDeadPrefix = "PSYCHE_DEAD: ";
// The spine starts a touch loop that ended again no sooner than this after
// its last start.
inline constexpr std::chrono::seconds kTouchRestartGap{60};
// How long the touch loop gets after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kTouchGraceTime{2000};

// The psyche perch id of the first dead-psyche notice in `text` (a bare
// notice or one inside an EVENT element): the text after "PSYCHE_DEAD: " up
// to the first "<" or line feed, without white space at its ends; none when
// there is no notice or that piece is empty or not made of [A-Za-z0-9_-].
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

// "PSYCHE_DEAD: <psyche-id>", the touch loop's notice to the spine.
std::string psyche_dead_notice(std::string_view psyche_id);

// Self's id of a psyche perch id (without its "-psyche"); none when the id
// does not end in "-psyche" or nothing stands before it.
std::optional<std::string> self_of_psyche(std::string_view psyche_id);

// What the spine tells Self: "PSYCHE_DEAD: <psyche-id> — the psyche's wrapper
// is gone. Revive it with: $LIVE revive <self-id>".
std::string revive_notice(std::string_view psyche_id, std::string_view self_id);

// The touch loop's perch id: the spine's id followed by "-touch".
std::string touch_id_of(std::string_view spine_id);
// The spine's id of a touch perch id (without its "-touch"); none when the id
// does not end in "-touch" or nothing stands before it.
std::optional<std::string> spine_of_touch(std::string_view touch_id);

// `.spine-<id>.pid` in the kivery directory: the spine's pid in decimal.
fs::path spine_pid_file(std::string_view spine_id);
// logs/spine-<id>.log, shared by the spine and its touch loop.
fs::path spine_log_file(std::string_view spine_id);

// The spine of `spine_id` named by its pid file when it still runs as one.
std::optional<std::int64_t> running_spine_pid(std::string_view spine_id);

// Starts the spine `spine_id` detached and writes its pid file; its pid.
// Both ids pass the agent id rule (callers check them). Errors:
// "SPINE_RUNNING:<id> (pid <n>)" and "SPINE_START_FAILED:<id> (<reason>)".
Result<std::uint32_t> boot(std::string_view spine_id);

// The spine's loop, until a stop signal or its `ready` file is removed; then
// its touch loop is ended too. The exit status.
int run_spine(const std::string& spine_id, const std::string& touch_id);

}  // namespace kiv::live::boot_spine
