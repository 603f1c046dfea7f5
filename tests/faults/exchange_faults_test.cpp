// The worker under exchange faults, one kind at a time: answers with error
// codes, stalled answers, bodies that are not JSON, full pages of pending
// orders, positions of the wrong side or size, a stalled or partly filled
// order, and candles without data. Only kFaulted meets the fault; each case asserts that nothing
// was sent for it while its state was unknown, that its row names the
// problem, that kHealthy kept trading meanwhile, and how kFaulted ends once
// the fault is gone.
#include <gtest/gtest.h>

#include "faults/fault_run.h"

namespace harbrook::testing {
namespace {

using namespace std::chrono_literals;
using Orders = std::vector<std::string>;
using Disturb = std::function<void(okxsim::Simulator&)>;

// The client gives up after 10 seconds; stalls last just longer.
constexpr auto kStall = 10300ms;

okxsim::Fault on_faulted(okxsim::Fault::Kind kind, int times = okxsim::Fault::kUntilCleared) {
  okxsim::Fault fault;
  fault.kind = kind;
  fault.times = times;
  fault.inst_id = kFaulted;
  fault.delay = kStall;
  return fault;
}

Disturb inject(const std::string& operation, okxsim::Fault fault) {
  return [operation, fault](okxsim::Simulator& sim) { sim.inject_fault(operation, fault); };
}

okxsim::Fault busy() { return on_faulted(okxsim::Fault::Kind::kErrorCode); }

okxsim::Fault server_error() {
  okxsim::Fault fault = on_faulted(okxsim::Fault::Kind::kErrorCode);
  fault.http_status = 503;
  return fault;
}

Disturb position(const std::string& side, double size) {
  return [side, size](okxsim::Simulator& sim) {
    sim.set_position(okxsim::kDemoAccount, kFaulted, side, size, 100);
  };
}

Disturb clear_faults() {
  return [](okxsim::Simulator& sim) { sim.clear_faults(); };
}

enum class Moment {
  kAtStart,     // faulted before the worker starts: kFaulted never passes its gate
  kInPosition,  // faulted while kFaulted holds layer 0 at 100; then 99.6 asks for layer 1
  kOnTheOrder,  // as kInPosition, but the fault meets the order for layer 1 itself
};

struct FaultCase {
  const char* name;
  Moment moment;
  Disturb disturb;
  Disturb repair;       // null: the fault ends by itself
  std::string message;  // the row's error
  bool exact;           // else `message` is a part of it
  bool resumes;         // else kFaulted stays blocked with its message
  Json overrides = Json::object();
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

const std::string kMismatch = " 实际持仓与当前轮次加旧轮剩余量不一致（";
const std::string kMismatchEnd = "），暂停本轮交易，等待同步或人工对账";

class ExchangeFaultTest : public FaultRunTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  bool message_shown(const FaultCase& c) {
    const std::string error = row_error(kFaulted);
    return c.exact ? error == c.message : error.find(c.message) != std::string::npos;
  }
};

TEST_P(ExchangeFaultTest, FaultedContractWaitsAndTheOtherTrades) {
  const FaultCase& c = GetParam();
  const bool in_position = c.moment != Moment::kAtStart;
  size_t disturbed_at = 0;
  if (!in_position) c.disturb(sim);
  start_worker(c.overrides);
  if (in_position) {
    ASSERT_TRUE(until([&] { return record(kFaulted).value("in_position", false) && row(kFaulted).is_object(); }))
        << telemetry().dump();
    ASSERT_EQ(orders(kFaulted), Orders{"buy long market 1"});
    disturbed_at = sim.requests().size();
    c.disturb(sim);
    // Price 99.6 is an adverse move of 0.0040 from layer 0's fill: the
    // contract wants layer 1 (3 contracts) as soon as its state allows.
    if (c.moment == Moment::kOnTheOrder) sim.set_price(kFaulted, 99.6);
  }
  ASSERT_TRUE(until([&] { return message_shown(c); }, 60s)) << row(kFaulted).dump();
  if (c.moment == Moment::kInPosition) sim.set_price(kFaulted, 99.6);

  // While the fault lasts, the row keeps naming it.
  if (c.repair || !c.resumes) {
    ASSERT_TRUE(visits(kFaulted, 3, 60s)) << row(kFaulted).dump();
    EXPECT_TRUE(message_shown(c)) << row(kFaulted).dump();
    EXPECT_EQ(telemetry()["error"], std::string("交易对异常：") + kFaulted + "；请查看各行错误，其余交易对独立检查和运行");
    // A failure that left the pass (the contract goes back to its gate) is
    // also in the error log; a failed candle read only ends the pass.
    if (row(kFaulted)["startup_blocked"] == true) {
      EXPECT_NE(error_log().find(std::string(kFaulted) + " 本轮处理失败"), std::string::npos);
    }
  }
  const size_t repaired_at = sim.requests().size();
  if (c.repair) c.repair(sim);

  // Then the contract resumes with the order it was waiting for, or stays
  // blocked with its message and sends nothing more.
  size_t ended_at = 0;
  if (c.resumes) {
    const Orders next = {in_position ? "buy long market 3" : "buy long market 1"};
    ASSERT_TRUE(until([&] { return orders(kFaulted, disturbed_at) == next && row_error(kFaulted).empty(); }, 60s))
        << row(kFaulted).dump();
    ended_at = first_trading(kFaulted, disturbed_at);
    EXPECT_EQ(trading_requests(kFaulted, disturbed_at).size(), 1u);
    if (c.repair) {
      EXPECT_GE(ended_at, repaired_at) << "the order waited for the repair";
    }
    EXPECT_EQ(row(kFaulted)["startup_blocked"], false);
    ASSERT_TRUE(visits(kFaulted, 1));
    EXPECT_EQ(position_defects(kFaulted), Orders{});
  } else {
    ended_at = sim.requests().size();
    ASSERT_TRUE(visits(kFaulted, 3));
    EXPECT_TRUE(message_shown(c)) << row(kFaulted).dump();
    EXPECT_EQ(row(kFaulted)["startup_blocked"], true);
    // The order the fault met went out once and nothing followed it.
    EXPECT_EQ(orders(kFaulted, disturbed_at), Orders{"buy long market 3"});
    EXPECT_EQ(trading_requests(kFaulted, disturbed_at).size(), 1u);
  }

  EXPECT_EQ(orders_on_unknown_state(kFaulted), Orders{});
  EXPECT_EQ(repeated_client_ids(), Orders{});
  // The other contract traded while the fault lasted, and stays whole.
  EXPECT_FALSE(orders(kHealthy, disturbed_at, ended_at).empty());
  EXPECT_EQ(row_error(kHealthy), "");
  EXPECT_EQ(position_defects(kHealthy), Orders{});
}

using Kind = okxsim::Fault::Kind;

INSTANTIATE_TEST_SUITE_P(
    OneKindAtATime, ExchangeFaultTest,
    ::testing::Values(
        FaultCase{"BusyCodeOnPositions", Moment::kInPosition, inject("positions", busy()), clear_faults(),
                  "无法核对轮次实际仓位，暂停本轮交易", true, true},
        FaultCase{"ServerErrorOnCandles", Moment::kInPosition, inject("candlesticks", server_error()),
                  clear_faults(), "行情接口返回失败或无数据", true, true},
        FaultCase{"MalformedPositions", Moment::kInPosition, inject("positions", on_faulted(Kind::kMalformedBody)),
                  clear_faults(), "无法解析", false, true},
        FaultCase{"MalformedCandles", Moment::kInPosition,
                  inject("candlesticks", on_faulted(Kind::kMalformedBody)), clear_faults(), "行情获取失败: ", false,
                  true},
        FaultCase{"CandlesWithoutData", Moment::kInPosition, inject("candlesticks", on_faulted(Kind::kEmptyData)),
                  clear_faults(), "行情接口返回失败或无数据", true, true},
        FaultCase{"StalledPositions", Moment::kInPosition, inject("positions", on_faulted(Kind::kTimeout, 2)),
                  nullptr, "超时", false, true},
        FaultCase{"FullPageOfPendingOrders", Moment::kAtStart, inject("pending_orders", on_faulted(Kind::kFullPage)),
                  clear_faults(), "该交易对委托快照不完整，等待重新核对", true, true},
        FaultCase{"FullPagesOfConditionalOrders", Moment::kAtStart,
                  inject("pending_algo_orders", on_faulted(Kind::kFullPage)), clear_faults(),
                  std::string(kFaulted) + "：条件委托分页未完成，不能使用部分快照", true, true},
        FaultCase{"PositionOfTheWrongSize", Moment::kInPosition, position("long", 2), position("long", 1),
                  std::string(kFaulted) + kMismatch + "long 实际 2 张 / 策略与旧仓记录 1 张" + kMismatchEnd, true,
                  true},
        FaultCase{"PositionOnTheWrongSide", Moment::kInPosition, position("short", 1), position("short", 0),
                  std::string(kFaulted) + kMismatch + "short 实际 1 张 / 策略与旧仓记录 0 张" + kMismatchEnd, true,
                  true},
        FaultCase{"StalledOrder", Moment::kOnTheOrder, inject("place_order", on_faulted(Kind::kTimeout, 1)),
                  nullptr, std::string(kFaulted) + kMismatch + "long 实际 4 张 / 策略与旧仓记录 1 张" + kMismatchEnd,
                  true, false},
        // Short of its records, the position check looks for closes by hand
        // that would explain the gap, and finds none.
        FaultCase{"PartlyFilledOrder", Moment::kOnTheOrder, inject("place_order", on_faulted(Kind::kPartialFill, 1)),
                  nullptr, "实际仓位差额与外部平仓成交不一致，等待同步后再核对", true, false},
        FaultCase{"PartlyFilledGuardedOrder", Moment::kOnTheOrder,
                  inject("place_order", on_faulted(Kind::kPartialFill, 1)), nullptr,
                  "上次轮次订单尚未完成确认，请按记录的订单编号对账；禁止自动重复下单", true, false,
                  Json{{"rollover_on_tp", true}}},
        FaultCase{"StalledGuardedOrder", Moment::kOnTheOrder, inject("place_order", on_faulted(Kind::kTimeout, 1)),
                  nullptr, "上次轮次订单尚未完成确认，请按记录的订单编号对账；禁止自动重复下单", true, false,
                  Json{{"rollover_on_tp", true}}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbrook::testing
