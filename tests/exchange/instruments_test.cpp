// Instrument catalog (cache, filtering, reasons) and contract lookup.

#include "exchange/instruments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "simulator/simulator.h"

namespace harbrook {
namespace {

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  InstrumentCatalog::Clock function() {
    return [this] { return now; };
  }
};

// A public client that answers a scripted instrument list and counts calls per base address.
class ScriptedInstruments : public ExchangeApi {
 public:
  ScriptedInstruments(std::map<std::string, int>* calls, std::string base, std::function<Json(const Json&)> answer)
      : calls_(calls), base_(std::move(base)), answer_(std::move(answer)) {}
  Json instruments(const Json& params) override {
    (*calls_)[base_] += 1;
    return answer_(params);
  }
  Json place_order(const Json&) override { return nullptr; }
  Json get_order(const Json&) override { return nullptr; }
  Json cancel_order(const Json&) override { return nullptr; }
  Json amend_order(const Json&) override { return nullptr; }
  Json pending_orders(const Json&) override { return nullptr; }
  Json pending_algo_orders(const Json&) override { return nullptr; }
  Json get_algo_order(const Json&) override { return nullptr; }
  Json positions(const Json&) override { return nullptr; }
  Json positions_history(const Json&) override { return nullptr; }
  Json bills_archive(const Json&) override { return nullptr; }
  Json withdrawal_history(const Json&) override { return nullptr; }
  Json trading_balance(const Json&) override { return nullptr; }
  Json account_config(const Json&) override { return nullptr; }
  Json get_leverage(const Json&) override { return nullptr; }
  Json set_leverage(const Json&) override { return nullptr; }
  Json fills_history(const Json&) override { return nullptr; }
  Json funding_balances(const Json&) override { return nullptr; }
  Json candlesticks(const Json&) override { return nullptr; }

 private:
  std::map<std::string, int>* calls_;
  std::string base_;
  std::function<Json(const Json&)> answer_;
};

PublicClientFactory scripted(std::map<std::string, int>* calls, std::function<Json(const Json&)> answer) {
  return [calls, answer](const std::string& base, const std::string&) {
    return std::make_unique<ScriptedInstruments>(calls, base, answer);
  };
}

Json empty_list(const Json&) { return Json{{"code", "0"}, {"msg", ""}, {"data", Json::array()}}; }

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  okxsim::Simulator sim_;
  ManualClock clock_;
};

TEST_F(CatalogTest, ListsLiveContractsWithReasons) {
  InstrumentCatalog catalog(default_public_client_factory(), clock_.function());
  const Json list = catalog.catalog(sim_.base_url(), "demo");
  std::map<std::string, Json> by_id;
  std::vector<std::string> order;
  for (const Json& entry : list) {
    by_id[entry["instId"]] = entry;
    order.push_back(entry["instId"]);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(by_id.count(okxsim::kSeedSuspended), 0u);
  EXPECT_EQ(by_id.count(okxsim::kSeedExpired), 0u);
  ASSERT_EQ(by_id.count(okxsim::kSeedInverse), 1u);
  EXPECT_EQ(by_id[okxsim::kSeedInverse]["supported"], false);
  EXPECT_EQ(by_id[okxsim::kSeedInverse]["reason"], "币本位合约暂不支持");
  const Json& xperp = by_id[okxsim::kSeedXperp];
  EXPECT_EQ(xperp["instType"], "FUTURES");
  EXPECT_EQ(xperp["ruleType"], "xperp");
  EXPECT_EQ(xperp["supported"], true);
  EXPECT_EQ(xperp["reason"], "");
  EXPECT_EQ(by_id[okxsim::kSeedSwap],
            Json({{"instId", "BTC-USDT-SWAP"}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ruleType", "normal"},
                  {"settleCcy", "USDT"}, {"minSz", "0.01"}, {"lotSz", "0.01"}, {"tickSz", "0.1"},
                  {"supported", true}, {"reason", ""}}));
  // The simulator saw the demo flag.
  EXPECT_EQ(sim_.requests("instruments").front().headers.at("x-simulated-trading"), "1");
}

TEST_F(CatalogTest, CachesForThreeHundredSecondsAndReturnsCopies) {
  InstrumentCatalog catalog(default_public_client_factory(), clock_.function());
  Json first = catalog.catalog(sim_.base_url());
  EXPECT_EQ(sim_.call_count("instruments"), 2);  // SWAP and FUTURES
  first.clear();
  clock_.now += std::chrono::seconds(299);
  const Json second = catalog.catalog(sim_.base_url());
  EXPECT_EQ(sim_.call_count("instruments"), 2);
  EXPECT_FALSE(second.empty());
  clock_.now += std::chrono::seconds(1);
  EXPECT_EQ(catalog.catalog(sim_.base_url()), second);
  EXPECT_EQ(sim_.call_count("instruments"), 4);
  // The other mode is another key.
  catalog.catalog(sim_.base_url(), "demo");
  EXPECT_EQ(sim_.call_count("instruments"), 6);
}

TEST_F(CatalogTest, FailedReadIsNotCached) {
  InstrumentCatalog catalog(default_public_client_factory(), clock_.function());
  okxsim::Fault fault;
  fault.code = "50001";
  sim_.inject_fault("instruments", fault);
  try {
    catalog.catalog(sim_.base_url());
    FAIL() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "OKX 合约列表读取失败，请稍后重试或手动输入完整名称");
  }
  EXPECT_FALSE(catalog.catalog(sim_.base_url()).empty());
  EXPECT_EQ(sim_.call_count("instruments"), 3);
}

