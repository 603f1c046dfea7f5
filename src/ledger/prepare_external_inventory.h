#pragma once
// Enrolment of older exposure: the positions, plain limit orders and
// conditional take profits the exchange holds on contracts the strategy has
// never traded are written into the state file as inventory ledgers, so that
// the engine trades beside them without touching them. Nothing is placed,
// amended or cancelled.
//
// prepare_many(root, symbols, mode, account, trade, expected)
//   1. mode "live" (orvo_state.json) or "demo" (orvo_state_demo.json); else
//      ValidationError "Invalid mode";
//   2. takes runtime/worker.lock without waiting (BusyError while a worker runs);
//   3. every contract's saved record must be a record ("策略状态格式无效") with
//      no position, parked cycle, guard, pending exit order or ledger
//      ("已有新策略仓位或隔离记录，禁止覆盖"); a contract named in `renewals`
//      may hold a ledger when it is renewable (ledger_renewable): its ledger is
//      then replaced by the fresh capture;
//   4. two snapshots per contract (positions, pending orders, pending
//      conditional orders), captured and compared; with `expected` (contract ->
//      reviewed ledger) the second must also equal the reviewed one; else
//      "旧仓或委托已变化，请重新检查并确认". 100 pending orders or more:
//      "委托快照不完整，禁止登记旧仓";
//   5. the state file must still hold the bytes read in 3
//      ("策略状态并发变化，禁止覆盖");
//   6-8. backups/external-inventory-<ns>/ gets the old state and
//      registration.json (with `replaced`: contract -> the ledger it replaced,
//      when a ledger was renewed); the state file is replaced last.
// Returns {backup, ledgers, engine_started: false}. A refusal before the backup
// writes nothing; a crash after it leaves the old state file whole.
//
// The caller may run steps 5-8 inside a critical section of its own
// (EnrolmentOptions::commit_section), so that the exchange reads of step 4
// hold nothing but the worker lock.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook {

class ExchangeApi;

std::filesystem::path enrolment_state_file(const std::filesystem::path& account_root, const std::string& mode);

// True when a saved contract record already holds strategy exposure: in
// position, parked cycles, an execution guard or a pending exit order.
bool strategy_owns_exposure(const Json& record);

// True when a saved contract record holds an inventory ledger while the
// strategy itself holds nothing there (no exposure of its own, no manual
// reduction under way). Everything on the exchange is then the enrolled
// inventory's, so a fresh, reviewed capture may take the ledger's place when
// the exchange shows orders or conditional orders the ledger does not follow.
bool ledger_renewable(const Json& record);

// The order ids and conditional-order ids of `captured` that `ledger` does
// not hold.
struct UnfollowedExposure {
  std::vector<std::string> orders, algos;
  bool any() const { return !orders.empty() || !algos.empty(); }
};
UnfollowedExposure unfollowed_exposure(const Json& captured, const Json& ledger);

struct EnrolmentOptions {
  // Contract -> reviewed ledger that the second snapshot must equal; null: none.
  Json expected;
  // Contracts whose renewable ledger the operator chose to replace.
  std::vector<std::string> renewals;
  // Runs `commit` (steps 5-8) and returns; the caller takes its own lock
  // around it and checks again there what its earlier reads depended on (a
  // throw refuses the enrolment before anything is written). Empty: `commit`
  // runs directly.
  std::function<void(const std::function<void()>& commit)> commit_section;
  // Runs after registration.json is written and before the state file is
  // replaced (tests stop the process there).
  std::function<void()> before_state_write;
};

Json prepare_many(const std::filesystem::path& account_root, const std::vector<std::string>& symbols,
                  const std::string& mode, ExchangeApi& account, ExchangeApi& trade,
                  const EnrolmentOptions& options);
Json prepare_many(const std::filesystem::path& account_root, const std::vector<std::string>& symbols,
                  const std::string& mode, ExchangeApi& account, ExchangeApi& trade, const Json& expected = Json(),
                  const std::function<void()>& before_state_write = {});

}  // namespace harbrook
