// The launcher's one HTTPS set-up against the stand-in cabinet site over real TLS: what it lets
// through and what it refuses (the scheme, redirects, certificates), the time rule each kind of
// wait asks libcurl for, and an option curl refuses.
#include "platform/https.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/cabinet_site.h"

namespace kv::platform {
namespace {

std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct exchanged {
  bool set = false;  // set_https_exchange took every option
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

exchanged exchange(const std::string& url, const https_rules& rules,
                   const curl_option_refusal& refuse = {}) {
  exchanged seen;
  curl_handle handle;
  if (handle.get() == nullptr) return seen;
  char error_text[CURL_ERROR_SIZE] = {};
  seen.set = set_https_exchange(handle.get(), url, rules, error_text, refuse);
  if (!seen.set) return seen;
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &seen.body);
  seen.code = curl_easy_perform(handle.get());
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &seen.status);
  return seen;
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/cabinet/to-https", "/cabinet/to-http"}) {
      std::string target = std::string(path) == "/cabinet/to-https"
                               ? site_.origin() + "/cabinet/landing"
                               : "http://127.0.0.1:" + std::to_string(site_.port()) + "/cabinet/";
      ASSERT_TRUE(site_.override_answer({{"path", path},
                                         {"status", 302},
                                         {"headers", {{"Location", target}}},
                                         {"body", "moved"}}));
    }
    ASSERT_TRUE(site_.override_answer({{"path", "/cabinet/landing"}, {"body", "landed"}}));
  }

  https_rules trusting(long redirects = 0) const {
    https_rules rules;
    rules.ca_file = test::cabinet_site::ca_file();
    rules.redirects = redirects;
    return rules;
  }

  test::cabinet_site site_;
};

TEST_F(Https, LetsThroughHttpsAloneWithTheTrustedCertificate) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(site_.port());
  struct {
    const char* name;
    std::string url;
    https_rules rules;
    CURLcode code;
    long status;
    const char* body;
    const char* logged;  // the path of the last request the site saw, "" for none
  } cases[] = {
      {"https, trusted", site_.origin() + "/cabinet/landing", trusting(), CURLE_OK, 200, "landed",
       "/cabinet/landing"},
      {"https, system roots only", site_.origin() + "/cabinet/landing", https_rules{},
       CURLE_PEER_FAILED_VERIFICATION, 0, "", ""},
      {"plain http", plain + "/cabinet/", trusting(5), CURLE_UNSUPPORTED_PROTOCOL, 0, "", ""},
      {"https redirect handed back", site_.origin() + "/cabinet/to-https", trusting(0), CURLE_OK,
       302, "moved", "/cabinet/to-https"},
      {"https redirect followed", site_.origin() + "/cabinet/to-https", trusting(5), CURLE_OK, 200,
       "landed", "/cabinet/landing"},
      {"redirect to http refused", site_.origin() + "/cabinet/to-http", trusting(5),
       CURLE_UNSUPPORTED_PROTOCOL, 302, "", "/cabinet/to-http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.clear_log();
    exchanged seen = exchange(c.url, c.rules);
    ASSERT_TRUE(seen.set);
    EXPECT_EQ(seen.code, c.code) << curl_easy_strerror(seen.code);
    EXPECT_EQ(seen.status, c.status);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(seen.body, c.body);
    }
    nlohmann::json log = site_.log();
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(log.size(), 0u) << log.dump();
    } else {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back()["path"], c.logged);
    }
  }
}

// The refusal seam sees every option asked for: each kind of wait asks for its own limits.
TEST_F(Https, EachWaitAsksForItsOwnLimits) {
  struct {
    const char* name;
    https_wait wait;
    long redirects;
    std::set<int> asked;
    std::set<int> not_asked;
  } cases[] = {
      {"whole exchange",
       https_wait::whole_exchange,
       0,
       {CURLOPT_CONNECTTIMEOUT_MS, CURLOPT_TIMEOUT_MS, CURLOPT_PROTOCOLS_STR,
        CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_NOSIGNAL, CURLOPT_CAINFO, CURLOPT_FOLLOWLOCATION},
       {CURLOPT_LOW_SPEED_LIMIT, CURLOPT_LOW_SPEED_TIME, CURLOPT_MAXREDIRS}},
      {"while arriving",
       https_wait::while_arriving,
       5,
       {CURLOPT_CONNECTTIMEOUT_MS, CURLOPT_LOW_SPEED_LIMIT, CURLOPT_LOW_SPEED_TIME,
        CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_NOSIGNAL, CURLOPT_CAINFO,
        CURLOPT_FOLLOWLOCATION, CURLOPT_MAXREDIRS},
       {CURLOPT_TIMEOUT_MS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> asked;
    https_rules rules = trusting(c.redirects);
    rules.wait = c.wait;
    exchanged seen = exchange(site_.origin() + "/cabinet/landing", rules, [&](int option) {
      asked.insert(option);
      return false;
    });
    EXPECT_TRUE(seen.set);
    EXPECT_EQ(seen.status, 200);
    for (int option : c.asked) EXPECT_TRUE(asked.contains(option)) << option;
    for (int option : c.not_asked) EXPECT_FALSE(asked.contains(option)) << option;
  }
}

TEST(HttpsRules, TheLimitsAreFourteenSecondsUnlessGiven) {
  https_rules rules;
  EXPECT_EQ(rules.limit, std::chrono::seconds(14));
  EXPECT_EQ(rules.stall, std::chrono::seconds(14));
  EXPECT_EQ(rules.wait, https_wait::whole_exchange);
  EXPECT_EQ(rules.redirects, 0);
}

TEST_F(Https, AnOptionCurlRefusesIsReportedAndNothingIsSent) {
  for (int refused : {CURLOPT_URL, CURLOPT_PROTOCOLS_STR, CURLOPT_CAINFO, CURLOPT_TIMEOUT_MS}) {
    SCOPED_TRACE(refused);
    site_.clear_log();
    exchanged seen = exchange(site_.origin() + "/cabinet/landing", trusting(),
                              [refused](int option) { return option == refused; });
    EXPECT_FALSE(seen.set);
    EXPECT_EQ(site_.log().size(), 0u);
  }
}

}  // namespace
}  // namespace kv::platform
