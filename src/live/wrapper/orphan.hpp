// Whether Self is gone: the wrapper's backstop for a Self that vanished
// without signing off.
#pragma once

#include <chrono>
#include <string_view>

namespace kiv::live::wrapper::orphan {

inline constexpr std::chrono::seconds GRACE{5};

// Self is absent when its perch record is missing (session clean-up removed
// the perch), or when the record has a numeric parent_pid that no longer
// answers and its pid is not a running process either. A record without
// parent_pid is absent only when missing; a record that does not parse
// counts as present (its owner may be rewriting it).
bool self_absent(std::string_view self_id);

// The still-absent flag after the grace period, unchanged.
bool classify_orphan_return(bool still_absent);

}  // namespace kiv::live::wrapper::orphan
