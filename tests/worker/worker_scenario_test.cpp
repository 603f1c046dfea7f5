// Whole decision cycles of the worker process against the simulator: each
// scenario scripts the price per decision pass and checks the exact orders the
// exchange received and the state file afterwards.
#include <gtest/gtest.h>

#include "scenario_fixture.h"

namespace harbrook::testing {
namespace {

using Orders = std::vector<std::string>;

TEST_F(WorkerScenarioTest, CycleAddsLayersTakesProfitAndPausesAfterCombinedTakeProfit) {
  document["symbols"][kScenarioContract] = config_with();
  // One point per pass: open at 100; 99.6 adds layer 1; 100 is layer 1's best;
  // 99.94 turns back 0.0006 with 0.0034 profit and closes layer 1; 99.5 and
  // 99.1 add layers 1 and 2; 98.2 is 1.07 % under the average cost
  // 99.2615... and places the combined take profit at 99.2615 x 1.0033 =
  // 99.589 -> 99.59; 98.5 only waits; 99.6 crosses it and fills it.
  sim.set_price_path(kScenarioContract, {100, 99.6, 100, 99.94, 99.5, 99.1, 98.2, 98.5, 99.6}, "3m");
  start_worker();

  ASSERT_TRUE(eventually([&] { return record().value("sleep_until", 0.0) > 0; })) << telemetry().dump();
  const Orders expected = {
      "TST-USDT-SWAP buy long market 1",  "TST-USDT-SWAP buy long market 3", "TST-USDT-SWAP sell long market 3",
      "TST-USDT-SWAP buy long market 3",  "TST-USDT-SWAP buy long market 9",
      "TST-USDT-SWAP sell long limit 13 @99.59"};
  EXPECT_EQ(orders(), expected);
  EXPECT_EQ(sim.path_remaining(kScenarioContract), 0);

  const Json r = record();
  EXPECT_EQ(r["in_position"], false);
  EXPECT_EQ(r["layer_idx"], -1);
  EXPECT_EQ(r["pending_exit_order_id"], "");
  EXPECT_NEAR(r["sleep_until"].get<double>(), epoch_seconds() + 3800, 30);
  EXPECT_EQ(sim.positions(okxsim::kDemoAccount), Json::array());

  // Pausing: further loops send nothing and read no candles.
  const int reads = candle_reads();
  ASSERT_TRUE(eventually([&] { return telemetry()["symbols"][kScenarioContract]["updated_at"].get<double>() >
                                      epoch_seconds() - 0.2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(orders(), expected);
  EXPECT_EQ(candle_reads(), reads);
  EXPECT_EQ(telemetry()["symbols"][kScenarioContract]["error"], "");
}

TEST_F(WorkerScenarioTest, RangeCrossingClosesAllLayersAndReopensInTheSamePass) {
  document["symbols"][kScenarioContract] = config_with({{"kdjgu", 101}});
  // 100 opens long; 99.6 adds layer 1; 101.2 crosses kdjgu: short.
  sim.set_price_path(kScenarioContract, {100, 99.6, 101.2}, "3m");
  start_worker();

  ASSERT_TRUE(eventually([&] { return orders().size() >= 4 && record()["in_position"] == true &&
                                      record()["position_side"] == "short"; }))
      << telemetry().dump();
  ASSERT_TRUE(passes(2));
  const Orders expected = {"TST-USDT-SWAP buy long market 1", "TST-USDT-SWAP buy long market 3",
                           "TST-USDT-SWAP sell long market 4", "TST-USDT-SWAP sell short market 1"};
  EXPECT_EQ(orders(), expected);
  const Json r = record();
  EXPECT_EQ(r["trade_mode"], "short");
  EXPECT_EQ(r["layer_idx"], 0);
  EXPECT_EQ(r["fill_prices"], Json::array({101.2}));
  EXPECT_EQ(r["last_observed_price"], 101.2);
  // The 15m read sets the pass's price in the same call sequence.
  const std::string log = read_file(dir / "logs" / "orvo.log");
  EXPECT_NE(log.find("TST-USDT-SWAP 区间方向切换: long->short, price=101.2, reason=触碰 kdjgu, kdjgd=1.0, kdjgu=101.0"),
            std::string::npos);
  EXPECT_NE(log.find("区间方向切换到 short，平掉全部多单"), std::string::npos);
}

TEST_F(WorkerScenarioTest, StopLossAtThePositionLimitLocksUntilReleased) {
  // Short at 100 (notional 100, within cwsx 100.5); 101.2 hits zsk 101 with a
  // notional of 101.2, at the limit: close and lock. Back at 100 nothing opens
  // until the operator releases the lock.
  document["symbols"][kScenarioContract] =
      config_with({{"dkcs", "short"}, {"cwsx", 100.5}, {"zsk", 101}});
  sim.set_price_path(kScenarioContract, {100, 101.2, 100}, "3m");
  start_worker();

  ASSERT_TRUE(eventually([&] { return record()["stop_trade_blocked"] == true; })) << telemetry().dump();
  ASSERT_TRUE(passes(4));
  const Orders stopped = {"TST-USDT-SWAP sell short market 1", "TST-USDT-SWAP buy short market 1"};
  EXPECT_EQ(orders(), stopped);
  Json r = record();
  EXPECT_EQ(r["stop_block_short"], true);
  EXPECT_EQ(r["stop_block_long"], false);
  EXPECT_EQ(r["in_position"], false);
  EXPECT_EQ(r["sleep_until"], 0);
  EXPECT_EQ(telemetry()["symbols"][kScenarioContract]["risk_locked"], true);
  EXPECT_NE(read_file(dir / "logs" / "stop.log").find("TST-USDT-SWAP 空单触发止损锁"), std::string::npos);

  Json commands = Json::array();
  commands.push_back(Json{{"id", "1"}, {"symbol", kScenarioContract}, {"at", epoch_seconds()},
                          {"engine_id", telemetry()["engine_id"]}});
  queue_commands(commands);
  ASSERT_TRUE(eventually([&] { return orders().size() == 3 && record()["in_position"] == true; }))
      << telemetry().dump();
  EXPECT_EQ(orders().back(), "TST-USDT-SWAP sell short market 1");
  r = record();
  EXPECT_EQ(r["stop_trade_blocked"], false);
  EXPECT_EQ(r["stop_block_short"], false);
  EXPECT_EQ(r["in_position"], true);
}

TEST_F(WorkerScenarioTest, ManualFlatResetsTheCycleAndOpensAgain) {
  document["symbols"][kScenarioContract] = config_with();
  start_worker();
  ASSERT_TRUE(eventually([&] { return record()["in_position"] == true; })) << telemetry().dump();
  ASSERT_TRUE(passes(2));
  ASSERT_EQ(orders().size(), 1u);

  // The owner closes the position on the website.
  const Json closed = sim.manual_order(okxsim::kDemoAccount, Json{{"instId", kScenarioContract}, {"tdMode", "cross"},
                                                                  {"side", "sell"}, {"posSide", "long"},
                                                                  {"ordType", "market"}, {"sz", "1"}});
  ASSERT_EQ(closed["code"], "0") << closed.dump();
  ASSERT_TRUE(eventually([&] { return orders().size() == 2; })) << telemetry().dump();
  ASSERT_TRUE(passes(2));
  const Orders expected = {"TST-USDT-SWAP buy long market 1", "TST-USDT-SWAP buy long market 1"};
  EXPECT_EQ(orders(), expected);
  const Json r = record();
  EXPECT_EQ(r["in_position"], true);
  EXPECT_EQ(r["layer_idx"], 0);
  EXPECT_EQ(telemetry()["symbols"][kScenarioContract]["error"], "");
}

TEST_F(WorkerScenarioTest, MismatchOrForeignStrategyOrderBlocksOnlyItsContract) {
  add_contract("AAA-USDT-SWAP", 10);
  add_contract("BBB-USDT-SWAP", 20);
  document["symbols"][kScenarioContract] = config_with();
  document["symbols"]["AAA-USDT-SWAP"] = config_with();
  document["symbols"]["BBB-USDT-SWAP"] = config_with();
  // AAA: a position the state file knows nothing of. BBB: a resting order
  // marked as the strategy's that no record tracks.
  sim.set_position(okxsim::kDemoAccount, "AAA-USDT-SWAP", "long", 2, 10);
  const Json foreign = sim.manual_order(
      okxsim::kDemoAccount, Json{{"instId", "BBB-USDT-SWAP"}, {"tdMode", "cross"}, {"side", "buy"},
                                 {"posSide", "long"}, {"ordType", "limit"}, {"px", "10"}, {"sz", "1"},
                                 {"clOrdId", "ORVOTPBBBUSDTS123456789"}});
  ASSERT_EQ(foreign["code"], "0") << foreign.dump();
  start_worker();

  ASSERT_TRUE(eventually([&] { return record()["in_position"] == true; })) << telemetry().dump();
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(orders(), Orders{"TST-USDT-SWAP buy long market 1"});
  const Json rows = telemetry()["symbols"];
  // The ledger's position check comes first in the gate and names the gap.
  const std::string aaa = rows["AAA-USDT-SWAP"]["error"];
  EXPECT_EQ(aaa.rfind("AAA-USDT-SWAP ", 0), 0u) << aaa;
  EXPECT_NE(aaa.find("long 实际 2 张"), std::string::npos) << aaa;
  EXPECT_EQ(rows["AAA-USDT-SWAP"]["startup_blocked"], true);
  EXPECT_EQ(rows["BBB-USDT-SWAP"]["error"], "BBB-USDT-SWAP 存在未跟踪委托，请先对账");
  EXPECT_EQ(rows["BBB-USDT-SWAP"]["startup_blocked"], true);
  EXPECT_EQ(rows[kScenarioContract]["error"], "");
  EXPECT_EQ(rows[kScenarioContract]["startup_blocked"], false);
  // Blocked contracts never reach their candles; nothing on the exchange was touched.
  EXPECT_EQ(candle_reads("AAA-USDT-SWAP"), 0);
  EXPECT_EQ(candle_reads("BBB-USDT-SWAP"), 0);
  EXPECT_EQ(sim.call_count("cancel_order"), 0);
}

// A contract stopped by the position check shows beside its error the rows
// that check read, so that the figures shown always agree with the reason
// (the account snapshot is refreshed only every 20 seconds).
TEST_F(WorkerScenarioTest, BlockedContractShowsThePositionsItsCheckRead) {
  add_contract("AAA-USDT-SWAP", 10);
  document["symbols"][kScenarioContract] = config_with();
  document["symbols"]["AAA-USDT-SWAP"] = config_with();
  sim.set_position(okxsim::kDemoAccount, "AAA-USDT-SWAP", "long", 2, 10);
  start_worker();

  const auto shown = [&](const std::string& size) {
    return eventually([&] {
      const Json row = telemetry()["symbols"].value("AAA-USDT-SWAP", Json::object());
      const std::string error = row.value("error", "");
      if (error.find("long 实际 " + size + " 张") == std::string::npos) return false;
      // The same row carries what the check saw.
      const Json checked = row["checked_positions"];
      EXPECT_TRUE(checked.is_object()) << row.dump();
      if (!checked.is_object()) return true;
      EXPECT_EQ(checked["rows"].size(), 1u) << row.dump();
      EXPECT_EQ(field_number(checked["rows"][0]["pos"]), std::stod(size)) << row.dump();
      EXPECT_EQ(checked["rows"][0]["posSide"], "long") << row.dump();
      EXPECT_EQ(checked["rows"][0]["instId"], "AAA-USDT-SWAP") << row.dump();
      EXPECT_LE(checked["at"].get<double>(), row["updated_at"].get<double>()) << row.dump();
      EXPECT_GT(checked["at"].get<double>(), row["updated_at"].get<double>() - 10) << row.dump();
      return true;
    });
  };
  ASSERT_TRUE(shown("2")) << telemetry().dump();
  // The exchange moves on by hand: the next check's figures come with its reason.
  sim.set_position(okxsim::kDemoAccount, "AAA-USDT-SWAP", "long", 3, 10);
  ASSERT_TRUE(shown("3")) << telemetry().dump();
  ASSERT_TRUE(eventually([&] { return record()["in_position"] == true; }));
  EXPECT_TRUE(telemetry()["symbols"][kScenarioContract]["checked_positions"].is_null());
}

}  // namespace
}  // namespace harbrook::testing
