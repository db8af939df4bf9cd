// The agents registry: <dir>/.registry maps a perch id to the loopback address
// of its listener, the process that bound it and when. Every operation opens
// its own connection and closes it before it returns.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite_db.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

extern const std::string_view kCreateTable;

// The standard text form of an IPv4 socket address: "127.0.0.1:5000".
std::string socket_addr_text(const sockaddr_in& addr);
// The reverse of socket_addr_text; none for anything that is not exactly
// a dotted-quad IPv4 address, a colon and a decimal port 0..65535.
std::optional<sockaddr_in> parse_socket_addr(std::string_view text);

// Opens (creating the file, never the directory) <dir>/.registry, sets WAL
// and the 5000 ms busy time-out and creates the table.
Result<sqlite::Db> open_registry(const fs::path& dir);

// INSERT OR REPLACE of (id, address text, this process's id, now_pacific()).
Status register_agent(std::string_view id, const sockaddr_in& addr, const fs::path& dir);

// Never fail visibly: any failure is none.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& dir);

// Deleting an id without a row is success.
Status remove_agent(std::string_view id, const fs::path& dir);

// Deletes the row of `id` only while it still names `address` and `pid`, so
// that a row written meanwhile by a new listener of the perch stays.
Status remove_stale_row(std::string_view id, std::string_view address, std::uint32_t pid,
                        const fs::path& dir);

}  // namespace kiv::registry
