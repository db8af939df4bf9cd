#include "live/wrapper/orphan.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

#include "common/kivery.hpp"
#include "common/platform/process.hpp"
#include "common/types.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

namespace orphan {

bool self_absent(std::string_view self_id) {
  struct stat st{};
  if (::lstat(kivery::info_path(self_id).c_str(), &st) != 0) {
    // Missing (or the perch directory itself gone); any other failure to look
    // is no proof of absence.
    return errno == ENOENT || errno == ENOTDIR;
  }
  auto record = read_perch_record(kivery::perch_dir(self_id));
  if (!record || !record->parent_pid) return false;
  if (platform::process_answers(*record->parent_pid)) return false;
  const auto pid = record->pid.as_number();
  return !(pid && platform::process_answers(*pid));
}

bool classify_orphan_return(bool still_absent) { return still_absent; }

}  // namespace orphan

namespace {

// Sleeps `span`, waking early when a stop signal came.
void wait_unless_stopped(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (g_stop_signal == 0 && std::chrono::steady_clock::now() < until) {
    struct timespec step{0, 50 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace

bool WrapperState::check_orphan() {
  if (!orphan::self_absent(self_id)) return false;
  log("Self " + self_id + " looks absent; checking again in " + std::to_string(orphan::GRACE.count()) + "s");
  wait_unless_stopped(orphan::GRACE);
  return orphan::classify_orphan_return(orphan::self_absent(self_id));
}

}  // namespace kiv::live::wrapper
