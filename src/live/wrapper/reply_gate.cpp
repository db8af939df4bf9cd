/*
 * Decides whether one REPLY may go out and keeps the per-psyche send times behind that decision.
 * admit reads the record lazily through load at the first REPLY to a psyche, prunes it with
 * forget_before, then checks the count. store rewrites the record before a Send returns, so a
 * counted send is on disk before it leaves. record_text and parse_record are the two directions of
 * the record's JSON text.
 */
#include "live/wrapper/reply_gate.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fileio.hpp"
#include "common/json_reader.hpp"

namespace kiv::live::wrapper::reply_gate {

namespace fs = std::filesystem;

// Changing the limit fails the build until the HourlyLimit reason text is updated to match.
static_assert(MAX_REPLIES_PER_HOUR == 10, "the reason text names the limit");

std::string_view reason(Verdict verdict) {
  switch (verdict) {
    case Verdict::Send: return "";
    case Verdict::OwnPerch: return "it would answer the psyche itself";
    case Verdict::HourlyLimit: return "that psyche had 10 REPLYs within the last hour";
  }
  // A Verdict value outside the listed ones falls through to the empty text.
  return "";
}

bool is_psyche_perch(std::string_view perch_id) {
  constexpr std::string_view kSuffix = "-psyche";
  // The suffix alone is no psyche perch: "a-psyche" passes, "-psyche" does not.
  return perch_id.size() > kSuffix.size() && perch_id.ends_with(kSuffix);
}

std::string record_text(const SendTimes& times) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [target, at] : times) doc[target] = at;
  // Invalid UTF-8 in a perch id is replaced rather than making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<SendTimes> parse_record(std::string_view text) {
  const auto parsed = json_reader::parse<nlohmann::json>(text);
  if (!parsed || !parsed.value->is_object()) return std::nullopt;
  SendTimes times;
  for (const auto& [target, at] : parsed.value->items()) {
    if (!at.is_array()) return std::nullopt;
    auto& list = times[target];
    for (const auto& t : at) {
      if (!t.is_number_integer()) return std::nullopt;
      // An unsigned value above the int64 maximum would wrap in get<std::int64_t>, so it rejects
      // the whole record.
      if (t.is_number_unsigned() && t.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
      }
      list.push_back(t.get<std::int64_t>());
    }
    // forget_before pops from the front, so each list must be oldest first whatever order the file
    // had.
    std::sort(list.begin(), list.end());
  }
  return times;
}

namespace {

// A send time that a gate can have written: a second of the calendar from
// 1970 (after its very first second, which a clock read before 1970 gives)
// to the end of the year 9999. Anything else in the record is damage; within
// that range `now - t` cannot overflow. A time after now is no damage (the
// clock may have been set back) and counts as now.
constexpr std::int64_t kLastUnixSecond = 253'402'300'799;  // 9999-12-31 23:59:59 UTC
bool plausible_send_time(std::int64_t t) { return t > 0 && t <= kLastUnixSecond; }

// Ten send times for each psyche answered take some hundred bytes.
constexpr std::size_t kRecordLimit = 1024 * 1024;

}  // namespace

std::string ReplyGate::load() {
  if (record_.empty()) return {};
  auto text = fileio::read_record(record_, kRecordLimit, fileio::Say::Caller);
  if (text.missing()) return {};  // nothing recorded yet
  if (!text) return "reply record unreadable (" + text.error().message + "); counting from now";
  auto times = parse_record(*text);
  if (!times) return "reply record " + record_.string() + " is damaged; counting from now";
  sent_ = std::move(*times);
  std::string left_out;
  for (auto& [target, at] : sent_) {
    // Damaged times go alone; the target's other times still count.
    const auto damaged = std::erase_if(at, [](std::int64_t t) { return !plausible_send_time(t); });
    if (damaged == 0) continue;
    if (!left_out.empty()) left_out += ", ";
    left_out += target + ": " + std::to_string(damaged);
  }
  if (left_out.empty()) return {};
  // The damaged times must leave the file even when this admission sends nothing.
  rewrite_ = true;
  return "reply record " + record_.string() + " is damaged: send times that are no Unix second left out (" +
         left_out + ")";
}

void ReplyGate::forget_before(std::int64_t now) {
  for (auto it = sent_.begin(); it != sent_.end();) {
    auto& times = it->second;
    for (auto& t : times) {
      if (t > now) {
        t = now;
        rewrite_ = true;
      }
    }
    while (!times.empty() && now - times.front() >= WINDOW_SECS) times.pop_front();
    // Targets with no times left are erased, so a missing entry in sent_ means no sends in the
    // hour.
    it = times.empty() ? sent_.erase(it) : std::next(it);
  }
}

void ReplyGate::store(Admission& out) {
  rewrite_ = false;
  if (record_.empty()) return;
  if (auto st = fileio::write_durable(record_, record_text(sent_)); !st) {
    if (!out.record_problem.empty()) out.record_problem += "; ";
    // The verdict stands; only the cross-restart count is lost.
    out.record_problem += "reply record not written (" + st.error().message + "); the count holds until this wrapper ends";
  }
}

Admission ReplyGate::admit(std::string_view target, std::int64_t now) {
  // The own-perch check comes first, since that perch also ends in "-psyche"; other non-psyche
  // targets are neither loaded nor counted.
  if (target == own_perch_) return {Verdict::OwnPerch, {}};
  if (!is_psyche_perch(target)) return {Verdict::Send, {}};
  Admission out;
  if (!loaded_) {
    out.record_problem = load();
    loaded_ = true;
  }
  forget_before(now);
  auto it = sent_.find(target);
  if (it != sent_.end() && it->second.size() >= MAX_REPLIES_PER_HOUR) {
    out.verdict = Verdict::HourlyLimit;
    // A refusal writes only to clear damage or clamped times; it adds no send.
    if (rewrite_) store(out);
    return out;
  }
  if (it == sent_.end()) it = sent_.emplace(std::string(target), std::deque<std::int64_t>{}).first;
  it->second.push_back(now);
  store(out);
  return out;
}

}  // namespace kiv::live::wrapper::reply_gate
