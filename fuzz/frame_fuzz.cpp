// The listener's frame reader on whatever bytes a local sender writes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fdio.hpp"
#include "common/listener.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The whole input, then the sender's close: the reader never waits.
  const bool written = kiv::fdio::write_all(fds[1], {reinterpret_cast<const char*>(data), size});
  ::close(fds[1]);
  if (written) {
    auto frame = kiv::listener::read_frame(fds[0], std::chrono::milliseconds(50));
    if (frame.ok()) {
      FUZZ_CHECK(size >= 4);
      const std::uint32_t len = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
      FUZZ_CHECK(frame.text().size() == len);
      FUZZ_CHECK(std::memcmp(frame.text().data(), data + 4, len) == 0);
    }
  }
  ::close(fds[0]);
  return 0;
}
