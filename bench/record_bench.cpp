// Encoding and decoding the delivery example record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <new>

#include "core/notification.h"

namespace {

// Counts calls to the replaced global operator new below, letting BM_Encode report heap
// allocations per iteration. The increment is unsynchronised, so the figure relies on a single
// allocating thread.
size_t allocations = 0;

nr::Notification example() {
  nr::Notification n;
  n.ID = "a91";
  n.Details = "Ann & Bob liked <this>";
  n.MainUID = "u42";
  n.TargetID = "p7";
  n.CraetedAt = nr::Time::fromUnixLocal(1700000000);
  n.user = {"Ann", "ann.png"};
  return n;
}

void BM_Encode(benchmark::State& state) {
  const nr::Notification n = example();
  std::string out;
  // Reserved before the counter is sampled, so this buffer's initial allocation stays out of
  // allocs/op.
  out.reserve(512);
  size_t before = allocations;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(nr::encodeNotification(n, out));
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  std::string text;
  (void)nr::encodeNotification(example(), text);
  // Reused across iterations, so later passes decode into an already populated record.
  nr::Notification n;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nr::decodeNotification(text, n));
  }
}
BENCHMARK(BM_Decode);

void BM_LocalTime(benchmark::State& state) {
  int64_t s = 1700000000;
  for (auto _ : state) benchmark::DoNotOptimize(nr::Time::fromUnixLocal(s++));
}
BENCHMARK(BM_LocalTime);

}  // namespace

void* operator new(size_t size) {
  ++allocations;
  // malloc(0) may return null, which would wrongly throw bad_alloc, so a zero size requests one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  // Overwrite flag 0 keeps a TZ already set in the environment; Berlin is only the default.
  setenv("TZ", "Europe/Berlin", 0);
  tzset();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
