// Sequential read throughput of a drive's reader over an image file, in 1 MiB requests.
// The image is $QUORVAN_BENCH_IMAGE (scripts/run-benchmarks.sh makes a page-cached 1 GiB one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "storage/path_reader.h"

namespace {

void BM_ImageReaderSequential1MiB(benchmark::State& state) {
  const char* path = std::getenv("QUORVAN_BENCH_IMAGE");
  if (path == nullptr) {
    state.SkipWithError("set QUORVAN_BENCH_IMAGE to an image file");
    return;
  }
  quorvan::Ref<quorvan::Drive> drive = quorvan::open_image_file(path);
  if (!drive) {
    state.SkipWithError("cannot open the image");
    return;
  }
  quorvan::Ref<quorvan::Reader> reader = drive->reader(quorvan::ReaderKind::ReadOnly);
  const int64_t size = reader->size();
  constexpr uint32_t kChunk = 1 << 20;
  // Page-aligned, as callers that care about speed allocate their buffers.
  std::unique_ptr<std::byte, decltype(&std::free)> buffer(
      static_cast<std::byte*>(std::aligned_alloc(4096, kChunk)), &std::free);
  int64_t total = 0;
  for (auto _ : state) {
    for (int64_t pos = 0; pos < size; pos += kChunk) {
      const uint32_t n = reader->read(buffer.get(), pos, kChunk);
      if (n == 0) break;
      total += n;
    }
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_ImageReaderSequential1MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
