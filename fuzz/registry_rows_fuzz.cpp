// The agents registry whose rows hold values of any SQLite type, or a
// registry file that is no database at all: a lookup gives a row's address
// and process only when both can be read, the two lookups agree with the
// combined one, an address that parses prints back the same, and a damaged
// file is replaced by a working registry.
//
// The first byte picks the file: kiv's table, one without column types or
// constraints, or the rest of the input as the raw file. Each of the first
// two is a registry of its own, in a folder of its own, that stays open
// from input to input and is refilled for each (store_rows.hpp); the raw
// file is written anew.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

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
    // An IPv4 address reads back as it is shown.
    const auto parsed = registry::parse_socket_address(*address);
    if (const auto v4 = parsed ? parsed->ipv4() : std::nullopt) {
      const std::string shown = registry::socket_addr_text(*v4);
      const auto again = registry::parse_socket_address(shown);
      const auto again_v4 = again ? again->ipv4() : std::nullopt;
      FUZZ_CHECK(again_v4 && registry::socket_addr_text(*again_v4) == shown);
    }
  }
}

// A folder of the data home with nothing in it but, when `keep` is set,
// the registry's own files.
std::filesystem::path registry_dir(const char* name, bool keep) {
  const auto dir = kiv::kivery::kivery_dir() / name;
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!keep || (file != ".registry" && file != ".registry-wal" && file != ".registry-shm")) {
      std::filesystem::remove_all(entry.path());
    }
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)fuzz_home();
  static const std::string own(registry::kCreateTable);
  static HeldTable held[] = {{own.c_str(), "DELETE FROM agents", kInsert, 4},
                             {kUntyped, "DELETE FROM agents", kInsert, 4}};
  const int kind = data[0] % 3;
  const bool raw = kind == 2;
  const auto dir = registry_dir(raw ? "raw" : kind == 0 ? "typed" : "untyped", !raw);
  const std::string file = (dir / ".registry").string();

  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string ids;  // the text ids written, each followed by a NUL
  if (raw) {
    if (!kiv::fileio::write_all(file, rest)) return 0;
  } else {
    RowBytes bytes(rest);
    if (!held[kind].refill(file, bytes, &ids)) return 0;
  }

  // The first id written, or one that no row has: every lookup opens the
  // registry anew, and each row takes the same path.
  const std::string name = ids.empty() ? std::string("a") : ids.substr(0, ids.find('\0'));
  check_lookups(name, dir);

  // Damaged or not, the registry works afterwards: a registration is found.
  const auto reset = registry::reset_if_damaged(dir);
  FUZZ_CHECK(reset.ok());
  if (*reset && !raw) {
    // The file held open now lies aside: the next input starts a new one.
    held[kind].close();
  }
  const auto parsed = registry::parse_socket_address("127.0.0.1:4242");
  const auto addr = parsed ? parsed->ipv4() : std::nullopt;
  FUZZ_CHECK(addr.has_value());
  if (registry::register_agent("fuzzed", *addr, dir)) {
    FUZZ_CHECK(registry::lookup_address("fuzzed", dir) == "127.0.0.1:4242");
    FUZZ_CHECK(registry::remove_agent("fuzzed", dir).ok());
    FUZZ_CHECK(!registry::lookup_address("fuzzed", dir));
  }
  if (*reset) {
    check_lookups(name, dir);
    if (!raw) (void)registry_dir(kind == 0 ? "typed" : "untyped", false);
  }
  return 0;
}
