#include "exchange/leverage_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "exchange/exchange_api.h"
#include "exchange/okx_client.h"
#include "simulator/simulator.h"

namespace harbrook {
namespace {

// An exchange that answers only the two leverage operations, by a script.
class FakeLeverageApi : public ExchangeApi {
 public:
  struct Call {
    std::string operation;
    Json params;
  };
  // Answers every call; the default echoes a set as the exchange confirms it.
  std::function<Json(const Call&)> answer = [](const Call& call) {
    return Json{{"code", "0"},
                {"msg", ""},
                {"data", Json::array({{{"instId", call.params["instId"]},
                                       {"lever", call.params.value("lever", "10")},
                                       {"mgnMode", "cross"},
                                       {"posSide", ""}}})}};
  };
  std::vector<Call> calls;

  Json get_leverage(const Json& params) override { return record("get_leverage", params); }
  Json set_leverage(const Json& params) override { return record("set_leverage", params); }

  Json place_order(const Json&) override { return unused(); }
  Json get_order(const Json&) override { return unused(); }
  Json cancel_order(const Json&) override { return unused(); }
  Json amend_order(const Json&) override { return unused(); }
  Json pending_orders(const Json&) override { return unused(); }
  Json pending_algo_orders(const Json&) override { return unused(); }
  Json get_algo_order(const Json&) override { return unused(); }
  Json positions(const Json&) override { return unused(); }
  Json positions_history(const Json&) override { return unused(); }
  Json bills_archive(const Json&) override { return unused(); }
  Json withdrawal_history(const Json&) override { return unused(); }
  Json trading_balance(const Json&) override { return unused(); }
  Json account_config(const Json&) override { return unused(); }
  Json fills_history(const Json&) override { return unused(); }
  Json funding_balances(const Json&) override { return unused(); }
  Json instruments(const Json&) override { return unused(); }
  Json candlesticks(const Json&) override { return unused(); }

 private:
  Json record(const char* operation, const Json& params) {
    calls.push_back({operation, params});
    return answer(calls.back());
  }
  static Json unused() { throw std::logic_error("the leverage control called an unexpected operation"); }
};

struct FakeTrader : LeverageTrader {
  FakeTrader(std::string s, Json c, bool ext = false) : sym(std::move(s)), cfg(std::move(c)), external(ext) {}
  const std::string& symbol() const override { return sym; }
  const Json& config() const override { return cfg; }
  const Json& instrument() const override { return inst; }
  bool has_external_inventory() const override { return external; }
  void set_confirmed_leverage(std::optional<double> leverage) override {
    confirmed = leverage;
    ++confirmations;
  }

  std::string sym;
  Json cfg;
  bool external = false;
  Json inst;  // null: no instrument record
  std::optional<double> confirmed = -1;  // -1: never set
  int confirmations = 0;
};

Json record(const std::string& inst_id, const Json& lever) {
  return Json{{"instId", inst_id}, {"mgnMode", "cross"}, {"posSide", "long"}, {"lever", lever}};
}

Json envelope(Json data, const char* code = "0") { return Json{{"code", code}, {"msg", ""}, {"data", data}}; }

class LeverageControlTest : public ::testing::Test {
 protected:
  FakeTrader& add(const std::string& symbol, Json config, bool external = false) {
    traders_.push_back(std::make_unique<FakeTrader>(symbol, std::move(config), external));
    return *traders_.back();
  }
  std::string failure(FakeTrader& trader) {
    try {
      control_.ensure(trader);
    } catch (const LeverageError& error) {
      return error.what();
    }
    return "<no error>";
  }
  size_t calls() const { return api_.calls.size(); }

