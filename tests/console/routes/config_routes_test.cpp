// The configuration write path and the contract routes: status, answer, audit
// row, and which files are written or left alone.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "testing/temp_dir.h"

namespace harbrook::console::testing {
namespace {

size_t backups(const std::filesystem::path& root) {
  if (!std::filesystem::exists(root / "backups")) return 0;
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "backups")) count += entry.path().extension() == ".json";
  return count;
}

class ConfigRoutesTest : public AccountTest {
 protected:
  Answer add(const Json& cfg, const std::string& symbol = kSymbol) {
    return call("POST", "/api/symbols", Json{{"symbol", symbol}, {"config", cfg}, {"revision", revision()}});
  }
};

TEST_F(ConfigRoutesTest, AddStoresTheContractPausedAndAuditsIt) {
  Json cfg = symbol_config();
  cfg["entrading"] = true;
  Answer answer = call("POST", "/api/symbols", Json{{"symbol", " btc-usdt-swap "}, {"config", cfg}, {"revision", revision()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["ok"], true);
  EXPECT_EQ(answer.body["revision"], revision());
  EXPECT_EQ(answer.body["config"], config());
  const Json stored = config()["symbols"][kSymbol];
  EXPECT_EQ(stored["entrading"], false);
  EXPECT_EQ(stored["rollover_on_tp"], true);
  EXPECT_EQ(backups(root()), 1u);
  EXPECT_EQ(audits("新增交易对"), 1);
  Json detail = last_detail("新增交易对");
  EXPECT_TRUE(detail["before"].is_null());
  EXPECT_EQ(detail["after"], stored);
}

TEST_F(ConfigRoutesTest, AddRefusalsWriteNothing) {
  put_symbol("ETH-USDT-SWAP");
  Json missing = symbol_config();
  missing.erase("htxx");
  Json unknown = symbol_config();
  unknown["surprise"] = 1;
  Json short_martingale = symbol_config();
  short_martingale["martingale"].erase("start");
  struct Case {
    Json symbol;
    Json cfg;
    const char* error;
  };
  const Case cases[] = {
      {Json(5), symbol_config(), "交易对名称无效"},
      {Json("ETH-USDT-SWAP"), symbol_config(), "该交易对已存在，请直接编辑"},
      {Json(kSymbol), Json("x"), "请填写完整交易对参数"},
      {Json(kSymbol), missing, "交易对参数字段不完整或包含未知字段"},
      {Json(kSymbol), unknown, "交易对参数字段不完整或包含未知字段"},
      {Json(kSymbol), short_martingale, "交易对参数字段不完整或包含未知字段"},
  };
  const Json before = config();
  for (const Case& c : cases) {
    Answer answer = call("POST", "/api/symbols", Json{{"symbol", c.symbol}, {"config", c.cfg}, {"revision", revision()}});
    EXPECT_EQ(answer.status, 400) << c.error;
    EXPECT_EQ(answer.error(), c.error);
  }
  Answer inverse = add(symbol_config(), "BTC-USD-SWAP");
  EXPECT_EQ(inverse.status, 400);
  EXPECT_FALSE(inverse.error().empty());
  EXPECT_EQ(config(), before);
  EXPECT_EQ(backups(root()), 0u);
  EXPECT_EQ(audits("新增交易对"), 0);
}

TEST_F(ConfigRoutesTest, PlusModeLocksTheBandAndTheStopAgainstTheDirection) {
  Json cfg = symbol_config();
  cfg["parameter_mode"] = "plus";
  cfg["dkcs"] = "short";
  cfg["zsd"] = 1;
  cfg["zsk"] = 300000;
  cfg["shrink_to_limit"] = true;
  cfg["htxx"] = 1.5;
  ASSERT_EQ(add(cfg).status, 200);
  const Json stored = config()["symbols"][kSymbol];
  EXPECT_EQ(stored["kdjgd"], 0.00000001);
  EXPECT_EQ(stored["kdjgu"], 999999);
  EXPECT_EQ(stored["zsd"], 0);
  EXPECT_EQ(stored["zsk"], 300000);
  EXPECT_EQ(stored["shrink_to_limit"], false);
  EXPECT_EQ(stored["htxx"], 1.1);

  Json bad = symbol_config();
  bad["parameter_mode"] = "max";
  EXPECT_EQ(add(bad, "ETH-USDT-SWAP").error(), "参数版本必须为 Plus 或 Pro");
}

TEST_F(ConfigRoutesTest, EditKeepsFieldsWithoutModeAndTheStoredLeverage) {
  Json cfg = symbol_config();
  cfg["leverage"] = 5;
  put_symbol(kSymbol, cfg);
  Json edited = config()["symbols"][kSymbol];
  edited.erase("leverage");
  edited["kdjgd"] = 20000;
  edited["entrading"] = true;
  Answer answer = call("PUT", std::string("/api/symbols/") + kSymbol, Json{{"config", edited}, {"revision", revision()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json stored = config()["symbols"][kSymbol];
  EXPECT_EQ(stored["leverage"], 5);
  EXPECT_EQ(stored["kdjgd"], 20000);
  EXPECT_EQ(stored["entrading"], true);
  EXPECT_FALSE(stored.contains("parameter_mode"));
  EXPECT_EQ(last_detail("修改交易对参数")["before"]["kdjgd"], 10000);

  Json extra = stored;
  extra["bogus"] = 1;
  EXPECT_EQ(call("PUT", std::string("/api/symbols/") + kSymbol, Json{{"config", extra}, {"revision", revision()}}).error(),
            "交易对字段不完整或包含未知参数");
  EXPECT_EQ(call("PUT", "/api/symbols/ETH-USDT-SWAP", Json{{"config", stored}, {"revision", revision()}}).error(),
            "交易对不存在");
  EXPECT_EQ(call("PUT", std::string("/api/symbols/") + kSymbol, Json{{"revision", revision()}}).error(), "缺少交易对参数");
}

TEST_F(ConfigRoutesTest, TwoWritersFromOneRevisionTheSecondGets409) {
  put_symbol(kSymbol);
  const std::string seen = revision();
  Answer first = call("POST", std::string("/api/symbols/") + kSymbol + "/toggle", Json{{"enabled", true}, {"revision", seen}});
  ASSERT_EQ(first.status, 200);
  const Json after_first = config();
  Answer second = call("PUT", "/api/settings", Json{{"symbol_delay", 2}, {"revision", seen}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "配置已被其他页面修改，请刷新后重新编辑");
  EXPECT_EQ(config(), after_first);
  EXPECT_EQ(backups(root()), 1u);
  EXPECT_EQ(audits("修改轮询间隔"), 0);
  EXPECT_EQ(call("PUT", "/api/settings", Json{{"symbol_delay", 2}}).status, 409);
}

TEST_F(ConfigRoutesTest, AHeldConfigLockRefusesAtOnce) {
  put_symbol(kSymbol);
  LockScope held(root() / "runtime" / "config.lock");
  const Json before = config();
  Answer answer = call("POST", "/api/pause-all", Json{{"revision", revision()}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.error(), "进程或配置文件正在使用中，请稍后重试");
  EXPECT_EQ(config(), before);
  EXPECT_EQ(audits("暂停全部新开及加仓"), 0);
}

TEST_F(ConfigRoutesTest, ToggleSettingsAndPauseAllAreAudited) {
  put_symbol(kSymbol);
  put_symbol("ETH-USDT-SWAP");
  const std::string path = std::string("/api/symbols/") + kSymbol + "/toggle";
  EXPECT_EQ(call("POST", path, Json{{"enabled", true}, {"revision", revision()}}).status, 200);
  EXPECT_EQ(audits("开启交易对"), 1);
  EXPECT_EQ(call("POST", path, Json{{"enabled", "yes"}, {"revision", revision()}}).error(), "交易对或开关值无效");
  EXPECT_EQ(call("POST", "/api/symbols/XRP-USDT-SWAP/toggle", Json{{"enabled", true}, {"revision", revision()}}).error(),
            "交易对或开关值无效");

  EXPECT_EQ(call("PUT", "/api/settings", Json{{"symbol_delay", 0.05}, {"revision", revision()}}).error(),
            "交易对间隔应为 0.1 到 60 秒");
  ASSERT_EQ(call("PUT", "/api/settings", Json{{"symbol_delay", 2}, {"revision", revision()}}).status, 200);
  EXPECT_EQ(config()["symbol_delay"], 2);
  EXPECT_EQ(last_detail("修改轮询间隔")["after"]["symbol_delay"], 2);

  ASSERT_EQ(call("POST", "/api/pause-all", Json{{"revision", revision()}}).status, 200);
  const Json paused = config();
  for (const auto& cfg : paused["symbols"]) EXPECT_EQ(cfg["entrading"], false);
  EXPECT_EQ(audits("暂停全部新开及加仓"), 1);
}

TEST_F(ConfigRoutesTest, LeverageChangeNeedsACapableWorkerWhileOneRuns) {
  put_symbol(kSymbol);
  Json edited = config()["symbols"][kSymbol];
  edited["leverage"] = 20;
  const std::string path = std::string("/api/symbols/") + kSymbol;
  {
    LockScope worker(root() / "runtime" / "worker.lock");
    write_telemetry(Json{{"phase", "running"}, {"capabilities", Json::array({"cooperative_stop_v1"})}});
    Answer refused = call("PUT", path, Json{{"config", edited}, {"revision", revision()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "当前引擎版本不支持逐交易对杠杆，请先停止并启动新版引擎，再修改杠杆");
    // Other changes still pass with the old worker.
    EXPECT_EQ(call("PUT", "/api/settings", Json{{"symbol_delay", 1}, {"revision", revision()}}).status, 200);
  }
  EXPECT_EQ(call("PUT", path, Json{{"config", edited}, {"revision", revision()}}).status, 200);
  EXPECT_EQ(config()["symbols"][kSymbol]["leverage"], 20);
}

TEST_F(ConfigRoutesTest, SwitchingToManualDropsTheMidpointAndTheAnalysisStatus) {
  Json cfg = symbol_config();
  cfg["analysis_source"] = "ai";
  cfg["ai_midpoint"] = 50000;
  put_symbol(kSymbol, cfg);
  atomic_json(root() / "runtime" / "ai-status.json",
              Json{{kSymbol, Json{{"updated_at", 1}}}, {"ETH-USDT-SWAP", Json{{"updated_at", 2}}}});
  Json edited = config()["symbols"][kSymbol];
  edited["analysis_source"] = "manual";
  ASSERT_EQ(call("PUT", std::string("/api/symbols/") + kSymbol, Json{{"config", edited}, {"revision", revision()}}).status,
            200);
  EXPECT_FALSE(config()["symbols"][kSymbol].contains("ai_midpoint"));
  Json status = read_json(root() / "runtime" / "ai-status.json");
  EXPECT_FALSE(status.contains(kSymbol));
  EXPECT_TRUE(status.contains("ETH-USDT-SWAP"));

  edited = config()["symbols"][kSymbol];
  edited["analysis_source"] = "robot";
  EXPECT_EQ(call("PUT", std::string("/api/symbols/") + kSymbol, Json{{"config", edited}, {"revision", revision()}}).error(),
            "参数来源无效");
}

TEST_F(ConfigRoutesTest, BackupsKeepTheNewestHundred) {
  put_symbol(kSymbol);
  const std::string path = std::string("/api/symbols/") + kSymbol + "/toggle";
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(call("POST", path, Json{{"enabled", i % 2 == 0}, {"revision", revision()}}).status, 200);
  }
  EXPECT_EQ(backups(root()), 100u);
}

TEST_F(ConfigRoutesTest, OperatorToggleTakesOnlyTheSwitchAndAnswersWithoutConfig) {
  put_symbol(kSymbol);
  open(ConsoleKind::kOperator);
  const std::string path = std::string("/api/symbols/") + kSymbol + "/toggle";
  Answer extra = call("POST", path, Json{{"enabled", true}, {"revision", revision()}, {"config", Json::object()}});
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.error(), "运维端仅允许修改交易对开关");
  Answer answer = call("POST", path, Json{{"enabled", true}, {"revision", revision()}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.body.contains("config"));
  EXPECT_EQ(answer.body["revision"], revision());
  EXPECT_EQ(audits("运维：开启交易对"), 1);
}

// Deletion refuses in a fixed order; each case sets up the first reason that
// must stop it.
class DeleteTest : public ConfigRoutesTest {
 protected:
  void SetUp() override {
    ConfigRoutesTest::SetUp();
    put_symbol(kSymbol);
  }
  Answer remove(const Json& extra = Json::object()) {
    Json body = Json{{"confirmation", kSymbol}, {"revision", revision()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return call("DELETE", std::string("/api/symbols/") + kSymbol, body);
  }
  // Telemetry of a running worker that has confirmed the pause and checked the account.
  Json synced_telemetry() const {
    const double now = now_;
    Json row = Json{{"entrading", false}, {"layers", 0}, {"updated_at", now - 5}, {"disabled_since", now - 30}};
    return Json{{"phase", "running"},     {"heartbeat", now - 2},     {"symbols", Json{{kSymbol, row}}},
                {"positions", Json::array()}, {"orders", Json::array()}, {"account_error", ""},
                {"account_updated_at", now - 10}, {"orders_checked_at", now - 10}};
  }
};

TEST_F(DeleteTest, RefusalsInOrder) {
  EXPECT_EQ(call("DELETE", std::string("/api/symbols/") + kSymbol, Json{{"confirmation", "BTC"}, {"revision", revision()}})
                .error(),
            "请完整输入交易对名称确认删除");
  EXPECT_EQ(call("DELETE", "/api/symbols/ETH-USDT-SWAP", Json{{"confirmation", "ETH-USDT-SWAP"}, {"revision", revision()}})
                .error(),
            "交易对不存在或已被删除");

  Json on = symbol_config();
  on["entrading"] = true;
  put_symbol(kSymbol, on);
  EXPECT_EQ(remove().error(), "请先关闭该交易对的新开 / 加仓开关，再删除");
  put_symbol(kSymbol);

  atomic_json(root() / "orvo_state_demo.json", Json{{"symbol_states", Json{{kSymbol, Json{{"layer_idx", 0}}}}}});
  EXPECT_EQ(remove().error(), "该交易对仍有本地持仓或未完成委托记录，不能删除；请先完成平仓与对账");
  atomic_json(root() / "orvo_state_demo.json", Json{{"symbol_states", Json{{kSymbol, Json{{"layer_idx", -1}}}}}});
  atomic_json(root() / "orvo_state.json",
              Json{{"symbol_states", Json{{kSymbol, Json{{"pending_exit_cl_ord_id", "ORVO1"}}}}}});
  EXPECT_EQ(remove().error(), "该交易对仍有本地持仓或未完成委托记录，不能删除；请先完成平仓与对账");
  std::filesystem::remove(root() / "orvo_state.json");

  Json telemetry = synced_telemetry();
  telemetry["symbols"][kSymbol]["layers"] = 2;
  write_telemetry(telemetry);
  EXPECT_EQ(remove().error(), "引擎报告该交易对有持仓或委托，不能删除");

  telemetry = synced_telemetry();
  telemetry["positions"] = Json::array({Json{{"instId", kSymbol}, {"pos", "0.5"}}});
  write_telemetry(telemetry);
  EXPECT_EQ(remove().error(), "最近账户快照中该交易对仍有持仓，不能删除；请先对账");

  // No position: "0", or empty text as the exchange may send it.
  for (const char* flat : {"0", ""}) {
    telemetry = synced_telemetry();
    telemetry["positions"] = Json::array({Json{{"instId", kSymbol}, {"pos", flat}}});
    telemetry["orders"] = Json::array({Json{{"instId", kSymbol}, {"ordId", "1"}, {"state", "live"}}});
    write_telemetry(telemetry);
    EXPECT_EQ(remove().error(), "最近账户快照中该交易对仍有未完成委托，不能删除") << "pos " << flat;
  }

  write_telemetry(synced_telemetry());
  Answer offline = remove();
  EXPECT_EQ(offline.error(), "引擎未运行，无法实时核对交易所；请确认实盘和模拟盘均无该交易对持仓或委托");
  EXPECT_EQ(audits("删除交易对"), 0);
  EXPECT_TRUE(config()["symbols"].contains(kSymbol));

  Answer done = remove(Json{{"offline_checked", true}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(config()["symbols"].contains(kSymbol));
  EXPECT_EQ(audits("删除交易对"), 1);
  EXPECT_TRUE(last_detail("删除交易对")["after"].is_null());
}

TEST_F(DeleteTest, WhileTheWorkerRunsItMustHaveConfirmedThePauseAndCheckedTheAccount) {
  LockScope worker(root() / "runtime" / "worker.lock");
  const char* kWaitPause = "请等待引擎确认暂停且状态同步后再删除";
  const char* kWaitCheck = "请等待暂停后的持仓和委托核对完成；旧版引擎需更新后再删除";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;  // empty: the deletion goes through
  };
  const Case cases[] = {
      {"row still trading", [](Json& t) { t["symbols"][kSymbol]["entrading"] = true; }, kWaitPause},
      {"phase starting", [](Json& t) { t["phase"] = "starting"; }, kWaitPause},
      {"heartbeat 61 s old", [this](Json& t) { t["heartbeat"] = now_ - 61; }, kWaitPause},
      {"no row", [](Json& t) { t["symbols"] = Json::object(); }, kWaitPause},
      {"row 61 s old", [this](Json& t) { t["symbols"][kSymbol]["updated_at"] = now_ - 61; }, kWaitPause},
      {"no account refresh yet", [](Json& t) { t["account_updated_at"] = nullptr; }, kWaitCheck},
      {"no disabled_since", [](Json& t) { t["symbols"][kSymbol]["disabled_since"] = nullptr; }, kWaitCheck},
      {"account error", [](Json& t) { t["account_error"] = "x"; }, kWaitCheck},
      {"orders checked before the pause", [this](Json& t) { t["orders_checked_at"] = now_ - 31; }, kWaitCheck},
      {"orders check 61 s old",
       [this](Json& t) {
         t["orders_checked_at"] = now_ - 61;
         t["symbols"][kSymbol]["disabled_since"] = now_ - 70;
       },
       kWaitCheck},
      {"synced", [](Json&) {}, ""},
  };
  for (const Case& c : cases) {
    Json telemetry = synced_telemetry();
    c.change(telemetry);
    write_telemetry(telemetry);
    Answer answer = remove();
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  EXPECT_FALSE(config()["symbols"].contains(kSymbol));
}

}  // namespace
}  // namespace harbrook::console::testing
