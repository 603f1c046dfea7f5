#include "ledger/external_inventory.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "ledger/external_algos.h"

namespace harbrook {
namespace {

constexpr const char* kSymbol = "BTC-USDT-SWAP";

Json ledger_v1() {
  return parse_json(R"({"version": 1, "symbol": "BTC-USDT-SWAP", "positions": {"long": 2.5, "short": 0},
    "orders": [{"instId": "BTC-USDT-SWAP", "ordId": "11", "side": "sell", "posSide": "long", "ordType": "limit",
                "sz": "1", "px": "105", "accFillSz": "0", "state": "live"}], "created_at": 1700000000})");
}

Json fixed_tp(const char* size) {
  Json a = parse_json(R"({"instId": "BTC-USDT-SWAP", "algoId": "A1", "ordType": "conditional", "side": "sell",
    "posSide": "long", "reduceOnly": "true", "tpTriggerPx": "100.0", "tpOrdPx": "-1", "tpTriggerPxType": "",
    "slTriggerPx": "", "closeFraction": "", "tdMode": "cross", "state": "live", "children": [], "settled": false})");
  a["sz"] = size;
  return a;
}

std::string refusal(const Json& ledger) {
  try {
    validate(ledger, kSymbol);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ExternalInventory, ValidLedgersPass) {
  EXPECT_EQ(refusal(ledger_v1()), "");
  Json v2 = ledger_v1();
  v2["version"] = 2;
  v2["orders"] = Json::array();
  v2["algos"] = Json::array({fixed_tp("2")});
  EXPECT_EQ(refusal(v2), "");
}

TEST(ExternalInventory, RefusedLedgers) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"version", [](Json& l) { l["version"] = 4; }, "旧仓隔离记录无效，禁止清空后重新开始"},
      {"other contract", [](Json& l) { l["symbol"] = "ETH-USDT-SWAP"; }, "旧仓隔离记录无效，禁止清空后重新开始"},
      {"extra side", [](Json& l) { l["positions"]["net"] = 0; }, "旧仓隔离记录不完整"},
      {"orders not a list", [](Json& l) { l["orders"] = Json::object(); }, "旧仓隔离记录不完整"},
      {"negative position", [](Json& l) { l["positions"]["short"] = -1; }, "旧仓数量格式无效"},
      {"duplicate order", [](Json& l) { l["orders"].push_back(l["orders"][0]); }, "旧挂单身份或类型无效"},
      {"market order in v1", [](Json& l) { l["orders"][0]["ordType"] = "market"; }, "旧挂单身份或类型无效"},
      {"post-only order", [](Json& l) { l["orders"][0]["ordType"] = "post_only"; }, "旧挂单身份或类型无效"},
      {"unknown state", [](Json& l) { l["orders"][0]["state"] = "pending"; }, "旧挂单身份或类型无效"},
      {"overfilled", [](Json& l) { l["orders"][0]["accFillSz"] = "1.5"; }, "旧挂单成交数量无效"},
      {"limit without price", [](Json& l) { l["orders"][0]["px"] = "0"; }, "旧挂单成交数量无效"},
      {"filled short of size",
       [](Json& l) {
         l["orders"][0]["state"] = "filled";
         l["orders"][0]["accFillSz"] = "0.5";
       },
       "旧挂单成交数量无效"},
  };
  for (const Case& c : cases) {
    Json ledger = ledger_v1();
    c.change(ledger);
    EXPECT_EQ(refusal(ledger), c.message) << c.name;
  }
}

TEST(ExternalAlgos, ReservedCloseMayNotExceedEnrolledPosition) {
  Json ledger = ledger_v1();
  ledger["version"] = 2;
  ledger["algos"] = Json::array({fixed_tp("2")});
  EXPECT_EQ(refusal(ledger),
            "BTC-USDT-SWAP：旧平仓挂单剩余总量超过旧仓，请调整旧委托后再开启新轮，避免影响新仓");
  ledger["positions"]["long"] = 3;
  EXPECT_EQ(refusal(ledger), "");
}

