// The marker parser on long answers, beside a bare pass over the same bytes
// that finds every "<" (the least any parser of tags does), in the same run:
//  - a megabyte of closing tags "</T>" of one type, the longest run of tags
//    that a linear parser meets;
//  - a megabyte written against a hash table of closing tags (closing tags
//    whose types share a few slots of the standard library's fixed-seed hash,
//    then copies of one opening tag that never closes; see
//    tests/support/marker_flood.hpp), which took a parser with such a table
//    seconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "live/wrapper/claude.hpp"
#include "support/marker_flood.hpp"

namespace {

constexpr std::size_t kMegabyte = 1 << 20;

std::string closing_tags() {
  std::string out;
  while (out.size() < kMegabyte) out += "</T>";
  return out;
}

// Closing tags take a quarter of the megabyte, three-byte opening tags the rest.
std::string hash_flood() {
  return kiv::test::marker_hash_flood(kMegabyte / 4 / 8, kMegabyte * 3 / 4 / 3);
}

void parse(benchmark::State& state, const std::string& answer) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::live::wrapper::claude::parse_markers(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void bare_pass(benchmark::State& state, const std::string& answer) {
  for (auto _ : state) {
    std::size_t opens = 0;
    for (const char* p = answer.data(); (p = static_cast<const char*>(std::memchr(
                                              p, '<', answer.data() + answer.size() - p))) != nullptr;
         ++p) {
      ++opens;
    }
    benchmark::DoNotOptimize(opens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_MarkersClosingTags(benchmark::State& state) { parse(state, closing_tags()); }
void BM_BarePassClosingTags(benchmark::State& state) { bare_pass(state, closing_tags()); }
void BM_MarkersHashFlood(benchmark::State& state) { parse(state, hash_flood()); }
void BM_BarePassHashFlood(benchmark::State& state) { bare_pass(state, hash_flood()); }

}  // namespace

BENCHMARK(BM_MarkersClosingTags)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePassClosingTags)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkersHashFlood)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePassHashFlood)->Repetitions(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
