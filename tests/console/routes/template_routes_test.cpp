// Strategy template routes: seeding, listing order, request and rule checks,
// revisions, the 64-template limit and the audit rows written with each change.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"

namespace harbrook::console::testing {
namespace {

Json rules() {
  Json martingale = {{"k", 2}, {"n", 3}, {"start", 1}, {"tp_ratio", 0.004}, {"intervals", {0.004, 0.006, 0.01}}};
  return Json{{"zy", 0.003}, {"sjjg", 600}, {"martingale", martingale}, {"rollover_on_tp", false},
              {"shrink_to_limit", false}};
}

Json request(const std::string& name, Json rule_record = rules()) {
  return Json{{"name", name}, {"category", "crypto"}, {"note", "备注"}, {"rules", std::move(rule_record)}};
}

std::vector<std::string> names(const Json& templates) {
  std::vector<std::string> out;
  for (const Json& item : templates) out.push_back(item["name"].get<std::string>());
  return out;
}

class TemplateRoutesTest : public AccountTest {
 protected:
  Json listed() { return get("/api/strategy-templates").body["templates"]; }
  Json find(const std::string& id) {
    for (const Json& item : listed()) {
      if (item["id"] == id) return item;
    }
    return Json();
  }
};

TEST_F(TemplateRoutesTest, SeedsTheInitialTemplatesOnceAndReportsThemInTheSession) {
  Json templates = listed();
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0]["id"], "crypto");
  EXPECT_EQ(templates[0]["name"], "Crypto");
  EXPECT_EQ(templates[0]["rules"]["zy"], 0.0028);
  EXPECT_EQ(templates[0]["rules"]["martingale"]["intervals"], Json::array({0.0048, 0.0048, 0.012}));
  EXPECT_EQ(templates[0]["note"], "初始规则来自 BTC · 2026-09-18；保留旧止盈单，等待后另开新轮。");
  EXPECT_EQ(templates[1]["id"], "tradfi");
  EXPECT_EQ(templates[1]["rules"]["zy"], 0.0038);
  EXPECT_EQ(templates[1]["revision"].get<std::string>().size(), 32u);
  EXPECT_EQ(get("/api/session").body["strategy_templates"], templates);

  for (const Json& item : templates) {
    Answer removed = call("DELETE", "/api/strategy-templates/" + item["id"].get<std::string>(),
                          Json{{"revision", item["revision"]}, {"confirmation", item["name"]}});
    ASSERT_EQ(removed.status, 200) << removed.body;
  }
  open();  // the console opens again: templates the user deleted stay deleted
  EXPECT_EQ(listed(), Json::array());
  EXPECT_EQ(audits("删除策略模板"), 2);
}

