// The trace switch: ZEM_TRACE set, not empty and not "0".
#pragma once

namespace kiv::trace {

bool enabled();

}  // namespace kiv::trace
