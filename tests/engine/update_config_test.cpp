#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine/engine_context.h"
#include "engine/symbol_trader.h"
#include "engine_fixture.h"

namespace harbrook {
namespace {

using testing::EngineTestContext;
using testing::sample_config;

class UpdateConfigTest : public ::testing::Test {
 protected:
  EngineTestContext env;
  std::unique_ptr<SymbolTrader> t = env.trader("BTC-USDT-SWAP", sample_config());

  void open_cycle() {
    t->in_position = true;
    t->layer_idx = 0;
    t->fill_prices = {100};
    t->layer_highs = {100};
    t->_save_strategy_state();
    env.main_log.clear();
  }
};

TEST_F(UpdateConfigTest, EqualConfigurationDoesNothing) {
  const std::string before = testing::read_file(env.context.state_path);
  env.main_log.clear();
  t->update_config(sample_config());
  EXPECT_EQ(testing::read_file(env.context.state_path), before);
  EXPECT_EQ(env.main_log.text(), "");
}

TEST_F(UpdateConfigTest, IdleAppliesWholeAndKeepsRiskLocks) {
  t->trade_mode = t->position_side = "short";
  t->last_observed_price = 1.5;
  t->stop_trade_blocked = true;
  Json desired = sample_config();
  desired["kdjgd"] = 0.5;
  desired["sz"] = 3;
  desired["martingale"]["n"] = 4;
  desired["martingale"]["intervals"] = parse_json("[0.01, 0.01, 0.01, 0.02]");
  t->update_config(desired);
  EXPECT_EQ(t->config, desired);
  EXPECT_TRUE(t->pending_config.is_null());
  EXPECT_EQ(t->kdjgd, 0.5);
  EXPECT_EQ(t->multipliers, (std::vector<double>{1, 3, 9, 27}));
  EXPECT_EQ(t->trade_mode, "long");
  EXPECT_FALSE(t->last_observed_price.has_value());
  EXPECT_TRUE(t->stop_trade_blocked);
  EXPECT_EQ(env.record("BTC-USDT-SWAP")["active_config"], desired);
  EXPECT_NE(env.main_log.text().find("BTC-USDT-SWAP 参数已应用；现有风控锁保持不变"), std::string::npos);
}

TEST_F(UpdateConfigTest, IdleUnstorablePlanKeepsPreviousConfiguration) {
  Json desired = sample_config();
  desired["martingale"]["n"] = 12;
  desired["martingale"]["k"] = 1.15;
  EXPECT_THROW(t->update_config(desired), std::exception);
  EXPECT_EQ(t->config, sample_config());
  EXPECT_EQ(t->multipliers.size(), 3u);
}

TEST_F(UpdateConfigTest, OpenCycleAppliesOnlyLiveFields) {
  open_cycle();
  Json desired = sample_config();
  desired["cwsx"] = 2000;
  t->update_config(desired);
  EXPECT_EQ(t->cwsx, 2000);
  EXPECT_TRUE(t->pending_config.is_null());
  EXPECT_EQ(env.record("BTC-USDT-SWAP")["cwsx"], 2000.0);

  desired["sz"] = 5;
  desired["zy"] = 0.005;
  desired["entrading"] = false;
  desired["martingale"]["tp_ratio"] = 0.004;
  desired["martingale"]["intervals"] = parse_json("[0.02, 0.02, 0.03]");
  t->update_config(desired);
  EXPECT_EQ(t->config["sz"], 1);
  EXPECT_EQ(t->config["zy"], 0.005);
  EXPECT_FALSE(t->entrading);
  EXPECT_EQ(t->tp_ratio, 0.004);
  EXPECT_EQ(t->intervals, (std::vector<double>{0.02, 0.02, 0.03}));
  EXPECT_EQ(t->pending_config, desired);
  EXPECT_EQ(env.record("BTC-USDT-SWAP")["pending_config"], desired);
  EXPECT_NE(env.main_log.text().find("BTC-USDT-SWAP 单层止盈比例 zy 已应用于当前轮次：0.0033 -> 0.005"),
            std::string::npos);

  // The cycle ends: the next update applies the rest.
  t->_reset_position_state();
  t->update_config(desired);
  EXPECT_EQ(t->config["sz"], 5);
  EXPECT_TRUE(t->pending_config.is_null());
}

TEST_F(UpdateConfigTest, OpenCycleIntervalsWaitForLayerCountChange) {
  open_cycle();
  Json desired = sample_config();
  desired["martingale"]["n"] = 4;
  desired["martingale"]["intervals"] = parse_json("[0.02, 0.02, 0.02, 0.03]");
  t->update_config(desired);
  EXPECT_EQ(t->intervals, (std::vector<double>{0.0033, 0.0033, 0.01}));
  EXPECT_EQ(t->pending_config, desired);
}

TEST_F(UpdateConfigTest, PausingCountsAsActive) {
  t->sleep_until = epoch_seconds() + 600;
  Json desired = sample_config();
  desired["sz"] = 2;
  t->update_config(desired);
  EXPECT_EQ(t->config["sz"], 1);
  EXPECT_EQ(t->pending_config, desired);
}

TEST_F(UpdateConfigTest, FailedSaveRestoresOpenCycle) {
  open_cycle();
  // A directory where the state file is expected makes every write fail.
  std::filesystem::remove(env.context.state_path);
  std::filesystem::create_directories(env.context.state_path);
  Json desired = sample_config();
  desired["cwsx"] = 7;
  desired["sz"] = 9;
  desired["zy"] = 0.01;
  EXPECT_THROW(t->update_config(desired), std::exception);
  EXPECT_EQ(t->config, sample_config());
  EXPECT_EQ(t->cwsx, 1000);
  EXPECT_TRUE(t->pending_config.is_null());
  EXPECT_EQ(t->config_signature, signature(sample_config()));
}

TEST(BuildMartingaleVectors, LegacyIntervals) {
  EngineTestContext env;
  Json config = sample_config();
  config["martingale"].erase("intervals");
  config["martingale"]["n"] = 4;
  config["jg2"] = 0.0033;
  config["jg3"] = 0.012;
  auto t = env.trader("BTC-USDT-SWAP", config);
  EXPECT_EQ(t->intervals, (std::vector<double>{0.0033, 0.0033, 0.0033, 0.012}));
  config["martingale"]["n"] = 1;
  auto one = env.trader("ETH-USDT-SWAP", config);
  EXPECT_EQ(one->intervals, (std::vector<double>{0.012}));
}

}  // namespace
}  // namespace harbrook