TEST_F(TemplateRoutesTest, CreateUpdateAndDeleteAreAuditedWithBeforeAndAfter) {
  // Ideographic and no-break spaces are trimmed like ASCII ones.
  Answer created = call("POST", "/api/strategy-templates", request("\u3000 Alpha\u00a0 "));
  ASSERT_EQ(created.status, 200) << created.body;
  const Json saved = created.body["template"];
  EXPECT_EQ(saved["name"], "Alpha");
  EXPECT_EQ(saved["rules"], rules());
  // A version-4 UUID without hyphens.
  EXPECT_TRUE(std::regex_match(saved["id"].get<std::string>(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << saved["id"];
  EXPECT_EQ(names(created.body["templates"]), (std::vector<std::string>{"Alpha", "Crypto", "TradFi"}));
  Json detail = last_detail("新增策略模板");
  EXPECT_TRUE(detail["before"].is_null());
  EXPECT_EQ(detail["after"], saved);

  const std::string path = "/api/strategy-templates/" + saved["id"].get<std::string>();
  Json change = request("alpha", rules());
  change["category"] = "tradfi";
  change["revision"] = saved["revision"];
  Answer updated = call("PUT", path, change);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_NE(updated.body["template"]["revision"], saved["revision"]);
  EXPECT_EQ(names(updated.body["templates"]), (std::vector<std::string>{"Crypto", "alpha", "TradFi"}));
  detail = last_detail("修改策略模板");
  EXPECT_EQ(detail["before"], saved);
  EXPECT_EQ(detail["after"], updated.body["template"]);

  // A stale revision is refused for both the save and the deletion.
  change["revision"] = saved["revision"];
  Answer stale = call("PUT", path, change);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "模板已被修改，请重新读取后编辑");
  Answer stale_delete = call("DELETE", path, Json{{"revision", saved["revision"]}, {"confirmation", "alpha"}});
  EXPECT_EQ(stale_delete.status, 409);
  EXPECT_EQ(stale_delete.error(), "模板已被修改，请重新读取");

  const Json revision = updated.body["template"]["revision"];
  Answer unconfirmed = call("DELETE", path, Json{{"revision", revision}, {"confirmation", "Alpha"}});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.error(), "请完整输入模板名称确认删除");
  Answer removed = call("DELETE", path, Json{{"revision", revision}, {"confirmation", "alpha"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(names(removed.body["templates"]), (std::vector<std::string>{"Crypto", "TradFi"}));
  EXPECT_TRUE(last_detail("删除策略模板")["after"].is_null());

  Json again = request("x");
  again["revision"] = revision;
  for (const Answer& missing : {call("PUT", path, again),
                                call("DELETE", path, Json{{"revision", revision}, {"confirmation", "alpha"}})}) {
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "模板不存在，请重新读取");
  }
}

TEST_F(TemplateRoutesTest, RefusesBadRequestsAndRulesWithoutWriting) {
  Json extra_rule = rules();
  extra_rule["sz"] = 1;
  Json no_intervals = rules();
  no_intervals["martingale"].erase("intervals");
  Json short_intervals = rules();
  short_intervals["martingale"]["intervals"] = Json::array({0.004, 0.006});
  Json unknown = request("Beta");
  unknown["owner"] = "x";
  Json control = request("Be\tta");
  Json long_note = request("Beta");
  long_note["note"] = std::string(201, 'x');
  Json category = request("Beta");
  category["category"] = "stocks";
  struct Case {
    Json body;
    const char* error;
  };
  const Case cases[] = {
      {request("Beta", extra_rule), "模板只能包含分层、止盈、等待及新轮规则"},
      {request("Beta", no_intervals), "模板分层参数不完整或包含未知字段"},
      {request("Beta", short_intervals), ""},  // the contract validation's own interval-count message
      {request("crypto"), "模板名称已存在"},
      {request(std::string(33, 'n')), "模板名称应为 1–32 个字符"},
      {request("   "), "模板名称应为 1–32 个字符"},
      {request("\u3000\u3000"), "模板名称应为 1–32 个字符"},
      {unknown, "模板请求包含未知字段"},
      {control, "模板备注最多 200 字，名称和备注不能包含控制字符"},
      {long_note, "模板备注最多 200 字，名称和备注不能包含控制字符"},
      {category, "请选择 Crypto 或 TradFi 类别"},
      {Json::array({1}), "模板请求必须为 JSON 对象"},
  };
  for (const Case& c : cases) {
    Answer answer = call("POST", "/api/strategy-templates", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    if (*c.error) {
      EXPECT_EQ(answer.error(), c.error) << c.body;
    } else {
      EXPECT_FALSE(answer.error().empty());
    }
  }
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(audits("新增策略模板"), 0);
  // A 32-character name counts characters, not bytes.
  EXPECT_EQ(call("POST", "/api/strategy-templates", request(std::string("模板") + std::string(30, 'a'))).status, 200);
}

TEST_F(TemplateRoutesTest, KeepsAtMost64Templates) {
  for (int i = 0; i < 62; ++i) {
    ASSERT_EQ(call("POST", "/api/strategy-templates", request("T" + std::to_string(i))).status, 200) << i;
  }
  Answer full = call("POST", "/api/strategy-templates", request("One more"));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.error(), "最多保存 64 个模板");
  EXPECT_EQ(listed().size(), 64u);
}

TEST_F(TemplateRoutesTest, OperatorConsoleCannotReachTemplates) {
  open(ConsoleKind::kOperator);
  EXPECT_EQ(get("/api/strategy-templates").status, 403);
  EXPECT_EQ(call("POST", "/api/strategy-templates", request("Gamma")).status, 403);
}

}  // namespace
}  // namespace harbrook::console::testing
