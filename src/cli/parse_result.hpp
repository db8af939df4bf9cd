// What the command-line parser hands to the record conversions: the matched
// values of one command level, the chosen subcommand below it, and the error
// type shared by the parser and the conversions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::cli {

// How an argument's text is turned into a value.
enum class ValueKind {
  Text,  // any valid UTF-8 text, the empty text included
  Path,  // a non-empty path, taken as typed
  U64,   // unsigned 64-bit decimal number
  U32,   // unsigned 32-bit number (read as signed 64-bit, then range-checked)
  Flag,  // no value: true when present, false when absent
  List,  // trailing list of texts
};

using ArgValue = std::variant<std::string, std::filesystem::path, std::uint64_t, std::uint32_t, bool>;

// The parse of one command level: for each argument id the command defines,
// the values given on the command line or supplied by a default (already in
// the argument's kind); and the subcommand chosen below it, if any.
//
// Conversions take values out by id and kind. Asking for an id the command
// does not define, or with another kind than the one it was defined with, is
// a defect of the program: it stops the process (it is never a usage error).
//
// A level holds its arguments in place, up to kMaxArgs of them (the command
// tree is checked against that when kiv is compiled).
class ParseResult {
 public:
  static constexpr std::size_t kMaxArgs = 12;

  ParseResult() = default;
  ParseResult(ParseResult&&) noexcept = default;
  ParseResult& operator=(ParseResult&&) noexcept = default;

  // --- filling (the parser, and tests building results by hand) ---
  // Declares an argument id with its kind (no values yet).
  void define(std::string_view id, ValueKind kind);
  // Appends a value to a declared id.
  void add_value(std::string_view id, ArgValue value);
  void set_subcommand(std::string name, ParseResult sub);

  // --- reading without taking ---
  bool has_values(std::string_view id) const;
  const std::optional<std::string>& subcommand_name() const { return sub_name_; }

  // --- taking (the conversions); each value is taken once ---
  std::optional<std::string> take_text(std::string_view id);
  std::optional<std::filesystem::path> take_path(std::string_view id);
  std::optional<std::uint64_t> take_u64(std::string_view id);
  std::optional<std::uint32_t> take_u32(std::string_view id);
  std::optional<bool> take_flag(std::string_view id);
  std::vector<std::string> take_list(std::string_view id);
  // The chosen subcommand's word and its parse result, moved out.
  std::optional<std::pair<std::string, ParseResult>> take_subcommand();

 private:
  struct Slot {
    std::string id;
    ValueKind kind = ValueKind::Text;
    std::vector<ArgValue> values;
  };
  Slot* find(std::string_view id);
  const Slot* find(std::string_view id) const;
  Slot& slot(std::string_view id, ValueKind kind);

  std::array<Slot, kMaxArgs> args_;
  std::size_t arg_count_ = 0;
  std::optional<std::string> sub_name_;
  std::unique_ptr<ParseResult> sub_;
};

enum class ErrorKind {
  // Not failures: the parse ended with a page or line to show.
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,  // empty command line, bare `live`
  DisplayVersion,
  // Usage errors.
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  MissingRequiredArgument,
  MissingSubcommand,
  UnexpectedValue,    // a value joined to a flag (--once=yes)
  MissingValue,       // an option without its value
  ArgumentRepeated,   // an option or flag given twice
};

// A parse that ended without a record. `message` is the bare reason;
// `text` is the complete report (or page) as it is to be shown.
struct ParseError {
  ErrorKind kind;
  std::string message;
  std::string text;

  // Help pages and the version line are not failures.
  bool is_display() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ||
           kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
  }
  // 0 for help and version (shown on standard output), 2 for usage errors
  // (shown on standard error).
  int exit_code() const { return is_display() ? 0 : 2; }
  bool use_stderr() const { return !is_display(); }
};

// A record or a parse error.
template <typename T>
class [[nodiscard]] Parsed {
 public:
  Parsed(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Parsed(ParseError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  ParseError& error() & { return std::get<1>(v_); }
  const ParseError& error() const& { return std::get<1>(v_); }
  ParseError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ParseError> v_;
};

}  // namespace kiv::cli
