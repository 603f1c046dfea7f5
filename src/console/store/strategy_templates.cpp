// Strategy templates in the control store's strategy_templates table: the
// rule record every template carries, its rows read and written, and the two
// initial templates seeded once per store.

#include "console/store/strategy_templates.h"

#include <set>
#include <string>

#include "core/config_schema.h"
#include "core/errors.h"
#include "core/random.h"

namespace harbrook::console {
namespace {

const std::set<std::string> kRuleKeys = {"zy", "sjjg", "martingale", "rollover_on_tp", "shrink_to_limit"};
const std::set<std::string> kMartingaleKeys = {"k", "n", "start", "tp_ratio", "intervals"};

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

Json template_rules(double zy, Json intervals) {
  Json martingale = Json::object();
  martingale["n"] = 3;
  martingale["k"] = 3;
  martingale["start"] = 1;
  martingale["intervals"] = std::move(intervals);
  martingale["tp_ratio"] = 0.0048;
  Json rules = Json::object();
  rules["zy"] = zy;
  rules["sjjg"] = 3800;
  rules["rollover_on_tp"] = true;
  rules["shrink_to_limit"] = false;
  rules["martingale"] = std::move(martingale);
  return rules;
}

Json row_template(const Statement& select) {
  Json row = select.row_json();
  row["rules"] = parse_json(row["rules"].get<std::string>());
  return row;
}

}  // namespace

Json stored_template(Connection& db, const std::string& id) {
  Statement select(db, "SELECT id, name, category, note, rules, revision, updated_at FROM strategy_templates WHERE id = ?");
  select.bind(1, id);
  return select.step() ? row_template(select) : Json();
}

void insert_template(Connection& db, const Json& record) {
  Statement insert(db,
                   "INSERT OR REPLACE INTO strategy_templates (id, name, category, note, rules, revision, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, record["id"].get<std::string>())
      .bind(2, record["name"].get<std::string>())
      .bind(3, record["category"].get<std::string>())
      .bind(4, record["note"].get<std::string>())
      .bind(5, record["rules"].dump())
      .bind(6, record["revision"].get<std::string>())
      .bind(7, record["updated_at"].get<double>())
      .run();
}


void validate_rules(const Json& rules) {
  if (!rules.is_object() || keys_of(rules) != kRuleKeys) {
    throw ValidationError("模板只能包含分层、止盈、等待及新轮规则");
  }
  const Json& martingale = rules["martingale"];
  if (!martingale.is_object() || keys_of(martingale) != kMartingaleKeys) {
    throw ValidationError("模板分层参数不完整或包含未知字段");
  }
  Json config = default_symbol_config();
  for (auto it = rules.begin(); it != rules.end(); ++it) config[it.key()] = it.value();
  validate_symbol(config);
}

Json list_templates(Connection& db) {
  Json templates = Json::array();
  Statement select(db,
                   "SELECT id, name, category, note, rules, revision, updated_at FROM strategy_templates "
                   "ORDER BY category, lower(name), id");
  while (select.step()) templates.push_back(row_template(select));
  return templates;
}

void seed_strategy_templates(Connection& db, double now) {
  Transaction group(db, Transaction::kImmediate);
  Statement seeded(db, "SELECT 1 FROM app_settings WHERE key = 'strategy_templates_initialized'");
  if (seeded.step()) return;
  Json crypto = Json::object();
  crypto["id"] = "crypto";
  crypto["name"] = "Crypto";
  crypto["category"] = "crypto";
  crypto["note"] = "初始规则来自 BTC · 2026-09-18；保留旧止盈单，等待后另开新轮。";
  crypto["rules"] = template_rules(0.0028, Json::array({0.0048, 0.0048, 0.012}));
  Json tradfi = Json::object();
  tradfi["id"] = "tradfi";
  tradfi["name"] = "TradFi";
  tradfi["category"] = "tradfi";
  tradfi["note"] = "初始规则来自 XAU · 2026-09-18；保留旧止盈单，等待后另开新轮。";
  tradfi["rules"] = template_rules(0.0038, Json::array({0.0048, 0.0048, 0.0088}));
  for (Json* record : {&crypto, &tradfi}) {
    (*record)["revision"] = random_hex(32);
    (*record)["updated_at"] = now;
    insert_template(db, *record);
  }
  db.exec("INSERT INTO app_settings (key, value) VALUES ('strategy_templates_initialized', '1')");
  group.commit();
}

}  // namespace harbrook::console
