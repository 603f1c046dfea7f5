// Simulator behaviour that trading tests build on, driven through the real client.

#include "simulator/simulator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "exchange/envelope.h"
#include "exchange/okx_client.h"

namespace harbrook {
namespace {

using okxsim::kDemoAccount;

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.start();
    client_ = make_exchange_client(ClientOptions{okxsim::kDemoApiKey, okxsim::kDemoSecretKey,
                                                 okxsim::kDemoPassphrase, "1", sim_.base_url(),
                                                 std::chrono::seconds(10)});
  }

  Json order(const std::string& ord_id) {
    const Json answer = client_->get_order(Json{{"instId", "BTC-USDT-SWAP"}, {"ordId", ord_id}});
    EXPECT_TRUE(answer_ok(answer)) << answer.dump();
    return answer_data(answer).at(0);
  }

  std::string place(const Json& params) {
    Json fields = {{"instId", "BTC-USDT-SWAP"}, {"tdMode", "cross"}};
    for (const auto& [key, value] : params.items()) fields[key] = value;
    const Json answer = client_->place_order(fields);
    EXPECT_TRUE(answer_ok(answer)) << answer.dump();
    return answer_data(answer).at(0).value("ordId", "");
  }

  Json position(const std::string& side) {
    const Json answer = client_->positions(Json{{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}});
    for (const Json& row : answer_data(answer)) {
      if (row["posSide"] == side) return row;
    }
    return Json();
  }

  okxsim::Simulator sim_;
  std::unique_ptr<ExchangeApi> client_;
};

TEST_F(SimulatorTest, MarketOrderFillsAtOnceAndOpensAPosition) {
  const std::string id =
      place({{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "2"}, {"clOrdId", "ORVOR1"},
             {"tag", "engine0000000001"}});
  const Json record = order(id);
  EXPECT_EQ(record["state"], "filled");
  EXPECT_EQ(record["accFillSz"], "2");
  EXPECT_EQ(record["avgPx"], "60000");
  EXPECT_EQ(record["clOrdId"], "ORVOR1");

  sim_.set_price("BTC-USDT-SWAP", 59000);
  place({{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "2"}});
  const Json long_position = position("long");
  EXPECT_EQ(long_position["pos"], "4");
  EXPECT_EQ(long_position["avgPx"], "59500");
  EXPECT_EQ(long_position["notionalUsd"], "2360");  // 4 contracts x 0.01 BTC x 59000

  const Json fills = client_->fills_history(Json{{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}});
  ASSERT_EQ(answer_data(fills).size(), 2u);
  EXPECT_EQ(fills["data"][1]["ordId"], id);  // newest first
  EXPECT_EQ(fills["data"][1]["tag"], "engine0000000001");
  EXPECT_FALSE(fills["data"][0]["billId"].get<std::string>().empty());
}

TEST_F(SimulatorTest, LimitOrderRestsUntilThePriceCrossesIt) {
  place({{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}});
  const std::string exit_id =
      place({{"side", "sell"}, {"posSide", "long"}, {"ordType", "limit"}, {"px", "61000"}, {"sz", "1"}});
  EXPECT_EQ(order(exit_id)["state"], "live");
  EXPECT_EQ(answer_data(client_->pending_orders(Json{{"instId", "BTC-USDT-SWAP"}})).size(), 1u);

  sim_.set_price("BTC-USDT-SWAP", 60900);
  EXPECT_EQ(order(exit_id)["state"], "live");
  sim_.set_price("BTC-USDT-SWAP", 61000);
  const Json filled = order(exit_id);
  EXPECT_EQ(filled["state"], "filled");
  EXPECT_EQ(filled["avgPx"], "61000");
  EXPECT_TRUE(position("long").is_null());
  EXPECT_TRUE(answer_data(client_->pending_orders(Json::object())).empty());
  const Json closed = client_->positions_history(Json{{"instType", "SWAP"}});
  ASSERT_EQ(answer_data(closed).size(), 1u);
  EXPECT_EQ(closed["data"][0]["closeAvgPx"], "61000");
}

