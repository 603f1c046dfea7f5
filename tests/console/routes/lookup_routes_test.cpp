// The editor's read-only lookups against the loopback simulator: the
// instrument catalog and one contract, the ladder preview, and the analysis
// preview when the feed cannot be reached.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "core/encoding.h"
#include "simulator/simulator.h"

namespace harbrook::console::testing {
namespace {

class LookupRoutesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    simulator_.start();
    base_.emplace("HARBROOK_OKX_BASE_URL", simulator_.base_url());
  }
  okxsim::Simulator simulator_;
  std::optional<ScopedEnv> base_;
};

TEST_F(LookupRoutesTest, CatalogAndOneContract) {
  Answer listing = get("/api/instruments/catalog?mode=demo");
  ASSERT_EQ(listing.status, 200) << listing.body;
  bool found = false;
  for (const Json& row : listing.body["instruments"]) found = found || row["instId"] == "ETH-USDT-SWAP";
  EXPECT_TRUE(found);

  Answer one = get("/api/instruments?symbol=%20eth-usdt-swap&mode=demo");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body["instrument"]["instId"], "ETH-USDT-SWAP");
  EXPECT_EQ(get("/api/instruments/catalog?mode=paper").error(), "交易环境无效");
}

TEST_F(LookupRoutesTest, LadderPreviewPricesFromTheExchangeUnlessGivenAPrice) {
  simulator_.set_price("ETH-USDT-SWAP", 3000);
  Json cfg = symbol_config();
  const std::string config = percent_encode(cfg.dump());
  Answer preview = get("/api/plan-preview?symbol=ETH-USDT-SWAP&mode=demo&config=" + config);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body["price"], 3000.0);
  ASSERT_EQ(preview.body["layers"].size(), 3u);
  // ctVal 0.1: one contract at 3000 is 300 USD.
  EXPECT_DOUBLE_EQ(preview.body["layers"][0]["cumulative_notional"].get<double>(), 300);

  Answer given = get("/api/plan-preview?symbol=ETH-USDT-SWAP&mode=demo&price=2000&config=" + config);
  EXPECT_EQ(given.body["price"], 2000.0);

  cfg["martingale"]["n"] = 13;
  Answer refused = get("/api/plan-preview?symbol=ETH-USDT-SWAP&mode=demo&config=" + percent_encode(cfg.dump()));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.error().find("马丁总层数"), std::string::npos);
}

TEST_F(LookupRoutesTest, AnalysisPreviewSaysWhenTheFeedIsUnavailable) {
  ScopedEnv feed("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1");
  open();  // the synchroniser's source takes the feed's address when the console is built
  EXPECT_EQ(get("/api/ai-analysis?symbol=BTC").status, 400);
  Answer answer = get("/api/ai-analysis?symbol=btc-usdt-swap");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.error(), "分析服务不可用或数据过期，已暂停 AI 新开和加仓");
}

}  // namespace
}  // namespace harbrook::console::testing
