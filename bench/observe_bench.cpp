// What counting one API answer costs on its own: today's counter (one relaxed atomic add) against
// the latency histogram (prometheus-cpp: a short mutex and two atomic adds), on one thread and on
// two threads sharing the same series, as the two I/O threads do. The clock read that timing an
// answer needs is measured apart. The end-to-end figure is bench/request_metrics.sh's.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/counters.h"
#include "core/operator_metrics.h"

namespace {

tarvo::ApiRequestCounters& counters() {
  static tarvo::ApiRequestCounters shared;
  return shared;
}

tarvo::OperatorMetrics& metrics() {
  static tarvo::OperatorMetrics shared;
  return shared;
}

void CountAnswer(benchmark::State& state) {
  for (auto _ : state) counters().count(0, 200);
}

void ObserveAnswerTime(benchmark::State& state) {
  const auto elapsed = std::chrono::microseconds(80);
  for (auto _ : state) metrics().observeRequest(tarvo::RouteClass::Check, elapsed);
}

void ReadSteadyClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}

BENCHMARK(CountAnswer)->Threads(1)->Threads(2);
BENCHMARK(ObserveAnswerTime)->Threads(1)->Threads(2);
BENCHMARK(ReadSteadyClock);

}  // namespace

BENCHMARK_MAIN();
