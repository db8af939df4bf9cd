// The one reader of outside JSON, against the JSON library read plainly: a
// text the reader takes is valid UTF-8 without a NUL byte, and the library
// reads it to the same value, members in the same order; a text the library
// takes, nested at most 512 levels deep and without a NUL byte, the reader
// takes too; one nested deeper it refuses as too deep.
//
// An input that starts with 0xFF (never the first byte of a UTF-8 text) asks
// for deep nesting: the next two bytes give a depth (big-endian, below 1100),
// the fourth picks how each level wraps the next, and the rest is the text
// inside. Any other input is the text itself.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace json_reader = kiv::json_reader;
using ojson = nlohmann::ordered_json;

namespace {

// What the library finds when it reads a text plainly: whether it takes the
// text, and the deepest nesting it met before it stopped.
class LibraryLook : public nlohmann::json_sax<ojson> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::size_t deepest = 0;

 private:
  bool enter() {
    if (++depth_ > deepest) deepest = depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

struct Wrap {
  std::string_view open;
  std::string_view close;
};
// How one level of nesting wraps the next: alone in an array or an object,
// or after a member before it.
constexpr Wrap kWraps[] = {
    {"[", "]"},
    {R"({"k":)", "}"},
    {"[0,", "]"},
    {R"({"a":null, "b" : )", "\n}"},
};

void check(std::string_view text) {
  LibraryLook look;
  bool library_takes = false;
  try {
    library_takes = ojson::sax_parse(text.begin(), text.end(), &look, nlohmann::detail::input_format_t::json,
                                     /*strict=*/true);
  } catch (const nlohmann::detail::exception&) {
    library_takes = false;
  }
  const bool has_nul = text.find('\0') != std::string_view::npos;

  const auto read = json_reader::parse<ojson>(text);
  if (read) {
    FUZZ_CHECK(!has_nul);
    FUZZ_CHECK(kiv::utf8::is_valid(text));
    FUZZ_CHECK(library_takes && look.deepest <= json_reader::kMaxDepth);
    const ojson plain = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!plain.is_discarded());
    FUZZ_CHECK(plain == *read.value);
    return;
  }
  const auto& problem = read.problem;
  FUZZ_CHECK(problem.line >= 1 && problem.column >= 1);
  FUZZ_CHECK(!problem.text().empty());
  // Only a NUL byte or nesting too deep refuses what the library takes.
  if (library_takes && !has_nul) FUZZ_CHECK(look.deepest > json_reader::kMaxDepth);
  if (problem.kind == json_reader::Problem::Kind::TooDeep) FUZZ_CHECK(look.deepest > json_reader::kMaxDepth);
  if (problem.kind == json_reader::Problem::Kind::NotUtf8) FUZZ_CHECK(!kiv::utf8::is_valid(text));
  if (library_takes && !has_nul && look.deepest > json_reader::kMaxDepth) {
    FUZZ_CHECK(problem.kind == json_reader::Problem::Kind::TooDeep);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size < 4 || data[0] != 0xFF) {
    check(input);
    return 0;
  }
  const std::size_t depth = ((std::size_t{data[1]} << 8) | data[2]) % 1100;
  const unsigned pattern = data[3];
  const std::string_view inner = input.substr(4);
  std::string text;
  text.reserve(inner.size() + depth * 24);
  for (std::size_t level = 0; level < depth; ++level) text += kWraps[(pattern >> (level % 4 * 2)) & 3].open;
  text += inner;
  for (std::size_t level = depth; level-- > 0;) text += kWraps[(pattern >> (level % 4 * 2)) & 3].close;
  check(text);
  return 0;
}
