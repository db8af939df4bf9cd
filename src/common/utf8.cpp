/*
 * Validates and repairs UTF-8 around one decoder, decode_one. It accepts only shortest forms of
 * U+0000..U+10FFFF without surrogates, narrowing the second byte's range per lead byte.
 * first_invalid and is_valid stop at the first failure. decode_lossy skips each failure's reported
 * length and emits one U+FFFD for it, and to_valid re-encodes the result through append, so its
 * output is always well-formed.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace kiv::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. On success returns the sequence length and
// sets `cp`; on an ill-formed sequence returns 0 and sets `bad` to the length
// of its maximal subpart (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF reach the else branch: the first two only start
  // overlong forms, and the rest would encode above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    if (b0 == 0xED) hi = 0x9F;        // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  // On failure, bad counts the bytes that formed a valid prefix. For "\xE2\x82A", the check fails
  // at k=2, so bad=2: both bytes become one U+FFFD, and 'A' then decodes.
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad = 0;
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid(std::string_view s) { return !first_invalid(s); }

std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so s.size() bounds the count of code points.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad = 0;
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) {
      out.push_back(kReplacement);
      i += bad;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid(std::string_view s) {
  // Valid text is copied unchanged.
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (char32_t cp : decode_lossy(s)) append(out, cp);
  return out;
}

}  // namespace kiv::utf8
