// Time of one kept-alive fetch of the phone script through the gateway (plain HTTP to the page
// server, which fetches it from the cabinet over HTTPS, rewrites it and answers), beside a
// kept-alive HTTPS fetch of the same file from the same cabinet, both with libcurl, in the same
// run: once for a script that repeats (the gateway may answer with the rewrite it kept) and once
// for one that is new at each fetch (the stand-in's changing mode: every answer rewritten). All
// fetches alternate, so that a change of load on the machine meets every figure alike, and the
// medians are compared with their goals. scripts/bench starts the cabinet stand-in and
// kv-page-server and passes:
//   KV_BENCH_GATEWAY_URL           http://127.0.0.1:PORT/1/home/TOKEN/phone.js
//   KV_BENCH_DIRECT_URL            https://127.0.0.1:PORT/cabinet/phone.js
//   KV_BENCH_CHANGING_GATEWAY_URL  the same for the world whose script changes (optional)
//   KV_BENCH_CHANGING_DIRECT_URL
//   KV_BENCH_CA_FILE               the stand-in's CA
//   KV_BENCH_BASELINE_GATEWAY_URL, KV_BENCH_BASELINE_CHANGING_GATEWAY_URL
//                                  the same through another build's page server (optional),
//                                  fetched in the same rounds as this build's
// The rewrite alone is timed as well, on the fetched script: in one scan, entry by entry as the
// table reads (each entry a scan and a copy), what is left of it after a scan on arrival, and a
// plain copy of it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// One kind of script fetched through the gateway and directly, with the goal of their ratio.
struct fetch_pair {
  fetch_pair(const char* label_text, double most, const std::string& gateway_url,
             const std::string& direct_url)
      : label(label_text), goal(most), gateway(gateway_url, true), direct(direct_url, false) {}

  const char* label;
  double goal;  // the largest ratio of gateway to direct that meets it
  fetcher gateway;
  fetcher direct;
  std::vector<double> through_gateway, direct_https;
  std::size_t gateway_bytes = 0, direct_bytes = 0;
  std::string first_direct, last_direct;  // the beginnings of two direct answers
};

// Alternating kept-alive fetches through the gateway and directly, `rounds` of each for every
// kind of script, the order within a pair switching every time. Prints the medians, their ratios
// and whether each goal is met; false when a fetch failed or no URL was given.
bool compare_fetches(int rounds) {
  std::string gateway_url = environment("KV_BENCH_GATEWAY_URL");
  std::string direct_url = environment("KV_BENCH_DIRECT_URL");
  if (gateway_url.empty() || direct_url.empty()) return false;
  std::vector<std::unique_ptr<fetch_pair>> pairs;
  pairs.push_back(
      std::make_unique<fetch_pair>("script that repeats", 1.3, gateway_url, direct_url));
  std::string changing_gateway = environment("KV_BENCH_CHANGING_GATEWAY_URL");
  std::string changing_direct = environment("KV_BENCH_CHANGING_DIRECT_URL");
  if (!changing_gateway.empty() && !changing_direct.empty()) {
    pairs.push_back(std::make_unique<fetch_pair>("script new at each fetch", 1.4, changing_gateway,
                                                 changing_direct));
  }
  std::string baseline = environment("KV_BENCH_BASELINE_GATEWAY_URL");
  if (!baseline.empty()) {
    pairs.push_back(
        std::make_unique<fetch_pair>("baseline: script that repeats", 1.3, baseline, direct_url));
  }
  std::string changing_baseline = environment("KV_BENCH_BASELINE_CHANGING_GATEWAY_URL");
  if (!changing_baseline.empty() && !changing_direct.empty()) {
    pairs.push_back(std::make_unique<fetch_pair>("baseline: script new at each fetch", 1.4,
                                                 changing_baseline, changing_direct));
  }
  auto timed = [](fetcher& client, std::vector<double>* samples, std::size_t& bytes,
                  std::string* beginning) {
    auto start = clock_type::now();
    std::optional<std::string> body = client.fetch();
    auto took = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    if (!body) return false;
    bytes = body->size();
    if (samples != nullptr) samples->push_back(took);
    if (beginning != nullptr) *beginning = body->substr(0, 64);
    return true;
  };
  auto fetch_both = [&](fetch_pair& pair, bool gateway_first, bool counted) {
    auto gateway = [&] {
      return timed(pair.gateway, counted ? &pair.through_gateway : nullptr, pair.gateway_bytes,
                   nullptr);
    };
    auto direct = [&] {
      return timed(pair.direct, counted ? &pair.direct_https : nullptr, pair.direct_bytes,
                   &pair.last_direct);
    };
    return gateway_first ? gateway() && direct() : direct() && gateway();
  };
  // The first fetches open the connections and warm the servers.
  for (int i = 0; i < 5; ++i) {
    for (auto& pair : pairs) {
      if (!fetch_both(*pair, true, false)) return false;
      if (i == 0) pair->first_direct = pair->last_direct;
    }
  }
  for (int i = 0; i < rounds; ++i) {
    for (auto& pair : pairs) {
      if (!fetch_both(*pair, i % 2 == 0, true)) return false;
    }
  }
  std::printf("\n%-44s %12s  %12s  %7s  %s\n", "phone script, median of alternating fetches",
              "gateway", "direct", "ratio", "goal");
  for (const auto& pair : pairs) {
    double ours = median_ms(pair->through_gateway);
    double peer = median_ms(pair->direct_https);
    double ratio = ours / peer;
    std::printf("%-44s %9.3f ms  %9.3f ms  %6.2fx  at most %.1fx: %s\n", pair->label, ours, peer,
                ratio, pair->goal, ratio <= pair->goal ? "met" : "NOT met");
    std::printf("%-44s %12zu  %12zu  %s\n", "  bytes per answer", pair->gateway_bytes,
                pair->direct_bytes,
                pair->first_direct == pair->last_direct ? "(the same at every fetch)"
                                                        : "(changed between fetches)");
  }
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
// What is left of the rewrite once the script has arrived, scanned as it came in pieces of 16 KiB
// (the size of a TLS record): the time after its last byte.
void phone_rewrite_after_arrival(benchmark::State& state) {
  const std::string& script = fetched_script();
  if (script.empty()) return state.SkipWithError("the fetch failed");
  std::string rewritten;
  for (auto _ : state) {
    state.PauseTiming();
    kv::gateway::replacement_scan scan(kv::gateway::phone_replacements());
    for (std::size_t arrived = 16384; arrived < script.size(); arrived += 16384) {
      scan.advance(std::string_view(script).substr(0, arrived));
    }
    state.ResumeTiming();
    kv::gateway::rewrite_phone_script(script, {}, rewritten, scan);
    benchmark::DoNotOptimize(rewritten.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
// The table as it reads: each entry a scan of the whole script and a copy of it.
void phone_rewrite_entry_by_entry(benchmark::State& state) {
  const std::string& script = fetched_script();
  if (script.empty()) return state.SkipWithError("the fetch failed");
  const auto table = kv::gateway::phone_replacements();
  for (auto _ : state) {
    std::string rewritten = script;
    for (const auto& entry : table) {
      rewritten = kv::gateway::apply_replacement(std::move(rewritten), entry);
    }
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
BENCHMARK(phone_rewrite_after_arrival)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(phone_rewrite_entry_by_entry)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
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
  print_pair(times, "rewrite / entry by entry", "phone_rewrite", "phone_rewrite_entry_by_entry");
  print_pair(times, "rewrite after arrival / rewrite", "phone_rewrite_after_arrival",
             "phone_rewrite");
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
