/*
 * Checks the pure functions that turn a feed document into settings for one contract: validation
 * of the whole snapshot, extraction of its parameters, the recommendation with its direction, and
 * the merge into a stored configuration. Most tests are tables whose rows change a valid document
 * in one place and name the exact message expected. The messages also pin the order of the checks,
 * since a document that breaks several rules reports the first. No server or clock is needed, as
 * the time is passed in as kNow.
 */
#include "analysis/snapshot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "analysis/feed_fixture.h"
#include "core/errors.h"

namespace harbrook::analysis {
namespace {

using testing::iso;
using testing::kNow;
using testing::make_snapshot;

// The message of the ValidationError `action` raises, or "" when it passes.
std::string failure(const std::function<void()>& action) {
  // Only ValidationError is turned into text. Another exception type escapes and fails the test,
  // so a wrong error class cannot pass as a matching message.
  try {
    action();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

// Rows come in pairs around a limit where possible: 300 s of age passes and 301 s fails, and a
// range age of 16200 s passes while 16201 s fails. Changing a limit in the validator means moving
// both rows of its pair.
TEST(ValidateSnapshotTest, ChecksInOrderWithTheirMessages) {
  static const struct {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {"valid", [](Json&) {}, ""},
      {"extended 3.0", [](Json& d) { d["schemaVersion"] = "3.0"; }, ""},
      {"version 2.0", [](Json& d) { d["schemaVersion"] = "2.0"; }, "不支持的分析数据版本"},
      {"version number", [](Json& d) { d["schemaVersion"] = 1.0; }, "不支持的分析数据版本"},
      {"not an object", [](Json& d) { d = Json::array(); }, "不支持的分析数据版本"},
      {"generatedAt number", [](Json& d) { d["generatedAt"] = kNow; }, "分析时间缺失"},
      {"rangeUpdatedAt missing", [](Json& d) { d.erase("rangeUpdatedAt"); }, "分析时间缺失"},
      {"expiresAt naive", [](Json& d) { d["expiresAt"] = "2025-12-06T05:50:00"; }, "分析时间缺少时区"},
      {"generated 300 s old", [](Json& d) { d["generatedAt"] = iso(kNow - 300); }, ""},
      {"generated 301 s old", [](Json& d) { d["generatedAt"] = iso(kNow - 301); }, "分析行情已过期或时间无效"},
      {"generated 61 s ahead",
       [](Json& d) {
         // Expiry moves along with the generation time and leaves a lifetime of 100 - 61 = 39 s,
         // so the row fails for lying too far ahead and not for its lifetime.
         d["generatedAt"] = iso(kNow + 61);
         d["expiresAt"] = iso(kNow + 100);
       },
       "分析行情已过期或时间无效"},
      {"lifetime 601 s",
       [](Json& d) {
         // The two offsets add up to 10 + 591 = 601 s. The generation time itself is recent
         // enough, which leaves the lifetime as the broken rule.
         d["generatedAt"] = iso(kNow - 10);
         d["expiresAt"] = iso(kNow + 591);
       },
       "分析行情已过期或时间无效"},
      {"expires in 1 s", [](Json& d) { d["expiresAt"] = iso(kNow + 1); }, "分析行情已过期或时间无效"},
      {"range 16200 s old", [](Json& d) { d["rangeUpdatedAt"] = iso(kNow - 16200); }, ""},
      {"range 16201 s old", [](Json& d) { d["rangeUpdatedAt"] = iso(kNow - 16201); }, "分析区间已过期"},
      {"range 61 s ahead", [](Json& d) { d["rangeUpdatedAt"] = iso(kNow + 61); }, "分析区间已过期"},
      {"stale before structure",
       [](Json& d) {
         // Two rules are broken here, the age of the range and the type of configs. The expected
         // message is the one for age, so that check has to run before the structural one.
         d["rangeUpdatedAt"] = iso(kNow - 20000);
         d["configs"] = Json::array();
       },
       "分析区间已过期"},
      {"configs array", [](Json& d) { d["configs"] = Json::array(); }, "分析数据结构无效"},
      {"details missing", [](Json& d) { d.erase("details"); }, "分析数据结构无效"},
  };
  for (const auto& c : cases) {
    // The snapshot is built anew for each row, because the change edits it in place and would
    // otherwise leak into later rows.
    Json document = make_snapshot(kNow);
    c.change(document);
    EXPECT_EQ(failure([&] { validate_snapshot(document, kNow); }), c.message) << c.name;
  }
}

// The prices satisfy the required order zsd < kdjgd < kdjgu < zsk, here 90 < 95 < 105 < 110. Rows
// that set kdjgd to 106 or zsd to 95 break it.
Json plain_parameters() { return {{"dkcs", "long"}, {"kdjgd", 95}, {"kdjgu", 105}, {"zsd", 90}, {"zsk", 110}}; }

// The layer count has to match the number of intervals, so n is 3 beside three entries. A row that
// changes one without the other gets the mismatch message.
Json extended_parameters() {
  Json p = plain_parameters();
  p["zy"] = 0.004;
  p["martingale"] = {{"n", 3}, {"intervals", {0.01, 0.02, 0.03}}, {"tp_ratio", 0.005}};
  return p;
}

// extended_base selects the starting document and require_extended is the argument passed on. They
// are separate so that a plain document can be tested where layers are demanded. The zy row shows
// the reverse: one extended member is enough to demand the rest, even when the caller does not.
TEST(ParametersTest, RefusesWithTheFirstBrokenRule) {
  static const struct {
    const char* name;
    bool extended_base;
    bool require_extended;
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {"plain", false, false, [](Json&) {}, ""},
      {"missing zsk", false, false, [](Json& p) { p.erase("zsk"); }, "分析参数不完整"},
      {"not an object", false, false, [](Json& p) { p = "long"; }, "分析参数不完整"},
      {"direction", false, false, [](Json& p) { p["dkcs"] = "flat"; }, "分析方向无效"},
      {"price true", false, false, [](Json& p) { p["kdjgd"] = true; }, "分析价格无效"},
      {"price text", false, false, [](Json& p) { p["zsd"] = "90"; }, "分析价格无效"},
      {"price zero", false, false, [](Json& p) { p["zsd"] = 0; }, "分析价格无效"},
      {"price NaN", false, false, [](Json& p) { p["zsk"] = std::nan(""); }, "分析价格无效"},
      {"price above 1e9", false, false, [](Json& p) { p["zsk"] = 1e9 + 1; }, "分析价格无效"},
      {"order", false, false, [](Json& p) { p["kdjgd"] = 106; }, "分析区间和止损顺序无效"},
      {"stop inside", false, false, [](Json& p) { p["zsd"] = 95; }, "分析区间和止损顺序无效"},
      {"plain required extended", false, true, [](Json&) {}, "分析缺少分层参数"},
      {"zy alone makes it extended", false, false, [](Json& p) { p["zy"] = 0.004; }, "分析缺少分层参数"},
      {"extended", true, true, [](Json&) {}, ""},
      {"n 3 two intervals", true, true, [](Json& p) { p["martingale"]["intervals"] = {0.01, 0.02}; },
       "分析层数与间距数量不一致"},
      {"n 13", true, true, [](Json& p) { p["martingale"]["n"] = 13; }, "分析层数与间距数量不一致"},
      {"n 2.5", true, true, [](Json& p) { p["martingale"]["n"] = 2.5; }, "分析层数与间距数量不一致"},
      {"zy missing", true, true, [](Json& p) { p.erase("zy"); }, "分析止盈和间距必须为有效比例小数"},
      {"interval 1", true, true, [](Json& p) { p["martingale"]["intervals"][1] = 1; },
       "分析止盈和间距必须为有效比例小数"},
      {"tp_ratio false", true, true, [](Json& p) { p["martingale"]["tp_ratio"] = false; },
       "分析止盈和间距必须为有效比例小数"},
      {"zy 0.995", true, true, [](Json& p) { p["zy"] = 0.995; }, "分析止盈比例超出允许范围"},
      {"tp_ratio 1e-7", true, true, [](Json& p) { p["martingale"]["tp_ratio"] = 1e-7; }, "分析止盈比例超出允许范围"},
      {"zy 0.99 passes", true, true, [](Json& p) { p["zy"] = 0.99; }, ""},
  };
  for (const auto& c : cases) {
    Json value = c.extended_base ? extended_parameters() : plain_parameters();
    c.change(value);
    // Streaming the row name matters, because many rows share a message and the text alone would
    // not tell which one failed.
    EXPECT_EQ(failure([&] { parameters(value, c.require_extended); }), c.message) << c.name;
  }
}

TEST(ParametersTest, TakesOnlyTheKnownMembers) {
  Json plain = plain_parameters();
  // canOpen is not a known parameter, so it has to be dropped without an error. Passing unknown
  // members through would let the feed write arbitrary keys into a contract.
  plain["canOpen"] = true;
  EXPECT_EQ(parameters(plain), plain_parameters());

  Json extended = extended_parameters();
  // A whole number written as a float is accepted as a layer count, unlike the 2.5 in the table
  // above. The extra k is dropped, since the result is compared as a complete object.
  extended["martingale"]["n"] = 3.0;
  extended["martingale"]["k"] = 2;
  const Json result = parameters(extended, true);
  EXPECT_EQ(result["martingale"], Json::parse(R"({"n":3,"intervals":[0.01,0.02,0.03],"tp_ratio":0.005})"));
  EXPECT_EQ(result["zy"], 0.004);
}

// The snapshot itself says long, yet price 101 above mid 100 gives short. Price 99 gives long. For
// an equal, null, zero or text price the direction from the configs entry stays, which is long
// here.
TEST(RecommendationTest, MidpointAndPriceDecideTheDirection) {
  static const struct {
    Json price;
    const char* dkcs;
  } cases[] = {
      {101, "short"}, {99, "long"}, {100, "long"}, {nullptr, "long"}, {0, "long"}, {"101", "long"},
  };
  for (const auto& c : cases) {
    Json snapshot = make_snapshot(kNow);
    snapshot["details"]["BTC-USDT-SWAP"]["price"] = c.price;
    const Json result = recommendation(snapshot, "BTC-USDT-SWAP");
    EXPECT_EQ(result["dkcs"], c.dkcs) << c.price;
    // Comparing the whole object also proves that the midpoint is added as ai_midpoint and that
    // nothing else from the details is carried over.
    EXPECT_EQ(result, Json::parse(std::string(R"({"dkcs":")") + c.dkcs +
                                  R"(","kdjgd":95,"kdjgu":105,"zsd":90,"zsk":110,"ai_midpoint":100})"))
        << c.price;
  }
}

TEST(RecommendationTest, ExtendedSchemaCarriesLayers) {
  const Json result = recommendation(make_snapshot(kNow, "3.1"), "BTC-USDT-SWAP");
  EXPECT_EQ(result["zy"], 0.004);
  EXPECT_EQ(result["martingale"]["n"], 3);
  EXPECT_EQ(result["martingale"]["tp_ratio"], 0.005);

  Json no_layers = make_snapshot(kNow, "3.1");
  // zy is still present, so the entry counts as extended and the absent martingale is an error. It
  // does not fall back to the plain form.
  no_layers["configs"]["BTC-USDT-SWAP"].erase("martingale");
  EXPECT_EQ(failure([&] { recommendation(no_layers, "BTC-USDT-SWAP"); }), "分析缺少分层参数");
}

// A contract listed under skipped reports the feed's own reason, and one found in neither place
// gets a general message. The midpoint rows show that a missing mid, a missing detail and a mid
// equal to zsk = 110 are refused alike.
TEST(RecommendationTest, RefusesWithTheContractsReason) {
  static const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string inst_id;
    std::string message;
  } cases[] = {
      {"skipped reason", [](Json&) {}, "ETH-USDT-SWAP", "波动不足"},
      {"not listed", [](Json&) {}, "SOL-USDT-SWAP", "暂无可用分析"},
      {"mid at zsk", [](Json& s) { s["details"]["BTC-USDT-SWAP"]["mid"] = 110; }, "BTC-USDT-SWAP",
       "分析缺少有效的完整区间中线"},
      {"mid missing", [](Json& s) { s["details"]["BTC-USDT-SWAP"].erase("mid"); }, "BTC-USDT-SWAP",
       "分析缺少有效的完整区间中线"},
      {"no detail", [](Json& s) { s["details"] = Json::object(); }, "BTC-USDT-SWAP", "分析缺少有效的完整区间中线"},
      {"bad parameters", [](Json& s) { s["configs"]["BTC-USDT-SWAP"]["dkcs"] = "up"; }, "BTC-USDT-SWAP",
       "分析方向无效"},
  };
  for (const auto& c : cases) {
    Json snapshot = make_snapshot(kNow);
    c.change(snapshot);
    EXPECT_EQ(failure([&] { recommendation(snapshot, c.inst_id); }), c.message) << c.name;
  }
  // The reason is cut to 180 characters, not bytes.
  Json snapshot = make_snapshot(kNow);
  // The character takes three bytes in UTF-8, so the reason is 600 bytes long and the expected
  // text 540. A cut at 180 bytes would leave just 60 characters.
  std::string reason;
  for (int i = 0; i < 200; ++i) reason += "停";
  snapshot["skipped"][0]["reason"] = reason;
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "停";
  EXPECT_EQ(failure([&] { recommendation(snapshot, "ETH-USDT-SWAP"); }), expected);
}

TEST(ApplyParametersTest, ReplacesOnlyAnalysisFields) {
  // The stored values differ from the feed's, so each replaced field is visible. Members that the
  // feed does not own, such as sz, leverage and the k and start inside martingale, must come
  // through the merge unchanged.
  const Json config = Json::parse(R"({"entrading":true,"dkcs":"long","sz":2,"cwsx":500,"kdjgd":1,"kdjgu":2,
      "zsd":0,"zsk":0,"zy":0.01,"leverage":7,"martingale":{"n":3,"k":2,"start":1.5,
      "intervals":[0.1,0.1,0.1],"tp_ratio":0.02},"analysis_source":"ai"})");
  const Json merged = apply_parameters(config, recommendation(make_snapshot(kNow, "3.1"), "BTC-USDT-SWAP"));
  EXPECT_EQ(merged, Json::parse(R"({"entrading":true,"dkcs":"short","sz":2,"cwsx":500,"kdjgd":95,"kdjgu":105,
      "zsd":90,"zsk":110,"zy":0.004,"leverage":7,"martingale":{"n":3,"k":2,"start":1.5,
      "intervals":[0.01,0.02,0.03],"tp_ratio":0.005},"analysis_source":"ai","ai_midpoint":100})"));

  // The layer count belongs to the stored configuration. A feed with 3 layers is refused against 4
  // instead of changing n, and the message names both numbers.
  Json four = config;
  four["martingale"]["n"] = 4;
  EXPECT_EQ(failure([&] { apply_parameters(four, recommendation(make_snapshot(kNow, "3.0"), "BTC-USDT-SWAP")); }),
            "AI 分析需要 3 层，当前为 4 层；请切回手动调整层数后重新获取");

  // A plain snapshot leaves the layers alone.
  const Json plain = apply_parameters(config, recommendation(make_snapshot(kNow), "BTC-USDT-SWAP"));
  // A 1.0 snapshot has neither zy nor martingale, so the stored 0.01 and the stored intervals
  // stay.
  EXPECT_EQ(plain["martingale"], config["martingale"]);
  EXPECT_EQ(plain["zy"], 0.01);
}

// An equal price keeps the previous direction, which avoids a flip while the price sits on the
// midpoint. A previous value that is no direction, such as flat, becomes long.
TEST(MidpointDirectionTest, BelowLongAboveShortEqualKeeps) {
  static const struct {
    double price;
    Json mid;
    const char* previous;
    const char* direction;
  } cases[] = {
      {1.05, 1.10575, "short", "long"}, {1.15, 1.10575, "long", "short"}, {100, 100, "short", "short"},
      {100, 100, "long", "long"},       {100, 100, "flat", "long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(midpoint_direction(c.price, c.mid, c.previous), c.direction) << c.price << " " << c.mid;
  }
  // Zero, negative, null, boolean and NaN midpoints are refused before any comparison. NaN matters
  // most, as it compares false both ways and would look like an equal price.
  for (const Json& bad : {Json(0), Json(-1), Json(nullptr), Json(true), Json(std::nan(""))}) {
    EXPECT_EQ(failure([&] { midpoint_direction(1, bad); }), "AI 区间中线无效") << bad;
  }
}

}  // namespace
}  // namespace harbrook::analysis
