// kiv: one start, one job. Until the command tree lands this only reports
// its version.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/error.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << "kiv " << KIV_VERSION << "\n";
    return 0;
  }
  std::cerr << "kiv " << KIV_VERSION << ": the command line is not built yet\n";
  return 1;
}