TEST_F(SimulatorTest, PartialFillAmendAndCancel) {
  const std::string id =
      place({{"side", "buy"}, {"posSide", "long"}, {"ordType", "limit"}, {"px", "59000"}, {"sz", "3"}});
  sim_.fill_order(kDemoAccount, id, 1.0);
  Json record = order(id);
  EXPECT_EQ(record["state"], "partially_filled");
  EXPECT_EQ(record["accFillSz"], "1");
  EXPECT_EQ(position("long")["pos"], "1");

  EXPECT_TRUE(answer_ok(client_->amend_order(Json{{"instId", "BTC-USDT-SWAP"}, {"ordId", id}, {"newSz", "2"}})));
  EXPECT_EQ(order(id)["sz"], "2");

  EXPECT_TRUE(answer_ok(client_->cancel_order(Json{{"instId", "BTC-USDT-SWAP"}, {"ordId", id}})));
  record = order(id);
  EXPECT_EQ(record["state"], "canceled");
  EXPECT_EQ(record["accFillSz"], "1");

  const Json again = client_->cancel_order(Json{{"instId", "BTC-USDT-SWAP"}, {"ordId", id}});
  EXPECT_EQ(answer_code(again), "1");
  EXPECT_EQ(again["data"][0]["sCode"], "51400");
  EXPECT_EQ(answer_code(client_->get_order(Json{{"instId", "BTC-USDT-SWAP"}, {"ordId", "1"}})), "51603");
}

