// Soft stop of a perch: it stops receiving but keeps its record and spool.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv::stop {

// True when a directory entry name has the extension "msg": the text after the
// last dot, where a dot that starts the name does not count. Case matters.
bool has_msg_extension(std::string_view file_name);

// Removes `ready`, `poison`, `.idle-ready` and `.has-messages` and every
// "*.msg" file of `inbox` in the perch directory. Missing files and failures
// are passed over; `info.json`, the spool and everything else stay.
void soft_stop_perch(const std::filesystem::path& perch_dir);

}  // namespace kiv::stop
