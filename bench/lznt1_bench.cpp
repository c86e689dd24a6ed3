// LZNT1 decompression throughput on compressible data: 16 MiB of text-like content compressed in 64 KiB
// units (one NTFS compression unit of 4096-byte clusters each) by the test compressor, then decoded
// unit by unit. The figure is output bytes per second (MB/s in the report), and is also printed on its
// own line for the note.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "../tests/support/lznt1_compressor.h"
#include "fs/ntfs/lznt1.h"

namespace {

constexpr size_t kUnit = 65536;
constexpr size_t kTotal = 16u << 20;

struct Corpus {
  std::vector<std::vector<std::byte>> units;  // compressed
  size_t packed = 0;
  Corpus() {
    static const char* const words[] = {"recover ", "cluster ", "the ", "record ", "stream ", "data\n", "NTFS ",
                                        "unit ",    "folder ",  "file ", "0123 ",   "run ",    "size "};
    std::mt19937 rng(7);
    std::vector<std::byte> plain;
    plain.reserve(kUnit);
    for (size_t at = 0; at < kTotal; at += kUnit) {
      plain.clear();
      while (plain.size() < kUnit) {
        for (const char* c = words[rng() % 13]; *c != 0 && plain.size() < kUnit; ++c) {
          plain.push_back(static_cast<std::byte>(*c));
        }
      }
      units.push_back(quorvan::testing::lznt1_compress(plain));
      packed += units.back().size();
    }
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t decode_all(std::vector<std::byte>& out) {
  size_t produced = 0;
  for (const auto& unit : corpus().units) produced += quorvan::lznt1_decompress(unit, out).produced;
  return produced;
}

void BM_Lznt1DecompressText(benchmark::State& state) {
  std::vector<std::byte> out(kUnit);
  (void)corpus();  // compress outside the timed loop
  size_t total = 0;
  for (auto _ : state) {
    total += decode_all(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["ratio"] = static_cast<double>(kTotal) / static_cast<double>(corpus().packed);
}
BENCHMARK(BM_Lznt1DecompressText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The figure on its own: best of five passes over the corpus, in process CPU time (the machine may be
  // shared; wall time would measure the neighbours).
  std::vector<std::byte> out(kUnit);
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const double start = cpu_seconds();
    const size_t produced = decode_all(out);
    const double took = cpu_seconds() - start;
    if (took > 0) best = std::max(best, static_cast<double>(produced) / 1e6 / took);
  }
  std::printf("LZNT1 decompression: %.0f MB/s (text-like data, ratio %.2f)\n", best,
              static_cast<double>(kTotal) / static_cast<double>(corpus().packed));
  return 0;
}
