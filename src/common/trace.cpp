#include "common/trace.hpp"

#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace kiv::trace {

bool enabled() {
  const char* v = std::getenv("ZEM_TRACE");
  if (v == nullptr) return false;
  const std::string_view value(v);
  // A value that is not text at all counts as unset.
  return !value.empty() && value != "0" && utf8::is_valid(value);
}

}  // namespace kiv::trace
