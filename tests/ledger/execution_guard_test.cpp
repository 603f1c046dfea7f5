// Guarded market orders: the guard reaches the state file before the order is
// sent, a guard left by a dead process blocks the contract after a restart, and
// nothing is ever sent twice.

#include <cmath>
#include <functional>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <regex>

#include "ledger_fixture.h"
#include "testing/forwarding_exchange.h"

namespace harbrook::testing {
namespace {

class ExecutionGuardTest : public LedgerTest {
 protected:
  Json market_buy(double size) {
    return Json{{"instId", kSymbol}, {"tdMode", "cross"}, {"side", "buy"}, {"posSide", "long"},
                {"ordType", "market"}, {"sz", number_text(size)}, {"tag", kEngineTag}};
  }

  // Every refusal a restarted trader gives while the guard is present.
  void expect_blocked(LedgerTrader& t) {
    EXPECT_EQ(error_of([&] { t.sync_parked_cycles(); }),
              "上次轮次订单尚未完成确认，请按记录的订单编号对账；禁止自动重复下单");
    EXPECT_EQ(error_of([&] { t.reconcile_cycles(Json::array(), Json()); }),
              "轮次订单确认未完成，禁止自动恢复交易，请先对账");
    EXPECT_EQ(error_of([&] { t.check_cycle_positions(); }), "存在未确认策略订单，不能用手动减仓覆盖");
    Json order = market_buy(1);
    EXPECT_EQ(error_of([&] { t.begin_cycle_execution("开仓", order); }), "上笔轮次订单尚未对账，禁止重复下单");
  }
};

TEST_F(ExecutionGuardTest, FullCycleSavesEachStepAndCommitClears) {
  auto t = trader();
  Json order = market_buy(1);
  t->confirmed_fill_price = 1.0;
  t->begin_cycle_execution("开仓", order);

  const std::string cl_ord_id = order["clOrdId"];
  EXPECT_TRUE(std::regex_match(cl_ord_id, std::regex("ORVOR[0-9a-f]{24}"))) << cl_ord_id;
  EXPECT_EQ(order["stpMode"], "cancel_taker");
  EXPECT_FALSE(t->confirmed_fill_price.has_value());
  Json saved = record()["execution_guard"];
  EXPECT_EQ(saved["clOrdId"], cl_ord_id);
  EXPECT_EQ(saved["action"], "开仓");
  EXPECT_EQ(saved["side"], "buy");
  EXPECT_EQ(saved["posSide"], "long");
  EXPECT_EQ(saved["size"], 1.0);

  const Json answer = client_->place_order(order);
  t->confirm_cycle_execution(answer);
  saved = record()["execution_guard"];
  EXPECT_EQ(saved["ordId"], answer["data"][0]["ordId"]);
  EXPECT_EQ(saved["state"], "filled");
  EXPECT_EQ(saved["filled"], 1.0);
  ASSERT_TRUE(t->confirmed_fill_price.has_value());
  EXPECT_DOUBLE_EQ(*t->confirmed_fill_price, sim_.price(kSymbol));
  EXPECT_TRUE(t->pauses.empty());

  t->commit_cycle_execution();
  EXPECT_TRUE(record()["execution_guard"].is_null());
  const auto placed = sim_.requests("place_order");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_NE(placed[0].body.find("\"stpMode\":\"cancel_taker\""), std::string::npos) << placed[0].body;
}

TEST_F(ExecutionGuardTest, DeathAfterGuardSavedBlocksRestartAndSendsNothing) {
  std::string cl_ord_id;
  {
    auto t = trader();
    Json order = market_buy(1);
    t->begin_cycle_execution("开仓", order);
    cl_ord_id = order["clOrdId"];
    // The process dies here, before the order leaves.
  }
  auto restarted = trader();
  ASSERT_FALSE(restarted->execution_guard.is_null());
  EXPECT_EQ(restarted->execution_guard["clOrdId"], cl_ord_id);
  expect_blocked(*restarted);
  EXPECT_EQ(sim_.call_count("place_order"), 0);
  EXPECT_EQ(record()["execution_guard"]["clOrdId"], cl_ord_id);  // never dropped
}

TEST_F(ExecutionGuardTest, ConfirmedFillDeadBeforeCommitIsRecognisedNotRepeated) {
  {
    auto t = trader();
    Json order = market_buy(2);
    t->begin_cycle_execution("开仓", order);
    t->confirm_cycle_execution(client_->place_order(order));
    // Dies before the trader's own bookkeeping and the commit.
  }
  auto restarted = trader();
  EXPECT_EQ(restarted->execution_guard["state"], "filled");
  EXPECT_EQ(restarted->execution_guard["filled"], 2.0);
  EXPECT_FALSE(restarted->execution_guard["ordId"].get<std::string>().empty());
  expect_blocked(*restarted);
  EXPECT_EQ(sim_.call_count("place_order"), 1);
  EXPECT_DOUBLE_EQ(position("long"), 2);
}

TEST_F(ExecutionGuardTest, ConfirmationReadsAndPauses) {
  static const struct {
    const char* name;
    int invisible_reads;
    const char* error;
    size_t pauses;
  } cases[] = {
      {"visible at once", 0, "(no error)", 0},
      {"filled on the third read", 2, "(no error)", 2},
      {"never visible", 4, "轮次订单未确认完整成交，已保留订单记录并暂停后续下单，请先对账", 3},
  };
  for (const auto& c : cases) {
    auto t = trader();
    t->execution_guard = Json();
    Json order = market_buy(1);
    t->begin_cycle_execution("开仓", order);
    const Json answer = client_->place_order(order);
    if (c.invisible_reads > 0) {
      okxsim::Fault fault;
      fault.code = "51603";
      fault.msg = "Order does not exist";
      fault.times = c.invisible_reads;
      sim_.inject_fault("get_order", fault);
    }
    EXPECT_EQ(error_of([&] { t->confirm_cycle_execution(answer); }), c.error) << c.name;
    EXPECT_EQ(t->pauses, std::vector<double>(c.pauses, 0.3)) << c.name;
    const Json saved = record()["execution_guard"];
    EXPECT_EQ(saved["ordId"], answer["data"][0]["ordId"]) << c.name;
    EXPECT_EQ(saved.contains("state"), c.invisible_reads < 4) << c.name;
    sim_.clear_faults();
    t->execution_guard = Json();  // the next case starts clean
    t->_save_strategy_state();
  }
}

// The real client, whose first confirmation reads come back broken in a
// scripted way before the true answers pass.
class BrokenReadsExchange : public ForwardingExchange {
 public:
  using ForwardingExchange::ForwardingExchange;
  Json get_order(const Json& p) override {
    Json answer = inner_->get_order(p);
    if (breaks.empty()) return answer;
    const std::function<void(Json&)> edit = breaks.front();
    breaks.erase(breaks.begin());
    edit(answer);
    return answer;
  }
  std::vector<std::function<void(Json&)>> breaks;
};

// A read whose answer is lost or malformed says nothing about the order: the
// order that filled is confirmed by the next read, not left blocked for good.
TEST_F(ExecutionGuardTest, LostOrMalformedConfirmationReadsCountAsNotYetVisible) {
  using Edit = std::function<void(Json&)>;
  const Edit lost = [](Json&) { throw ExchangeError(ExchangeError::Kind::kTimeout, "OKX 请求超时（GET /api/v5/trade/order）"); };
  const struct {
    const char* name;
    std::vector<Edit> breaks;
    const char* error;
    size_t pauses;
  } cases[] = {
      {"answer lost on the way", {lost}, "(no error)", 1},
      {"answer that is no record", {[](Json& a) { a = Json::array(); }}, "(no error)", 1},
      {"row that is no record", {[](Json& a) { a["data"] = Json::array({7}); }}, "(no error)", 1},
      {"row without its identity", {[](Json& a) { a["data"][0].erase("clOrdId"); }}, "(no error)", 1},
      {"row with an unreadable fill", {[](Json& a) { a["data"][0]["accFillSz"] = "x"; }}, "(no error)", 1},
      {"three broken, fourth read fills", {lost, lost, [](Json& a) { a["data"] = Json::object(); }}, "(no error)", 3},
      {"every read broken", {lost, lost, lost, lost},
       "轮次订单未确认完整成交，已保留订单记录并暂停后续下单，请先对账", 3},
  };
  const auto broken = std::make_shared<BrokenReadsExchange>(client_);
  for (const auto& c : cases) {
    auto t = std::make_unique<LedgerTrader>(ctx_.context, kSymbol, sample_config(),
                                            ExchangeClients{broken, client_, client_});
    Json order = market_buy(1);
    t->begin_cycle_execution("开仓", order);
    const Json answer = client_->place_order(order);
    broken->breaks = c.breaks;
    EXPECT_EQ(error_of([&] { t->confirm_cycle_execution(answer); }), c.error) << c.name;
    EXPECT_EQ(t->pauses, std::vector<double>(c.pauses, 0.3)) << c.name;
    const Json saved = record()["execution_guard"];
    EXPECT_EQ(saved.value("state", ""), std::string(c.error) == "(no error)" ? "filled" : "") << c.name;
    EXPECT_EQ(t->confirmed_fill_price.has_value(), std::string(c.error) == "(no error)") << c.name;
    t->execution_guard = Json();  // the next case starts clean
    t->_save_strategy_state();
  }
  EXPECT_EQ(sim_.call_count("place_order"), 7);
}

TEST_F(ExecutionGuardTest, PartlyFilledThenCancelledOrderStaysOnRecord) {
  auto t = trader();
  Json order = market_buy(1);
  t->begin_cycle_execution("开仓", order);
  // The exchange fills 0.4 and cancels the rest (a resting order stands in).
  Json sent = order;
  sent["ordType"] = "limit";
  sent["px"] = number_text(std::round(sim_.price(kSymbol) * 0.5));
  const Json answer = client_->place_order(sent);
  const std::string ord_id = answer["data"][0]["ordId"];
  sim_.fill_order(okxsim::kDemoAccount, ord_id, 0.4);
  sim_.cancel_order(okxsim::kDemoAccount, ord_id);

  EXPECT_EQ(error_of([&] { t->confirm_cycle_execution(answer); }),
            "轮次订单未确认完整成交，已保留订单记录并暂停后续下单，请先对账");
  EXPECT_TRUE(t->pauses.empty());  // a cancelled order is not read again
  const Json saved = record()["execution_guard"];
  EXPECT_EQ(saved["ordId"], ord_id);
  EXPECT_EQ(saved["state"], "canceled");
  EXPECT_EQ(saved["filled"], 0.4);
  EXPECT_EQ(error_of([&] { trader()->sync_parked_cycles(); }),
            "上次轮次订单尚未完成确认，请按记录的订单编号对账；禁止自动重复下单");
}

TEST_F(ExecutionGuardTest, RejectedOrderKeepsGuard) {
  auto t = trader();
  Json order = market_buy(1);
  t->begin_cycle_execution("开仓", order);
  const Json refused = parse_json(R"({"code": "1", "msg": "", "data": [{"sCode": "51008", "ordId": ""}]})");
  EXPECT_EQ(error_of([&] { t->confirm_cycle_execution(refused); }), "开仓失败: " + inline_json(refused));
  EXPECT_EQ(record()["execution_guard"]["clOrdId"], order["clOrdId"]);
  EXPECT_FALSE(record()["execution_guard"].contains("ordId"));
}

// A well-formed answer about another order under this client id is not a
// read to wait out: it stops the contract.
TEST_F(ExecutionGuardTest, ForeignOrderInConfirmationStops) {
  auto t = trader();
  Json order = market_buy(1);
  t->begin_cycle_execution("开仓", order);
  Json sent = order;
  sent["side"] = "sell";  // the exchange reports an order of another side under this id
  sent["posSide"] = "short";
  const Json answer = client_->place_order(sent);
  EXPECT_EQ(error_of([&] { t->confirm_cycle_execution(answer); }), "轮次成交回报身份不一致，请先对账");
  EXPECT_FALSE(record()["execution_guard"].is_null());
}

TEST_F(ExecutionGuardTest, FailedGuardSaveSendsNothingAndLeavesNoGuard) {
  auto t = trader();
  t->saves_before_crash = 0;
  Json order = market_buy(1);
  EXPECT_THROW(t->begin_cycle_execution("开仓", order), SimulatedCrash);
  EXPECT_TRUE(t->execution_guard.is_null());
  EXPECT_TRUE(record()["execution_guard"].is_null());
}

}  // namespace
}  // namespace harbrook::testing
