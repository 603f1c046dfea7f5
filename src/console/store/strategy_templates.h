#pragma once
// Strategy templates in the control store (table strategy_templates).
//
//  validate_rules           a rule record: exactly zy, sjjg, martingale,
//                           rollover_on_tp, shrink_to_limit (martingale exactly
//                           k, n, start, tp_ratio, intervals), valid once laid
//                           over the default contract configuration
//                           (ValidationError with the console's messages)
//  list_templates           every template {id, name, category, note, rules,
//                           revision, updated_at}, rules parsed, ordered by
//                           category and then name without regard to case
//  stored_template          one template by id, null when there is none
//  insert_template          writes a whole template record (insert or replace)
//  seed_strategy_templates  inserts the two initial templates once per store
//                           (marked by app_settings.strategy_templates_initialized),
//                           so templates deleted later are never seeded again
//
// The routes are installed by install_template_routes (routes/routes.h).

#include <string>

#include "console/store/sqlite_db.h"
#include "core/json.h"

namespace harbrook::console {

void validate_rules(const Json& rules);
Json list_templates(Connection& db);
Json stored_template(Connection& db, const std::string& id);
void insert_template(Connection& db, const Json& record);
void seed_strategy_templates(Connection& db, double now);

}  // namespace harbrook::console