TEST(Catalog, RefusalsAndRowFilters) {
  std::map<std::string, int> calls;
  ManualClock clock;
  static const struct {
    const char* name;
    Json answer;
    const char* message;
  } cases[] = {
      {"not a record", Json::array(), "OKX 合约列表读取失败，请稍后重试或手动输入完整名称"},
      {"code not 0", Json{{"code", "50001"}, {"data", Json::array()}}, "OKX 合约列表读取失败，请稍后重试或手动输入完整名称"},
      {"data not an array", Json{{"code", "0"}, {"data", Json::object()}}, "OKX 合约列表读取失败，请稍后重试或手动输入完整名称"},
      {"row not a record", Json{{"code", "0"}, {"data", Json::array({"BTC-USDT-SWAP"})}}, "OKX 合约列表返回不完整，请重试"},
  };
  for (const auto& c : cases) {
    const Json answer = c.answer;
    InstrumentCatalog catalog(scripted(&calls, [answer](const Json&) { return answer; }), clock.function());
    try {
      catalog.catalog("http://x");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
  InstrumentCatalog catalog(scripted(&calls, empty_list), clock.function());
  EXPECT_THROW(catalog.catalog("http://x", "paper"), ValidationError);

  // Row filters and reasons of linear rows.
  auto rows = [](const Json& params) {
    if (params["instType"] != "SWAP") return empty_list(params);
    Json data = Json::array({
        Json{{"instId", "ETH-USDT-SWAP"}, {"state", "live"}, {"ctType", "linear"}, {"ctValCcy", "ETH"}},
        Json{{"instId", "ETH-USDT-SWAP"}, {"state", "live"}, {"ctType", "linear"}, {"ctValCcy", "BTC"}},  // replaces
        Json{{"instId", "BTC-USDT-250627"}, {"state", "live"}, {"ctType", "linear"}, {"ctValCcy", "BTC"}},  // wrong list
        Json{{"instId", "bad id"}, {"state", "live"}, {"ctType", "linear"}},
        Json{{"instId", "XRP-USDT-SWAP"}, {"state", "live"}, {"ctType", "linear"}, {"expTime", "12x"}},
        Json{{"instId", "SOL-USDT-SWAP"}, {"state", "live"}, {"ctType", "option"}, {"ctValCcy", "SOL"}},
        Json{{"instId", "ADA-EUR-SWAP"}, {"state", "live"}, {"ctType", "linear"}, {"ctValCcy", "ADA"}},
    });
    return Json{{"code", "0"}, {"data", data}};
  };
  InstrumentCatalog filtering(scripted(&calls, rows), clock.function());
  const Json list = filtering.catalog("http://rows");
  ASSERT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(list[0]["instId"], "ADA-EUR-SWAP");
  EXPECT_EQ(list[0]["reason"], "此合约类型暂不支持");
  EXPECT_EQ(list[1]["instId"], "BTC-USDT-250627");
  EXPECT_EQ(list[1]["reason"], "此合约类型暂不支持");
  EXPECT_EQ(list[2]["instId"], "ETH-USDT-SWAP");
  EXPECT_EQ(list[2]["reason"], "此合约类型暂不支持");  // the later row (ctValCcy BTC) won
  EXPECT_EQ(list[2]["ruleType"], "");
  EXPECT_EQ(list[3]["instId"], "SOL-USDT-SWAP");
  EXPECT_EQ(list[3]["reason"], "此合约类型暂不支持");
}

TEST(Catalog, NinthKeyDropsTheFirstAdded) {
  std::map<std::string, int> calls;
  ManualClock clock;
  InstrumentCatalog catalog(scripted(&calls, empty_list), clock.function());
  for (int i = 1; i <= 8; ++i) catalog.catalog("http://host" + std::to_string(i));
  catalog.catalog("http://host1");  // refreshing nothing: still cached, keeps its place
  EXPECT_EQ(calls["http://host1"], 2);
  catalog.catalog("http://host9");
  catalog.catalog("http://host2");
  EXPECT_EQ(calls["http://host2"], 2);  // still cached
  catalog.catalog("http://host1");
  EXPECT_EQ(calls["http://host1"], 4);  // dropped by the ninth key, fetched again
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  okxsim::Simulator sim_;
};

TEST_F(LookupTest, ReturnsTheContractWithPriceDecimals) {
  const Json result = lookup(Json("BTC-USDT-SWAP"), sim_.base_url(), "demo");
  EXPECT_EQ(result["instId"], "BTC-USDT-SWAP");
  EXPECT_EQ(result["instType"], "SWAP");
  EXPECT_EQ(result["ctVal"], "0.01");
  EXPECT_EQ(result["lever"], "100");
  EXPECT_EQ(result["expTime"], "");
  EXPECT_EQ(result["price_decimals"], 1);
  sim_.set_instrument(Json{{"instId", "DOGE-USDT-SWAP"}, {"tickSz", "0.0010"}, {"ctValCcy", "DOGE"}});
  EXPECT_EQ(lookup(Json("DOGE-USDT-SWAP"), sim_.base_url())["price_decimals"], 3);
  EXPECT_EQ(lookup(Json(okxsim::kSeedXperp), sim_.base_url())["ruleType"], "xperp");
}

TEST_F(LookupTest, Refusals) {
  static const struct {
    const char* id;
    const char* message;
  } cases[] = {
      {"LTC-USDT-SWAP", "仅支持当前可交易的线性合约"},
      {"DOT-USDT-SWAP", "该环境或地区未返回此合约，请核对完整名称及 API 地区"},
      {"BTC-USDT-250101", "该环境或地区未返回此合约，请核对完整名称及 API 地区"},
  };
  for (const auto& c : cases) {
    try {
      lookup(Json(c.id), sim_.base_url());
      ADD_FAILURE() << c.id << ": no error";
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.id;
    }
  }
  EXPECT_THROW(lookup(Json("BTC-USD-SWAP"), sim_.base_url()), ValidationError);  // refused by the identifier rules
  EXPECT_EQ(sim_.call_count("instruments"), 3);
}

TEST(PriceDecimals, DropsTrailingZeros) {
  static const struct {
    const char* tick;
    int decimals;
  } cases[] = {{"0.10", 1}, {"0.01", 2}, {"1", 0}, {"10", 0}, {"0.0010", 3}, {"0.00001", 5}, {"1e-05", 5}, {"5", 0}};
  for (const auto& c : cases) EXPECT_EQ(price_decimals(c.tick), c.decimals) << c.tick;
}

}  // namespace
}  // namespace harbrook
