// Reading the fills history for manual closes: paging with the `after` cursor,
// its limits, and the fills that stop the scan.

#include <functional>
#include <nlohmann/json.hpp>

#include "ledger_fixture.h"
#include "testing/forwarding_exchange.h"

namespace harbrook::testing {
namespace {

// The real client, except that fills_history answers scripted pages in turn
// (an empty page once they are used up) and records what was asked.
class ScriptedFills : public ForwardingExchange {
 public:
  using ForwardingExchange::ForwardingExchange;

  Json fills_history(const Json& params) override {
    asked.push_back(params);
    const Json page = next_ < pages.size() ? pages[next_++] : Json::array();
    return Json{{"code", "0"}, {"msg", ""}, {"data", page}};
  }

  std::vector<Json> pages;
  std::vector<Json> asked;

 private:
  size_t next_ = 0;
};

class FillsHistoryTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    scripted_ = std::make_shared<ScriptedFills>(client_);
    t_ = trader();
    t_->trade_api = scripted_;
    floor_ = t_->manual_reconcile_after_ms;
  }

  // A full page of fills already taken over (skipped without reading orders),
  // billIds counting down from `first_bill`.
  Json seen_page(int first_bill) {
    Json page = Json::array();
    for (int i = 0; i < 100; ++i) {
      const std::string bill = std::to_string(first_bill - i);
      page.push_back(Json{{"instId", kSymbol}, {"ordId", "o"}, {"tradeId", bill}, {"billId", bill},
                          {"ts", std::to_string(floor_ + 1000)}});
      t_->manual_fill_ids.push_back("o:" + bill);
    }
    return page;
  }

  std::shared_ptr<ScriptedFills> scripted_;
  std::unique_ptr<LedgerTrader> t_;
  std::int64_t floor_ = 0;
};

TEST_F(FillsHistoryTest, PagesOlderWithTheCursorAndPausesBetweenPages) {
  manual_order("buy", "long", 1);
  manual_order("sell", "long", 1);
  const Json close_fill = sim_.fills(okxsim::kDemoAccount)[0];
  scripted_->pages = {seen_page(5000), seen_page(4900), Json::array({close_fill})};

  const Json fills = t_->_verified_manual_closes(SideAmounts{1, 0});

  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0]["ordId"], close_fill["ordId"]);
  EXPECT_EQ(fills[0]["side"], "long");
  EXPECT_EQ(fills[0]["size"], 1.0);
  ASSERT_EQ(scripted_->asked.size(), 3u);
  EXPECT_EQ(scripted_->asked[0]["after"], "");
  EXPECT_EQ(scripted_->asked[1]["after"], "4901");
  EXPECT_EQ(scripted_->asked[2]["after"], "4801");
  EXPECT_EQ(scripted_->asked[0]["instType"], "SWAP");
  EXPECT_EQ(scripted_->asked[0]["limit"], "100");
  EXPECT_EQ(t_->pauses, (std::vector<double>{0.1, 0.1}));
  EXPECT_EQ(sim_.call_count("get_order"), 1);  // the seen fills needed no order read
}

TEST_F(FillsHistoryTest, IncompleteHistoriesAndBadFillsAreRefused) {
  const std::string incomplete = "减仓成交历史不完整，暂不能自动调整";
  const struct {
    const char* name;
    std::function<std::vector<Json>()> pages;
    std::string error;
  } cases[] = {
      {"ten full pages",
       [&] {
         std::vector<Json> pages;
         for (int i = 0; i < 11; ++i) pages.push_back(seen_page(100000 - 100 * i));
         return pages;
       },
       incomplete},
      {"cursor that does not move", [&] { return std::vector<Json>{seen_page(5000), seen_page(5000)}; }, incomplete},
      {"last row without billId",
       [&] {
         Json page = seen_page(5000);
         page.back()["billId"] = "";
         return std::vector<Json>{page};
       },
       incomplete},
      {"fill of another contract",
       [&] {
         return std::vector<Json>{Json::array({Json{{"instId", "ETH-USDT-SWAP"}, {"ordId", "1"}, {"tradeId", "2"}}})};
       },
       "减仓成交记录交易对不一致"},
      {"fill without identity",
       [&] {
         return std::vector<Json>{
             Json::array({Json{{"instId", kSymbol}, {"ordId", "1"}, {"ts", std::to_string(floor_ + 1)}}})};
       },
       "减仓成交记录缺少唯一标识"},
      {"fill of an order the exchange does not know",
       [&] {
         return std::vector<Json>{Json::array({Json{{"instId", kSymbol}, {"ordId", "404"}, {"tradeId", "1"},
                                                   {"ts", std::to_string(floor_ + 1)}}})};
       },
       "无法确认手动平仓订单身份"},
  };
  for (const auto& c : cases) {
    t_->pauses.clear();
    auto api = std::make_shared<ScriptedFills>(client_);
    api->pages = c.pages();
    t_->trade_api = api;
    EXPECT_EQ(error_of([&] { t_->_verified_manual_closes(SideAmounts{1, 0}); }), c.error) << c.name;
    if (std::string(c.name) == "ten full pages") {
      EXPECT_EQ(api->asked.size(), 10u);
      EXPECT_EQ(t_->pauses.size(), 9u);
    }
  }
}

TEST_F(FillsHistoryTest, EngineFillsAreNeverManualCloses) {
  engine_order("buy", "long", 1);
  engine_order("sell", "long", 1);
  scripted_->pages = {sim_.fills(okxsim::kDemoAccount)};
  EXPECT_EQ(error_of([&] { t_->_verified_manual_closes(SideAmounts{1, 0}); }),
            "实际仓位差额与外部平仓成交不一致，等待同步后再核对");
  t_->manual_reconcile_after_ms = 0;
  EXPECT_EQ(error_of([&] { t_->_verified_manual_closes(SideAmounts{1, 0}); }), "缺少减仓核对起点，请先恢复策略状态");
}

}  // namespace
}  // namespace harbrook::testing
