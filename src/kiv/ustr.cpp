#include "kiv/ustr.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace kiv::ustr {

namespace {

// Decodes the character at byte offset `i`; advances `i`. A negative result
// marks a byte that does not start a well-formed sequence (one byte eaten).
UChar32 next_char(std::string_view text, std::int32_t& i) {
  UChar32 c;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
  return c;
}

bool is_ws(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Printable characters stand as they are in the quoted form. Not printable:
// controls, format characters, surrogates, private use, unassigned code
// points, line and paragraph separators and every space but the ASCII one;
// and a character that extends the preceding grapheme (a combining mark
// would otherwise sit on the quotation mark or the escape before it).
bool shown_as_is(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      break;
  }
  return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string_view trim_start_ws(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t start = i;
    if (!is_ws(next_char(text, i))) return text.substr(static_cast<std::size_t>(start));
  }
  return text.substr(text.size());
}

std::string_view trim_ws(std::string_view text) { return trim_end_ws(trim_start_ws(text)); }

std::string_view trim_end_ws(std::string_view text) {
  // Walk forward, remembering where the last non-white character ended.
  std::int32_t i = 0;
  std::int32_t end = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    if (!is_ws(next_char(text, i))) end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

bool has_non_ws(std::string_view text) { return !trim_start_ws(text).empty(); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  char buf[16];
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = next_char(text, i);
    if (c < 0) {
      for (std::int32_t k = start; k < i; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[k]));
        out += buf;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!shown_as_is(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv::ustr
