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

// The psyche perch of agent `self_id`: the agent id followed by "-psyche".
std::string psyche_perch_of(std::string_view self_id);

// The perch that a loop serves: the perch it holds, or for a psyche wrapper
// its agent's psyche perch, which the wrapper's inner poll holds and which
// the wrapper takes up again each time that poll ends.
std::string perch_served(const Served& served);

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

// Every loop of this data home that runs now, of any kind, by process id:
// one look at the process table, which a command that stops many perches
// takes once and asks for each.
using LoopTable = std::vector<std::pair<std::int64_t, Served>>;
LoopTable running_loops();

// The perches that the loops of `table` serve (perch_served), each once,
// sorted.
std::vector<std::string> perches_served(const LoopTable& table);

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

// "STILL_SERVED:<perch_id> (pid <n> left running: <why>)", what a stop,
// clean-up or signoff says instead of its success for a perch still served.
std::string still_served_text(std::string_view perch_id, const LeftRunning& left);

// How long an ended process gets to run its own shut-down after SIGTERM.
inline constexpr std::chrono::milliseconds kGraceTime{2000};

// How a stop ends the processes it found.
enum class Ending {
  TermThenKill,  // SIGTERM, up to kGraceTime for all of them together, then SIGKILL
  KillAtOnce,    // SIGKILL
};

// Ends the processes `pids`, loops that kiv starts detached in a session of
// their own (wrappers): each with the one process group of that session, and
// so with the children it runs, when it still leads such a session; else
// the process alone. Waits up to one second after the last signal for all
// of them together.
void end_processes(std::span<const std::int64_t> pids, Ending how);

// The one stop of perches: finds what serves each of `perch_ids` in
// `table` (the loops of this home that hold it, and the psyche wrapper whose
// inner poll holds it: perch_served), ends all of them at once the way `how`
// says (a poll alone, never the process group it may lead: a shell's job may
// hold other programs; a wrapper with the session it leads, as
// end_processes), removes the registry row that one of them left
// behind (only while it still names that ended process and its address),
// and says what still serves each perch: every ended process that still
// runs, and the process whose listener this home's registry row names
// while that listener is still its own (a sender would deliver there), with
// why it was not ended. One entry for each perch, in the order given;
// empty when the perch is served no more.
std::vector<std::vector<LeftRunning>> end_perch_servers(std::span<const std::string> perch_ids, Ending how,
                                                        const LoopTable& table);

// end_perch_servers() with a look of its own at the running processes.
std::vector<std::vector<LeftRunning>> end_perch_servers(std::span<const std::string> perch_ids, Ending how);

// end_perch_servers() of one perch.
std::vector<LeftRunning> end_perch_servers(std::string_view perch_id, Ending how);

}  // namespace kiv::serving
