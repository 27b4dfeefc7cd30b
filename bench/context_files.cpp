// Reading five approved 5 MiB files for a page: the read of the context-file command (canonical
// path, approval, plain-file checks, capped read, Base64, the JSON answer) against `base64 -w0`
// over the same files, each spawned and its output read whole. Peak resident memory of both is
// reported (this process's own peak for ours, the largest child's for the peer).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/commands/context_file_commands.h"
#include "model/command_answers.h"
#include "ratio_reporter.h"

namespace {

using namespace voxella;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 5;
constexpr std::size_t kFileBytes = std::size_t{5} << 20;

// The pid in the folder name keeps two runs at the same time from sharing or deleting each other's
// files.
struct Files {
  fs::path dir = fs::temp_directory_path() / ("voxella-bench-context-" + std::to_string(::getpid()));
  std::vector<std::string> paths;
  std::set<fs::path> approved;

  Files() {
    fs::create_directories(dir);
    // The fixed seed gives the same file contents on every run.
    std::mt19937 rng(11);
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < kFiles; ++i) {
      for (auto& b : bytes) b = static_cast<char>(rng());
      const fs::path path = dir / ("file" + std::to_string(i) + ".pdf");
      // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
      // closed before anything reads it.
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      paths.push_back(path.string());
      // fs::canonical throws for a path that does not exist, so the file has to be written first.
      approved.insert(fs::canonical(path));
    }
  }
  ~Files() {
    // The error_code overload does not throw; an exception leaving a destructor would end the
    // process.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, then shared until the
// process exits.
Files& files() {
  static Files f;
  return f;
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. For RUSAGE_CHILDREN it covers only
// children already waited for.
double peak_mib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadContextFiles(benchmark::State& state) {
  Files& f = files();
  std::size_t answered = 0;
  for (auto _ : state) {
    auto read = app::commands::read_approved_files(f.paths, f.approved);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    auto json = model::context_files_to_json(*read);
    answered = json ? json->size() : 0;
    benchmark::DoNotOptimize(answered);
  }
  state.counters["answer_mib"] = static_cast<double>(answered) / (1 << 20);
  state.counters["peak_rss_mib"] = peak_mib(RUSAGE_SELF);
}

void BM_Base64Peer(benchmark::State& state) {
  Files& f = files();
  std::size_t answered = 0;
  std::string out(1 << 16, '\0');
  for (auto _ : state) {
    // Starting from zero on each pass makes answer_mib the size of one pass: 5,242,880 bytes
    // encode to 6,990,508 characters, so five files give about 33.3 MiB.
    answered = 0;
    for (const auto& path : f.paths) {
      const std::string command = "base64 -w0 '" + path + "'";
      FILE* pipe = ::popen(command.c_str(), "r");
      if (!pipe) {
        state.SkipWithError("base64 could not be started");
        return;
      }
      std::string encoded;
      // fread returns 0 at the end of the pipe; only the first n bytes of the reused buffer belong
      // to the current read.
      for (std::size_t n; (n = std::fread(out.data(), 1, out.size(), pipe)) > 0;) encoded.append(out.data(), n);
      ::pclose(pipe);
      answered += encoded.size();
      benchmark::DoNotOptimize(encoded);
    }
  }
  state.counters["answer_mib"] = static_cast<double>(answered) / (1 << 20);
  state.counters["child_peak_rss_mib"] = peak_mib(RUSAGE_CHILDREN);
}

// The peer's work happens in child processes, which this process's CPU time would leave out, so
// both are measured by wall clock. UseRealTime also adds the "/real_time" suffix that the ratio
// table in main must spell out.
BENCHMARK(BM_ReadContextFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Base64Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv, {{"read_context_files / base64 -w0", "BM_ReadContextFiles/real_time", "BM_Base64Peer/real_time"}});
}
