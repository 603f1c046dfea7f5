#include "worker/startup_gate.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/contract_id.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "core/quantities.h"
#include "core/strategy_order.h"
#include "engine/engine_context.h"
#include "worker/checked.h"
#include "ledger/conditional_orders.h"
#include "ledger/prepare_external_inventory.h"

namespace harbrook::worker {
namespace {

constexpr size_t kOrderPageSize = 100;

// A pending conditional order that no ledger follows, and the way out the
// contract's records leave: an enrolment (first or renewed) while the
// strategy holds nothing there, else cancelling the order.
constexpr const char* kUnenrolledAlgo = "存在未单独登记的条件委托，请先登记旧仓旧单";
constexpr const char* kUnenrolledAlgoRenew =
    "存在未单独登记的条件委托；该交易对已有旧仓隔离记录且新策略在此无持仓，请停止引擎后在启动前检查中重新登记旧仓旧单，"
    "或在交易所撤销该条件委托";
constexpr const char* kUnenrolledAlgoCancel =
    "存在未单独登记的条件委托；新策略在该交易对仍有持仓或委托记录，不能登记，请在交易所撤销该条件委托";

const char* unenrolled_algo_message(const SymbolTrader& trader) {
  const Json record = trader.state_record();
  if (strategy_owns_exposure(record) || holds_value(record.value("manual_reduction_guard", Json()))) {
    return kUnenrolledAlgoCancel;
  }
  return ledger_renewable(record) ? kUnenrolledAlgoRenew : kUnenrolledAlgo;
}

std::string text(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return number_text(*it);
  return it->dump();
}

std::optional<Decimal> decimal_of(const Json& value) {
  if (value.is_string()) return Decimal::parse(value.get<std::string>());
  if (value.is_number() && !value.is_boolean()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return Decimal::from_double(number);
  }
  return std::nullopt;
}

bool active(const SymbolTrader& trader) { return trader.entrading || trader.has_exposure(); }

Json contract_fields(const std::string& symbol) {
  Json params = Json::object();
  params["instType"] = instrument_type(Json(symbol));
  params["instId"] = symbol;
  return params;
}

// A pending close order of the strategy that the trader records as its
// combined take-profit order.
bool known_exit_order(const SymbolTrader& trader, const Json& order) {
  return !trader.pending_exit_order_id.empty() && text(order, "ordId") == trader.pending_exit_order_id;
}

}  // namespace

void process_symbol(const std::shared_ptr<SymbolTrader>& trader, Json& instruments, ExchangeApi& public_client,
                    ReadyMap& ready) {
  const std::string symbol = trader->symbol;
  try {
    if (!trader->pending_config.is_null() && !trader->in_position && trader->sleep_until <= epoch_seconds()) {
      trader->update_config(trader->pending_config);
    }
    const bool was_active = active(*trader);
    if (was_active) {
      if (!instruments.contains(symbol)) {
        for (const Json& row : checked(public_client.instruments(contract_fields(symbol)), "读取新合约规格")) {
          if (row.contains("instId") && row["instId"].is_string()) instruments[row["instId"].get<std::string>()] = row;
        }
      }
      validate_instrument(*trader, instruments.contains(symbol) ? instruments[symbol] : Json());
    } else {
      // An inactive trader is compared with the exchange at every visit.
      ready.erase(symbol);
    }
    const auto held = ready.find(symbol);
    if (held == ready.end() || held->second != trader) {
      prepare_symbol(*trader);
      if (was_active && active(*trader)) {
        ready[symbol] = trader;
      } else {
        ready.erase(symbol);
      }
    }
    trader->trade_logic();
  } catch (...) {
    ready.erase(symbol);
    throw;
  }
}

void prepare_symbol(SymbolTrader& trader) {
  if (trader.guarded_inventory() || !trader.execution_guard.is_null()) {
    trader.sync_parked_cycles();
  } else if (trader._has_pending_exit_order()) {
    trader._sync_pending_exit_order();
  }
  trader.check_cycle_positions();

  const Json fields = contract_fields(trader.symbol);
  const Json positions = checked(trader.account_api->positions(fields), "读取实际持仓");
  trader._note_checked_positions(positions);
  const Json orders = checked(trader.trade_api->pending_orders(fields), "读取当前委托");
  if (orders.size() >= kOrderPageSize) throw ConflictError("该交易对委托快照不完整，等待重新核对");
  reconcile({{trader.symbol, &trader}}, positions, orders);

  std::set<std::string> enrolled;
  const Json& inventory = trader.external_inventory;
  if (inventory.is_object() && inventory.contains("algos") && inventory["algos"].is_array()) {
    for (const Json& algo : inventory["algos"]) enrolled.insert(text(algo, "algoId"));
  }
  for (const Json& algo : conditional::pending(*trader.trade_api, trader.symbol)) {
    if (!enrolled.count(text(algo, "algoId"))) throw ConflictError(unenrolled_algo_message(trader));
  }
}

void reconcile(const std::map<std::string, SymbolTrader*>& traders, const Json& positions, const Json& orders) {
  for (const auto& [c, trader] : traders) {
    if (trader->guarded_inventory() || !trader->execution_guard.is_null()) {
      trader->reconcile_cycles(positions, orders);
      continue;
    }
    // A row whose size cannot be read counts as a position: it cannot be
    // shown to be empty.
    std::vector<std::pair<const Json*, std::optional<Decimal>>> actual;
    for (const Json& row : positions) {
      if (!text(row, "instId").empty() && text(row, "instId") != c) continue;
      const std::optional<Decimal> pos = decimal_of(row.is_object() && row.contains("pos") ? row["pos"] : Json());
      if (pos && pos->is_zero()) continue;
      actual.emplace_back(&row, pos);
    }
    if (trader->in_position) {
      if (actual.size() != 1 || text(*actual[0].first, "posSide") != trader->position_side) {
        throw ConflictError(c + " 交易所持仓方向与本地状态不一致，请先对账");
      }
      const std::optional<Decimal>& pos = actual[0].second;
      if (!pos || pos->abs() != Decimal::from_double(trader->active_size())) {
        throw ConflictError(c + " 实际持仓量与本地层数不一致，请先对账");
      }
    } else if (!actual.empty()) {
      throw ConflictError(c + " 存在未被策略状态接管的仓位，请先恢复正确状态文件");
    }
    for (const Json& order : orders) {
      if (!text(order, "instId").empty() && text(order, "instId") != c) continue;
      if (is_strategy_order(order) && !known_exit_order(*trader, order)) {
        throw ConflictError(c + " 存在未跟踪委托，请先对账");
      }
    }
  }
}

}  // namespace harbrook::worker
