// The real OKX client against the loopback simulator: signing, refusals,
// headers and transport failures.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/errors.h"
#include "exchange/envelope.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"
#include "simulator/simulator.h"

namespace harbrook {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }

  std::unique_ptr<ExchangeApi> demo_client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim_.base_url(),
                          timeout};
    return make_exchange_client(options);
  }

  okxsim::Simulator sim_;
};

TEST(OkxSigning, MatchesTheDocumentedConstruction) {
  // Reference values computed independently with HMAC-SHA256 + Base64.
  const std::string secret = "22582BD0CFF14C41EDBF1AB98506286D";
  const std::string timestamp = "2020-12-08T09:08:57.715Z";
  EXPECT_EQ(okx_signature(secret, timestamp, "GET", "/api/v5/account/balance?ccy=BTC", ""),
            "HiZhvSfMtWJA3uUIVXV3a/bSXNPCWvYFXoGCVS8V4zY=");
  EXPECT_EQ(okx_signature(secret, timestamp, "POST", "/api/v5/account/set-leverage",
                          R"({"instId":"BTC-USDT-SWAP","lever":"5","mgnMode":"isolated"})"),
            "gybSS2L4WZ/ZCHxUuKO8PZIYYQR0UOP333GmJyjN2J8=");
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1607418537715));
  EXPECT_EQ(okx_timestamp(when), timestamp);
  EXPECT_EQ(okx_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1607418537005))),
            "2020-12-08T09:08:57.005Z");
}

TEST(OkxSigning, QueryStringKeepsOrderDropsEmptyAndEncodes) {
  EXPECT_EQ(okx_query_string(Json{{"instType", "SWAP"}, {"after", ""}, {"limit", "100"}}), "?instType=SWAP&limit=100");
  EXPECT_EQ(okx_query_string(Json{{"ordType", "conditional,oco"}}), "?ordType=conditional,oco");
  // Outside text can never add a field of its own.
  EXPECT_EQ(okx_query_string(Json{{"instId", "X&limit=1 ?"}}), "?instId=X%26limit%3D1%20%3F");
  EXPECT_EQ(okx_query_string(Json::object()), "");
}

TEST(Regions, TableAndOverride) {
  EXPECT_EQ(region_base_url("global").value(), "https://www.okx.com");
  EXPECT_EQ(region_base_url("eea").value(), "https://eea.okx.com");
  EXPECT_EQ(region_base_url("us").value(), "https://us.okx.com");
  EXPECT_FALSE(region_base_url("GLOBAL").has_value());
  // Demo trading: the global site has a host of its own, the others serve both modes.
  EXPECT_EQ(region_base_url("global", "demo").value(), "https://openapi.okx.com");
  EXPECT_EQ(region_base_url("eea", "demo").value(), "https://eea.okx.com");
  EXPECT_EQ(region_base_url("us", "demo").value(), "https://us.okx.com");
  EXPECT_FALSE(site_offers("https://us.okx.com", "POST", "/api/v5/account/set-leverage"));
  EXPECT_FALSE(site_offers("https://us.okx.com/", "POST", "/api/v5/account/set-leverage"));
  EXPECT_TRUE(site_offers("https://us.okx.com", "GET", "/api/v5/account/leverage-info"));
  EXPECT_TRUE(site_offers("https://eea.okx.com", "POST", "/api/v5/account/set-leverage"));
  EXPECT_TRUE(site_offers("https://openapi.okx.com", "POST", "/api/v5/account/set-leverage"));
  EXPECT_EQ(simulated_flag("live"), "0");
  EXPECT_EQ(simulated_flag("demo"), "1");
  unsetenv(kBaseUrlOverrideVariable);
  EXPECT_EQ(effective_base_url("https://eea.okx.com"), "https://eea.okx.com");
  setenv(kBaseUrlOverrideVariable, "http://127.0.0.1:9", 1);
  EXPECT_EQ(effective_base_url("https://eea.okx.com"), "http://127.0.0.1:9");
  unsetenv(kBaseUrlOverrideVariable);
}

