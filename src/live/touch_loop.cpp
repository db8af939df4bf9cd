/*
 * Runs the touch loop: run_touch holds its own perch through poll::hold_perch and does all its
 * work inside the keep_going hook. Each hook call first checks that the parent process is still
 * the spine, then at most once per scan interval calls scan_dead_psyches. It logs the dead list
 * only when it changes and passes it to a DeathWatch, which decides which deaths get a notice to
 * the spine. DeathWatch state and the next scan time live only for one run_touch call, and the
 * interval is read once at its start.
 */
#include "live/touch_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/fdio.hpp"
#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/types.hpp"
#include "kiv/deliver.hpp"
#include "kiv/poll.hpp"
#include "live/boot_spine.hpp"
#include "live/psyche_files.hpp"

namespace kiv::live::touch {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Comma-joins ids for the log, e.g. {"a","b"} gives "a, b" and an empty list gives "".
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

// The whole text must parse as an unsigned 32-bit number above zero: "15" gives 15s, while "",
// "0", "15s", a sign or a value too large for 32 bits all fall back to the default.
std::chrono::seconds scan_interval() {
  const char* text = std::getenv("KIV_TOUCH_INTERVAL");
  if (text == nullptr) return kDefaultScanInterval;
  const std::string_view t(text);
  std::uint32_t secs = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || secs == 0) return kDefaultScanInterval;
  return std::chrono::seconds(secs);
}

// Trace for one id: scans {a}, {a}, {a}, {}, {a}, {a} report nothing, a, nothing, nothing,
// nothing, a, because a report needs two dead scans in a row and an empty scan clears the reported
// mark.
std::vector<std::string> DeathWatch::observe(const std::vector<std::string>& dead_now) {
  const std::set<std::string> now(dead_now.begin(), dead_now.end());
  // A psyche not found dead this time was seen alive (or stopped): forget it.
  std::erase_if(reported_, [&](const std::string& id) { return !now.contains(id); });
  std::vector<std::string> report;
  for (const auto& id : dead_now) {
    if (dead_last_scan_.contains(id) && !reported_.contains(id) &&
        std::find(report.begin(), report.end(), id) == report.end()) {
      report.push_back(id);
    }
  }
  reported_.insert(report.begin(), report.end());
  // Replaced rather than merged, so "two scans in a row" means exactly the previous scan.
  dead_last_scan_ = now;
  return report;
}

// False when the perch holds no readable pid, so a perch between polls counts as not running.
bool inner_poll_running(std::string_view psyche_id) {
  const auto pid = read_perch_pid(kivery::perch_dir(psyche_id));
  return pid && platform::process_answers(*pid);
}

// Only perches in state Psyche whose Self resolves and whose ready file exists are candidates. A
// candidate is dead when neither its inner poll nor its Self's wrapper is running. Sorting lets
// run_touch compare successive results with != regardless of enumeration order.
std::vector<std::string> scan_dead_psyches() {
  std::vector<std::string> dead;
  for (const auto& [perch_id, record] : kivery::enumerate_perches()) {
    if (record.state != PerchState::Psyche) continue;
    const auto self = boot_spine::self_of_psyche(perch_id);
    if (!self) continue;
    std::error_code ec;
    // On an error, exists returns false, so a psyche whose ready file cannot be checked is
    // skipped, not reported.
    if (!fs::exists(kivery::ready_file(perch_id), ec)) continue;
    if (inner_poll_running(perch_id) || running_wrapper_pid(*self)) continue;
    dead.push_back(perch_id);
  }
  std::sort(dead.begin(), dead.end());
  return dead;
}

int run_touch(const std::string& spine_id, const std::string& touch_id) {
  const fs::path log = boot_spine::spine_log_file(spine_id);
  // Captured once: when the spine exits this process gets a new parent, getppid changes and the
  // hook ends the hold.
  const pid_t spine_pid = ::getppid();
  const auto interval = scan_interval();
  append_log(log, "[touch] started (pid " + std::to_string(platform::current_pid()) + ", every " +
                                  std::to_string(interval.count()) + "s)");
  DeathWatch watch;
  std::vector<std::string> last_dead;
  // Starting at now makes the first hook call scan at once instead of after one interval.
  auto next_scan = Clock::now();
  bool spine_gone = false;

  poll::HoldHooks hooks;
  // Returning false ends hold_perch; spine_gone records that the end came from here, not from the
  // perch.
  hooks.keep_going = [&] {
    if (::getppid() != spine_pid) {
      spine_gone = true;
      return false;
    }
    if (Clock::now() < next_scan) return true;
    // The next deadline is set before the scan, so the interval runs from scan start to scan
    // start.
    next_scan = Clock::now() + interval;
    const auto dead = scan_dead_psyches();
    if (dead != last_dead) {
      append_log(log, "[touch] without wrapper and inner poll: " + (dead.empty() ? "none" : joined(dead)));
      last_dead = dead;
    }
    // Each death is sent once: observe has already marked it reported, so a failed delivery is
    // only logged and is not retried until the psyche is seen alive and dies again.
    for (const auto& psyche_id : watch.observe(dead)) {
      const auto outcome =
          send::deliver_body_outcome(spine_id, touch_id, boot_spine::psyche_dead_notice(psyche_id));
      append_log(log, "[touch] reported " + psyche_id + " dead to " + spine_id + " (" +
                                      std::string(send::outcome_name(outcome)) + ")");
    }
    return true;
  };
  hooks.on_message = [&](const std::string& line) {
    // Incoming messages are not acted on; only their first 200 bytes are logged.
    append_log(log, "[touch] message passed over: " + line.substr(0, 200));
  };
  poll::HoldOptions options;
  options.id = touch_id;
  options.state = PerchState::Touch;
  const auto end = poll::hold_perch(options, hooks);
  // Failing to hold the perch is logged to the spine log and written to stderr, with exit status
  // 1.
  if (!end) {
    append_log(log, "[touch] cannot hold its perch: " + end.error().message);
    (void)fdio::write_all(STDERR_FILENO, end.error().message + "\n");
    return 1;
  }
  // A departed spine takes precedence in the log over the hold's own end reason.
  const std::string why = spine_gone ? "spine gone" : std::string(poll::hold_end_text(*end));
  append_log(log, "[touch] ended: " + why);
  return 0;
}

}  // namespace kiv::live::touch
