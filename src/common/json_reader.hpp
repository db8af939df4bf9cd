// The one reader of JSON that comes from outside kiv: Claude Code's settings,
// hook input, transcript lines, the project's agent-ids file, status files.
//
// Every reader refuses what would make a later step of kiv blow up or drag:
// nesting deeper than kMaxDepth (a copy or a write of the document recurses
// once per level), and text that is not UTF-8. It refuses a NUL byte too,
// which the JSON library would take for the end of the text, and optionally
// a key given twice in one object. A refusal says in kiv's words what is
// wrong and where (line and column, counted in characters from 1).
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::json_reader {

// The deepest nesting of arrays and objects that a document may have.
inline constexpr std::size_t kMaxDepth = 512;

struct Problem {
  enum class Kind { NotUtf8, NotJson, TooDeep, DuplicateKey };
  Kind kind = Kind::NotJson;
  // NotJson: what the reader met, in words ("unexpected '}'", "the text
  // ends before the JSON value does" ...). DuplicateKey: the key.
  std::string detail;
  std::size_t line = 1;
  std::size_t column = 1;

  // "not JSON: unexpected '}' at line 2, column 7", "the key "a" is given
  // twice in one object at line 1, column 12", "nested deeper than 512
  // levels at line 1, column 513", "not UTF-8 at line 3, column 1".
  std::string text() const;
};

struct Options {
  // Refuse a key that an object (at any depth) holds twice.
  bool refuse_duplicate_keys = false;
  // Called with each key of the top-level object, in order, duplicates
  // included.
  std::function<void(const std::string&)> on_top_key;
};

template <class Json>
struct Parsed {
  std::optional<Json> value;  // set when the text is one JSON document
  Problem problem;            // why not, when it is not
  explicit operator bool() const { return value.has_value(); }
};

// The 1-based line and column (in characters) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset);

namespace detail {

// Hands the parser the text one byte at a time and remembers how far it got,
// so that a refusal can say where it happened.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** reached = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    *reached = ++at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

Problem parse_error_problem(std::string_view text, std::size_t position, const nlohmann::detail::exception& e);
Problem problem_at(std::string_view text, std::size_t offset, Problem::Kind kind, std::string detail = {});
// The offset of the opening quote of the string whose closing quote is at
// `close`.
std::size_t string_start(std::string_view text, std::size_t close);

// Passes every event on to `Inner` after the checks of the reader.
template <class Json, class Inner>
class Guard {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  Guard(Inner& inner, std::string_view text, const char* const& reached, const Options& options)
      : inner_(inner), text_(text), reached_(reached), options_(options) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }

  bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
  bool end_object() {
    leave();
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
  bool end_array() {
    leave();
    return inner_.end_array();
  }

  bool key(string_t& name) {
    if (depth_ == 1 && options_.on_top_key) options_.on_top_key(name);
    if (options_.refuse_duplicate_keys && !keys_.back().insert(name).second) {
      problem_ = problem_at(text_, string_start(text_, consumed() - 1), Problem::Kind::DuplicateKey, name);
      return false;
    }
    return inner_.key(name);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    problem_ = parse_error_problem(text_, position, e);
    return false;
  }

  const std::optional<Problem>& problem() const { return problem_; }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(reached_ - text_.data()); }

  bool enter() {
    if (++depth_ > kMaxDepth) {
      problem_ = problem_at(text_, consumed() - 1, Problem::Kind::TooDeep);
      return false;
    }
    if (options_.refuse_duplicate_keys) keys_.emplace_back();
    return true;
  }
  void leave() {
    --depth_;
    if (options_.refuse_duplicate_keys) keys_.pop_back();
  }

  Inner& inner_;
  std::string_view text_;
  const char* const& reached_;
  const Options& options_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::optional<Problem> problem_;
};

std::optional<Problem> utf8_problem(std::string_view text);
// The refusal of the NUL byte at `offset`.
Problem nul_problem(std::string_view text, std::size_t offset);

// read_with() for a text without a NUL byte.
template <class Json, class Handler>
std::optional<Problem> read_without_nul(std::string_view text, Handler& handler, const Options& options) {
  const char* reached = text.data();
  Guard<Json, Handler> guard(handler, text, reached, options);
  const CountingIterator first{text.data(), &reached};
  const CountingIterator last{text.data() + text.size(), &reached};
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &guard, nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const nlohmann::detail::exception& e) {
    if (auto bad = utf8_problem(text)) return bad;
    return parse_error_problem(text, static_cast<std::size_t>(reached - text.data()) + 1, e);
  }
  // The parser takes nothing but well-formed UTF-8, so a text it read whole
  // needs no further look; a refused one may be refused for its bytes.
  if (ok) return std::nullopt;
  if (auto bad = utf8_problem(text)) return bad;
  if (guard.problem()) return guard.problem();
  const std::size_t at = static_cast<std::size_t>(reached - text.data());
  return problem_at(text, at == 0 ? 0 : at - 1, Problem::Kind::NotJson, "a value of the wrong kind");
}

}  // namespace detail

// Runs `handler` (a SAX handler of `Json`'s types that builds nothing) over
// `text` with the reader's checks: the whole text is one JSON document,
// UTF-8 without a NUL byte, nested at most kMaxDepth deep. None when the
// handler saw it all; the problem when the reader refused it. A handler that
// stops the parse itself gets a NotJson problem at the point where it
// stopped.
template <class Json, class Handler>
std::optional<Problem> read_with(std::string_view text, Handler& handler, const Options& options = {}) {
  // The parser takes a NUL byte for the end of the text, and would take a
  // document followed by one whole. A NUL is never part of a JSON text: the
  // text is read up to the first one, and refused there unless it was
  // refused earlier.
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return detail::read_without_nul<Json>(text, handler, options);
  auto problem = detail::read_without_nul<Json>(text.substr(0, nul), handler, options);
  Problem at_nul = detail::nul_problem(text, nul);
  if (problem && (problem->line != at_nul.line || problem->column != at_nul.column)) return problem;
  return at_nul;
}

// `text` as a document of `Json` (nlohmann::json or nlohmann::ordered_json).
template <class Json>
Parsed<Json> parse(std::string_view text, const Options& options = {}) {
  Parsed<Json> out;
  Json doc;
  nlohmann::detail::json_sax_dom_parser<Json> builder(doc, /*allow_exceptions=*/false);
  if (auto problem = read_with<Json>(text, builder, options)) {
    out.problem = std::move(*problem);
    return out;
  }
  out.value = std::move(doc);
  return out;
}

}  // namespace kiv::json_reader
