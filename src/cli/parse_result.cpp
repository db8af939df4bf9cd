/*
 * Keeps the arguments of one command level in a fixed array of slots found by a linear search on
 * their id, each slot holding a kind and the values added for it. The parser first defines every
 * id with its kind, then appends values whose variant alternative must match that kind.
 * Conversions later take values out once, which empties the slot. Any mismatch (an unknown id, a
 * redefinition with another kind, a wrong alternative, too many ids) goes to defect, which aborts.
 * The chosen subcommand's result is kept in a heap-allocated child that take_subcommand moves out.
 */
#include "cli/parse_result.hpp"

#include <cstdio>
#include <cstdlib>

namespace kiv::cli {

namespace {

// Used only in defect messages; the "?" return is reached only by a value outside the six
// enumerators.
const char* kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::Text: return "text";
    case ValueKind::Path: return "path";
    case ValueKind::U64: return "u64";
    case ValueKind::U32: return "u32";
    case ValueKind::Flag: return "flag";
    case ValueKind::List: return "list";
  }
  return "?";
}

// A conversion asked for something the tree does not define: a bug in kiv,
// not in the command line. Stop at once.
[[noreturn]] void defect(const std::string& what) {
  std::fprintf(stderr, "kiv: internal error in the command line: %s\n", what.c_str());
  // Flushed before abort so the message is written out even if standard error is buffered.
  std::fflush(stderr);
  std::abort();
}

// The ArgValue alternative that holds values of a kind.
std::size_t holding_index(ValueKind k) {
  // Indexes follow the ArgValue alternative order: string, path, u64, u32, bool. List items are
  // stored as std::string, so List shares index 0 with Text.
  switch (k) {
    case ValueKind::Text: return 0;
    case ValueKind::Path: return 1;
    case ValueKind::U64: return 2;
    case ValueKind::U32: return 3;
    case ValueKind::Flag: return 4;
    case ValueKind::List: return 0;
  }
  return 0;
}

}  // namespace

ParseResult::Slot* ParseResult::find(std::string_view id) {
  // Only the first arg_count_ slots are live, at most kMaxArgs (12), so a linear scan is enough.
  for (std::size_t i = 0; i < arg_count_; ++i) {
    if (args_[i].id == id) return &args_[i];
  }
  return nullptr;
}

const ParseResult::Slot* ParseResult::find(std::string_view id) const {
  return const_cast<ParseResult*>(this)->find(id);
}

void ParseResult::define(std::string_view id, ValueKind kind) {
  // Defining an id again with the same kind is a no-op, so define can be repeated.
  if (Slot* s = find(id)) {
    if (s->kind != kind) defect("argument '" + std::string(id) + "' defined twice with different kinds");
    return;
  }
  // The array has a fixed size: a 13th distinct id aborts instead of growing it.
  if (arg_count_ == kMaxArgs) defect("more than " + std::to_string(kMaxArgs) + " arguments on one level");
  Slot& s = args_[arg_count_++];
  s.id.assign(id);
  s.kind = kind;
}

void ParseResult::add_value(std::string_view id, ArgValue value) {
  Slot* s = find(id);
  if (!s) defect("value for undefined argument '" + std::string(id) + "'");
  // For example, adding a bool (index 4) to a Text slot (index 0) aborts; this check is what lets
  // take_one's std::get rely on the alternative.
  if (value.index() != holding_index(s->kind)) {
    defect(std::string("value of the wrong kind for ") + kind_name(s->kind) + " argument '" + std::string(id) +
           "'");
  }
  // Values accumulate: a list gets one per word.
  s->values.push_back(std::move(value));
}

void ParseResult::set_subcommand(std::string name, ParseResult sub) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<ParseResult>(std::move(sub));
}

bool ParseResult::has_values(std::string_view id) const {
  const Slot* s = find(id);
  // False both for an undefined id and for a defined one that holds no values.
  return s && !s->values.empty();
}

// Every take_* goes through this check, so a wrong id or kind aborts instead of returning empty.
ParseResult::Slot& ParseResult::slot(std::string_view id, ValueKind kind) {
  Slot* s = find(id);
  if (!s) defect("argument '" + std::string(id) + "' is not defined for this command");
  if (s->kind != kind) {
    defect("argument '" + std::string(id) + "' holds " + kind_name(s->kind) + " values, asked for " +
           kind_name(kind));
  }
  return *s;
}

namespace {

// Returns the first value and clears the slot, so a second take of the same id gives nullopt.
template <typename T>
std::optional<T> take_one(std::vector<ArgValue>& values) {
  if (values.empty()) return std::nullopt;
  T v = std::get<T>(std::move(values.front()));
  values.clear();
  return v;
}

}  // namespace

std::optional<std::string> ParseResult::take_text(std::string_view id) {
  return take_one<std::string>(slot(id, ValueKind::Text).values);
}

std::optional<std::filesystem::path> ParseResult::take_path(std::string_view id) {
  return take_one<std::filesystem::path>(slot(id, ValueKind::Path).values);
}

std::optional<std::uint64_t> ParseResult::take_u64(std::string_view id) {
  return take_one<std::uint64_t>(slot(id, ValueKind::U64).values);
}

std::optional<std::uint32_t> ParseResult::take_u32(std::string_view id) {
  return take_one<std::uint32_t>(slot(id, ValueKind::U32).values);
}

std::optional<bool> ParseResult::take_flag(std::string_view id) {
  return take_one<bool>(slot(id, ValueKind::Flag).values);
}

std::vector<std::string> ParseResult::take_list(std::string_view id) {
  // For values "a","b" returns {"a","b"} and empties the slot; with no values it returns an empty
  // vector, never nullopt.
  auto& values = slot(id, ValueKind::List).values;
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::get<std::string>(std::move(v)));
  values.clear();
  return out;
}

std::optional<std::pair<std::string, ParseResult>> ParseResult::take_subcommand() {
  // Both the name and the result must be present; after a take both are reset, so a second call
  // returns nullopt.
  if (!sub_name_ || !sub_) return std::nullopt;
  std::pair<std::string, ParseResult> out{std::move(*sub_name_), std::move(*sub_)};
  sub_name_.reset();
  sub_.reset();
  return out;
}

}  // namespace kiv::cli
