// Cutting an echo-commune excerpt from a large transcript, beside a bare
// read of the bytes the excerpt keeps, in the same run:
//  - a sparse transcript: an 8 GiB hole, then a few hundred kilobytes of
//    conversation stamped after the cursor (more than the excerpt keeps);
//  - a dense transcript: 256 MiB of conversation from before the cursor,
//    then a few lines after it, the shape of a long session between two
//    echo communes.
// The echo gate gives a commune 60 s; a cut that reads the whole transcript
// takes seconds per gigabyte.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/agent_ids.hpp"
#include "kiv/echo_commune.hpp"

namespace {

namespace fs = std::filesystem;
namespace ec = kiv::echo_commune;

constexpr std::int64_t kCursor = 1765700000;
constexpr std::uint64_t kHole = std::uint64_t{8} << 30;
constexpr std::uint64_t kDense = std::uint64_t{256} << 20;

std::string user_line(std::int64_t at, std::size_t filler) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(filler, 'x') +
         R"("},"timestamp":")" + kiv::agent_ids::format_iso_utc(at) + "\"}\n";
}

// A folder of its own for the run, removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-excerpt-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void append(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// The conversation after the cursor: about 256 KiB of lines.
std::string recent_lines() {
  std::string out;
  for (int i = 0; out.size() < (256u << 10); ++i) out += user_line(kCursor + 1 + i, 500);
  return out;
}

fs::path sparse_transcript(const Scratch& s) {
  const fs::path p = s.dir / "sparse.jsonl";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kHole)) != 0) std::abort();
  ::close(fd);
  append(p, "\n" + recent_lines());
  return p;
}

fs::path dense_transcript(const Scratch& s) {
  const fs::path p = s.dir / "dense.jsonl";
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) block += user_line(kCursor - 100000 + i, 300);
  std::string all;
  for (std::uint64_t n = 0; n < kDense; n += block.size()) all += block;
  append(p, all);
  append(p, user_line(kCursor + 5, 200) + user_line(kCursor + 6, 200));
  return p;
}

// Both transcripts, made once for the whole run.
const Scratch& scratch() {
  static const Scratch s;
  return s;
}
const fs::path& sparse() {
  static const fs::path p = sparse_transcript(scratch());
  return p;
}
const fs::path& dense() {
  static const fs::path p = dense_transcript(scratch());
  return p;
}

void cut(benchmark::State& state, const fs::path& src) {
  const Scratch& s = scratch();
  const fs::path dst = s.dir / "excerpt.jsonl";
  for (auto _ : state) {
    const auto r = ec::extract_excerpt(src, dst, kCursor, ec::TAIL_CAP);
    if (!std::holds_alternative<ec::ExcerptStats>(r)) state.SkipWithError("the cut failed");
    benchmark::DoNotOptimize(r);
  }
}

// The least any cut does: read the last TAIL_CAP bytes and write them out.
void bare_tail(benchmark::State& state, const fs::path& src) {
  const Scratch& s = scratch();
  const fs::path dst = s.dir / "tail.jsonl";
  std::string buf(ec::TAIL_CAP, '\0');
  for (auto _ : state) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(in, 0, SEEK_END);
    const ssize_t n = ::pread(in, buf.data(), buf.size(), size - static_cast<off_t>(buf.size()));
    ::close(in);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (n < 0 || ::write(out, buf.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("bare read");
    ::close(out);
  }
}

void BM_ExcerptSparse8GiB(benchmark::State& state) { cut(state, sparse()); }
void BM_BareTailSparse8GiB(benchmark::State& state) { bare_tail(state, sparse()); }
void BM_ExcerptDense256MiB(benchmark::State& state) { cut(state, dense()); }
void BM_BareTailDense256MiB(benchmark::State& state) { bare_tail(state, dense()); }

}  // namespace

BENCHMARK(BM_ExcerptSparse8GiB)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTailSparse8GiB)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcerptDense256MiB)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTailDense256MiB)->Repetitions(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
