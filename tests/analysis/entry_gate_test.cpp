#include "analysis/entry_gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/feed_fixture.h"
#include "analysis/source.h"
#include "testing/temp_dir.h"

namespace harbrook::analysis {
namespace {

using testing::FakeClock;
using testing::FeedServer;
using testing::iso;
using testing::kNow;
using testing::make_snapshot;

TEST(EntryPermissionTest, GatesEntriesOnTheAnalysis) {
  const struct {
    const char* name;
    std::function<void(Json& snapshot, Json& config)> change;
    const char* side;
    double price;
    const char* answer;
  } cases[] = {
      {"long below midpoint", [](Json&, Json&) {}, "long", 99, ""},
      {"long at midpoint", [](Json&, Json&) {}, "long", 100, ""},
      {"long above midpoint", [](Json&, Json&) {}, "long", 101, "价格方向与 AI 中线不一致"},
      {"short above midpoint", [](Json&, Json&) {}, "short", 101, ""},
      {"short at midpoint", [](Json&, Json&) {}, "short", 100, ""},
      {"short below midpoint", [](Json&, Json&) {}, "short", 99, "价格方向与 AI 中线不一致"},
      {"configured midpoint wins", [](Json&, Json& c) { c["ai_midpoint"] = 98; }, "long", 99,
       "价格方向与 AI 中线不一致"},
      {"manual contract", [](Json& s, Json& c) { c["analysis_source"] = "manual"; s = Json::array(); }, "long", 101,
       ""},
      {"no analysis source", [](Json& s, Json& c) { c.erase("analysis_source"); s = Json::array(); }, "long", 101,
       ""},
      {"ticker 301 s old", [](Json& s, Json&) { s["details"]["BTC-USDT-SWAP"]["tickerAt"] = iso(kNow - 301); },
       "long", 99, "AI 行情已过期"},
      {"ticker 61 s ahead", [](Json& s, Json&) { s["details"]["BTC-USDT-SWAP"]["tickerAt"] = iso(kNow + 61); },
       "long", 99, "AI 行情已过期"},
      {"ticker missing", [](Json& s, Json&) { s["details"]["BTC-USDT-SWAP"].erase("tickerAt"); }, "long", 99,
       kGateUnavailable},
      {"layer count differs",
       [](Json& s, Json& c) {
         s = make_snapshot(kNow, "3.1");
         c["martingale"]["n"] = 4;
       },
       "long", 99, "AI 分析层数与当前配置不一致，暂停新开和加仓"},
      {"extended with same layers", [](Json& s, Json&) { s = make_snapshot(kNow, "3.1"); }, "long", 99, ""},
      {"contract without analysis", [](Json& s, Json&) { s["configs"].erase("BTC-USDT-SWAP"); }, "long", 99,
       kGateUnavailable},
      {"stale snapshot", [](Json& s, Json&) { s = make_snapshot(kNow - 400); }, "long", 99, kGateUnavailable},
      {"feed down", [](Json& s, Json&) { s = "down"; }, "long", 99, kGateUnavailable},
      {"price not a number", [](Json&, Json&) {}, "long", std::nan(""), kGateUnavailable},
      {"bad configured midpoint", [](Json&, Json& c) { c["ai_midpoint"] = "100"; }, "long", 99, kGateUnavailable},
  };
  FeedServer server;
  for (const auto& c : cases) {
    harbrook::testing::TempDir dir;
    Json snapshot = make_snapshot(kNow);
    Json config = testing::ai_symbol_config();
    c.change(snapshot, config);
    if (snapshot.is_string()) {
      server.serve_text(snapshot.get<std::string>(), 503);
    } else {
      server.serve(snapshot);
    }
    SourceOptions options;
    options.origin = server.origin();
    options.clock = std::make_shared<FakeClock>(kNow);
    const Source source(dir.path(), options);
    EXPECT_EQ(entry_permission(source, "BTC-USDT-SWAP", config, c.side, c.price), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace harbrook::analysis
