// Strategy template routes: named layering, take-profit, waiting and new-cycle
// rules kept once for the installation in the control store
// (store/strategy_templates.h). The routes list, create, update and delete
// them; the server never applies a template to a configuration (the page does,
// and the contract is then validated by the editor routes as usual).
//
// Every change runs in one immediate transaction that also writes its audit
// row, so a template and its audit trail never disagree.

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console/console_app.h"
#include "console/labels.h"
#include "console/routes/routes.h"
#include "console/store/strategy_templates.h"
#include "core/errors.h"
#include "core/random.h"

namespace harbrook::console {
namespace {

constexpr size_t kMaxTemplates = 64;
constexpr const char* kMissingMessage = "模板不存在，请重新读取";

const std::set<std::string> kRequestKeys = {"name", "note", "rules", "category", "revision"};

// Number of code points of a UTF-8 text.
size_t characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 32) return true;
  }
  return false;
}

// The audit row of a template change, on the connection that holds the change's
// transaction.
void audit_change(Connection& db, const RequestContext& context, double now, const std::string& action,
                  const Json& before, const Json& after) {
  Json detail = Json::object();
  detail["before"] = before;
  detail["after"] = after;
  Statement insert(db, "INSERT INTO audit (at, user, action, symbol, detail, account_id) VALUES (?, ?, ?, '', ?, ?)");
  insert.bind(1, now)
      .bind(2, context.user)
      .bind(3, action)
      .bind(4, inline_json(detail))
      .bind(5, context.account_id.empty() ? std::string("default") : context.account_id)
      .run();
}

// The request body, which must be an object.
Json template_body(const RequestContext& context) {
  try {
    return context.body();
  } catch (const ValidationError&) {
    throw ValidationError("模板请求必须为 JSON 对象");
  } catch (const HttpError& error) {
    if (error.status() == 400) throw ValidationError("模板请求必须为 JSON 对象");
    throw;
  }
}

struct TemplateRequest {
  std::string name;
  std::string category;
  std::string note;
  Json rules;
};

TemplateRequest check_request(const Json& body) {
  for (const auto& item : body.items()) {
    if (!kRequestKeys.count(item.key())) throw ValidationError("模板请求包含未知字段");
  }
  TemplateRequest request;
  const Json name = body.value("name", Json());
  if (!name.is_string()) throw ValidationError("模板名称应为 1–32 个字符");
  const TrimmedText trimmed_name = trim_label(name.get<std::string>());
  request.name = trimmed_name.text;
  if (trimmed_name.chars == 0 || trimmed_name.chars > 32) throw ValidationError("模板名称应为 1–32 个字符");
  const Json note = body.value("note", Json(""));
  if (!note.is_string() || characters(note.get<std::string>()) > 200 || has_control(note.get<std::string>()) ||
      has_control(name.get<std::string>())) {
    throw ValidationError("模板备注最多 200 字，名称和备注不能包含控制字符");
  }
  request.note = note.get<std::string>();
  const Json category = body.value("category", Json());
  if (category != "crypto" && category != "tradfi") throw ValidationError("请选择 Crypto 或 TradFi 类别");
  request.category = category.get<std::string>();
  request.rules = body.value("rules", Json());
  validate_rules(request.rules);
  return request;
}

Response save_template(RequestContext& context, bool create) {
  const Json body = template_body(context);
  const TemplateRequest request = check_request(body);
  App& app = context.app;
  const double now = app.now();
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);

  std::string id = create ? random_uuid_hex() : context.param("template_id");
  Json before;
  if (create) {
    Statement count(*db, "SELECT COUNT(*) FROM strategy_templates");
    count.step();
    if (static_cast<size_t>(count.integer(0)) >= kMaxTemplates) throw ValidationError("最多保存 64 个模板");
  } else {
    before = stored_template(*db, id);
    if (before.is_null()) throw HttpError(404, kMissingMessage);
    if (body.value("revision", Json()) != before["revision"]) throw HttpError(409, "模板已被修改，请重新读取后编辑");
  }
  {
    Statement same(*db, "SELECT 1 FROM strategy_templates WHERE name = ? COLLATE NOCASE AND id != ?");
    same.bind(1, request.name).bind(2, id);
    if (same.step()) throw ValidationError("模板名称已存在");
  }

  Json saved = Json::object();
  saved["id"] = id;
  saved["name"] = request.name;
  saved["category"] = request.category;
  saved["note"] = request.note;
  saved["rules"] = request.rules;
  saved["revision"] = random_hex(32);
  saved["updated_at"] = now;
  insert_template(*db, saved);
  audit_change(*db, context, now, create ? "新增策略模板" : "修改策略模板", before, saved);
  group.commit();

  Json answer = Json::object();
  answer["ok"] = true;
  answer["template"] = saved;
  answer["templates"] = list_templates(*db);
  return json_answer(answer);
}

Response delete_template(RequestContext& context) {
  const Json body = template_body(context);
  App& app = context.app;
  const double now = app.now();
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);
  const std::string id = context.param("template_id");
  const Json before = stored_template(*db, id);
  if (before.is_null()) throw HttpError(404, kMissingMessage);
  if (body.value("revision", Json()) != before["revision"]) throw HttpError(409, "模板已被修改，请重新读取");
  if (body.value("confirmation", Json()) != before["name"]) throw ValidationError("请完整输入模板名称确认删除");
  Statement remove(*db, "DELETE FROM strategy_templates WHERE id = ?");
  remove.bind(1, id).run();
  audit_change(*db, context, now, "删除策略模板", before, Json());
  group.commit();

  Json answer = Json::object();
  answer["ok"] = true;
  answer["templates"] = list_templates(*db);
  return json_answer(answer);
}

}  // namespace

void install_template_routes(App& app) {
  {
    auto db = app.db();
    seed_strategy_templates(*db, app.now());
  }
  app.strategy_template_list = [&app] {
    auto db = app.db();
    return list_templates(*db);
  };
  Router& router = app.router();
  router.add("GET", "/api/strategy-templates", "strategy_templates", [](RequestContext& context) {
    auto db = context.app.db();
    Json answer = Json::object();
    answer["templates"] = list_templates(*db);
    return json_answer(answer);
  });
  router.add("POST", "/api/strategy-templates", "create_strategy_template",
             [](RequestContext& context) { return save_template(context, true); });
  router.add("PUT", "/api/strategy-templates/<template_id>", "update_strategy_template",
             [](RequestContext& context) { return save_template(context, false); });
  router.add("DELETE", "/api/strategy-templates/<template_id>", "delete_strategy_template", delete_template);
}

}  // namespace harbrook::console