TEST_F(SimulatorTest, RejectionsCarryItemCodes) {
  static const struct {
    const char* name;
    Json params;
    const char* s_code;
  } cases[] = {
      {"missing posSide in hedge mode", {{"side", "buy"}, {"ordType", "market"}, {"sz", "1"}}, "51000"},
      {"size off the lot", {{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "1.005"}}, "51121"},
      {"close without position", {{"side", "sell"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}}, "51169"},
      {"suspended contract",
       {{"instId", "LTC-USDT-SWAP"}, {"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}},
       "51001"},
      {"margin exceeded", {{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "100000"}}, "51008"},
  };
  for (const auto& c : cases) {
    Json fields = {{"instId", "BTC-USDT-SWAP"}, {"tdMode", "cross"}};
    for (const auto& [key, value] : c.params.items()) fields[key] = value;
    const Json answer = client_->place_order(fields);
    EXPECT_EQ(answer_code(answer), "1") << c.name;
    EXPECT_EQ(answer["data"][0]["sCode"], c.s_code) << c.name << ": " << answer.dump();
  }
}

TEST_F(SimulatorTest, NetModeKeepsOneSignedPosition) {
  sim_.set_pos_mode(kDemoAccount, "net_mode");
  place({{"side", "sell"}, {"ordType", "market"}, {"sz", "2"}});
  EXPECT_EQ(position("net")["pos"], "-2");
  place({{"side", "buy"}, {"ordType", "market"}, {"sz", "3"}, {"posSide", "net"}});
  EXPECT_EQ(position("net")["pos"], "1");
  EXPECT_EQ(client_->account_config(Json::object())["data"][0]["posMode"], "net_mode");
}

TEST_F(SimulatorTest, HistoriesPageWithAfter) {
  for (int i = 0; i < 5; ++i) place({{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}});
  std::vector<std::string> seen;
  std::string after;
  for (int page = 0; page < 5; ++page) {
    const Json answer = client_->fills_history(Json{{"instType", "SWAP"}, {"after", after}, {"limit", "2"}});
    const Json data = answer_data(answer);
    for (const Json& row : data) seen.push_back(row["billId"]);
    if (data.size() < 2) break;
    after = data.back()["billId"];
  }
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(std::stoll(seen[i - 1]), std::stoll(seen[i]));
  EXPECT_EQ(answer_data(client_->bills_archive(Json{{"limit", "3"}})).size(), 3u);
  EXPECT_EQ(answer_code(client_->fills_history(Json::object())), "50014");  // instType is required
}

TEST_F(SimulatorTest, LeverageScopesAndLimits) {
  const Json too_high = client_->set_leverage(Json{{"instId", "BTC-USDT-301227"}, {"lever", "60"}, {"mgnMode", "cross"}});
  EXPECT_EQ(answer_code(too_high), "59102");
  ASSERT_TRUE(answer_ok(client_->set_leverage(Json{{"instId", "BTC-USDT-301227"}, {"lever", "20"}, {"mgnMode", "cross"}})));
  // A futures family shares one leverage; swaps keep their own.
  const Json info = client_->get_leverage(Json{{"instId", "BTC-USDT-310328"}, {"mgnMode", "cross"}});
  ASSERT_EQ(answer_data(info).size(), 2u);  // long and short rows in hedge mode
  EXPECT_EQ(info["data"][0]["lever"], "20");
  EXPECT_EQ(sim_.leverage(kDemoAccount, "BTC-USDT-SWAP"), 10);
}

TEST_F(SimulatorTest, ForeignOrdersAlgosAndFullPageFault) {
  const Json manual = sim_.manual_order(kDemoAccount, Json{{"instId", "BTC-USDT-SWAP"}, {"side", "buy"},
                                                           {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}});
  ASSERT_EQ(manual["code"], "0");
  const Json fill = answer_data(client_->fills_history(Json{{"instType", "SWAP"}})).at(0);
  EXPECT_EQ(fill["tag"], "");
  EXPECT_EQ(fill["clOrdId"], "");

  const std::string algo = sim_.add_algo_order(kDemoAccount, Json{{"instId", "BTC-USDT-SWAP"}, {"side", "sell"},
                                                                  {"posSide", "long"}, {"closeFraction", "1"},
                                                                  {"tpTriggerPx", "65000"}, {"tpOrdPx", "-1"}});
  const Json pending = client_->pending_algo_orders(Json{{"ordType", "conditional,oco"}});
  ASSERT_EQ(answer_data(pending).size(), 1u);
  EXPECT_EQ(pending["data"][0]["algoId"], algo);
  const std::string child = sim_.trigger_algo(kDemoAccount, algo);
  EXPECT_EQ(client_->get_algo_order(Json{{"algoId", algo}})["data"][0]["state"], "effective");
  EXPECT_EQ(order(child)["state"], "filled");
  EXPECT_TRUE(position("long").is_null());

  okxsim::Fault fault;
  fault.kind = okxsim::Fault::Kind::kFullPage;
  sim_.inject_fault("pending_orders", fault);
  EXPECT_EQ(answer_data(client_->pending_orders(Json{{"instId", "BTC-USDT-SWAP"}})).size(), 100u);
  EXPECT_EQ(sim_.call_count("pending_orders"), 1);
}

TEST_F(SimulatorTest, CandlesFollowThePricePath) {
  sim_.set_price_path("ETH-USDT-SWAP", {3010, 3020, 2990});
  while (sim_.step_price("ETH-USDT-SWAP")) {
  }
  const Json answer = client_->candlesticks(Json{{"instId", "ETH-USDT-SWAP"}, {"bar", "15m"}, {"limit", "200"}});
  const Json rows = answer_data(answer);
  ASSERT_TRUE(answer["data"].is_array());
  ASSERT_EQ(answer["data"].size(), 200u);
  EXPECT_EQ(answer["data"][0][4], "2990");
  EXPECT_EQ(answer["data"][1][4], "3020");
  EXPECT_GT(std::stoll(answer["data"][0][0].get<std::string>()), std::stoll(answer["data"][1][0].get<std::string>()));
}

TEST_F(SimulatorTest, RepeatedContentTypeOrCredentialHeaderIsRefused) {
  httplib::Client http(sim_.base_url());
  const httplib::Headers once{{"Content-Type", "application/json"}};
  auto reply = http.Get("/api/v5/public/instruments?instType=SWAP", once);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  static const struct {
    const char* name;
    httplib::Headers headers;
    const char* repeated;
  } cases[] = {
      {"Content-Type", {{"Content-Type", "application/json"}, {"content-type", "application/json"}}, "content-type"},
      {"OK-ACCESS-KEY", {{"OK-ACCESS-KEY", okxsim::kDemoApiKey}, {"ok-access-key", okxsim::kDemoApiKey}},
       "ok-access-key"},
      {"OK-ACCESS-SIGN", {{"OK-ACCESS-SIGN", "a"}, {"OK-ACCESS-SIGN", "b"}}, "ok-access-sign"},
  };
  for (const auto& c : cases) {
    reply = http.Get("/api/v5/account/balance", c.headers);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_FALSE(Json::accept(reply->body)) << c.name << ": a gateway's page, not an exchange answer";
    EXPECT_NE(reply->body.find(c.repeated), std::string::npos) << c.name;
    EXPECT_EQ(sim_.requests().back().status, 400) << c.name;
  }
  EXPECT_EQ(sim_.call_count("trading_balance"), 3) << "recorded, never answered";
}

// A signed request sent straight, past any client's budget.
httplib::Result signed_get(httplib::Client& http, const std::string& target, const okxsim::ApiKey& key) {
  const std::string timestamp = okx_timestamp(std::chrono::system_clock::now());
  return http.Get(target, httplib::Headers{{"OK-ACCESS-KEY", key.api_key},
                                           {"OK-ACCESS-SIGN", okx_signature(key.secret_key, timestamp, "GET", target, "")},
                                           {"OK-ACCESS-TIMESTAMP", timestamp},
                                           {"OK-ACCESS-PASSPHRASE", key.passphrase},
                                           {"x-simulated-trading", "1"}});
}

// OKX's limits, counted per user ID (every key of the user together), per
// instrument where OKX counts so, and per address and instrument type for the
// public list; beyond them HTTP 429 with code 50011, and nothing is done.
// The windows are lengthened here so that a slow machine cannot spread the
// burst over two windows.
TEST_F(SimulatorTest, LimitsPerUserInstrumentAndAddress) {
  const okxsim::ApiKey first{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase};
  const okxsim::ApiKey second{"sim-demo-key-2", "sim-demo-secret-2", "sim-demo-pass-2"};
  sim_.add_api_key(kDemoAccount, second);
  sim_.set_rate_limit("positions", 3, std::chrono::seconds(60));
  sim_.set_rate_limit("get_order", 2, std::chrono::seconds(60));
  sim_.set_rate_limit("instruments", 1, std::chrono::seconds(60));
  httplib::Client http(sim_.base_url());
  auto status_of = [](const httplib::Result& reply) { return reply ? reply->status : -1; };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(status_of(signed_get(http, "/api/v5/account/positions", first)), 200);
  EXPECT_EQ(status_of(signed_get(http, "/api/v5/account/positions", second)), 200);
  const auto refused = signed_get(http, "/api/v5/account/positions", second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(Json::parse(refused->body)["code"], "50011");

  const std::string btc = "/api/v5/trade/order?instId=BTC-USDT-SWAP&ordId=1";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(status_of(signed_get(http, btc, first)), 200);
  EXPECT_EQ(status_of(signed_get(http, btc, first)), 429);
  EXPECT_EQ(status_of(signed_get(http, "/api/v5/trade/order?instId=ETH-USDT-SWAP&ordId=1", first)), 200);

  EXPECT_EQ(status_of(http.Get("/api/v5/public/instruments?instType=SWAP")), 200);
  EXPECT_EQ(status_of(http.Get("/api/v5/public/instruments?instType=SWAP")), 429);
  EXPECT_EQ(status_of(http.Get("/api/v5/public/instruments?instType=FUTURES")), 200);

  const Json stats = sim_.rate_stats();
  EXPECT_EQ(stats["positions"]["admitted"], 3);
  EXPECT_EQ(stats["positions"]["refused"], 1);
  EXPECT_EQ(stats["positions"]["busiest"], 3);
  EXPECT_EQ(stats["get_order"]["busiest"], 2);
  EXPECT_EQ(stats["candlesticks"]["limit"], 40);
  EXPECT_EQ(stats["funding_balances"]["window_ms"], 1000);

  sim_.lift_rate_limits();
  EXPECT_EQ(status_of(signed_get(http, "/api/v5/account/positions", second)), 200);
}

TEST_F(SimulatorTest, PricesOffTheTickSizesOffTheLotAndLimitsAboveTheMaximum) {
  static const struct {
    const char* px;
    const char* sz;
    const char* code;
  } cases[] = {{"50000.05", "1", "51000"}, {"50000.1", "0.015", "51121"}, {"50000.1", "0.01", "0"}};
  for (const auto& c : cases) {
    const Json answer = client_->place_order(Json{{"instId", "BTC-USDT-SWAP"}, {"tdMode", "cross"}, {"side", "buy"},
                                                  {"posSide", "long"}, {"ordType", "limit"}, {"px", c.px},
                                                  {"sz", c.sz}});
    EXPECT_EQ(answer.at("data").at(0)["sCode"], c.code) << c.px << " " << c.sz;
  }
  const std::string resting = answer_data(client_->pending_orders(Json::object())).at(0).value("ordId", "");
  EXPECT_EQ(client_->amend_order(Json{{"instId", "BTC-USDT-SWAP"}, {"ordId", resting}, {"newPx", "1.05"}})
                .at("data")
                .at(0)["sCode"],
            "51000");
  EXPECT_EQ(client_->candlesticks(Json{{"instId", "BTC-USDT-SWAP"}, {"bar", "3m"}, {"limit", "1000"}}).at("data").size(),
            300u);
}

TEST_F(SimulatorTest, TimeOutsOnRequestLeaveTheOutcomeUnknown) {
  sim_.set_timeout_rate(1.0, 7);
  for (int i = 0; i < 8; ++i) {
    const Json answer = client_->place_order(Json{{"instId", "BTC-USDT-SWAP"}, {"tdMode", "cross"}, {"side", "buy"},
                                                  {"posSide", "long"}, {"ordType", "limit"}, {"px", "50000"},
                                                  {"sz", "1"}});
    EXPECT_EQ(answer_code(answer), "50004");
  }
  sim_.set_timeout_rate(0);
  const int placed = static_cast<int>(answer_data(client_->pending_orders(Json::object())).size());
  // Some of the timed-out orders were placed, some not.
  EXPECT_GT(placed, 0);
  EXPECT_LT(placed, 8);
}

TEST_F(SimulatorTest, ControlOverHttp) {
  httplib::Client http(sim_.base_url());
  auto reply = http.Post("/__control/set_price", R"({"instId":"BTC-USDT-SWAP","px":"62000"})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(reply->body)["ok"], true);
  EXPECT_EQ(sim_.price("BTC-USDT-SWAP"), 62000);
  reply = http.Post("/__control/inject_fault", R"({"operation":"positions","code":"50001"})", "application/json");
  EXPECT_EQ(answer_code(client_->positions(Json::object())), "50001");
  reply = http.Post("/__control/requests", R"({"operation":"positions"})", "application/json");
  const Json requests = Json::parse(reply->body)["result"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v5/account/positions");
  reply = http.Post("/__control/no_such_thing", "{}", "application/json");
  EXPECT_EQ(reply->status, 400);
  reply = http.Post("/api/v5/trade/order", "instId=BTC-USDT-SWAP", "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(reply->body)["code"], "50006");
}

// The history lists the account monitor pages through: a seeded past of
// trading, newest first, paged by their cursors.
TEST_F(SimulatorTest, SeededHistoryPagesNewestFirstByItsCursors) {
  okxsim::HistorySeed seed;
  seed.days = 10;
  sim_.seed_history(kDemoAccount, seed);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();

  // Bills: trades, funding fees and transfers, all in the past, ids falling with time.
  std::vector<Json> bills;
  std::string after;
  for (;;) {
    const Json answer = client_->bills_archive(Json{{"limit", "100"}, {"after", after}});
    ASSERT_TRUE(answer_ok(answer)) << answer.dump();
    for (const Json& row : answer["data"]) bills.push_back(row);
    if (answer["data"].size() < 100) break;
    after = answer["data"].back()["billId"];
  }
  std::map<std::string, int> types;
  for (size_t i = 0; i < bills.size(); ++i) {
    types[bills[i]["type"]] += 1;
    EXPECT_LT(std::stoll(bills[i]["ts"].get<std::string>()), now_ms);
    if (i > 0) {
      EXPECT_LT(std::stoll(bills[i]["billId"].get<std::string>()), std::stoll(bills[i - 1]["billId"].get<std::string>()));
      EXPECT_LE(std::stoll(bills[i]["ts"].get<std::string>()), std::stoll(bills[i - 1]["ts"].get<std::string>()));
    }
  }
  EXPECT_EQ(types["2"], 10 * (4 + 1) * 2);
  EXPECT_GE(types["8"], 27);
  EXPECT_EQ(types["1"], 1);

  // Fills and closed positions per instrument type.
  const Json swaps = client_->fills_history(Json{{"instType", "SWAP"}, {"limit", "100"}});
  const Json futures = client_->fills_history(Json{{"instType", "FUTURES"}, {"limit", "100"}});
  EXPECT_EQ(swaps["data"].size(), 80u);
  EXPECT_EQ(futures["data"].size(), 20u);
  for (const Json& row : futures["data"]) EXPECT_EQ(row["instId"], okxsim::kSeedFuture);
  EXPECT_EQ(client_->positions_history(Json{{"instType", "SWAP"}})["data"].size(), 40u);
  EXPECT_EQ(client_->positions_history(Json{{"instType", "FUTURES"}})["data"].size(), 10u);
  EXPECT_EQ(client_->withdrawal_history(Json::object())["data"].size(), 3u);
}

TEST_F(SimulatorTest, PositionsHistoryKeepsBoundaryTiesAndFaultsRepeatTheCursorRow) {
  for (int i = 0; i < 4; ++i) sim_.add_closed_position(kDemoAccount, Json{{"uTime", std::to_string(5000 - i)}});
  for (int i = 0; i < 2; ++i) sim_.add_closed_position(kDemoAccount, Json{{"uTime", "4000"}});
  sim_.add_closed_position(kDemoAccount, Json{{"uTime", "3000"}});
  const Json page = client_->positions_history(Json{{"limit", "5"}});
  ASSERT_EQ(page["data"].size(), 6u);  // the fifth row's time is shared by a sixth
  EXPECT_EQ(page["data"][5]["uTime"], "4000");
  EXPECT_EQ(client_->positions_history(Json{{"limit", "5"}, {"after", "4000"}})["data"].size(), 1u);

  okxsim::Fault inclusive;
  inclusive.kind = okxsim::Fault::Kind::kInclusiveCursor;
  sim_.inject_fault("positions_history", inclusive);
  const Json repeated = client_->positions_history(Json{{"limit", "5"}, {"after", "4000"}});
  ASSERT_EQ(repeated["data"].size(), 3u);
  EXPECT_EQ(repeated["data"][0]["uTime"], "4000");
}

}  // namespace
}  // namespace harbrook