  FakeLeverageApi api_;
  std::vector<std::unique_ptr<FakeTrader>> traders_;
  LeverageControl control_{api_, [this] {
                             std::vector<LeverageTrader*> all;
                             for (auto& t : traders_) all.push_back(t.get());
                             return all;
                           }};
};

TEST_F(LeverageControlTest, OneSetCallPerScopeUntilSomethingChanges) {
  FakeTrader& swap = add("BTC-USDT-SWAP", Json{{"leverage", 12.5}});
  EXPECT_EQ(control_.ensure(swap), 12.5);
  EXPECT_EQ(control_.ensure(swap), 12.5);
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(api_.calls[0].operation, "set_leverage");
  EXPECT_EQ(api_.calls[0].params, (Json{{"instId", "BTC-USDT-SWAP"}, {"lever", "12.5"}, {"mgnMode", "cross"}}));
  EXPECT_EQ(swap.confirmed, 12.5);
  EXPECT_EQ(swap.confirmations, 2);

  // Futures of one family share one scope: the second contract reuses the set.
  FakeTrader& june = add("BTC-USDT-250627", Json{{"leverage", 5}});
  FakeTrader& sept = add("BTC-USDT-250926", Json{{"leverage", 5.0}});
  EXPECT_EQ(control_.ensure(june), 5);
  EXPECT_EQ(control_.ensure(sept), 5);
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(sept.confirmed, 5);

  // A changed configuration misses the map; the absent key means 10.
  swap.cfg = Json::object();
  EXPECT_EQ(control_.ensure(swap), 10);
  ASSERT_EQ(calls(), 3u);
  EXPECT_EQ(api_.calls[2].params["lever"], "10");
}

TEST_F(LeverageControlTest, FailedConfirmationIsForgottenAndRetried) {
  FakeTrader& swap = add("ETH-USDT-SWAP", Json{{"leverage", 10}});
  static const struct {
    const char* name;
    std::function<Json(const FakeLeverageApi::Call&)> answer;
    const char* message;
  } cases[] = {
      {"lever differs", [](const auto&) { return envelope(Json::array({record("ETH-USDT-SWAP", "9")})); },
       "ETH-USDT-SWAP 要求 10 倍；交易所返回的杠杆与配置不一致，暂停新开 / 加仓"},
      {"isolated record",
       [](const auto&) {
         Json row = record("ETH-USDT-SWAP", "10");
         row["mgnMode"] = "isolated";
         return envelope(Json::array({row}));
       },
       "ETH-USDT-SWAP 要求 10 倍；交易所返回的杠杆与配置不一致，暂停新开 / 加仓"},
      {"empty data", [](const auto&) { return envelope(Json::array()); },
       "ETH-USDT-SWAP 要求 10 倍；交易所返回的杠杆与配置不一致，暂停新开 / 加仓"},
      {"error code", [](const auto&) { return envelope(Json::array(), "59102"); },
       "ETH-USDT-SWAP 杠杆 10 倍设置或核验失败（OKX code=59102），暂停新开 / 加仓"},
      {"no code", [](const auto&) { return Json{{"data", Json::array()}}; },
       "ETH-USDT-SWAP 杠杆 10 倍设置或核验失败（OKX code=unknown），暂停新开 / 加仓"},
      {"not a record", [](const auto&) { return Json::array(); },
       "ETH-USDT-SWAP 杠杆 10 倍设置或核验失败（OKX code=invalid），暂停新开 / 加仓"},
      {"timeout",
       [](const auto&) -> Json { throw ExchangeError(ExchangeError::Kind::kTimeout, "POST /api/v5/account/set-leverage"); },
       "ETH-USDT-SWAP 杠杆 10 倍未确认（timeout），暂停新开 / 加仓"},
      {"connection",
       [](const auto&) -> Json {
         throw ExchangeError(ExchangeError::Kind::kConnection, "POST /api/v5/account/set-leverage");
       },
       "ETH-USDT-SWAP 杠杆 10 倍未确认（connection error），暂停新开 / 加仓"},
  };
  auto echo = api_.answer;
  for (const auto& c : cases) {
    // A fresh control per case: nothing remembered yet.
    LeverageControl control(api_, [&] { return std::vector<LeverageTrader*>{&swap}; });
    swap.confirmations = 0;
    api_.answer = c.answer;
    size_t before = calls();
    EXPECT_THROW(control.ensure(swap), LeverageError) << c.name;
    try {
      control.ensure(swap);
    } catch (const LeverageError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_EQ(calls(), before + 2) << c.name;  // a failure is never remembered
    EXPECT_EQ(swap.confirmations, 0) << c.name;
    api_.answer = echo;
    EXPECT_EQ(control.ensure(swap), 10) << c.name;
    EXPECT_EQ(control.ensure(swap), 10) << c.name;
    EXPECT_EQ(calls(), before + 3) << c.name;
  }
}

TEST_F(LeverageControlTest, FailedChangeForgetsEarlierConfirmation) {
  FakeTrader& swap = add("ETH-USDT-SWAP", Json{{"leverage", 10}});
  EXPECT_EQ(control_.ensure(swap), 10);
  swap.cfg["leverage"] = 20;
  api_.answer = [](const auto&) { return envelope(Json::array(), "59102"); };
  EXPECT_THROW(control_.ensure(swap), LeverageError);
  // Back at 10, the exchange may now hold anything: it is set again.
  swap.cfg["leverage"] = 10;
  api_.answer = [](const auto& call) { return envelope(Json::array({record("ETH-USDT-SWAP", call.params["lever"])})); };
  const size_t before = calls();
  EXPECT_EQ(control_.ensure(swap), 10);
  EXPECT_EQ(calls(), before + 1);
}

TEST_F(LeverageControlTest, ScopeNeighboursMustAgree) {
  FakeTrader& june = add("BTC-USDT-250627", Json{{"leverage", 5}});
  FakeTrader& sept = add("BTC-USDT-250926", Json{{"leverage", 10}});
  const char* waiting = " 同合约族仍有其他生效杠杆，等待参数同步后再新开 / 加仓";
  EXPECT_EQ(failure(june), "BTC-USDT-250627" + std::string(waiting));
  EXPECT_EQ(failure(sept), "BTC-USDT-250926" + std::string(waiting));
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(june.confirmations, 0);

  // Swaps are scopes of their own; another family does not interfere.
  FakeTrader& btc = add("BTC-USDT-SWAP", Json{{"leverage", 3}});
  FakeTrader& eth = add("ETH-USDT-SWAP", Json{{"leverage", 20}});
  FakeTrader& usdc = add("BTC-USDC-250627", Json{{"leverage", 7}});
  EXPECT_EQ(control_.ensure(btc), 3);
  EXPECT_EQ(control_.ensure(eth), 20);
  EXPECT_EQ(control_.ensure(usdc), 7);

  sept.cfg["leverage"] = 5;  // the neighbour catches up
  EXPECT_EQ(control_.ensure(june), 5);
}

TEST_F(LeverageControlTest, InstrumentMaximum) {
  FakeTrader& swap = add("BTC-USDT-SWAP", Json{{"leverage", 25}});
  swap.inst = Json{{"instId", "BTC-USDT-SWAP"}, {"lever", "20"}};
  EXPECT_EQ(failure(swap), "BTC-USDT-SWAP 杠杆 25 倍超过合约上限 20 倍，暂停新开 / 加仓");
  EXPECT_EQ(calls(), 0u);

  for (const Json& limit : {Json("25"), Json("25.00"), Json(""), Json(nullptr)}) {
    swap.inst["lever"] = limit;
    EXPECT_EQ(control_.ensure(swap), 25) << limit.dump();
  }
  for (const Json& limit : {Json("abc"), Json("0"), Json("-5"), Json(true), Json("Infinity")}) {
    swap.inst["lever"] = limit;
    EXPECT_EQ(failure(swap), "BTC-USDT-SWAP 无法确认合约杠杆上限") << limit.dump();
  }

  // A read-only scope is not held to the maximum: it only reads back.
  swap.inst["lever"] = "20";
  swap.external = true;
  api_.answer = [](const auto&) { return envelope(Json::array({record("BTC-USDT-SWAP", "25")})); };
  size_t before = calls();
  EXPECT_EQ(control_.ensure(swap), 25);
  ASSERT_EQ(calls(), before + 1);
  EXPECT_EQ(api_.calls.back().operation, "get_leverage");
  EXPECT_EQ(api_.calls.back().params, (Json{{"instId", "BTC-USDT-SWAP"}, {"mgnMode", "cross"}}));
}

TEST_F(LeverageControlTest, ExternalInventoryOnlyReadsBack) {
  FakeTrader& june = add("BTC-USDT-250627", Json{{"leverage", 5}});
  FakeTrader& sept = add("BTC-USDT-250926", Json::object(), /*external=*/true);

  // No leverage of its own: nothing to confirm, no call, nothing changed.
  EXPECT_EQ(control_.ensure(sept), std::nullopt);
  EXPECT_EQ(sept.confirmations, 0);
  EXPECT_EQ(calls(), 0u);

  // The neighbour of an enrolled contract reads back too, despite the conflict.
  static const struct {
    const char* name;
    Json data;
    std::optional<double> confirmed;
  } cases[] = {
      {"one value", Json::array({record("BTC-USDT-250627", "8"), record("BTC-USDT-250627", "8.0")}), 8},
      {"two values", Json::array({record("BTC-USDT-250627", "5"), record("BTC-USDT-250627", "6")}), std::nullopt},
  };
  for (const auto& c : cases) {
    api_.answer = [&](const auto&) { return envelope(c.data); };
    EXPECT_EQ(control_.ensure(june), c.confirmed) << c.name;
    EXPECT_EQ(june.confirmed, c.confirmed) << c.name;
    EXPECT_EQ(api_.calls.back().operation, "get_leverage") << c.name;
  }
  const size_t reads = calls();
  control_.ensure(june);
  EXPECT_EQ(calls(), reads + 1);  // never remembered

  for (const Json& data : {Json::array(), Json::array({record("BTC-USDT-250926", "5")}),
                           Json::array({record("BTC-USDT-250627", "x")}), Json::array({"5"})}) {
    api_.answer = [&](const auto&) { return envelope(data); };
    EXPECT_EQ(failure(june), "BTC-USDT-250627 无法读取有效的交易所实际杠杆，暂停新开 / 加仓") << data.dump();
  }
}

TEST(LeverageTextTest, PlainDecimal) {
  static const struct {
    double value;
    const char* text;
  } cases[] = {{10, "10"}, {10.0, "10"}, {12.5, "12.5"}, {1.25, "1.25"}, {125, "125"}, {100, "100"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(leverage_text(c.value), c.text) << c.value;
}

// The real client against the loopback simulator.
class LeverageControlSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.start();
    ClientOptions options;
    options.api_key = okxsim::kDemoApiKey;
    options.secret_key = okxsim::kDemoSecretKey;
    options.passphrase = okxsim::kDemoPassphrase;
    options.flag = "1";
    options.base_url = sim_.base_url();
    client_ = make_exchange_client(options);
  }

  okxsim::Simulator sim_;
  std::unique_ptr<ExchangeApi> client_;
};

// A site without set-leverage (the United States site): the leverage is only
// read, every time, and an entry waits until the operator has set it in the app.
TEST_F(LeverageControlSimulatorTest, ReadOnlySiteVerifiesAndAsksTheOperatorToSetIt) {
  FakeTrader swap("BTC-USDT-SWAP", Json{{"leverage", 7}});
  LeverageControl control(*client_, [&] { return std::vector<LeverageTrader*>{&swap}; }, LeverageSetting::kReadOnly);
  try {
    control.ensure(swap);
    ADD_FAILURE() << "accepted a leverage the exchange does not use";
  } catch (const LeverageError& error) {
    EXPECT_STREQ(error.what(),
                 "BTC-USDT-SWAP 要求 7 倍，交易所当前杠杆为 10 倍；当前站点不支持通过 API 调整杠杆，"
                 "请在 OKX App 中将该合约全仓杠杆调整为 7 倍，暂停新开 / 加仓");
  }
  EXPECT_EQ(swap.confirmed, -1);

  sim_.set_leverage(okxsim::kDemoAccount, "BTC-USDT-SWAP", 7);  // as the operator would in the app
  EXPECT_EQ(control.ensure(swap), 7);
  EXPECT_EQ(swap.confirmed, 7);
  EXPECT_EQ(control.ensure(swap), 7);
  EXPECT_EQ(sim_.call_count("get_leverage"), 3);
  EXPECT_EQ(sim_.call_count("set_leverage"), 0);
}

TEST_F(LeverageControlSimulatorTest, SetsConfirmsAndRefuses) {
  FakeTrader swap("BTC-USDT-SWAP", Json{{"leverage", 7}});
  FakeTrader future("BTC-USDT-301227", Json{{"leverage", 120}});
  LeverageControl control(*client_, [&] { return std::vector<LeverageTrader*>{&swap, &future}; });

  EXPECT_EQ(control.ensure(swap), 7);
  EXPECT_EQ(control.ensure(swap), 7);
  EXPECT_EQ(sim_.call_count("set_leverage"), 1);
  EXPECT_EQ(sim_.leverage(okxsim::kDemoAccount, "BTC-USDT-SWAP"), 7);

  // Above the family's maximum: the exchange refuses and nothing is confirmed.
  try {
    control.ensure(future);
    ADD_FAILURE() << "accepted a leverage above the maximum";
  } catch (const LeverageError& error) {
    EXPECT_NE(std::string(error.what()).find("BTC-USDT-301227 杠杆 120 倍设置或核验失败（OKX code="),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(future.confirmations, 0);

  // Enrolled inventory: read back what the exchange holds.
  sim_.set_leverage(okxsim::kDemoAccount, "BTC-USDT-SWAP", 4);
  swap.external = true;
  EXPECT_EQ(control.ensure(swap), 4);
  EXPECT_EQ(sim_.call_count("set_leverage"), 2);
  EXPECT_EQ(sim_.call_count("get_leverage"), 1);
}

}  // namespace
}  // namespace harbrook