TEST(ExternalAlgos, DefinitionRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"stop-loss part", [](Json& a) { a["slTriggerPx"] = "90"; },
       "BTC-USDT-SWAP：旧条件单仅支持固定张数或整仓、只减仓的单向止盈；止损组合及移动委托需另行核对"},
      {"full position with a size",
       [](Json& a) {
         a["closeFraction"] = "1";
         a["sz"] = "1";
       },
       "BTC-USDT-SWAP：整仓止盈要求全仓模式、空张数及市价执行"},
      {"no trigger price", [](Json& a) { a["tpTriggerPx"] = "0"; }, "BTC-USDT-SWAP：旧条件止盈单张数或触发价无效"},
      {"bad order price", [](Json& a) { a["tpOrdPx"] = "-2"; }, "BTC-USDT-SWAP：旧条件止盈委托价格无效"},
      {"bad trigger type", [](Json& a) { a["tpTriggerPxType"] = "bid"; }, "BTC-USDT-SWAP：旧条件止盈触发价格类型无效"},
  };
  for (const Case& c : cases) {
    Json algo = fixed_tp("1");
    c.change(algo);
    try {
      definition(algo, kSymbol);
      ADD_FAILURE() << c.name;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  Json stored = fixed_tp("0.500");
  stored["tpTriggerPx"] = "1E+2";
  Json fresh = fixed_tp("0.5");
  fresh["tpTriggerPx"] = "100";
  EXPECT_EQ(definition(stored, kSymbol), definition(fresh, kSymbol));
  EXPECT_EQ(definition(fresh, kSymbol)["tpTriggerPx"], "1E+2");
  EXPECT_EQ(definition(fresh, kSymbol)["tpTriggerPxType"], "last");
}

TEST(ExternalAlgos, ChildrenMustBelongToTheirRecord) {
  Json ledger = ledger_v1();
  ledger["version"] = 2;
  ledger["positions"]["long"] = 5;
  Json algo = fixed_tp("1");
  algo["state"] = "effective";
  algo["children"] = Json::array({"21"});
  ledger["algos"] = Json::array({algo});
  Json child = parse_json(R"({"instId": "BTC-USDT-SWAP", "ordId": "21", "side": "sell", "posSide": "long",
    "ordType": "market", "sz": "1", "px": "", "accFillSz": "0", "state": "live", "origin_algo": "A1"})");
  ledger["orders"].push_back(child);
  EXPECT_EQ(refusal(ledger), "");
  ledger["algos"][0]["settled"] = true;
  EXPECT_EQ(refusal(ledger), "条件单成交未结束，不能记为完成");
  ledger["algos"][0]["settled"] = false;
  ledger["orders"][1]["origin_algo"] = "A2";
  EXPECT_EQ(refusal(ledger), "条件单生成订单归属冲突");
  ledger["algos"][0]["children"] = Json::array();
  EXPECT_EQ(refusal(ledger), "条件单已触发但缺少实际订单编号，等待同步");
}

TEST(ExternalInventory, QuantityAndRows) {
  EXPECT_EQ(quantity(Json("0.1")), 0.1);
  EXPECT_EQ(quantity(Json(2)), 2);
  for (const char* bad : {R"("-1")", R"("abc")", "true", "null", R"("")"}) {
    EXPECT_THROW(quantity(parse_json(bad)), ValidationError) << bad;
  }
  EXPECT_EQ(rows(parse_json(R"({"code": "0", "data": [{"a": 1}]})")).size(), 1u);
  EXPECT_THROW(rows(parse_json(R"({"code": "1", "data": []})")), ValidationError);
  EXPECT_THROW(rows(parse_json(R"({"code": "0", "data": [1]})")), ValidationError);
}

}  // namespace
}  // namespace harbrook
