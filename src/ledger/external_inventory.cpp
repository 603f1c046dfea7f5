#include "ledger/external_inventory.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/errors.h"
#include "ledger/external_algos.h"
#include "ledger/ledger_numbers.h"

namespace harbrook {

using ledger::exact;
using ledger::member;
using ledger::text;

bool terminal_state(const std::string& state) {
  return state == "filled" || state == "canceled" || state == "mmp_canceled";
}

double quantity(const Json& value) {
  auto d = exact(value);
  if (!d || *d < Decimal()) throw ValidationError(kQuantityInvalid);
  const double out = d->to_double();
  if (!std::isfinite(out)) throw ValidationError(kQuantityInvalid);
  return out;
}

Json rows(const Json& answer) {
  const Json& data = member(answer, "data");
  bool ok = answer.is_object() && text(answer, "code") == "0" && data.is_array();
  if (ok) {
    for (const Json& row : data) ok = ok && row.is_object();
  }
  if (!ok) throw ValidationError("无法读取旧仓挂单，请等待连接恢复");
  return data;
}

void validate(const Json& ledger, const std::string& symbol) {
  const Json& version = member(ledger, "version");
  const bool version_ok = version.is_number() && (version == 1 || version == 2 || version == 3);
  if (!ledger.is_object() || !version_ok || member(ledger, "symbol") != Json(symbol)) {
    throw ValidationError("旧仓隔离记录无效，禁止清空后重新开始");
  }
  const int v = version.get<int>();
  const Json& positions = member(ledger, "positions");
  const Json& orders = member(ledger, "orders");
  if (!positions.is_object() || positions.size() != 2 || !positions.contains("long") ||
      !positions.contains("short") || !orders.is_array()) {
    throw ValidationError("旧仓隔离记录不完整");
  }
  quantity(positions["long"]);
  quantity(positions["short"]);

  std::set<std::string> seen;
  for (const Json& order : orders) {
    const std::string ord_id = text(order, "ordId");
    const std::string pos_side = text(order, "posSide");
    const std::string side = text(order, "side");
    const std::string type = text(order, "ordType");
    const std::string state = text(order, "state");
    const bool type_ok = type == "limit" || (v >= 2 && type == "market" && !member(order, "origin_algo").is_null());
    if (!order.is_object() || !member(order, "ordId").is_string() || ord_id.empty() || !seen.insert(ord_id).second ||
        member(order, "instId") != Json(symbol) || (pos_side != "long" && pos_side != "short") ||
        (side != "buy" && side != "sell") || !type_ok ||
        !(state == "live" || state == "partially_filled" || terminal_state(state))) {
      throw ValidationError("旧挂单身份或类型无效");
    }
  }
  for (const Json& order : orders) {
    const auto size = exact(member(order, "sz"));
    const auto filled = exact(member(order, "accFillSz"));
    bool ok = size && filled && Decimal() < *size && !(*size < *filled) && !(*filled < Decimal());
    if (ok && text(order, "ordType") == "limit") {
      const auto price = exact(member(order, "px"));
      ok = price && Decimal() < *price;
    }
    if (ok && text(order, "state") == "filled") ok = *filled == *size;
    if (!ok) throw ValidationError("旧挂单成交数量无效");
  }
  if (v >= 2) validate_algos(ledger, symbol);
}

}  // namespace harbrook
