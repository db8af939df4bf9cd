/*
 * Waits on a std::async thread, re-calling blocking_until against one fixed deadline until it
 * yields text; the listener is captured by reference and must outlive the future.
 */
#include "support/receive.hpp"

namespace kiv::test {

std::future<std::string> receive_async(listener::Listener& listener, std::chrono::milliseconds timeout) {
  return std::async(std::launch::async, [&listener, timeout] {
    const auto deadline = listener::Clock::now() + timeout;
    while (listener::Clock::now() < deadline) {
      if (auto text = listener.blocking_until(deadline)) return *text;
    }
    return std::string("<timeout>");
  });
}

}  // namespace kiv::test
