// Small UTF-8 helpers: validity, and the lossy decoding that turns every
// ill-formed part into one U+FFFD replacement character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::utf8 {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view s);
// The byte offset where `s` stops being well-formed UTF-8; none when it is.
std::optional<std::size_t> first_invalid(std::string_view s);

// The code points of `s`; each maximal ill-formed subsequence becomes one
// U+FFFD (the same rule as the Unicode standard's recommended practice).
std::vector<char32_t> decode_lossy(std::string_view s);

// `s` re-encoded after decode_lossy: valid UTF-8 in every case.
std::string to_valid(std::string_view s);

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t cp);

}  // namespace kiv::utf8
