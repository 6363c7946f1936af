// The launcher's install check (read the installed launch service whole, SHA-256 of its bytes)
// on a file of the real image's size, against two command-line peers over the same file, measured
// in the same run: coreutils' sha256sum and OpenSSL's dgst (the same hash code as ours, streamed).
// The ratios show what reading the file whole costs beside streaming it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/sha256.h"
#include "ratio_report.h"

namespace {

constexpr std::size_t kImageSize = 26'589'184;  // the real launch service image

const std::string& image_path() {
  static const std::string path = [] {
    std::string name = "/tmp/kv-install-check-bench.bin";
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < kImageSize; written += block.size()) {
      file.write(block.data(),
                 static_cast<std::streamsize>(std::min(block.size(), kImageSize - written)));
    }
    return name;
  }();
  return path;
}

void install_check(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = kv::platform::read_file(image_path(), kv::platform::real_system());
    if (!bytes) return state.SkipWithError("read failed");
    std::string digest = kv::platform::sha256_hex(*bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

// Runs `command` (which prints a 64-digit digest first) once per iteration.
void command_peer(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return state.SkipWithError("the peer did not start");
    char digest[65] = {};
    std::size_t got = std::fread(digest, 1, 64, pipe);
    if (pclose(pipe) != 0 || got != 64) return state.SkipWithError("the peer failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

void sha256sum_peer(benchmark::State& state) {
  command_peer(state, "sha256sum " + image_path());
}
void openssl_peer(benchmark::State& state) {
  command_peer(state, "openssl dgst -sha256 -r " + image_path());
}

BENCHMARK(install_check)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(sha256sum_peer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(openssl_peer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

std::optional<double> time_of_run(const benchmark::BenchmarkReporter::Run& run) {
  return run.GetAdjustedRealTime();
}

// The install check's time as a multiple of each peer's.
void print_ratios(const kv::bench::run_figures& times) {
  auto time_of = [&](const std::string& family) {
    auto found = times.find(family + "/min_time:1.000/real_time");
    return found == times.end() ? 0 : found->second;
  };
  const double ours = time_of("install_check");
  if (ours <= 0) return;
  std::printf("\ninstall check of a 26 MB file: %.1f ms\n", ours);
  for (const char* peer : {"sha256sum_peer", "openssl_peer"}) {
    const double theirs = time_of(peer);
    if (theirs > 0)
      std::printf("  against %-15s %7.1f ms  ratio %.2f\n", peer, theirs, ours / theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kv::bench::ratio_reporter reporter(time_of_run, print_ratios);
  if (int status = kv::bench::run_benchmarks(argc, argv, reporter); status != 0) return status;
  std::remove(image_path().c_str());
  return 0;
}
