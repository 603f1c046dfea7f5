#include "worker/account_snapshot.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "worker/checked.h"

namespace harbrook::worker {
namespace {

Json pick(const Json& row, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) {
    auto it = row.find(key);
    out[key] = it == row.end() ? Json() : *it;
  }
  return out;
}

const std::vector<std::string> kPositionFields = {"instId", "instType", "ccy",         "posSide", "pos",   "avgPx",
                                                  "markPx", "upl",      "uplRatio",    "notionalUsd", "lever", "liqPx"};

bool non_zero(const Json& value) {
  if (value.is_number()) return value.get<double>() != 0;
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  if (text.empty()) return false;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // Unparseable text is kept: better shown than silently dropped.
  return end != text.c_str() + text.size() || d != 0;
}

}  // namespace

void refresh_account(Json& telemetry, ExchangeApi& account_api, ExchangeApi& trade_api, double now) {
  try {
    const Json balance = checked(account_api.trading_balance(Json::object()), "读取账户权益");
    // Every position of the account, each read only for the fields kept here.
    const Json positions = checked(account_api.positions_with(Json::object(), kPositionFields), "读取持仓");
    const Json orders = checked(trade_api.pending_orders(Json::object()), "读取未完成委托");
    if (orders.size() >= 100) throw ConflictError("普通委托快照达到分页上限，暂不能确认完整列表或删除交易对");
    if (balance.empty()) throw ConflictError("账户接口未返回余额数据");

    Json kept_positions = Json::array();
    for (const Json& p : positions) {
      if (!non_zero(p.value("pos", Json()))) continue;
      kept_positions.push_back(pick(p, {"instId", "instType", "ccy", "posSide", "pos", "avgPx", "markPx", "upl",
                                        "uplRatio", "notionalUsd", "lever", "liqPx"}));
    }
    Json kept_orders = Json::array();
    for (const Json& o : orders) kept_orders.push_back(pick(o, {"instId", "ordId", "state"}));

    telemetry["account"] = pick(balance[0], {"totalEq", "adjEq", "imr", "mmr", "mgnRatio"});
    telemetry["positions"] = std::move(kept_positions);
    telemetry["orders"] = std::move(kept_orders);
    telemetry["orders_checked_at"] = now;
    telemetry["account_updated_at"] = now;
    telemetry["account_error"] = "";
  } catch (const std::exception& e) {
    telemetry["account_error"] = e.what();
  }
}

}  // namespace harbrook::worker
