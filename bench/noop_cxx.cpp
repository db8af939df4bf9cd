// The C++ baseline of the whole-process benchmarks: a program that pays the
// C++ runtime's start-up and builds one std::string, linked the way kiv is.
#include <string>

int main(int, char** argv) {
  const std::string self(argv[0]);
  return self.empty() ? 1 : 0;
}
