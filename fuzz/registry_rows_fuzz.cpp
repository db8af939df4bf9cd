// The agents registry whose rows hold values of any SQLite type, or a
// registry file that is no database at all: a lookup gives a row's address
// and process only when both can be read, the two lookups agree with the
// combined one, an address that parses prints back the same, and a damaged
// file is replaced by a working registry.
//
// The first byte picks the file: kiv's table, one without column types or
// constraints, or the rest of the input as the raw file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "fuzz_check.hpp"
#include "fuzz_home.hpp"
#include "store_rows.hpp"

namespace registry = kiv::registry;

namespace {

constexpr const char* kUntyped = "CREATE TABLE agents (id PRIMARY KEY, address, pid, started)";
constexpr const char* kInsert = "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";

void check_lookups(const std::string& id, const std::filesystem::path& dir) {
  const auto address = registry::lookup_address(id, dir);
  const auto pid = registry::lookup_pid(id, dir);
  const auto both = registry::lookup_listener(id, dir);
  if (both) {
    FUZZ_CHECK(address && *address == both->address);
    FUZZ_CHECK(pid && *pid == both->pid);
  } else {
    FUZZ_CHECK(!address || !pid);
  }
  if (address) {
    if (const auto parsed = registry::parse_socket_addr(*address)) {
      const std::string shown = registry::socket_addr_text(*parsed);
      const auto again = registry::parse_socket_addr(shown);
      FUZZ_CHECK(again && registry::socket_addr_text(*again) == shown);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)fuzz_home();
  const auto dir = kiv::kivery::kivery_dir();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string(".registry") + suffix));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  const std::string file = (dir / ".registry").string();

  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string ids;  // the text ids written, each followed by a NUL
  switch (data[0] % 3) {
    case 0: {
      RowBytes bytes(rest);
      const std::string own(registry::kCreateTable);
      if (!fill_table(file, own.c_str(), kInsert, 4, bytes, &ids)) return 0;
      break;
    }
    case 1: {
      RowBytes bytes(rest);
      if (!fill_table(file, kUntyped, kInsert, 4, bytes, &ids)) return 0;
      break;
    }
    default:
      if (!kiv::fileio::write_all(file, rest)) return 0;
      break;
  }

  // A few of the ids written (every lookup opens the registry anew).
  std::vector<std::string> names = {"a", ""};
  for (std::size_t at = 0; at < ids.size() && names.size() < 8;) {
    const auto end = ids.find('\0', at);
    names.push_back(ids.substr(at, end - at));
    at = end + 1;
  }
  for (const auto& id : names) check_lookups(id, dir);

  // Damaged or not, the registry works afterwards: a registration is found.
  const auto reset = registry::reset_if_damaged(dir);
  FUZZ_CHECK(reset.ok());
  const auto addr = registry::parse_socket_addr("127.0.0.1:4242");
  FUZZ_CHECK(addr.has_value());
  if (registry::register_agent("fuzzed", *addr, dir)) {
    FUZZ_CHECK(registry::lookup_address("fuzzed", dir) == "127.0.0.1:4242");
    FUZZ_CHECK(registry::remove_agent("fuzzed", dir).ok());
    FUZZ_CHECK(!registry::lookup_address("fuzzed", dir));
  }
  for (const auto& id : names) check_lookups(id, dir);
  return 0;
}