TEST(Regions, OverrideOnlyForALoopbackAddress) {
  static const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:9", true},
      {"HTTP://127.0.0.1", true},
      {"https://127.255.0.3:443/", true},
      {"http://localhost:8080", true},
      {"http://LocalHost", true},
      {"http://[::1]:9", true},
      {"http://[::1]", true},
      {"https://www.okx.com", false},
      {"http://10.0.0.1:9", false},
      {"http://0.0.0.0:9", false},
      {"http://128.0.0.1", false},
      {"http://[::2]:9", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},  // a user part: the host is example.com
      {"http://example.com#@127.0.0.1", false},
      {"http://127.0.0.1:9/api", false},
      {"http://127.1", false},
      {"http://0x7f.0.0.1", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
    if (!*c.url) continue;
    setenv(kBaseUrlOverrideVariable, c.url, 1);
    if (c.loopback) {
      EXPECT_EQ(effective_base_url(kGlobalBaseUrl), c.url);
    } else {
      try {
        effective_base_url(kGlobalBaseUrl);
        ADD_FAILURE() << c.url;
      } catch (const ConflictError& e) {
        EXPECT_STREQ(e.what(), "HARBROOK_OKX_BASE_URL 只允许本机回环地址（127.0.0.0/8、::1、localhost）");
      }
    }
  }
  unsetenv(kBaseUrlOverrideVariable);
}

