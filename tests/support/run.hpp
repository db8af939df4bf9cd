// Runs a program as a child for end-to-end tests: feeds standard input,
// collects both output streams, and gives up after a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

struct RunResult {
  int exit_code = -1;  // -1 when a signal ended the child or it timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;
  // Added to (or, with nullopt, removed from) the inherited environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{20000};
};

// A program without a slash in its name is looked up on PATH.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts = {});

// The built kiv executable.
RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& opts = {});

// Runs `step` in a forked child that may map no more than `memory` bytes
// beyond what this process has mapped already (a sanitizer's shadow, mapped
// before main, does not count), and tells whether it returned within
// `limit`: a step that blocks, or that keeps taking memory, ends the child
// (SIGKILL, or its own abort) and yields false. The child's result reaches the test through the files it
// leaves, not through memory.
bool returns_within(const std::function<void()>& step, std::chrono::milliseconds limit,
                    std::size_t memory = std::size_t{1} << 30);

}  // namespace kiv::test
