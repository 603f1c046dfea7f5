// Configuration transfer: the export document, the import preview's plan and
// refusals, and the commit that writes exactly the previewed document through
// the write path, or refuses when the configuration or session changed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "console/transfer_document.h"
#include "core/config_schema.h"

namespace harbrook::console::testing {
namespace {

constexpr const char* kEth = "ETH-USDT-SWAP";

// A contract as the editor stores it.
Json edited_config() {
  Json cfg = symbol_config();
  cfg["parameter_mode"] = "pro";
  cfg["analysis_source"] = "manual";
  cfg["shrink_to_limit"] = false;
  cfg["rollover_on_tp"] = true;
  return cfg;
}

Json new_entry() { return Json{{"sz", 2}, {"dkcs", "short"}, {"jgjd", 1}}; }

Json bare(const Json& symbols) { return Json{{"symbols", symbols}}; }

class TransferRoutesTest : public AccountTest {
 protected:
  Answer preview(const std::string& text, Json options = Json::object()) {
    options["text"] = text;
    if (!options.contains("revision")) options["revision"] = revision();
    return call("POST", "/api/symbols/import/preview", options);
  }
  Answer preview(const Json& document, Json options = Json::object()) { return preview(document.dump(), options); }
  Answer commit(const Json& token) { return call("POST", "/api/symbols/import/commit", Json{{"token", token}}); }
};

TEST_F(TransferRoutesTest, ExportLeavesOutPrivateFieldsAndReimportsUnchanged) {
  put_symbol(kSymbol, edited_config());
  Json eth = edited_config();
  eth["leverage"] = 5;
  put_symbol(kEth, eth);

  Answer exported = get("/api/symbols/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body["format"], "Harbrook.symbols");
  EXPECT_EQ(exported.body["schema_version"], 1);
  EXPECT_EQ(exported.body["source_account"], "主账户");
  EXPECT_EQ(exported.body["exported_at"], "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(exported.body["config"]["symbol_delay"], 0.5);
  const Json entry = exported.body["config"]["symbols"][kEth];
  EXPECT_EQ(entry["leverage"], 5);
  EXPECT_FALSE(entry.contains("htxx"));
  EXPECT_FALSE(entry.contains("xs1"));

  Answer plan = preview(exported.body);
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.body["changed"], false);
  EXPECT_EQ(plan.body["counts"], (Json{{"added", 0}, {"updated", 0}, {"unchanged", 2}, {"skipped", 0}}));
  EXPECT_EQ(plan.body["account_id"], "default");
  EXPECT_EQ(plan.body["account_name"], "主账户");
  EXPECT_EQ(plan.body["expires_at"], now_ + 300);
  EXPECT_EQ(plan.body["rows"][0]["notes"][0], "保留当前新开 / 加仓开关");

  const std::string before = revision();
  Answer nothing = commit(plan.body["token"]);
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, (Json{{"ok", true}, {"message", "没有需要保存的变更"}}));
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(audits("批量导入交易对"), 0);

  // A contract stored without leverage or parameter mode comes back updated.
  Json legacy = symbol_config();
  legacy.erase("leverage");
  put_symbol(kSymbol, legacy);
  plan = preview(get("/api/symbols/export").body);
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.body["rows"][0]["action"], "updated");
  Json fields = Json::array();
  for (const Json& change : plan.body["rows"][0]["changes"]) fields.push_back(change["field"]);
  EXPECT_EQ(fields, Json::array({"leverage", "parameter_mode", "shrink_to_limit"}));
}

TEST_F(TransferRoutesTest, CommitWritesThePreviewedDocumentPausedAndAuditsIt) {
  Json source = edited_config();
  source["analysis_source"] = "ai";
  source["ai_midpoint"] = 50000;
  put_symbol(kEth, source);
  Json added = new_entry();
  added["entrading"] = true;
  added["htxx"] = 5;
  Json update = Json{{"zy", 0.005}, {"martingale", {{"tp_ratio", 0.005}}}};
  Answer plan = preview(bare(Json{{"btc-usdt-swap", added}, {kEth, update}}));
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.body["changed"], true);
  const Json rows = plan.body["rows"];
  EXPECT_EQ(rows[0]["symbol"], kSymbol);
  EXPECT_EQ(rows[0]["action"], "added");
  EXPECT_EQ(rows[0]["notes"], Json::array({"新增后默认暂停", "动量内部参数不导入，保留当前值或系统默认值"}));
  Json added_fields = Json::array();
  for (const Json& change : rows[0]["changes"]) added_fields.push_back(change["field"]);
  EXPECT_EQ(added_fields, Json::array({"cwsx", "dkcs", "entrading", "jgjd", "kdjgd", "kdjgu", "leverage", "martingale",
                                       "parameter_mode", "rollover_on_tp", "shrink_to_limit", "sjjg", "sz", "zsd",
                                       "zsk", "zy"}));
  EXPECT_EQ(rows[1]["action"], "updated");
  EXPECT_EQ(rows[1]["notes"], Json::array({"保留当前新开 / 加仓开关", "导入后使用手动模式，不自动订阅 AI 分析",
                                           "未提供仓位上限，保留当前设置"}));
  Json expected_changes = Json::array({
      {{"field", "ai_midpoint"}, {"before", 50000}, {"after", nullptr}},
      {{"field", "analysis_source"}, {"before", "ai"}, {"after", "manual"}},
      {{"field", "martingale.tp_ratio"}, {"before", 0.0033}, {"after", 0.005}},
      {{"field", "zy"}, {"before", 0.0033}, {"after", 0.005}},
  });
  EXPECT_EQ(rows[1]["changes"], expected_changes);
  EXPECT_EQ(plan.body["preserved_symbols"], 0);

