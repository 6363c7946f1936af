// Time of one kept-alive fetch of the phone script through the gateway (plain HTTP to the page
// server, which fetches it from the cabinet over HTTPS, rewrites it and answers), beside a
// kept-alive HTTPS fetch of the same file from the same cabinet, both with libcurl, in the same
// run: the two fetches alternate, so that a change of load on the machine meets both alike, and the
// medians are compared. scripts/bench starts the cabinet stand-in and kv-page-server and
// passes:
//   KV_BENCH_GATEWAY_URL  http://127.0.0.1:PORT/1/home/TOKEN/phone.js
//   KV_BENCH_DIRECT_URL   https://127.0.0.1:PORT/cabinet/phone.js
//   KV_BENCH_CA_FILE      the stand-in's CA
// The rewrite alone is timed as well, on the fetched script, beside a plain copy of it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gateway/phone_rewrite.h"
#include "ratio_report.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One libcurl handle kept for the whole benchmark, so its connection stays alive between fetches.
class fetcher {
 public:
  fetcher(const std::string& url, bool through_gateway) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    std::string ca = environment("KV_BENCH_CA_FILE");
    if (!ca.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    // The worlds answer only requests for the page server's own host, whatever port it is on.
    if (through_gateway) headers_ = curl_slist_append(headers_, "Host: 127.0.0.1:39765");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  ~fetcher() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  fetcher(const fetcher&) = delete;
  fetcher& operator=(const fetcher&) = delete;

  // The body of one 200 answer, or nullopt.
  std::optional<std::string> fetch() {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::nullopt;
    return body_;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

using clock_type = std::chrono::steady_clock;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Alternating kept-alive fetches through the gateway and directly, `pairs` of each, the order
// within a pair switching every time. Prints the medians and their ratio; false when a fetch
// failed or no URL was given.
bool compare_fetches(int pairs) {
  std::string gateway_url = environment("KV_BENCH_GATEWAY_URL");
  std::string direct_url = environment("KV_BENCH_DIRECT_URL");
  if (gateway_url.empty() || direct_url.empty()) return false;
  fetcher gateway(gateway_url, true);
  fetcher direct(direct_url, false);
  std::vector<double> through_gateway, direct_https;
  std::size_t gateway_bytes = 0, direct_bytes = 0;
  auto timed = [](fetcher& client, std::vector<double>* samples, std::size_t& bytes) {
    auto start = clock_type::now();
    std::optional<std::string> body = client.fetch();
    auto took = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    if (!body) return false;
    bytes = body->size();
    if (samples != nullptr) samples->push_back(took);
    return true;
  };
  // The first fetches open the connections and warm both servers.
  for (int i = 0; i < 5; ++i) {
    if (!timed(gateway, nullptr, gateway_bytes) || !timed(direct, nullptr, direct_bytes))
      return false;
  }
  for (int i = 0; i < pairs; ++i) {
    bool ok = i % 2 == 0 ? timed(gateway, &through_gateway, gateway_bytes) &&
                               timed(direct, &direct_https, direct_bytes)
                         : timed(direct, &direct_https, direct_bytes) &&
                               timed(gateway, &through_gateway, gateway_bytes);
    if (!ok) return false;
  }
  double ours = median_ms(through_gateway);
  double peer = median_ms(direct_https);
  std::printf("\n%-44s %12s  %12s  %7s\n", "phone script, median of alternating fetches", "gateway",
              "direct", "ratio");
  std::printf("%-44s %9.3f ms  %9.3f ms  %6.2fx\n", "time per fetch", ours, peer, ours / peer);
  std::printf("%-44s %12zu  %12zu\n", "bytes per answer", gateway_bytes, direct_bytes);
  std::fflush(stdout);
  return true;
}

const std::string& fetched_script() {
  static const std::string script = [] {
    fetcher client(environment("KV_BENCH_DIRECT_URL"), false);
    return client.fetch().value_or(std::string());
  }();
  return script;
}

void phone_rewrite(benchmark::State& state) {
  const std::string& script = fetched_script();
  if (script.empty()) return state.SkipWithError("the fetch failed");
  for (auto _ : state) {
    std::string rewritten = kv::gateway::rewrite_phone_script(script);
    benchmark::DoNotOptimize(rewritten.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
void plain_copy(benchmark::State& state) {
  const std::string& script = fetched_script();
  if (script.empty()) return state.SkipWithError("the fetch failed");
  for (auto _ : state) {
    std::string copy = script;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

BENCHMARK(phone_rewrite)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(plain_copy)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Milliseconds per iteration.
std::optional<double> time_of(const benchmark::BenchmarkReporter::Run& run) {
  if (run.iterations == 0) return std::nullopt;
  return run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
         benchmark::GetTimeUnitMultiplier(run.time_unit);
}

std::optional<double> figure(const kv::bench::run_figures& times, const std::string& family) {
  for (const auto& [name, time] : times) {
    if (name.substr(0, name.find('/')) == family) return time;
  }
  return std::nullopt;
}

void print_pair(const kv::bench::run_figures& times, const char* label, const std::string& ours,
                const std::string& peer) {
  auto a = figure(times, ours);
  auto b = figure(times, peer);
  if (!a || !b || *b <= 0) return;
  std::printf("%-34s %9.3f ms  %9.3f ms  %6.2fx\n", label, *a, *b, *a / *b);
}

void print_ratios(const kv::bench::run_figures& times) {
  std::printf("\n%-34s %12s  %12s  %7s\n", "time per phone script", "ours", "peer", "ratio");
  print_pair(times, "rewrite / plain copy", "phone_rewrite", "plain_copy");
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string pairs = environment("KV_BENCH_PAIRS");
  if (!compare_fetches(pairs.empty() ? 300 : std::atoi(pairs.c_str()))) {
    std::printf("gateway against direct fetch: not measured (a fetch failed or no URL given)\n");
  }
  kv::bench::ratio_reporter reporter(time_of, print_ratios);
  int status = kv::bench::run_benchmarks(argc, argv, reporter);
  curl_global_cleanup();
  return status;
}
