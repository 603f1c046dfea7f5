// The execution guard of guarded market orders: written before the order is
// sent, filled in as the exchange answers, cleared only after the trader has
// saved its own bookkeeping. Every step is saved, so a process that dies at any
// point leaves a guard that blocks the contract instead of repeating the order.

#include <nlohmann/json.hpp>
#include <optional>

#include "core/errors.h"
#include "core/quantities.h"
#include "core/random.h"
#include "exchange/exchange_api.h"
#include "ledger/cycle_ledger.h"
#include "ledger/ledger_numbers.h"
#include "ledger/order_answer.h"

namespace harbrook {

using ledger::amount;
using ledger::member;
using ledger::text;

namespace {

constexpr int kConfirmationReads = 4;
constexpr double kConfirmationPause = 0.3;

}  // namespace

void CycleLedger::begin_cycle_execution(const std::string& action, Json& order) {
  if (!execution_guard.is_null()) throw ConflictError("上笔轮次订单尚未对账，禁止重复下单");
  const double size = amount(member(order, "sz"));
  order["clOrdId"] = "ORVOR" + random_hex(24);
  order["stpMode"] = "cancel_taker";
  confirmed_fill_price.reset();
  execution_guard = Json{{"clOrdId", order["clOrdId"]},
                         {"action", action},
                         {"side", text(order, "side")},
                         {"posSide", text(order, "posSide")},
                         {"size", size},
                         {"created_at", ledger_now()}};
  try {
    _save_strategy_state();
  } catch (...) {
    // Nothing was sent: without a saved guard the order must not go out, and
    // the contract must not stay blocked by a guard that exists only here.
    execution_guard = Json();
    throw;
  }
}

// One confirmation read of the guarded order: its row, or nothing while the
// order is not yet visible. An answer that is lost on the way (time-out,
// broken connection, unreadable body) or that arrives malformed (no record, no
// data, a first row that is no record or lacks the order's identity, state or
// filled size) says nothing about the order, so it counts as not yet visible;
// the reads that remain decide. A well-formed row of another order is a
// mismatch for the caller to refuse.
std::optional<Json> CycleLedger::confirmation_row(const std::string& cl_ord_id) {
  Json reply;
  try {
    reply = trade_api->get_order(Json{{"instId", symbol}, {"clOrdId", cl_ord_id}});
  } catch (const ExchangeError&) {
    return std::nullopt;
  }
  const Json& data = member(reply, "data");
  if (!reply.is_object() || text(reply, "code") != "0" || !data.is_array() || data.empty()) return std::nullopt;
  const Json& row = data[0];
  if (!row.is_object()) return std::nullopt;
  for (const char* key : {"instId", "clOrdId", "side", "posSide", "state"}) {
    if (text(row, key).empty()) return std::nullopt;
  }
  try {
    amount(member(row, "accFillSz"));
  } catch (const ValidationError&) {
    return std::nullopt;
  }
  return row;
}

void CycleLedger::confirm_cycle_execution(const Json& answer) {
  if (execution_guard.is_null()) throw std::logic_error("confirm_cycle_execution without an execution guard");
  ensure_order_ok(answer, text(execution_guard, "action"));
  execution_guard["ordId"] = text(answer["data"][0], "ordId");
  _save_strategy_state();

  const std::string cl_ord_id = text(execution_guard, "clOrdId");
  const double size = amount(member(execution_guard, "size"));
  for (int read = 1; read <= kConfirmationReads; ++read) {
    const std::optional<Json> row = confirmation_row(cl_ord_id);
    if (row) {
      if (text(*row, "instId") != symbol || text(*row, "clOrdId") != cl_ord_id ||
          text(*row, "side") != text(execution_guard, "side") ||
          text(*row, "posSide") != text(execution_guard, "posSide")) {
        throw ConflictError("轮次成交回报身份不一致，请先对账");
      }
      const std::string state = text(*row, "state");
      const double filled = amount(member(*row, "accFillSz"));
      execution_guard["state"] = state;
      execution_guard["filled"] = filled;
      _save_strategy_state();
      if (state == "filled" && same_quantity(filled, size)) {
        const auto price = ledger::exact(member(*row, "avgPx"));
        if (!price || price->sign() <= 0) throw ConflictError("轮次成交均价缺失，请先对账");
        confirmed_fill_price = price->to_double();
        return;
      }
      if (state == "canceled" || state == "mmp_canceled") break;
    }
    if (read < kConfirmationReads) _ledger_pause(kConfirmationPause);
  }
  throw ConflictError("轮次订单未确认完整成交，已保留订单记录并暂停后续下单，请先对账");
}

void CycleLedger::commit_cycle_execution() {
  if (execution_guard.is_null()) return;
  Json guard = std::move(execution_guard);
  execution_guard = Json();
  try {
    _save_strategy_state();
  } catch (...) {
    execution_guard = std::move(guard);  // the file still holds it; so must the trader
    throw;
  }
}

}  // namespace harbrook
