// Throughput of MdToHTML: a realistic corpus of posts, and each pathological input at 1, 2, 4
// and 8 MB (its MB/s must stay flat as the input doubles).

#include <benchmark/benchmark.h>

#include <string>

#include "corpus.h"
#include "tools/parse.h"

namespace {

using porch::markdown::bench::Pathological;
using porch::markdown::bench::PathologicalNames;
using porch::markdown::bench::RealisticCorpus;

void BM_RealisticCorpus(benchmark::State& state) {
  // The argument is in MiB: 8 << 20 is 8388608 bytes. The input is built before the loop and is
  // not timed.
  const std::string md = RealisticCorpus(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string html = tools::MdToHTML(md);
    benchmark::DoNotOptimize(html.data());
  }
  // Counts Markdown read, not HTML written, so the rate is comparable between inputs whose output
  // sizes differ.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_RealisticCorpus)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Pathological(benchmark::State& state, std::string name) {
  const std::string md = Pathological(name, static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string html = tools::MdToHTML(md);
    benchmark::DoNotOptimize(html.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * md.size()));
}

// The initialiser runs before main, so these benchmarks are registered by the time the library
// looks for them. The variable exists only to trigger it.
const bool registered = [] {
  for (std::string_view name : PathologicalNames()) {
    // Each name is run at 1, 2, 4 and 8.
    benchmark::RegisterBenchmark(("BM_Pathological/" + std::string(name)).c_str(), BM_Pathological,
                                 std::string(name))
        ->RangeMultiplier(2)
        ->Range(1, 8)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
