// Small UTF-8 text helpers of the messaging commands: Unicode white space
// (the White_Space property) and the quoted form in which
// paths and messages are shown inside diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace kiv::ustr {

// `text` without the Unicode white space at its start / end / both ends.
// Bytes that are not valid UTF-8 count as non-white.
std::string_view trim_start_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);
std::string_view trim_ws(std::string_view text);

// True when `text` holds at least one character that is not white space.
bool has_non_ws(std::string_view text);

// The quoted form: `text` in double quotation marks, with '"' and '\'
// preceded by a backslash, \t \r \n \0 as such and every other character
// that is not printable (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and
// Zs but the ASCII space) or that extends the preceding grapheme
// (Grapheme_Extend) as \u{hex}. Bytes that are not UTF-8 are shown as \xHH.
std::string quoted(std::string_view text);

}  // namespace kiv::ustr
