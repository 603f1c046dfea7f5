#include "ledger/prepare_external_inventory.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/contract_id.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "exchange/exchange_api.h"
#include "ledger/conditional_orders.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace fs = std::filesystem;

namespace harbrook {

using ledger::member;

namespace {

constexpr size_t kPendingLimit = 100;
constexpr const char* kRegistrationAction = "保留旧仓与旧挂单，新策略单独记账；未启动引擎";

// One complete snapshot of the contract, captured as a ledger.
Json snapshot(const std::string& symbol, ExchangeApi& account, ExchangeApi& trade) {
  const std::string type = instrument_type(Json(symbol));
  const Json positions = rows(account.positions(Json{{"instType", type}, {"instId", symbol}}));
  const Json orders = rows(trade.pending_orders(Json{{"instType", type}, {"instId", symbol}, {"limit", "100"}}));
  if (orders.size() >= kPendingLimit) throw ConflictError("委托快照不完整，禁止登记旧仓");
  const Json algos = conditional::pending(trade, symbol);
  return capture(symbol, positions, orders, algos);
}

fs::path new_backup_dir(const fs::path& account_root) {
  const fs::path backups = account_root / "backups";
  fs::create_directories(backups);
  for (;;) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path dir = backups / ("external-inventory-" + std::to_string(ns));
    if (fs::create_directory(dir)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      return dir;
    }
  }
}

}  // namespace

fs::path enrolment_state_file(const fs::path& account_root, const std::string& mode) {
  if (mode == "live") return account_root / "orvo_state.json";
  if (mode == "demo") return account_root / "orvo_state_demo.json";
  throw ValidationError("Invalid mode");
}

bool strategy_owns_exposure(const Json& record) {
  if (!record.is_object()) return false;
  for (const char* key :
       {"in_position", "parked_cycles", "execution_guard", "pending_exit_order_id", "pending_exit_cl_ord_id"}) {
    if (holds_value(member(record, key))) return true;
  }
  return false;
}

bool ledger_renewable(const Json& record) {
  return record.is_object() && !member(record, "external_inventory").is_null() && !strategy_owns_exposure(record) &&
         !holds_value(member(record, "manual_reduction_guard"));
}

UnfollowedExposure unfollowed_exposure(const Json& captured, const Json& ledger) {
  const auto ids = [](const Json& list, const char* key) {
    std::set<std::string> out;
    if (!list.is_array()) return out;
    for (const Json& item : list) {
      const Json& id = member(item, key);
      if (id.is_string()) out.insert(id.get<std::string>());
    }
    return out;
  };
  UnfollowedExposure out;
  const std::set<std::string> known_orders = ids(member(ledger, "orders"), "ordId");
  for (const std::string& id : ids(member(captured, "orders"), "ordId")) {
    if (!known_orders.count(id)) out.orders.push_back(id);
  }
  const std::set<std::string> known_algos = ids(member(ledger, "algos"), "algoId");
  for (const std::string& id : ids(member(captured, "algos"), "algoId")) {
    if (!known_algos.count(id)) out.algos.push_back(id);
  }
  return out;
}

Json prepare_many(const fs::path& account_root, const std::vector<std::string>& symbols, const std::string& mode,
                  ExchangeApi& account, ExchangeApi& trade, const Json& expected,
                  const std::function<void()>& before_state_write) {
  EnrolmentOptions options;
  options.expected = expected;
  options.before_state_write = before_state_write;
  return prepare_many(account_root, symbols, mode, account, trade, options);
}

Json prepare_many(const fs::path& account_root, const std::vector<std::string>& symbols, const std::string& mode,
                  ExchangeApi& account, ExchangeApi& trade, const EnrolmentOptions& options) {
  const Json& expected = options.expected;
  const fs::path state_path = enrolment_state_file(account_root, mode);
  std::vector<std::string> contracts;
  std::set<std::string> seen;
  for (const std::string& symbol : symbols) {
    if (seen.insert(symbol).second) contracts.push_back(symbol);
  }

  fs::create_directories(account_root / "runtime");
  LockScope worker_lock(account_root / "runtime" / "worker.lock");

  const std::optional<std::string> before = read_file_bytes(state_path);
  Json state = before ? parse_document(state_path, *before) : Json::object();
  if (!state.is_object()) throw ConflictError("策略状态格式无效");
  const Json& saved = member(state, "symbol_states");
  if (!saved.is_null() && !saved.is_object()) throw ConflictError("策略状态格式无效");
  const std::set<std::string> renewals(options.renewals.begin(), options.renewals.end());
  Json replaced = Json::object();
  for (const std::string& symbol : contracts) {
    const Json& record = member(saved, symbol.c_str());
    if (record.is_null()) continue;
    if (!record.is_object()) throw ConflictError("策略状态格式无效");
    if (strategy_owns_exposure(record)) throw ConflictError("已有新策略仓位或隔离记录，禁止覆盖");
    const Json& present = member(record, "external_inventory");
    if (present.is_null()) continue;
    if (!renewals.count(symbol) || !ledger_renewable(record)) {
      throw ConflictError("已有新策略仓位或隔离记录，禁止覆盖");
    }
    replaced[symbol] = present;
  }

  Json ledgers = Json::object();
  for (const std::string& symbol : contracts) {
    const Json first = snapshot(symbol, account, trade);
    const Json second = snapshot(symbol, account, trade);
    bool stable = same_inventory(first, second);
    if (stable && !expected.is_null()) stable = same_inventory(second, member(expected, symbol.c_str()));
    if (!stable) throw ConflictError("旧仓或委托已变化，请重新检查并确认");
    ledgers[symbol] = second;
  }

  fs::path backup;
  const auto commit = [&] {
    if (read_file_bytes(state_path) != before) throw ConflictError("策略状态并发变化，禁止覆盖");

    backup = new_backup_dir(account_root);
    atomic_json(backup / state_path.filename(), state);

    Json updated = state;
    if (!updated.contains("symbol_states") || updated["symbol_states"].is_null()) {
      updated["symbol_states"] = Json::object();
    }
    for (const std::string& symbol : contracts) {
      Json& record = updated["symbol_states"][symbol];
      if (record.is_null()) record = Json{{"in_position", false}, {"layer_idx", -1}};
      record["external_inventory"] = ledgers[symbol];
    }

    Json registration{{"symbols", contracts}, {"mode", mode}, {"ledgers", ledgers}, {"action", kRegistrationAction}};
    if (!replaced.empty()) registration["replaced"] = replaced;
    atomic_json(backup / "registration.json", registration);
    if (options.before_state_write) options.before_state_write();
    atomic_json(state_path, updated);
  };
  if (options.commit_section) {
    options.commit_section(commit);
  } else {
    commit();
  }
  if (backup.empty()) throw std::logic_error("the enrolment's commit section did not commit");
  return Json{{"backup", backup.string()}, {"ledgers", ledgers}, {"engine_started", false}};
}

}  // namespace harbrook
