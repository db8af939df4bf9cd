// Decimal numbers read off the front of a text: kiv's own records and the
// lines of /proc. No allocation, so that a forked child may read them too.
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace kiv {

// Takes a decimal number and the character `after` that follows it from the
// front of `text`; false when they are not there.
template <typename T>
bool take_number(std::string_view& text, T& out, char after = ' ') {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc{} || ptr == end || *ptr != after) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
  return true;
}

}  // namespace kiv
