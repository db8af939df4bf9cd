/*
 * Turns parser failures and byte offsets into kiv's refusals. Each Problem gets a 1-based line and
 * a column that counts characters, skipping UTF-8 continuation bytes, plus a text in words. The
 * header's reader calls these helpers from its SAX guard and its failure paths.
 */
#include "common/json_reader.hpp"

#include <cstdint>
#include <cstdio>

#include "common/utf8.hpp"

namespace kiv::json_reader {

namespace {

// The nlohmann exception id of a number too large for a double.
constexpr int kNumberOverflow = 406;

// A UTF-8 continuation byte has the pattern 10xxxxxx, so skipping such bytes counts characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character at `offset` as shown in a refusal: 'x' for a printable ASCII
// character, U+XXXX for any other.
std::string shown_character(std::string_view text, std::size_t offset) {
  const auto c = static_cast<unsigned char>(text[offset]);
  // Space and control bytes fall outside 0x21..0x7E and take the U+XXXX form, so a tab shows as
  // U+0009.
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::size_t end = offset + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  // The lead byte is decoded together with its continuation bytes; an empty decode prints U+0000.
  const auto points = utf8::decode_lossy(text.substr(offset, end - offset));
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", points.empty() ? 0u : static_cast<unsigned>(points.front()));
  return buf;
}

}  // namespace

std::string Problem::text() const {
  const std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(column);
  switch (kind) {
    case Kind::NotUtf8: return "not UTF-8" + where;
    case Kind::NotJson: return "not JSON: " + detail + where;
    case Kind::TooDeep: return "nested deeper than " + std::to_string(kMaxDepth) + " levels" + where;
    case Kind::DuplicateKey: {
      // The key is shown as a JSON string with invalid bytes replaced, so quotes and control
      // characters in it stay readable.
      const std::string key = nlohmann::json(detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return "the key " + key + " is given twice in one object" + where;
    }
  }
  return "not JSON" + where;
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if (!is_continuation(text[i])) {
      ++column;
    }
  }
  return {line, column};
}

namespace detail {

Problem problem_at(std::string_view text, std::size_t offset, Problem::Kind kind, std::string detail) {
  Problem p;
  p.kind = kind;
  p.detail = std::move(detail);
  std::tie(p.line, p.column) = line_and_column(text, offset);
  return p;
}

Problem parse_error_problem(std::string_view text, std::size_t position, const nlohmann::detail::exception& e) {
  // `position` counts the characters the parser read, the one it stopped at
  // included; past the end when it ran out of text.
  if (e.id == kNumberOverflow) {
    return problem_at(text, position == 0 ? 0 : position - 1, Problem::Kind::NotJson, "a number out of range");
  }
  // A position of 0, or one past the end, means the parser ran out of text, so the refusal points
  // at the end.
  if (position == 0 || position > text.size()) {
    return problem_at(text, text.size(), Problem::Kind::NotJson, "the text ends before the JSON value does");
  }
  const std::size_t at = position - 1;
  return problem_at(text, at, Problem::Kind::NotJson, "unexpected " + shown_character(text, at));
}

std::size_t string_start(std::string_view text, std::size_t close) {
  // Walks back to the nearest quote with an even run of backslashes before it: with two
  // backslashes before a quote, that quote is unescaped.
  for (std::size_t i = close; i-- > 0;) {
    if (text[i] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return close;
}

std::optional<Problem> utf8_problem(std::string_view text) {
  const auto bad = utf8::first_invalid(text);
  if (!bad) return std::nullopt;
  return problem_at(text, *bad, Problem::Kind::NotUtf8);
}

Problem nul_problem(std::string_view text, std::size_t offset) {
  return problem_at(text, offset, Problem::Kind::NotJson, "unexpected " + shown_character(text, offset));
}

}  // namespace detail

}  // namespace kiv::json_reader
