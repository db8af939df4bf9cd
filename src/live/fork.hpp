// `live fork SRC NEW_ID`: a new live agent that starts from an existing
// agent's psyche context. The file work is fork_files_only; the handler then
// starts the new agent as `live start` does.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace kiv::live::fork {

// The checks of the two ids alone, which touch no file: INVALID_SRC,
// INVALID_NEW_ID or INVALID_FORK.
Status check_fork_ids(std::string_view src, std::string_view new_id);

// Checks both ids and copies `{src}.md` (required) and `{src}-memformat.xml`
// (when present) of the psyche directory to the new id's names. The first
// failing check ends it before any psyche file is written, with one of the
// tagged texts INVALID_SRC, INVALID_NEW_ID, INVALID_FORK, COLLISION,
// NO_CONTEXT or COPY_FAILED. A failed copy of the memory file only writes
// "[fork] memformat copy failed (non-fatal): <reason>" on standard error.
Status fork_files_only(std::string_view src, std::string_view new_id);

// The line printed after the files are copied: "FORKED:<src> -> <new_id>".
std::string forked_line(std::string_view src, std::string_view new_id);

}  // namespace kiv::live::fork
