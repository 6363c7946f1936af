// Time of one kept-alive fetch of the phone script through the gateway (plain HTTP to the page
// server, which fetches it from the cabinet over HTTPS, rewrites it and answers), beside a
// kept-alive HTTPS fetch of the same file from the same cabinet, both with libcurl, in the same
// run. scripts/bench starts the cabinet stand-in and kv-bench-page-server and passes:
//   KV_BENCH_GATEWAY_URL  http://127.0.0.1:PORT/1/home/TOKEN/phone.js
//   KV_BENCH_DIRECT_URL   https://127.0.0.1:PORT/cabinet/phone.js
//   KV_BENCH_CA_FILE      the stand-in's CA
// The rewrite alone is timed as well, on the fetched script, beside a plain copy of it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

void run_fetches(benchmark::State& state, const char* variable, bool through_gateway) {
  std::string url = environment(variable);
  if (url.empty()) {
    state.SkipWithError("no URL given");
    return;
  }
  fetcher client(url, through_gateway);
  std::optional<std::string> first = client.fetch();  // opens the connection
  if (!first) {
    state.SkipWithError("the fetch failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::string> body = client.fetch();
    if (!body) {
      state.SkipWithError("a fetch failed");
      return;
    }
    bytes += body->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void through_gateway(benchmark::State& state) {
  run_fetches(state, "KV_BENCH_GATEWAY_URL", true);
}
void direct_https(benchmark::State& state) {
  run_fetches(state, "KV_BENCH_DIRECT_URL", false);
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

BENCHMARK(through_gateway)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(direct_https)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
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
  std::printf("\n%-34s %12s  %12s  %7s\n", "time per 1 MiB phone script", "ours", "peer", "ratio");
  print_pair(times, "gateway fetch / direct HTTPS", "through_gateway", "direct_https");
  print_pair(times, "rewrite / plain copy", "phone_rewrite", "plain_copy");
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kv::bench::ratio_reporter reporter(time_of, print_ratios);
  int status = kv::bench::run_benchmarks(argc, argv, reporter);
  curl_global_cleanup();
  return status;
}
