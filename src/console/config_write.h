#pragma once
// The single write path of a trading account's orvo.json: every change made
// from the console goes through write_config.
//
// Under the mutation lock and the account's runtime/config.lock (never waits:
// BusyError), the current document is read and validated; the request's
// `revision` must equal its signature (409 "配置已被其他页面修改，请刷新后重新编辑");
// the change is applied to a copy and the whole document validated; a change of
// any contract's leverage needs a worker announcing per_symbol_leverage_v1 when
// one runs; then the previous document goes to backups/, the new one replaces
// orvo.json, a contract whose analysis source changed loses its entry in
// runtime/ai-status.json, the action is audited with before/after and the
// backups are pruned to the newest 100.
//
// Nothing is written before every check has passed.

#include <functional>
#include <string>

#include "console/http/http_message.h"
#include "core/json.h"

namespace harbrook::console {

struct RequestContext;

using ConfigChange = std::function<void(Json& document)>;

// The answer {ok, config, revision} (operator console: without config).
Response write_config(RequestContext& context, const Json& request, const std::string& action,
                      const std::string& symbol, const ConfigChange& change);

// Whether any contract's effective leverage differs between two documents
// (new contracts compare against 10; a `leverage` key that appears counts).
bool leverage_changed(const Json& previous, const Json& next);

}  // namespace harbrook::console
