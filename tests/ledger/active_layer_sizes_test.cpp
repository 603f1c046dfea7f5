#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "engine/engine_fixture.h"

namespace harbrook {
namespace {

TEST(ActiveLayerSizes, PlannedAndStored) {
  testing::EngineTestContext env;
  Json config = testing::sample_config();
  config["sz"] = 0.1;
  auto t = env.trader("BTC-USDT-SWAP", config);
  EXPECT_TRUE(t->active_layer_sizes().empty());
  t->in_position = true;
  t->layer_idx = 1;
  EXPECT_EQ(t->active_layer_sizes(), (std::vector<double>{0.1, 0.3}));
  EXPECT_EQ(t->active_size(), 0.4);
  t->layer_sizes = parse_json("[0.1, 0.2]");
  EXPECT_EQ(t->active_size(), 0.3);  // exact, not 0.30000000000000004
  t->layer_sizes = parse_json("[0.1]");
  EXPECT_THROW(t->active_layer_sizes(), ValidationError);
  t->layer_idx = 5;
  t->layer_sizes = Json();
  EXPECT_THROW(t->active_layer_sizes(), ValidationError);
}

TEST(CycleLedger, GuardedAndExposure) {
  testing::EngineTestContext env;
  Json config = testing::sample_config();
  auto t = env.trader("BTC-USDT-SWAP", config);
  EXPECT_FALSE(t->guarded_inventory());
  EXPECT_FALSE(t->has_exposure());
  t->config["rollover_on_tp"] = "true";  // only the boolean true counts
  EXPECT_FALSE(t->rollover_enabled());
  t->config["shrink_to_limit"] = true;
  EXPECT_TRUE(t->guarded_inventory());
  EXPECT_FALSE(t->has_exposure());
  t->execution_guard = parse_json(R"({"clOrdId": "ORVORx"})");
  EXPECT_TRUE(t->has_exposure());
}

}  // namespace
}  // namespace harbrook
