/*
 * Reports that a command is not built yet, returning exit status 1.
 */
#include <cstdio>

#include "kiv/handlers.hpp"

namespace kiv::cmd {

int not_built(const char* words) {
  std::fprintf(stderr, "kiv: '%s' is not built yet\n", words);
  std::fflush(stderr);
  return 1;
}

}  // namespace kiv::cmd
