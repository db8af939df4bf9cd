// A perch's info.json as any process of the user might have left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/types.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = kiv::InfoJson::deserialize(text);
  if (rec.ok()) {
    // What was read is written back and reads the same.
    auto again = kiv::InfoJson::deserialize(rec->serialize());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *rec);
  }
  return 0;
}
