#include "core/quantities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/strategy_order.h"

namespace harbrook {
namespace {

template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

Json instrument(const char* lot, const char* minimum) { return Json{{"lotSz", lot}, {"minSz", minimum}}; }

TEST(PositiveDecimalTest, AcceptsPositiveNumbersAndTexts) {
  EXPECT_EQ(positive_decimal(0.1), *Decimal::parse("0.1"));
  EXPECT_EQ(positive_decimal(0.1).text(), "0.1");
  EXPECT_EQ(positive_decimal("0.010").text(), "0.010");
  EXPECT_EQ(positive_decimal(3).text(), "3");
  static const struct {
    Json value;
    const char* message;
  } refused[] = {
      {true, "布尔值不是数量"},
      {"abc", "数量格式无效"},
      {"", "数量格式无效"},
      {nullptr, "数量格式无效"},
      {Json::array({1}), "数量格式无效"},
      {0, "数量必须是正的有限数值"},
      {0.0, "数量必须是正的有限数值"},
      {-1, "数量必须是正的有限数值"},
      {"-0.5", "数量必须是正的有限数值"},
      {parse_json("NaN"), "数量必须是正的有限数值"},
      {parse_json("Infinity"), "数量必须是正的有限数值"},
      {"Infinity", "数量必须是正的有限数值"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of([&] { positive_decimal(c.value); }), c.message) << c.value.dump();
}

// OKX's form of `sz`: plain digits, no exponent, no trailing zeros ("1", never "1.0").
TEST(QuantityTextTest, PlainDigitsWithoutTrailingZeros) {
  static const struct {
    Json value;
    const char* text;
  } cases[] = {{1e-08, "0.00000001"}, {2, "2"},          {2.5, "2.5"},  {100.0, "100"},
               {1.0, "1"},           {"2.50", "2.5"},    {"1E+2", "100"}, {1e+20, "100000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(quantity_text(c.value), c.text) << c.value.dump();
  EXPECT_EQ(error_of([] { quantity_text(0); }), "数量必须是正的有限数值");
}

TEST(LayerSizeTest, MultipliesExactlyAndChecksTheLot) {
  EXPECT_EQ(layer_size(1, 3, nullptr), 3.0);
  EXPECT_EQ(layer_size(0.1, 3, nullptr), 0.3);
  EXPECT_EQ(layer_size(1, 1.5, instrument("0.1", "0.1")), 1.5);
  EXPECT_EQ(layer_size(2, 1.5, instrument("1", "1")), 3.0);
  EXPECT_EQ(error_of([] { layer_size(1, 1.5, instrument("1", "1")); }), "层下单量 1.5 不满足 lotSz=1 / minSz=1");
  EXPECT_EQ(error_of([] { layer_size(0.5, 1, instrument("0.1", "1")); }), "层下单量 0.5 不满足 lotSz=0.1 / minSz=1");
  EXPECT_EQ(error_of([] { layer_size(1e-08, 1, instrument("1e-08", "0.00001")); }),
            "层下单量 1E-8 不满足 lotSz=1E-8 / minSz=0.00001");
  EXPECT_EQ(error_of([] { layer_size(1, 1, Json{{"lotSz", ""}, {"minSz", "1"}}); }), "数量格式无效");
  EXPECT_EQ(error_of([] { layer_size(true, 1, nullptr); }), "布尔值不是数量");
  // 28 digits survive the product but not the double.
  EXPECT_EQ(error_of([] { layer_size("1.000000000000000000001", 1, nullptr); }), "层下单量超出当前策略可保存的数量精度");
}

TEST(FitEntrySizeTest, FloorsToTheLotWithinTheRoom) {
  static const struct {
    Json planned, remaining, unit, lot, minimum;
    double size;
  } cases[] = {
      {5, 250, 100, 1, 1, 2.0},
      {5, 50, 100, 1, 1, 0},       // 0.5 floors to 0, below the minimum
      {5, -10, 100, 1, 1, 0},
      {5, 0, 100, 1, 1, 0},
      {5, 1e9, 100, 1, 1, 5.0},   // never above the plan
      {5, "250", 100, 1, 1, 2.0},
      {0.3, 25, 100, "0.1", "0.1", 0.2},
      {3, 200, 3, 1, 1, 3.0},
      {1, 2, 3, "0.01", "0.01", 0.66},  // 0.666...7 floors, never rounds up
      {10, 3.5, 1, "0.5", 2, 3.5},
      {10, 1.5, 1, "0.5", 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_entry_size(c.planned, c.remaining, c.unit, c.lot, c.minimum), c.size)
        << c.planned << " " << c.remaining << " " << c.unit << " " << c.lot << " " << c.minimum;
  }
  EXPECT_EQ(error_of([] { fit_entry_size(5, parse_json("NaN"), 100, 1, 1); }), "剩余名义额度无效");
  EXPECT_EQ(error_of([] { fit_entry_size(5, "x", 100, 1, 1); }), "剩余名义额度无效");
  EXPECT_EQ(error_of([] { fit_entry_size(5, 100, 0, 1, 1); }), "数量必须是正的有限数值");
  EXPECT_EQ(error_of([] { fit_entry_size(false, 100, 1, 1, 1); }), "布尔值不是数量");
  EXPECT_EQ(error_of([] { fit_entry_size("1.000000000000000000001", 1e9, 1, "1e-21", "1e-21"); }),
            "缩量结果超出当前策略可保存的数量精度");
}

TEST(SameQuantityTest, ToleranceIsOneHundredMillionth) {
  EXPECT_TRUE(same_quantity(1.0, 1.00000001));
  EXPECT_FALSE(same_quantity(1.0, 1.0000001));
  EXPECT_TRUE(same_quantity(*Decimal::parse("1"), *Decimal::parse("0.99999999")));
  EXPECT_FALSE(same_quantity(*Decimal::parse("1"), *Decimal::parse("0.999999989")));
}

TEST(StrategyOrderTest, RecognisesIdsAndTheEngineTag) {
  EXPECT_EQ(std::string_view(kEngineTag).size(), 16u);
  static const struct {
    Json order;
    bool ours;
  } cases[] = {
      {{{"clOrdId", "ORVOR0123456789abcdef01234567"}}, true},
      {{{"clOrdId", "ORVOTPBTCUSDT123"}, {"tag", ""}}, true},
      {{{"clOrdId", "orvoR0123456789abcdef01234567"}}, false},
      {{{"tag", kEngineTag}}, true},
      {{{"clOrdId", ""}, {"tag", kEngineTag}}, true},
      {{{"clOrdId", nullptr}, {"tag", "other"}}, false},
      {{{"clOrdId", "xORVO"}}, false},
      {Json::object(), false},
      {Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strategy_order(c.order), c.ours) << c.order.dump();
}

}  // namespace
}  // namespace harbrook
