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
// KIV_LOOK_ALIKE_RUN=<program>  it first starts <program> as its child with
//                               its own arguments (the whole command line,
//                               the program name too), as a launcher does.
// KIV_LOOK_ALIKE_TERM_NOTE=<file> with KIV_LOOK_ALIKE_PARTNER=<pid>: on
//                               SIGTERM, which it then ignores, it writes
//                               "partner alive" or "partner gone" to <file>.
#include <fcntl.h>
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

const char* g_term_note = nullptr;
pid_t g_partner = 0;

// Whether process `pid` runs (a zombie, ended but not yet reaped, does
// not), read from /proc/PID/stat; only async-signal-safe calls.
bool runs(pid_t pid) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  const char* close = std::strrchr(stat, ')');
  return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

void note_term(int) {
  const char* text = runs(g_partner) ? "partner alive" : "partner gone";
  const int fd = ::open(g_term_note, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text, std::strlen(text));
  ::close(fd);
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

}  // namespace

int main(int, char** argv) {
  if (env_is("KIV_LOOK_ALIKE_IGNORE_TERM", "1")) ::signal(SIGTERM, SIG_IGN);
  g_term_note = std::getenv("KIV_LOOK_ALIKE_TERM_NOTE");
  if (const char* partner = std::getenv("KIV_LOOK_ALIKE_PARTNER"); g_term_note != nullptr && partner != nullptr) {
    g_partner = static_cast<pid_t>(std::atoi(partner));
    struct sigaction sa {};
    sa.sa_handler = note_term;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  if (const char* program = std::getenv("KIV_LOOK_ALIKE_RUN"); program != nullptr && *program != '\0') {
    // The child, once it ends, is reaped at once: no zombie stays behind.
    ::signal(SIGCHLD, SIG_IGN);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::signal(SIGCHLD, SIG_DFL);
      ::execv(program, argv);
      ::_exit(127);
    }
  }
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
