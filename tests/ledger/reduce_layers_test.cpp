// Exact layer reduction (newest layer first) and position totals per side.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "ledger/manual_reconciliation.h"

namespace harbrook {
namespace {

// Calls two static functions of ManualReconciliation directly, with no trader or simulator. Layer
// sizes and the expected results are compared exactly, so rounding noise in the decimals fails a
// case. Refusals are checked by their message, and for too large a reduction also by their type.
TEST(ReduceLayers, NewestFirstExactly) {
  static const struct {
    std::vector<double> sizes;
    double reduction;
    std::vector<double> expected;
  } cases[] = {
      {{1, 2, 4}, 5, {1, 1}},
      {{1, 2, 4}, 4, {1, 2}},
      {{1, 2, 4}, 7, {}},
      {{1, 2, 4}, 0, {1, 2, 4}},
      {{0.1, 0.2}, 0.15, {0.1, 0.05}},  // exact decimals: not 0.05000000000000002
      {{1, 2}, 3.000000005, {}},        // a leftover within the tolerance is accepted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManualReconciliation::reduce_layers(c.sizes, c.reduction), c.expected) << "by " << c.reduction;
  }
}

TEST(ReduceLayers, MoreThanTheLayersHoldIsRefused) {
  try {
    ManualReconciliation::reduce_layers({1, 2, 4}, 7.5);
    FAIL() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "手动减仓超过可分配的策略数量");
  }
  // The excess of 0.000000009 counts as rounding and is accepted, while 0.5 too much above is
  // refused.
  EXPECT_NO_THROW(ManualReconciliation::reduce_layers({1, 2, 4}, 7.000000009));
}

TEST(Totals, SumsTheContractsRowsPerSide) {
  // The rows cover what may be passed over: an empty quantity counts as zero, a net row is
  // tolerated while it is zero, and another contract's row is ignored.
  const Json rows = parse_json(R"([
    {"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "0.1"},
    {"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "0.2"},
    {"instId": "BTC-USDT-SWAP", "posSide": "short", "pos": ""},
    {"instId": "BTC-USDT-SWAP", "posSide": "net", "pos": "0"},
    {"instId": "ETH-USDT-SWAP", "posSide": "short", "pos": "5"}
  ])");
  const SideAmounts sums = ManualReconciliation::totals("BTC-USDT-SWAP", rows);
  // Added as doubles, 0.1 + 0.2 gives 0.30000000000000004, so this exact comparison needs a
  // decimal sum.
  EXPECT_EQ(sums.long_side, 0.3);
  EXPECT_EQ(sums.short_side, 0);

  static const struct {
    const char* row;
    const char* error;
  } refusals[] = {
      {R"({"instId": "BTC-USDT-SWAP", "posSide": "net", "pos": "1"})", "手动减仓核对要求有效的双向仓位数据"},
      {R"({"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "-1"})", "旧仓数量格式无效"},
      {R"({"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "x"})", "旧仓数量格式无效"},
  };
  // Each row is passed alone, so its own fault causes the error.
  for (const auto& c : refusals) {
    Json one = Json::array({parse_json(c.row)});
    try {
      ManualReconciliation::totals("BTC-USDT-SWAP", one);
      ADD_FAILURE() << "no error for " << c.row;
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.error) << c.row;
    }
  }
}

}  // namespace
}  // namespace harbrook