  const Json before = config();
  Answer written = commit(plan.body["token"]);
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(written.body["ok"], true);
  EXPECT_EQ(written.body["revision"], revision());
  const Json stored = config()["symbols"][kSymbol];
  EXPECT_EQ(stored["entrading"], false);
  EXPECT_EQ(stored["htxx"], default_symbol_config()["htxx"]);
  EXPECT_EQ(stored["parameter_mode"], "plus");
  EXPECT_EQ(stored["sz"], 2);
  EXPECT_FALSE(config()["symbols"][kEth].contains("ai_midpoint"));
  EXPECT_EQ(audits("批量导入交易对"), 1);
  EXPECT_EQ(last_detail("批量导入交易对")["before"], before);
  EXPECT_EQ(last_detail("批量导入交易对")["after"], config());
  // The token is spent.
  EXPECT_EQ(commit(plan.body["token"]).error(), "导入预览已失效，请重新预览");
}

TEST_F(TransferRoutesTest, CommitRefusesAChangedConfigurationAnotherSessionAndExpiry) {
  put_symbol(kEth, edited_config());
  Answer plan = preview(bare(Json{{kEth, Json{{"zy", 0.004}}}}));
  ASSERT_EQ(plan.status, 200) << plan.body;

  InProcessClient other(*app_);
  ASSERT_EQ(other.login(kAdminName, kAdminPassword).status, 200);
  Response foreign = other.send("POST", "/api/symbols/import/commit", Json{{"token", plan.body["token"]}}.dump(),
                                {{"Content-Type", "application/json"}});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_NE(foreign.body.find("导入预览已失效，请重新预览"), std::string::npos);

  Answer stale_preview = preview(bare(Json::object()), Json{{"revision", std::string(64, '0')}});
  EXPECT_EQ(stale_preview.status, 409);
  EXPECT_EQ(stale_preview.error(), "当前配置已变更，请刷新后重新预览");

  // The configuration changes between preview and commit: refused, nothing written.
  put_symbol(kSymbol, edited_config());
  const Json edited = config();
  Answer changed = commit(plan.body["token"]);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.error(), "预览后配置已变更，请重新预览");
  EXPECT_EQ(config(), edited);
  EXPECT_EQ(commit(plan.body["token"]).error(), "导入预览已失效，请重新预览");

  plan = preview(bare(Json{{kEth, Json{{"zy", 0.004}}}}));
  now_ += 300;
  EXPECT_EQ(commit(plan.body["token"]).error(), "导入预览已失效，请重新预览");
  EXPECT_EQ(commit(Json(1)).error(), "请先预览导入内容");
  EXPECT_EQ(config(), edited);
}

