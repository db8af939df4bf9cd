#include "common/trace.hpp"

#include <cstdlib>
#include <cstring>

namespace kiv::trace {

bool enabled() {
  const char* v = std::getenv("ZEM_TRACE");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace kiv::trace
