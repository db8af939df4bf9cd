#include "common/time.hpp"
#include "live/wrapper/lifecycle.hpp"

namespace kiv::live::wrapper::lifecycle {

namespace {
constexpr std::int64_t kMaxBackSecs = 100LL * 366 * 24 * 3600;
}  // namespace

std::int64_t instant_to_epoch(Instant instant) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const std::int64_t passed = now > instant ? duration_cast<seconds>(now - instant).count() : 0;
  return time::now_epoch_or_zero() - passed;
}

Instant epoch_to_instant(std::int64_t epoch) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const std::int64_t wall = time::now_epoch_or_zero();
  if (epoch >= wall) return now;
  // wall - epoch may overflow for a hugely negative epoch.
  if (epoch < 0 && wall > INT64_MAX + epoch) return now;
  const std::int64_t age = wall - epoch;
  // The clock's nanosecond count holds a little under 300 years either side
  // of its start; further back than a century is no launch time of ours.
  if (age > kMaxBackSecs) return now;
  return now - seconds(age);
}

}  // namespace kiv::live::wrapper::lifecycle
