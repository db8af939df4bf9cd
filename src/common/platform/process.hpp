// The thin OS layer for processes: liveness, ending, parents and names; and
// the one file-system question that needs more than std::filesystem.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform {

// Whether a process id answers a query-limited open: pid in 1..INT_MAX,
// kill(pid, 0) succeeds or fails with EPERM, and it is not a zombie.
bool process_answers(std::int64_t pid);

// Ends a process as if with exit code 1 (SIGKILL). Refuses pid 0, negative
// pids and pids above INT_MAX, which would reach a group or every process.
// True when the signal was sent.
bool terminate_process(std::int64_t pid);

// Sends SIGTERM under the same guards.
bool signal_terminate(std::int64_t pid);

std::uint32_t current_pid();

// kiv's own executable (/proc/self/exe); empty when it cannot be read.
std::filesystem::path current_exe();

// Parent process id from /proc/PID/stat.
std::optional<std::uint32_t> parent_pid_of(std::uint32_t pid);

// When a process started, in clock ticks since boot (field 22 of
// /proc/PID/stat; a zombie's too); none when it cannot be read. With its pid
// it names one process: a pid used again has a later start.
std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);

// The short name from /proc/PID/comm, without its line feed.
std::optional<std::string> process_name(std::uint32_t pid);

// The arguments of a process (/proc/PID/cmdline split at NUL, the program
// name first); empty when they cannot be read.
std::vector<std::string> process_args(std::int64_t pid);

// The environment a process started with (/proc/PID/environ split at NUL,
// each entry "NAME=value" as it was given); none when it cannot be read
// (gone, or another user's process).
std::optional<std::vector<std::string>> process_environ(std::int64_t pid);

// The executable a process runs (/proc/PID/exe); empty when it cannot be read
// (gone, or another user's process). A file replaced since the start shows
// " (deleted)" after its path.
std::filesystem::path process_exe(std::int64_t pid);

// True when the process's real and effective user are this process's
// effective user. False when that cannot be read.
bool runs_as_current_user(std::int64_t pid);

// A file's creation time. Linux file systems do not all record one: where the
// birth time is missing, the modification time stands in and `is_birth` is
// false, so a caller can tell that rewriting the file resets its "age".
struct FileTime {
  std::int64_t epoch = 0;     // whole seconds since the Unix epoch
  std::uint32_t nanos = 0;    // sub-second part
  bool is_birth = false;      // true: statx birth time; false: modification time
};

// Follows symbolic links. None when the file cannot be examined.
std::optional<FileTime> file_birth_time(const std::filesystem::path& path);

}  // namespace kiv::platform
