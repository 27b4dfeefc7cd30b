// Command routing: the dispatcher's name lookup over the 89 command names and 89 near misses
// (a capital first letter, a trailing blank, one byte short, one byte changed), in ns per call,
// beside a gperf perfect hash of the same names doing the same membership test. A counting
// operator new checks that routing allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/commands/command_table.h"
#include "ratio_reporter.h"

#if VOXELLA_HAVE_GPERF
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "command_names_gperf.h"
#pragma GCC diagnostic pop
#endif

namespace {

using voxella::app::commands::command_table;
using voxella::app::commands::find_command;

std::atomic<std::uint64_t> g_allocations{0};

// The names and their near misses, interleaved, so both answers are exercised evenly.
std::vector<std::string> probe_names() {
  std::vector<std::string> names;
  std::size_t i = 0;
  for (const auto& row : command_table()) {
    std::string name(row.name);
    names.push_back(name);
    std::string miss = name;
    switch (i++ % 4) {
      case 0:
        miss[0] = static_cast<char>(miss[0] - 'a' + 'A');
        break;
      case 1:
        miss += ' ';
        break;
      case 2:
        miss.pop_back();
        break;
      default:
        miss[miss.size() / 2] = '#';
        break;
    }
    names.push_back(miss);
  }
  return names;
}

void BM_Route_Ours(benchmark::State& state) {
  const auto names = probe_names();
  std::size_t found = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& n : names) found += find_command(n) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - before);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_Route_Ours);

#if VOXELLA_HAVE_GPERF
void BM_Route_Gperf(benchmark::State& state) {
  const auto names = probe_names();
  // The peer must know exactly the table's names, or the comparison means nothing.
  for (const auto& row : command_table()) {
    if (!CommandNamesPerfectHash::find(row.name.data(), row.name.size())) {
      state.SkipWithError("the gperf key file lacks a table name");
      return;
    }
  }
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& n : names) found += CommandNamesPerfectHash::find(n.data(), n.size()) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_Route_Gperf);
#endif

}  // namespace

// g++ 12 cannot see that these replace the global pair together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(argc, argv, {{"ours/gperf 178 names", "BM_Route_Ours", "BM_Route_Gperf"}});
}
