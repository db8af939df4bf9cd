// The markers of an answer by the plainest reading of their rule, with no
// care for speed: at each "<TYPE>" look ahead byte by byte for its closing
// tag. The parser's tests and its fuzz target hold the parser to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/ustr.hpp"
#include "live/wrapper/claude.hpp"

namespace kiv::test {

inline std::vector<live::wrapper::claude::Marker> reference_markers(std::string_view answer) {
  auto is_type_char = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  const std::size_t n = answer.size();
  std::vector<live::wrapper::claude::Marker> out;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    if (answer[i] == '<') {
      while (j < n && is_type_char(answer[j])) ++j;
    }
    if (answer[i] != '<' || j == i + 1 || j >= n || answer[j] != '>') {
      ++i;
      continue;
    }
    const std::string type(answer.substr(i + 1, j - i - 1));
    const std::string closing = "</" + type + ">";
    std::size_t k = j + 1;
    while (k + closing.size() <= n && answer.substr(k, closing.size()) != closing) ++k;
    if (k + closing.size() > n) {
      ++i;
      continue;
    }
    out.push_back({type, std::string(ustr::trim_ws(answer.substr(j + 1, k - j - 1)))});
    i = k + closing.size();
  }
  return out;
}

}  // namespace kiv::test
