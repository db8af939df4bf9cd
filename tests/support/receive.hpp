// Receiving on a real listener while the test sends from its own thread.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "common/listener.hpp"

namespace kiv::test {

// The next text `listener` takes, read in the background; "<timeout>" when
// none came within `timeout`.
std::future<std::string> receive_async(listener::Listener& listener,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kiv::test
