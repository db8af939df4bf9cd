// An answer written against a table of closing tags keyed by the standard
// library's string hash (its seed is fixed, so anyone can compute it) with
// open addressing in the smallest power of two at least twice the number of
// tags: `closing_tags` closing tags whose types all land in a few slots by
// the one of a type that never closes, then `openings` copies of that type's
// opening tag. Each copy looks for its closing tag through the whole run of
// the others: work in the product of the two counts. The parser's tests, its
// fuzz seeds and its benchmark use it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::test {

inline constexpr std::string_view kFloodAbsentType = "Q";

inline std::string marker_hash_flood(std::size_t closing_tags, std::size_t openings) {
  std::size_t slots = 1;
  while (slots < 2 * closing_tags) slots *= 2;
  const std::size_t mask = slots - 1;
  const std::size_t home = std::hash<std::string_view>{}(kFloodAbsentType) & mask;
  // Home slots within a quarter of the count after the absent type's: the
  // tags fill one run of slots from there on.
  const std::size_t window = closing_tags / 4 + 1;
  std::string out;
  std::size_t found = 0;
  for (std::size_t i = 0; found < closing_tags; ++i) {
    std::string type;  // the i-th name of upper-case letters, at least three long
    for (std::size_t v = i + 26 * 27; v > 0; v /= 26) type += static_cast<char>('A' + v % 26);
    if (((std::hash<std::string_view>{}(type) - home) & mask) >= window) continue;
    out += "</" + type + ">";
    ++found;
  }
  for (std::size_t i = 0; i < openings; ++i) out += "<" + std::string(kFloodAbsentType) + ">";
  return out;
}

}  // namespace kiv::test
