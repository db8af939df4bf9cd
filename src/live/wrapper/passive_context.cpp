// What the psyche sees besides its input (the passive-context block of Self's
// future alarms) and when the wrapper wakes up (the pulse period of the next
// inner poll).
#include <string>
#include <system_error>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "kiv/alarm.hpp"
#include "kiv/ustr.hpp"
#include "live/wrapper/state.hpp"

namespace kiv::live::wrapper {

namespace {

constexpr std::string_view kHeader = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n";
constexpr std::string_view kFooter = "[/PASSIVE_CONTEXT]\n";

}  // namespace

std::string WrapperState::compose_passive_context() const {
  return compose_passive_context_at(time::now_epoch_or_zero());
}

std::string WrapperState::compose_passive_context_at(std::int64_t now) const {
  const fs::path path = alarm::alarm_path(self_id);
  auto text = fileio::read_record(path, alarm::kAlarmFileLimit);
  if (!text) return "";
  // The alarm file's own reading rules: a JSON array, elements without an
  // integer epoch and a string message skipped. Anything else reads as none.
  const auto entries = alarm::parse(*text);
  std::string lines;
  for (const auto& entry : entries) {
    if (entry.epoch <= now) continue;  // due or past: Self's listener takes it
    lines += "  epoch " + std::to_string(entry.epoch) + ": " + ustr::quoted(entry.message) + "\n";
  }
  if (lines.empty()) return "";
  std::string block(kHeader);
  block += lines;
  block += "File path: " + path.string() + "\n";
  block += kFooter;
  return block;
}

std::uint64_t WrapperState::select_pulse_period() {
  if (next_pulse_override) {
    const std::uint64_t once = *next_pulse_override;
    next_pulse_override.reset();
    return once;
  }
  return period;
}

}  // namespace kiv::live::wrapper
