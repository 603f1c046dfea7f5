#include "core/config_schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {
namespace {

std::string symbol_error(const Json& cfg) {
  try {
    validate_symbol(cfg);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

std::string config_error(const Json& doc) {
  try {
    validate_config(doc);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

// The default configuration with one member replaced (a JSON pointer) or removed.
Json with(const char* pointer, const Json& value) {
  Json cfg = default_symbol_config();
  cfg[Json::json_pointer(pointer)] = value;
  return cfg;
}

Json without(const char* key) {
  Json cfg = default_symbol_config();
  cfg.erase(key);
  return cfg;
}

TEST(FieldTableTest, RowsKeepTheirJsonForms) {
  const Json& table = field_table();
  ASSERT_EQ(table.size(), 16u);
  EXPECT_EQ(inline_json(table[0]), R"(["leverage", "杠杆倍数（以合约允许范围为准）", 1, 125, "number"])");
  EXPECT_EQ(inline_json(table[1]), R"(["sz", "基础下单量（张）", 1e-08, 1000000000.0, "number"])");
  EXPECT_EQ(inline_json(table[2]), R"(["cwsx", "名义仓位上限（USD，0 不限制）", 0, 1000000000000.0, "number"])");
  EXPECT_EQ(inline_json(table[8]), R"(["sjjg", "新轮等待 / 退出休眠（秒）", 0, 604800, "number"])");
  EXPECT_EQ(inline_json(table[9]), R"(["jgjd", "价格小数位", 0, 12, "integer"])");
  EXPECT_EQ(inline_json(table[15]), R"(["martingale.tp_ratio", "合并止盈比例", 1e-06, 0.99, "ratio"])");
}

TEST(DefaultConfigTest, HasTheDocumentedValues) {
  EXPECT_EQ(inline_json(default_symbol_config()),
            R"({"leverage": 10, "entrading": false, "dkcs": "long", "sz": 1, "cwsx": 1000, "kdjgd": 1, )"
            R"("kdjgu": 2, "zsd": 0, "zsk": 0, "zy": 0.0033, "sjjg": 3800, "jgjd": 2, "htxx": 1.1, )"
            R"("xs1": 0.001, "martingale": {"n": 3, "k": 3, "start": 1, "intervals": [0.0033, 0.0033, 0.01], )"
            R"("tp_ratio": 0.0033}})");
  EXPECT_EQ(symbol_error(default_symbol_config()), "");
}

TEST(SymbolLeverageTest, ReadsOrDefaultsOrRefuses) {
  EXPECT_EQ(symbol_leverage(without("leverage")), 10);
  EXPECT_EQ(symbol_leverage(with("/leverage", 125)), 125);
  EXPECT_EQ(symbol_leverage(with("/leverage", 12.5)), 12.5);
  for (const Json& bad : {Json(125.5), Json(true), Json(0.5), Json(), Json("10"), parse_json("NaN")}) {
    try {
      symbol_leverage(with("/leverage", bad));
      ADD_FAILURE() << bad.dump();
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "杠杆倍数必须为 1 到 125 之间的有限数值，实际以合约允许范围为准") << bad.dump();
    }
  }
}

TEST(ValidateSymbolTest, ReportsTheFirstBrokenRule) {
  Json eight_intervals = Json::array();
  for (int i = 0; i < 8; ++i) eight_intervals.push_back(0.01);
  Json too_big = default_symbol_config();
  too_big["sz"] = 1000;
  too_big["martingale"] = {{"n", 8}, {"k", 10}, {"start", 1}, {"intervals", eight_intervals}, {"tp_ratio", 0.01}};
  Json just_fits = too_big;
  just_fits["sz"] = 900;
  Json both_wrong = with("/entrading", 0);
  both_wrong["dkcs"] = "up";

  static const struct {
    const char* name;
    Json cfg;
    const char* message;
  } cases[] = {
      {"default", default_symbol_config(), ""},
      {"not an object", Json::array(), "交易开关必须为 true / false"},
      {"entrading 0", with("/entrading", 0), "交易开关必须为 true / false"},
      {"entrading missing", without("entrading"), "交易开关必须为 true / false"},
      {"first rule wins", both_wrong, "交易开关必须为 true / false"},
      {"rollover null", with("/rollover_on_tp", nullptr), "挂单后开启新轮必须为 true / false"},
      {"rollover true", with("/rollover_on_tp", true), ""},
      {"shrink 1", with("/shrink_to_limit", 1), "额度不足时缩量下单必须为 true / false"},
      {"midpoint 0", with("/ai_midpoint", 0), "AI 中线必须为有效正数"},
      {"midpoint huge", with("/ai_midpoint", 1000000000.5), "AI 中线必须为有效正数"},
      {"midpoint max", with("/ai_midpoint", 1000000000.0), ""},
      {"midpoint text", with("/ai_midpoint", "5"), "AI 中线必须为有效正数"},
      {"source ai", with("/analysis_source", "ai"), ""},
      {"source null", with("/analysis_source", nullptr), "参数来源必须为手动或 AI 分析"},
      {"source other", with("/analysis_source", "AI"), "参数来源必须为手动或 AI 分析"},
      {"direction short", with("/dkcs", "short"), ""},
      {"direction missing", without("dkcs"), "默认方向必须为 long / short"},
      {"martingale list", with("/martingale", Json::array()), "缺少马丁参数"},
      {"martingale missing", without("martingale"), "缺少马丁参数"},
      {"leverage bad", with("/leverage", 125.5), "杠杆倍数必须为 1 到 125 之间的有限数值，实际以合约允许范围为准"},
      {"leverage missing", without("leverage"), ""},
      {"sz missing", without("sz"), "基础下单量（张）必须是有限数值"},
      {"sz bool", with("/sz", true), "基础下单量（张）必须是有限数值"},
      {"sz infinite", with("/sz", parse_json("Infinity")), "基础下单量（张）必须是有限数值"},
      {"sz zero", with("/sz", 0), "基础下单量（张）应在 1e-08 到 1e+09 之间"},
      {"cwsx negative", with("/cwsx", -1), "名义仓位上限（USD，0 不限制）应在 0 到 1e+12 之间"},
      {"sjjg too long", with("/sjjg", 604801), "新轮等待 / 退出休眠（秒）应在 0 到 604800 之间"},
      {"zy too big", with("/zy", 0.995), "单层止盈比例应在 1e-06 到 0.99 之间"},
      {"jgjd fraction", with("/jgjd", 2.5), "价格小数位应在 0 到 12 之间且为整数"},
      {"jgjd 2.0", with("/jgjd", 2.0), ""},
      {"jgjd 13", with("/jgjd", 13), "价格小数位应在 0 到 12 之间且为整数"},
      {"n fraction", with("/martingale/n", 3.5), "马丁总层数应在 1 到 12 之间且为整数"},
      {"n missing", [] { Json c = default_symbol_config(); c["martingale"].erase("n"); return c; }(),
       "马丁总层数必须是有限数值"},
      {"k too big", with("/martingale/k", 11), "层间倍数应在 1 到 10 之间"},
      {"start too big", with("/martingale/start", 1001), "首层倍数应在 1e-06 到 1000 之间"},
      {"edges equal", with("/kdjgu", 1), "下沿价格必须小于上沿价格"},
      {"stops crossed", [] { Json c = with("/zsd", 3); c["zsk"] = 2; return c; }(),
       "多单止损价格必须小于空单止损价格"},
      {"one stop only", with("/zsd", 3), ""},
      {"two intervals for n 3", with("/martingale/intervals", {0.01, 0.01}), "间距数量必须等于马丁总层数，最后一项用于合并退出触发"},
      {"intervals missing", [] { Json c = default_symbol_config(); c["martingale"].erase("intervals"); return c; }(),
       "间距数量必须等于马丁总层数，最后一项用于合并退出触发"},
      {"n 3.0 with three", with("/martingale/n", 3.0), ""},
      {"interval one", with("/martingale/intervals", {0.01, 1, 0.01}), "每个间距比例必须大于 0 且小于 1"},
      {"interval zero", with("/martingale/intervals", {0.01, 0, 0.01}), "每个间距比例必须大于 0 且小于 1"},
      {"interval text", with("/martingale/intervals", {0.01, "0.1", 0.01}), "每个间距比例必须大于 0 且小于 1"},
      {"interval NaN", with("/martingale/intervals", {0.01, parse_json("NaN"), 0.01}), "每个间距比例必须大于 0 且小于 1"},
      {"total too big", too_big, "马丁总下单量过大，请降低层数、倍数或基础量"},
      {"total fits", just_fits, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(symbol_error(c.cfg), c.message) << c.name;
}

TEST(ValidateConfigTest, ChecksTheWholeDocument) {
  auto doc_with = [](std::initializer_list<std::pair<const char*, Json>> symbols) {
    Json doc = {{"symbol_delay", 0.5}, {"symbols", Json::object()}};
    for (const auto& [id, cfg] : symbols) doc["symbols"][id] = cfg;
    return doc;
  };
  Json bad_symbol = doc_with({{"BTC-USDT-SWAP", with("/entrading", 0)}, {"btc", default_symbol_config()}});
  static const struct {
    const char* name;
    Json doc;
    const char* message;
  } cases[] = {
      {"setup document", parse_json(R"({"symbol_delay":0.5,"symbols":{}})"), ""},
      {"no delay", parse_json(R"({"symbols":{}})"), "交易对间隔应为 0.1 到 60 秒"},
      {"delay true", parse_json(R"({"symbol_delay":true,"symbols":{}})"), "交易对间隔应为 0.1 到 60 秒"},
      {"delay small", parse_json(R"({"symbol_delay":0.09,"symbols":{}})"), "交易对间隔应为 0.1 到 60 秒"},
      {"delay 60", parse_json(R"({"symbol_delay":60,"symbols":{}})"), ""},
      {"not an object", Json::array(), "交易对间隔应为 0.1 到 60 秒"},
      {"symbols list", parse_json(R"({"symbol_delay":1,"symbols":[]})"), "交易对配置必须为对象"},
      {"extra keys allowed", parse_json(R"({"symbol_delay":1,"symbols":{},"x":1})"), ""},
      {"default swap", doc_with({{"BTC-USDT-SWAP", default_symbol_config()}}), ""},
      {"symbols validated before ids", bad_symbol, "交易开关必须为 true / false"},
      {"lower-case id", doc_with({{"btc-usdt-swap", default_symbol_config()}}),
       "支持 USDT/USDC 线性永续、线性交割合约及 USD X-Perps，例如 BTC-USD_UM_XPERP-310404"},
      {"family leverage differs",
       doc_with({{"BTC-USDT-SWAP", with("/leverage", 3)},
                 {"BTC-USDT-250627", with("/leverage", 5)},
                 {"BTC-USDT-250926", with("/leverage", 10)}}),
       "BTC-USDT 同一合约族的全仓交割合约必须使用相同杠杆"},
      {"family default equals 10", doc_with({{"BTC-USDT-250627", without("leverage")},
                                             {"BTC-USDT-250926", with("/leverage", 10.0)}}), ""},
      {"other families independent", doc_with({{"BTC-USDT-250627", with("/leverage", 5)},
                                               {"BTC-USDC-250627", with("/leverage", 10)}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config_error(c.doc), c.message) << c.name;
}

TEST(WarningsTest, FlagsStopsInsideTheRangeAndMissingCap) {
  Json cfg = default_symbol_config();
  cfg["kdjgd"] = 0.8;
  cfg["zsd"] = 0.9;
  cfg["zsk"] = 1.5;
  cfg["cwsx"] = 0;
  Json doc = {{"symbol_delay", 0.5}, {"symbols", {{"BTC-USDT-SWAP", cfg}, {"ETH-USDT-SWAP", default_symbol_config()}}}};
  ASSERT_EQ(config_error(doc), "");
  EXPECT_EQ(warnings_for(doc),
            parse_json(R"([{"symbol":"BTC-USDT-SWAP","message":"多单止损价在切多下沿之上，切多时可能已触及止损区。"},
                          {"symbol":"BTC-USDT-SWAP","message":"空单止损价在切空上沿之下，切空时可能已触及止损区。"},
                          {"symbol":"BTC-USDT-SWAP","message":"未设置名义仓位上限。"}])"));

  doc["symbols"]["BTC-USDT-SWAP"]["parameter_mode"] = "pro";
  EXPECT_EQ(warnings_for(doc).size(), 2u);
  doc["symbols"]["BTC-USDT-SWAP"]["parameter_mode"] = "plus";
  EXPECT_EQ(warnings_for(doc), Json::array());
}

TEST(WarningsTest, ToleratesUnvalidatedDocuments) {
  EXPECT_EQ(warnings_for(Json::array()), Json::array());
  EXPECT_EQ(warnings_for(parse_json(R"({"symbols":{"A":1,"B":{"zsd":true,"cwsx":"0"}}})")), Json::array());
}

}  // namespace
}  // namespace harbrook
