// Verifying a 256 MiB update package: our minisign check (BLAKE2b-512 streamed from the file,
// then the two Ed25519 checks) against `minisign -Vm` on the same file, signature and key. Both
// read the file from the page cache after the first round. The peer's time includes starting
// its process (a few milliseconds), which the ratio line leaves in.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/base64.h"
#include "core/backend/minisign.h"
#include "ratio_reporter.h"
#include "support/temp_folder.h"

namespace {

using namespace voxella;

constexpr std::size_t kPackageBytes = std::size_t{256} << 20;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One key pair of the minisign tool and a package it signed, made once.
struct Package {
  test_support::TempFolder temp{"voxella-bench-update-"};
  std::filesystem::path file = temp.path() / "package.exe";
  std::filesystem::path pub = temp.path() / "key.pub";
  std::filesystem::path sec = temp.path() / "key.sec";
  std::filesystem::path sig = temp.path() / "package.exe.minisig";
  bool ready = false;

  Package() {
    std::mt19937_64 rng(7);
    {
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t done = 0; done < kPackageBytes; done += block.size()) {
        for (auto& c : block) c = static_cast<char>(rng());
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    const std::string keygen = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1";
    const std::string sign = "minisign -S -s '" + sec.string() + "' -m '" + file.string() + "' -x '" + sig.string() +
                             "' -t 'version:1.0.0' >/dev/null 2>&1";
    ready = std::system(keygen.c_str()) == 0 && std::system(sign.c_str()) == 0;
  }
};

Package& package() {
  static Package p;
  return p;
}

void BM_OurVerify(benchmark::State& state) {
  Package& p = package();
  if (!p.ready) return state.SkipWithError("the minisign tool could not sign the package");
  const auto key = core::read_minisign_public_key(base::base64_encode(read_file(p.pub)));
  const auto signature = core::read_minisign_signature(base::base64_encode(read_file(p.sig)));
  if (!key || !signature) return state.SkipWithError("key or signature unreadable");
  for (auto _ : state) {
    if (!core::verify_minisign_file(p.file, *key, *signature)) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_OurVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignTool(benchmark::State& state) {
  Package& p = package();
  if (!p.ready) return state.SkipWithError("the minisign tool could not sign the package");
  const std::string verify = "minisign -Vm '" + p.file.string() + "' -x '" + p.sig.string() + "' -p '" +
                             p.pub.string() + "' -q >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(verify.c_str()) != 0) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_MinisignTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv, {{"verify 256 MiB vs minisign -Vm", "BM_OurVerify/real_time", "BM_MinisignTool/real_time"}});
}
