// The markers of a psyche client's answer: any bytes. The parser must keep
// pace with the answer's length whatever tags it holds (its count of work
// stays within n log n of the length n, and scripts/fuzz.sh runs this target
// with a -timeout, on the long answers of fuzz/long/markers/ too), and read
// the markers the way the plain reading of their rule does. The fuzzing
// itself keeps to answers of 4 KB (-max_len), which the plain reading is
// asked about.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "live/wrapper/claude.hpp"
#include "support/marker_reference.hpp"

namespace {

// The plain reading takes quadratic time: it is asked only about answers
// this short.
constexpr std::size_t kReferenceLimit = 4096;

bool is_type(std::string_view type) {
  if (type.empty()) return false;
  for (char c : type) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  std::size_t steps = 0;
  const auto markers = kiv::live::wrapper::claude::detail::parse_markers(answer, steps);
  const double n = static_cast<double>(size) + 2;
  FUZZ_CHECK(static_cast<double>(steps) <= 4 * n * std::log2(n));
  // Each marker takes its own "<TYPE>", content and "</TYPE>" of the answer.
  std::size_t taken = 0;
  for (const auto& m : markers) {
    FUZZ_CHECK(is_type(m.type));
    taken += 2 * m.type.size() + 5 + m.content.size();
  }
  FUZZ_CHECK(taken <= size);
  if (size <= kReferenceLimit) FUZZ_CHECK(markers == kiv::test::reference_markers(answer));
  return 0;
}