TEST_F(ClientTest, SignedDemoRequestIsAccepted) {
  auto client = demo_client();
  const Json answer = client->account_config(Json::object());
  ASSERT_TRUE(answer_ok(answer)) << answer.dump();
  EXPECT_EQ(answer["data"][0]["uid"], okxsim::kDefaultUid);
  EXPECT_EQ(answer["data"][0]["posMode"], "long_short_mode");

  const Json positions = client->positions(Json{{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}});
  EXPECT_TRUE(answer_ok(positions)) << positions.dump();

  const auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& headers = requests[0].headers;
  EXPECT_EQ(headers.at("x-simulated-trading"), "1");
  EXPECT_EQ(headers.at("ok-access-key"), okxsim::kDemoApiKey);
  EXPECT_EQ(headers.at("ok-access-passphrase"), "***");  // the simulator's log blanks it
  EXPECT_TRUE(std::regex_match(headers.at("ok-access-timestamp"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(requests[1].query, "instType=SWAP&instId=BTC-USDT-SWAP");
}

TEST_F(ClientTest, SignedPostWithBodyIsAccepted) {
  auto client = demo_client();
  const Json answer = client->set_leverage(Json{{"instId", "BTC-USDT-SWAP"}, {"lever", "5"}, {"mgnMode", "cross"}});
  ASSERT_TRUE(answer_ok(answer)) << answer.dump();
  EXPECT_EQ(sim_.leverage(okxsim::kDemoAccount, "BTC-USDT-SWAP"), 5);
  const auto requests = sim_.requests("set_leverage");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["lever"], "5");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // The simulator refuses a request naming Content-Type or a credential twice.
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_TRUE(answer_ok(client->positions(Json{{"instType", "SWAP"}})));
}

TEST_F(ClientTest, RefusalsCarryOkxCodes) {
  static const struct {
    const char* name;
    const char* key;
    const char* secret;
    const char* passphrase;
    const char* flag;
    int clock_offset_ms;
    const char* code;
  } cases[] = {
      {"wrong secret", okxsim::kDemoApiKey, "not-the-secret", okxsim::kDemoPassphrase, "1", 0, "50113"},
      {"wrong passphrase", okxsim::kDemoApiKey, okxsim::kDemoSecretKey, "wrong", "1", 0, "50105"},
      {"unknown key", "no-such-key", okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", 0, "50111"},
      {"stale timestamp", okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", 60000, "50102"},
      {"demo key sent as live", okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "0", 0, "50101"},
      {"live key sent as demo", okxsim::kLiveApiKey, okxsim::kLiveSecretKey, okxsim::kLivePassphrase, "1", 0, "50101"},
  };
  for (const auto& c : cases) {
    sim_.set_clock_offset(std::chrono::milliseconds(c.clock_offset_ms));
    auto client = make_exchange_client(ClientOptions{c.key, c.secret, c.passphrase, c.flag, sim_.base_url(),
                                                     std::chrono::seconds(10)});
    const Json answer = client->trading_balance(Json::object());
    EXPECT_FALSE(answer_ok(answer)) << c.name;
    EXPECT_EQ(answer_code(answer), c.code) << c.name << ": " << answer.dump();
    EXPECT_EQ(sim_.requests().back().status, 401) << c.name;
  }
}

TEST_F(ClientTest, LiveKeyWithLiveFlagIsAccepted) {
  auto client = make_exchange_client(ClientOptions{okxsim::kLiveApiKey, okxsim::kLiveSecretKey,
                                                   okxsim::kLivePassphrase, "0", sim_.base_url(),
                                                   std::chrono::seconds(10)});
  EXPECT_TRUE(answer_ok(client->trading_balance(Json::object())));
  EXPECT_EQ(sim_.requests().back().headers.at("x-simulated-trading"), "0");
}

TEST_F(ClientTest, PublicReadsSendNoCredentials) {
  auto client = make_exchange_client(ClientOptions{"", "", "", "1", sim_.base_url(), std::chrono::seconds(10)});
  EXPECT_TRUE(answer_ok(client->instruments(Json{{"instType", "SWAP"}})));
  const auto headers = sim_.requests().back().headers;
  EXPECT_EQ(headers.count("ok-access-key"), 0u);
  EXPECT_EQ(headers.count("ok-access-sign"), 0u);
  EXPECT_EQ(headers.at("x-simulated-trading"), "1");
}

TEST_F(ClientTest, OverrideVariableRedirectsEveryClient) {
  setenv(kBaseUrlOverrideVariable, sim_.base_url().c_str(), 1);
  auto client = make_exchange_client(ClientOptions{"", "", "", "0", kGlobalBaseUrl, std::chrono::seconds(10)});
  unsetenv(kBaseUrlOverrideVariable);
  EXPECT_TRUE(answer_ok(client->instruments(Json{{"instType", "FUTURES"}})));
  EXPECT_EQ(sim_.call_count("instruments"), 1);
}

TEST_F(ClientTest, OverrideToAnotherHostMakesNoClient) {
  // 0.0.0.0 reaches this machine's listeners, the simulator's too, yet it is
  // not a loopback address: a live client must not be sent there.
  const std::string url = "http://0.0.0.0:" + std::to_string(sim_.port());
  setenv(kBaseUrlOverrideVariable, url.c_str(), 1);
  EXPECT_THROW(make_exchange_client(ClientOptions{okxsim::kLiveApiKey, okxsim::kLiveSecretKey,
                                                  okxsim::kLivePassphrase, "0", kGlobalBaseUrl,
                                                  std::chrono::seconds(2)}),
               ConflictError);
  unsetenv(kBaseUrlOverrideVariable);
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ClientTest, TimeoutIsNamed) {
  okxsim::Fault fault;
  fault.kind = okxsim::Fault::Kind::kTimeout;
  fault.delay = std::chrono::seconds(3);
  sim_.inject_fault("positions", fault);
  auto client = demo_client(std::chrono::milliseconds(300));
  try {
    client->positions(Json::object());
    FAIL() << "no error";
  } catch (const ExchangeError& error) {
    EXPECT_EQ(error.kind(), ExchangeError::Kind::kTimeout);
    EXPECT_STREQ(error.kind_name(), "timeout");
    EXPECT_NE(std::string(error.what()).find("/api/v5/account/positions"), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find(okxsim::kDemoSecretKey), std::string::npos);
  }
  // The connection recovers for the next call.
  EXPECT_TRUE(answer_ok(client->positions(Json::object())));
}

TEST_F(ClientTest, MalformedBodyIsNamed) {
  okxsim::Fault fault;
  fault.kind = okxsim::Fault::Kind::kMalformedBody;
  sim_.inject_fault("trading_balance", fault);
  auto client = demo_client();
  try {
    client->trading_balance(Json::object());
    FAIL() << "no error";
  } catch (const ExchangeError& error) {
    EXPECT_EQ(error.kind(), ExchangeError::Kind::kBadResponse);
  }
}

TEST_F(ClientTest, ErrorCodeFaultIsReturnedAsTheEnvelope) {
  okxsim::Fault fault;
  fault.code = "50013";
  fault.msg = "Systems are busy. Please try again later.";
  fault.http_status = 503;
  sim_.inject_fault("pending_orders", fault);
  auto client = demo_client();
  EXPECT_EQ(answer_code(client->pending_orders(Json::object())), "50013");
  EXPECT_TRUE(answer_ok(client->pending_orders(Json::object())));  // only the next call
  EXPECT_EQ(sim_.call_count("pending_orders"), 2);
}

// A refusal for the rate limit did nothing on the exchange: the client waits
// out the window and sends the request again; a refusal that lasts comes back
// as the exchange's answer after a few windows.
TEST_F(ClientTest, RateLimitedAnswerIsSentAgainAfterTheWindow) {
  static const struct {
    int http_status;
    int times;
    const char* code;
    int calls;
  } cases[] = {{429, 1, "0", 2}, {200, 1, "0", 2}, {429, okxsim::Fault::kUntilCleared, "50011", kRateLimitedAttempts}};
  for (const auto& c : cases) {
    sim_.clear_faults();
    sim_.clear_requests();
    okxsim::Fault fault;
    fault.code = "50011";
    fault.msg = "Too Many Requests";
    fault.http_status = c.http_status;
    fault.times = c.times;
    // Funding balances: the shortest window (1 s) keeps the waits short.
    sim_.inject_fault("funding_balances", fault);
    auto client = demo_client();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_code(client->funding_balances(Json::object())), c.code) << c.http_status << " " << c.times;
    EXPECT_EQ(sim_.call_count("funding_balances"), c.calls);
    EXPECT_GE(std::chrono::steady_clock::now() - started, (c.calls - 1) * std::chrono::seconds(1));
  }
}

// The worker's and the console's clients of one account share its budget:
// together they send as fast as the limit allows and are never refused.
TEST_F(ClientTest, TwoClientsOfOneAccountAreNeverRefused) {
  ClientOptions trading{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim_.base_url(),
                        std::chrono::seconds(10)};
  ClientOptions console = trading;
  console.priority = RequestPriority::kBackground;
  auto worker_client = make_exchange_client(trading);
  auto console_client = make_exchange_client(console);
  std::atomic<int> ok{0};
  auto reads = [&](ExchangeApi& api) {
    for (int i = 0; i < 12; ++i) ok += answer_ok(api.positions(Json::object())) ? 1 : 0;
  };
  std::thread worker_thread(reads, std::ref(*worker_client));
  std::thread console_thread(reads, std::ref(*console_client));
  worker_thread.join();
  console_thread.join();
  EXPECT_EQ(ok.load(), 24);
  const Json stats = sim_.rate_stats()["positions"];
  EXPECT_EQ(stats["refused"], 0);
  EXPECT_EQ(stats["admitted"], 24);
  EXPECT_LE(stats["busiest"].get<int>(), 10);
}

// The United States site has no set-leverage endpoint: the client refuses to
// send it (the simulator stands in for the site's host) and reads leverage.
TEST_F(ClientTest, EndpointTheSiteLacksIsNeverSent) {
  setenv(kBaseUrlOverrideVariable, sim_.base_url().c_str(), 1);
  auto client = make_exchange_client(ClientOptions{okxsim::kDemoApiKey, okxsim::kDemoSecretKey,
                                                   okxsim::kDemoPassphrase, "1", kUsBaseUrl, std::chrono::seconds(10)});
  EXPECT_THROW(client->set_leverage(Json{{"instId", okxsim::kSeedSwap}, {"lever", "5"}, {"mgnMode", "cross"}}),
               ExchangeError);
  EXPECT_TRUE(answer_ok(client->get_leverage(Json{{"instId", okxsim::kSeedSwap}, {"mgnMode", "cross"}})));
  unsetenv(kBaseUrlOverrideVariable);
  EXPECT_EQ(sim_.call_count("set_leverage"), 0);
  EXPECT_EQ(sim_.call_count("get_leverage"), 1);
}

TEST(ClientConnection, RefusedConnectionIsNamed) {
  std::string url;
  {
    okxsim::Simulator sim;
    sim.start();
    url = sim.base_url();
  }
  auto client = make_exchange_client(ClientOptions{"", "", "", "0", url, std::chrono::seconds(2)});
  try {
    client->instruments(Json{{"instType", "SWAP"}});
    FAIL() << "no error";
  } catch (const ExchangeError& error) {
    EXPECT_EQ(error.kind(), ExchangeError::Kind::kConnection);
    EXPECT_STREQ(error.kind_name(), "connection error");
  }
}

TEST(ClientConnection, UnusableAddressFailsEachCall) {
  for (const char* url : {"ftp://127.0.0.1", "not a url", ""}) {
    auto client = make_exchange_client(ClientOptions{"", "", "", "0", url, std::chrono::milliseconds(500)});
    try {
      client->instruments(Json{{"instType", "SWAP"}});
      ADD_FAILURE() << url << ": no error";
    } catch (const ExchangeError& error) {
      EXPECT_EQ(error.kind(), ExchangeError::Kind::kConnection) << url;
    }
  }
}

TEST(Envelope, JudgesAnswers) {
  EXPECT_TRUE(answer_ok(Json{{"code", "0"}, {"data", Json::array()}}));
  EXPECT_FALSE(answer_ok(Json{{"code", "0"}, {"data", Json::array({1})}}));
  EXPECT_FALSE(answer_ok(Json{{"code", 0}, {"data", Json::array()}}));
  EXPECT_FALSE(answer_ok(Json{{"code", "0"}}));
  EXPECT_EQ(answer_code(Json{{"code", "51000"}}), "51000");
  EXPECT_EQ(answer_code(Json{{"msg", ""}}), "unknown");
  EXPECT_EQ(answer_code(Json::array()), "invalid");
}

}  // namespace
}  // namespace harbrook
