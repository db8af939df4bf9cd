#include "live/wrapper/reply_gate.hpp"

namespace kiv::live::wrapper::reply_gate {

static_assert(MAX_REPLIES_PER_HOUR == 10, "the reason text names the limit");

std::string_view reason(Verdict verdict) {
  switch (verdict) {
    case Verdict::Send: return "";
    case Verdict::OwnPerch: return "it would answer the psyche itself";
    case Verdict::NotFirst: return "an answer sends only its first REPLY";
    case Verdict::HourlyLimit: return "that psyche had 10 REPLYs within the last hour";
  }
  return "";
}

bool is_psyche_perch(std::string_view perch_id) {
  constexpr std::string_view kSuffix = "-psyche";
  return perch_id.size() > kSuffix.size() && perch_id.ends_with(kSuffix);
}

Verdict ReplyGate::admit(std::string_view target, bool earlier, Instant now) {
  if (target == own_perch_) return Verdict::OwnPerch;
  if (earlier) return Verdict::NotFirst;
  if (!is_psyche_perch(target)) return Verdict::Send;
  auto it = sent_.find(target);
  if (it == sent_.end()) it = sent_.emplace(std::string(target), std::deque<Instant>{}).first;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= WINDOW) times.pop_front();
  if (times.size() >= MAX_REPLIES_PER_HOUR) return Verdict::HourlyLimit;
  times.push_back(now);
  return Verdict::Send;
}

}  // namespace kiv::live::wrapper::reply_gate
