// The ladder preview and the overview's position view, computed with the
// trader's plan derivation.

#include "console/plan_preview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "core/errors.h"

namespace harbrook::console::testing {
namespace {

Json instrument() { return Json{{"ctVal", "0.01"}, {"ctMult", "1"}, {"lotSz", "0.01"}, {"minSz", "0.01"}}; }

TEST(LadderPreview, WalksTheLayersFromTheCurrentPrice) {
  Json cfg = symbol_config();  // sz 1, n 3, k 3, intervals 0.0033 0.0033 0.01, leverage 10, jgjd 2
  cfg["cwsx"] = 2000;
  Json preview = ladder_preview(cfg, 50000, instrument(), Json(100));
  ASSERT_EQ(preview["layers"].size(), 3u);
  const Json& layers = preview["layers"];
  EXPECT_EQ(layers[0]["size"], 1.0);
  EXPECT_EQ(layers[1]["size"], 3.0);
  EXPECT_EQ(layers[2]["size"], 9.0);
  EXPECT_DOUBLE_EQ(layers[0]["price"].get<double>(), 50000);
  EXPECT_DOUBLE_EQ(layers[1]["price"].get<double>(), 49835.54);  // 50000 / 1.0033
  EXPECT_NEAR(layers[1]["distance"].get<double>(), -0.003289, 1e-6);
  EXPECT_DOUBLE_EQ(layers[2]["cumulative_size"].get<double>(), 13);
  const double notional = layers[2]["cumulative_notional"].get<double>();
  EXPECT_NEAR(notional, 0.01 * (50000 + 3 * 50000 / 1.0033 + 9 * 50000 / 1.0033 / 1.0033), 1e-6);
  EXPECT_NEAR(layers[2]["margin"].get<double>(), notional / 10, 1e-9);
  EXPECT_DOUBLE_EQ(layers[0]["take_profit_price"].get<double>(), 50165);
  const double average = preview["combined_take_profit"]["average_price"].get<double>();
  EXPECT_DOUBLE_EQ(preview["combined_take_profit"]["take_profit_price"].get<double>(),
                   std::nearbyint(average * 1.0033 * 100) / 100);
  // 6.5k notional passes cwsx 2000; 650 margin passes the equity 100.
  ASSERT_EQ(preview["warnings"].size(), 2u);
  EXPECT_NE(preview["warnings"][0].get<std::string>().find("cwsx 2000"), std::string::npos);
  EXPECT_NE(preview["warnings"][1].get<std::string>().find("账户权益 100"), std::string::npos);
}

TEST(LadderPreview, ShortLaddersClimbAndBadSizesAreNamed) {
  Json cfg = symbol_config();
  cfg["dkcs"] = "short";
  cfg["sz"] = 0.005;
  Json preview = ladder_preview(cfg, 100, instrument(), Json());
  EXPECT_EQ(preview["side"], "short");
  EXPECT_GT(preview["layers"][1]["price"].get<double>(), 100);
  EXPECT_TRUE(preview["layers"][0]["size"].is_null());
  EXPECT_NE(preview["layers"][0]["error"].get<std::string>().find("lotSz=0.01"), std::string::npos);

  Json broken = symbol_config();
  broken["martingale"]["n"] = 0;
  EXPECT_THROW(ladder_preview(broken, 100, instrument(), Json()), ValidationError);
}

TEST(PositionView, TheLastLayerWaitsOnTheCombinedTakeProfit) {
  Json cfg = symbol_config();
  Json record = Json{{"in_position", true},
                     {"layer_idx", 2},
                     {"position_side", "short"},
                     {"fill_prices", Json::array({100, 101, 102})},
                     {"layer_sizes", nullptr},
                     {"pending_exit_px", 99.5}};
  Json view = position_view(record, cfg);
  EXPECT_TRUE(view["next_add_price"].is_null());
  EXPECT_EQ(view["take_profit_price"], 99.5);
  EXPECT_EQ(view["take_profit_resting"], true);
  EXPECT_DOUBLE_EQ(view["size"].get<double>(), 13);
  EXPECT_EQ(position_view(Json{{"in_position", false}, {"layer_idx", -1}}, cfg)["in_position"], false);
}

}  // namespace
}  // namespace harbrook::console::testing
