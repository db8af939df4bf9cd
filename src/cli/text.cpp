/*
 * Parses decimal integers with fixed refusal texts, counts UTF-8 code points as a column width,
 * and ranks candidate names by Jaro similarity. The parsers share one overflow check: before
 * appending digit d, the running value must not exceed (limit - d) / 10, so the multiply-add can
 * never wrap. parse_u32 reuses parse_i64 and then checks the range, so a leading "-" is parsed and
 * then refused by range. similar_names calls jaro once per candidate and keeps only the scores
 * above 0.7.
 */
#include "cli/text.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kiv::cli {

namespace {

// These texts are returned verbatim inside Error, and the header promises the same wording.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text) {
  // An empty text has its own reason, while a lone "+" goes on to the invalid-digit case below.
  if (text.empty()) return Error{kEmpty};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error{kInvalidDigit};
  // Left to right, the first fault wins: "99999999999999999999x" is too
  // large before its last character is looked at.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error{kInvalidDigit};
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Example: with value 1844674407370955161, d = 5 passes because (max - 5) / 10 is exactly that
    // value, giving 18446744073709551615. d = 6 truncates to 1844674407370955160, which the value
    // exceeds, so the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Error{kTooLarge};
    value = value * 10 + d;
  }
  return value;
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return Error{kEmpty};
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A bare sign with no digits is an invalid digit, not an empty string.
  if (digits.empty()) return Error{kInvalidDigit};
  // Accumulate the magnitude; the negative range is one larger.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error{kInvalidDigit};
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The reason names the bound that was crossed, so an overflowing negative is too small.
    if (magnitude > (limit - d) / 10) return Error{negative ? kTooSmall : kTooLarge};
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    // A magnitude of 2^63 cannot be cast to int64 and then negated, so the minimum is returned
    // directly. Every smaller magnitude fits in int64 before it is negated.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

Result<std::uint32_t> parse_u32(std::string_view text) {
  // Parsing as signed first lets "-1" reach the range check below and get the range message
  // instead of an invalid-digit reason.
  auto n = parse_i64(text);
  if (!n) return n.error();
  if (*n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    // For example "4294967296 is not in 0..=4294967295". A value beyond int64 never gets here and
    // keeps parse_i64's too-large reason.
    return Error{std::to_string(*n) + " is not in 0..=4294967295"};
  }
  return static_cast<std::uint32_t>(*n);
}

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::size_t display_width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (two bytes) counts as
    // 1. Invalid UTF-8 is counted the same way, without any check.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

double jaro(std::string_view a_text, std::string_view b_text) {
  const auto a = utf8::decode_lossy(a_text);
  const auto b = utf8::decode_lossy(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longer = std::max(a.size(), b.size());
  // The match window is half the longer length minus one: lengths 6 and 4 give 2. When the longer
  // text has length 1 the window is 0, so only equal positions match.
  const std::size_t range = longer / 2 > 0 ? longer / 2 - 1 : 0;

  std::vector<bool> b_used(b.size(), false);
  std::vector<char32_t> a_matches;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each position in b is claimed at most once, and each character of a takes the first free
      // match in its window. This keeps a_matches in a's order.
      if (!b_used[j] && a[i] == b[j]) {
        b_used[j] = true;
        a_matches.push_back(a[i]);
        break;
      }
    }
  }
  if (a_matches.empty()) return 0.0;
  std::size_t transpositions = 0;
  std::size_t k = 0;
  // Walking b's claimed positions in order pairs them with a_matches in order. Each mismatched
  // pair counts as half a transposition.
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (!b_used[j]) continue;
    if (b[j] != a_matches[k]) ++transpositions;
    ++k;
  }
  const double m = static_cast<double>(a_matches.size());
  const double t = static_cast<double>(transpositions) / 2.0;
  // Example: "martha" and "marhta" match all 6 characters with 2 mismatched pairs, so t = 1,
  // giving (1 + 1 + 5/6) / 3 ≈ 0.944.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    double score = jaro(typed, c);
    // The threshold is strict, so a score of exactly 0.7 is dropped.
    if (score > 0.7) scored.emplace_back(score, c);
  }
  // Stable: equally similar names keep their declaration order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // The sort is ascending, so the closest name ends up last in the result.
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

}  // namespace kiv::cli
