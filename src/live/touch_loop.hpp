// The Touch health loop (`_touch-wrapper SPINE TOUCH`), run by the spine as
// its child. It holds its own perch (state touch) and scans the psyches every
// KIV_TOUCH_INTERVAL seconds (30 by default). A psyche is dead when its
// `ready` file is there (it should be receiving), its inner poll is absent
// and the wrapper named by its pid file is not running. A psyche being started
// has its `ready` file a moment before its wrapper's pid file, so a death
// is reported only when two scans in a row find it, and only once until the
// psyche is seen alive again: "PSYCHE_DEAD: <psyche-id>" to the spine, with
// the touch loop's id as sender.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::live::touch {

// Scan interval when KIV_TOUCH_INTERVAL is not a positive whole number.
inline constexpr std::chrono::seconds kDefaultScanInterval{30};

// KIV_TOUCH_INTERVAL seconds when it is a positive whole number, else the default.
std::chrono::seconds scan_interval();

// What the scans found, remembered from one scan to the next.
class DeathWatch {
 public:
  // Given the psyches this scan finds dead, the ones to report now (in the
  // order given): dead in this scan and the one before, and not reported
  // since they were last seen alive.
  std::vector<std::string> observe(const std::vector<std::string>& dead_now);

 private:
  std::set<std::string> dead_last_scan_;
  std::set<std::string> reported_;
};

// True when the psyche's perch records a numeric pid that answers: its inner
// poll is running (between two polls the record's pid is a text).
bool inner_poll_running(std::string_view psyche_id);

// The psyche perches (state psyche, id ending in "-psyche") that are dead by
// the rule above, sorted.
std::vector<std::string> scan_dead_psyches();

// The loop, until a stop signal, its `ready` file is removed or its parent
// (the spine) is gone. The exit status.
int run_touch(const std::string& spine_id, const std::string& touch_id);

}  // namespace kiv::live::touch
