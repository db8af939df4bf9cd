// Which running process is ours to end for a perch or an agent. A recorded
// pid may by now belong to anything: another user's program, a script that
// happens to carry the perch id among its arguments, a program that is not
// kiv at all, or a kiv loop of another data home. Every stop, clean-up and
// signoff asks this one module before it signals a process, and ends it the
// one way described here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kiv::serving {

// The long-lived kiv processes and what each serves.
enum class Loop {
  Poll,           // `poll ID ...`: holds perch ID
  PsycheWrapper,  // `_psyche-wrapper SELF_ID ...`: serves agent SELF_ID
  SpineWrapper,   // `_spine-wrapper SPINE_ID TOUCH_ID`: holds perch SPINE_ID
  TouchWrapper,   // `_touch-wrapper SPINE_ID TOUCH_ID`: holds perch TOUCH_ID
};

struct Served {
  Loop loop;
  std::string id;  // the perch it holds, or for a psyche wrapper its agent
};

// What a kiv command line runs (the arguments after the program name), read
// the way kiv's own parser reads it; none when it is no loop.
std::optional<Served> loop_of_args(std::span<const std::string> args);

// The options of `poll` that take a value: a loop's id is found by skipping
// them with their values.
std::span<const std::string_view> poll_value_options();

// The loop that process `pid` runs, when the process is ours to end; else
// why it is not, as a clause that follows a pid ("it runs as another user"):
// - it answers, is not this process, and runs as this user (its real and
//   effective user are our effective user);
// - its arguments after the program name are a kiv loop (loop_of_args), and
//   it is no forked child that still shows its parent's command line;
// - its executable carries kiv's mark (common/exe_mark), whatever the file
//   is called and even when it has since been replaced or removed: a script
//   runs its interpreter and another program carries no mark;
// - it serves this data home: the home that its own environment names, by
//   the rule this process follows for its own (kivery::data_home_in,
//   relative to its working directory), is this process's data home, the
//   same directory however either is spelled. Only when the home it names
//   is nowhere to be found (moved since it started), or it names none, may
//   this home's registry row for the perch that a loop holds decide: the
//   loop is ours when the row names it and a listener that it holds.
Result<Served> judge_loop(std::int64_t pid);

// judge_loop() without the reason.
std::optional<Served> loop_of(std::int64_t pid);

// Every process that loop_of() takes for a `loop`, with what it serves,
// found by a look at each running process; by process id.
std::vector<std::pair<std::int64_t, Served>> running_loops(Loop loop);

// True when loop_of(pid) is `loop` serving `id`.
bool runs_loop(std::int64_t pid, Loop loop, std::string_view id);

// True when process `pid` holds perch `perch_id`: its poll, or the spine or
// touch loop of that perch.
bool serves_perch(std::int64_t pid, std::string_view perch_id);

// The processes that hold perch `perch_id` now, each only when it serves
// the perch: the pid of its record, the pid of its registry row, then every
// other running loop that holds it, found by a look at each running process
// (a second poll of the perch, which no record names), by process id.
std::vector<std::int64_t> perch_holders(std::string_view perch_id);

// A process that still serves a perch after a stop, and why it was left
// running (a clause, as judge_loop() gives it).
struct LeftRunning {
  std::int64_t pid = 0;
  std::string why;
};

// What still serves perch `perch_id` once the holders in `ended` were
// signalled to end and had up to a second more to go: each of them that
// still runs, and the process whose listener this home's registry row names
// while that listener is still its own (a sender would deliver there), with
// why it was not ended. Empty when the perch is served no more.
std::vector<LeftRunning> left_running(std::string_view perch_id, std::span<const std::int64_t> ended);

// "STILL_SERVED:<perch_id> (pid <n> left running: <why>)", what a stop,
// clean-up or signoff says instead of its success for a perch still served.
std::string still_served_text(std::string_view perch_id, const LeftRunning& left);

// How long an ended process gets to run its own shut-down after SIGTERM.
inline constexpr std::chrono::milliseconds kGraceTime{2000};

// Ends process `pid`: SIGTERM, up to `grace` for it to end, then SIGKILL and
// up to one more second until it is gone. A process that leads its own
// process group (a detached loop, with the children it runs) gets the signals
// for the whole group; any other process gets them alone, so that the group
// of a shell that started a poll is never hit.
void end_process(std::int64_t pid, std::chrono::milliseconds grace = kGraceTime);

}  // namespace kiv::serving
