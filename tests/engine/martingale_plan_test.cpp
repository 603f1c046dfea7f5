/*
 * Pins down the helpers that turn raw strategy settings into layer multipliers, intervals, a trade
 * direction and switches. Each is called directly with literal input and no trader or exchange.
 * Unusable settings mostly fall back to a default, whereas multipliers that lose precision raise a
 * ValidationError.
 */
#include "engine/martingale_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {
namespace {

// Terms start at the third argument and grow by the factor: 1.5, 3, 6, 12. EXPECT_EQ compares
// doubles exactly, so accumulated rounding error in 1.2 to the 11th would fail.
TEST(GenMultipliers, ExactTerms) {
  EXPECT_EQ(_gen_multipliers(4, 2, 1.5), (std::vector<double>{1.5, 3, 6, 12}));
  const auto twelve = _gen_multipliers(12, 1.2, 1);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve[1], 1.2);
  EXPECT_EQ(twelve[2], 1.44);
  EXPECT_EQ(twelve[11], 7.43008370688);
  EXPECT_TRUE(_gen_multipliers(0, 3, 1).empty());
}

// With factor 1.15 the ninth term, 3.0590228625390625, has 17 significant digits; the tenth,
// 3.517876291919921875, needs 19.
TEST(GenMultipliers, RefusesTermsADoubleCannotHold) {
  static const struct {
    int n;
    double k;
    int fits;  // terms that still pass
  } cases[] = {{12, 1.15, 9}, {12, 1.25, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_NO_THROW(_gen_multipliers(c.fits, c.k, 1));
    try {
      _gen_multipliers(c.n, c.k, 1);
      ADD_FAILURE() << "no error for k " << c.k;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "分层倍率超出当前策略可保存的数量精度");
    }
  }
}

// No intervals gives 0.003 per layer, surplus ones are cut, and a short list repeats its last
// value.
TEST(NormalizeIntervals, FitsTheLayerCount) {
  EXPECT_EQ(_normalize_intervals(3, {}), (std::vector<double>{0.003, 0.003, 0.003}));
  EXPECT_EQ(_normalize_intervals(2, {0.1, 0.2, 0.3}), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(_normalize_intervals(4, {0.1, 0.2}), (std::vector<double>{0.1, 0.2, 0.2, 0.2}));
}

// 2.7 counts as 2, but true does not count as 1: it takes the fallback. An unknown fallback ends
// as long.
TEST(NormalizeTradeMode, Table) {
  static const struct {
    const char* value;  // JSON text
    const char* fallback;
    const char* expected;
  } cases[] = {
      {"2", "long", "short"},        {"\"2\"", "long", "short"},    {"2.7", "long", "short"},
      {"\"  SHORT \"", "long", "short"}, {"\"做空\"", "long", "short"}, {"\"空\"", "long", "short"},
      {"\"多\"", "short", "long"},   {"1", "long", "long"},         {"\"sideways\"", "long", "long"},
      {"null", "long", "long"},      {"null", "short", "short"},    {"\"x\"", "bogus", "long"},
      {"true", "short", "short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_normalize_trade_mode(parse_json(c.value), c.fallback), c.expected) << c.value << " / " << c.fallback;
  }
}

// The number 0.5 truncates to 0 and is off, while the text "0.5" leaves a true fallback standing.
TEST(NormalizeBool, Table) {
  static const struct {
    const char* value;
    bool fallback;
    bool expected;
  } cases[] = {
      {"\"开启\"", false, true}, {"\"不交易\"", true, false}, {"0.5", true, false},   {"\"maybe\"", true, true},
      {"\"maybe\"", false, false}, {"\" ON \"", false, true}, {"\"Disabled\"", true, false}, {"3", false, true},
      {"false", true, false},    {"null", false, false},     {"\"5\"", false, true},  {"\"0.5\"", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_normalize_bool(parse_json(c.value), c.fallback), c.expected) << c.value;
  }
}

TEST(ConfigSignature, IgnoresKeyOrder) {
  EXPECT_EQ(_config_signature(parse_json(R"({"b":1,"a":2})")), _config_signature(parse_json(R"({"a":2,"b":1})")));
  // The JSON library's own comparison treats 1 and 1.0 as equal; the signature must not.
  EXPECT_NE(_config_signature(parse_json(R"({"a":1})")), _config_signature(parse_json(R"({"a":1.0})")));
}

}  // namespace
}  // namespace harbrook