TEST_F(TransferRoutesTest, SkipKeepsExistingContractsAndSettingsApplyOnlyWhenAsked) {
  put_symbol(kEth, edited_config());
  const Json document = Json{{"symbol_delay", 2}, {"symbols", {{kEth, {{"zy", 0.004}}}, {kSymbol, new_entry()}}}};
  Answer skipped = preview(document, Json{{"existing", "skip"}});
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.body["rows"][0]["action"], "skipped");
  EXPECT_EQ(skipped.body["rows"][0]["changes"], Json::array());
  EXPECT_EQ(skipped.body["settings"], Json::array());
  EXPECT_EQ(skipped.body["counts"], (Json{{"added", 1}, {"updated", 0}, {"unchanged", 0}, {"skipped", 1}}));

  Answer applied = preview(document, Json{{"existing", "skip"}, {"apply_settings", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body["settings"],
            Json::array({{{"field", "symbol_delay"}, {"before", 0.5}, {"after", 2}}}));
  ASSERT_EQ(commit(applied.body["token"]).status, 200);
  EXPECT_EQ(config()["symbol_delay"], 2);
  EXPECT_EQ(config()["symbols"][kEth], edited_config());
  EXPECT_TRUE(config()["symbols"].contains(kSymbol));
}

TEST_F(TransferRoutesTest, PreviewRefusals) {
  put_symbol(kEth, edited_config());
  const std::string big = "{\"symbols\": {}, \"pad\": \"" + std::string(kTransferMaxBytes, 'x') + "\"}";
  Json many = Json::object();
  for (int i = 0; i < 501; ++i) many["BTC-USDT-" + std::to_string(300101 + i)] = new_entry();
  Json future = Json{{"format", "Harbrook.symbols"}, {"schema_version", 2}, {"config", bare(Json::object())}};
  Json boolean_version = future;
  boolean_version["schema_version"] = true;
  Json credentials = future;
  credentials["schema_version"] = 1;
  credentials["credentials"] = Json::object();
  Json no_jgjd = new_entry();
  no_jgjd.erase("jgjd");
  struct Case {
    std::string text;
    Json options;
    const char* error;
  };
  const Case cases[] = {
      {R"({"symbols": {"ETH-USDT-SWAP": {"sz": 1, "sz": 2}}})", {}, "JSON 存在重复字段，请移除重复项"},
      {big.substr(0, kTransferMaxBytes + 1), {}, "请选择不超过 1 MB 的 UTF-8 JSON 文件"},
      {R"({"symbols": {"ETH-USDT-SWAP": {"zy": NaN}}})", {}, "JSON 不允许 NaN 或 Infinity"},
      {R"({"symbols": {"ETH-USDT-SWAP": {"zy": 1e999}}})", {}, "JSON 数值必须是有限数值"},
      {"{\n  \"symbols\": {,}\n}", {}, "JSON 格式错误：第 2 行，第 15 列"},
      {"[]", {}, "JSON 顶层必须是对象"},
      {R"({"symbols": {"ETH-USDT-SWAP": {"sz": 123456789012345678901234567890}}})", {}, "JSON 嵌套或数值过大"},
      {std::string(300, '[') + std::string(300, ']'), {}, "JSON 嵌套或数值过大"},
      {future.dump(), {}, "不支持此文件格式或版本，请使用 Harbrook 导出的 JSON"},
      {boolean_version.dump(), {}, "不支持此文件格式或版本，请使用 Harbrook 导出的 JSON"},
      {credentials.dump(), {}, "文件包含不支持的顶层字段；只允许交易对参数"},
      {Json{{"symbols", Json::object()}, {"api", 1}}.dump(), {},
       "配置必须包含 symbols 对象，可选 symbol_delay；不支持 API、账户或状态字段"},
      {bare(many).dump(), {}, "每次最多导入 500 个交易对"},
      {bare(Json{{"btc-usdt-swap", new_entry()}, {"BTC-USDT-SWAP", new_entry()}}).dump(), {},
       "文件中交易对名称重复：BTC-USDT-SWAP"},
      {bare(Json{{kSymbol, no_jgjd}}).dump(), {}, "BTC-USDT-SWAP：新交易对需填写 sz（张数）、jgjd（价格小数位）和 dkcs（方向）"},
      {bare(Json{{kEth, {{"state", 1}}}}).dump(), {}, "ETH-USDT-SWAP：参数必须为对象，且不能包含未知字段或运行状态"},
      {bare(Json{{kEth, {{"martingale", {{"x", 1}}}}}}).dump(), {}, "ETH-USDT-SWAP：分层参数包含未知字段或格式错误"},
      {bare(Json{{kEth, {{"entrading", 1}}}}).dump(), {}, "ETH-USDT-SWAP：entrading 必须为 true / false；导入不会开启交易"},
      {Json{{"symbol_delay", 0.05}, {"symbols", Json::object()}}.dump(), {}, "交易对间隔应为 0.1 到 60 秒"},
      {bare(Json::object()).dump(), {{"existing", "replace"}}, "导入选项无效"},
      {bare(Json::object()).dump(), {{"apply_settings", "yes"}}, "导入选项无效"},
  };
  for (const Case& c : cases) {
    Json options = c.options.is_null() ? Json::object() : c.options;
    Answer answer = preview(c.text, options);
    EXPECT_EQ(answer.status, 400) << c.error;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(call("POST", "/api/symbols/import/preview", Json{{"text", "{}"}, {"mode", 1}}).error(), "导入请求格式无效");
  HeaderMap json_type{{"Content-Type", "application/json"}};
  const std::string lone = R"({"revision": "x", "text": "{\"symbols\": {}} \ud800"})";
  Response surrogate = client_->send("POST", "/api/symbols/import/preview", lone, json_type);
  EXPECT_EQ(surrogate.status, 400);
  EXPECT_NE(surrogate.body.find("文件必须使用有效的 UTF-8 编码"), std::string::npos) << surrogate.body;
  const std::string paired = R"({"revision": "x", "text": "{\"symbols\": {}} \ud83d\ude00"})";
  EXPECT_EQ(client_->send("POST", "/api/symbols/import/preview", paired, json_type).status, 409);

  // A byte-order mark and a lower-case identifier are accepted.
  Answer accepted = preview("\xEF\xBB\xBF" + bare(Json{{" eth-usdt-swap ", {{"zy", 0.004}}}}).dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body["rows"][0]["symbol"], kEth);
}

TEST_F(TransferRoutesTest, PreviewAcceptsABodyAboveTheConsoleWideLimit) {
  Json padded = bare(Json{{kSymbol, new_entry()}});
  std::string text = padded.dump();
  text.insert(1, std::string(900000, ' '));
  Answer answer = preview(text);
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(TransferRoutesTest, OperatorConsoleCannotTransfer) {
  open(ConsoleKind::kOperator);
  EXPECT_EQ(get("/api/symbols/export").status, 403);
  EXPECT_EQ(call("POST", "/api/symbols/import/preview", Json{{"text", "{}"}}).status, 403);
}

}  // namespace
}  // namespace harbrook::console::testing
