// Small text pieces of the command line: number parsing with its fixed
// reasons, UTF-8 checks and widths, and Jaro similarity for suggestions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::cli {

// Optional "+" then decimal digits, 0..=18446744073709551615. Reasons:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view text);
// Optional "+" or "-" then decimal digits in the signed 64-bit range (reasons
// as parse_u64, plus "number too small to fit in target type").
Result<std::int64_t> parse_i64(std::string_view text);
// parse_i64, then 0..=4294967295, else "{n} is not in 0..=4294967295".
Result<std::uint32_t> parse_u32(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Columns a text takes: code points, counted leniently (no wide characters
// here).
std::size_t display_width(std::string_view text);

// Jaro similarity of two texts, compared by code point: 1.0 for two empty
// texts, 0.0 when only one is empty.
double jaro(std::string_view a, std::string_view b);
// Candidates whose similarity to `typed` is above 0.7, least similar first.
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace kiv::cli
