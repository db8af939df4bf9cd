// One read from a child's pipe into a buffer: at the end of the stream, or on
// an error other than EINTR/EAGAIN, the descriptor is closed and set to -1.
#pragma once

#include <string>

namespace kiv::test {

void read_some(int& fd, std::string& into);

}  // namespace kiv::test
