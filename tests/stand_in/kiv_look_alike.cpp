// A program named kiv that only waits. Tests start it with the arguments of
// one of kiv's loops ("poll ID", "_psyche-wrapper ID ...") to show a process
// that passes for that loop by its executable and its arguments, without
// running the loop itself: built with KIV_LOOK_ALIKE_MARKED it carries kiv's
// mark, as kiv does; built without, it is a program that is merely named kiv.
// It ends by itself after five minutes, so that a test that fails half-way
// leaves nothing running for long.
//
// KIV_LOOK_ALIKE_IGNORE_TERM=1  SIGTERM is ignored (only SIGKILL ends it).
// KIV_LOOK_ALIKE_CHILD=<file>   it first starts a child in its own process
//                               group that waits the same way, and writes the
//                               child's pid to <file>.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#ifdef KIV_LOOK_ALIKE_MARKED
#include "common/exe_mark.hpp"

KIV_EXE_MARK;
#endif

namespace {

void wait_a_while() {
  const std::time_t until = std::time(nullptr) + 300;
  while (std::time(nullptr) < until) {
    struct timespec step{0, 100 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

}  // namespace

int main() {
  if (env_is("KIV_LOOK_ALIKE_IGNORE_TERM", "1")) ::signal(SIGTERM, SIG_IGN);
  if (const char* file = std::getenv("KIV_LOOK_ALIKE_CHILD"); file != nullptr && *file != '\0') {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      wait_a_while();
      return 0;
    }
    // Written whole under another name first, so that a reader never sees
    // half a number.
    const std::string tmp = std::string(file) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "%d", static_cast<int>(child));
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), file) != 0) return 1;
  }
  wait_a_while();
  return 0;
}
