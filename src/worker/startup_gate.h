#pragma once
// The startup gate: the per-contract step of the worker loop.
//
// process_symbol runs one visit of a contract: deferred configuration, the
// instrument check (active traders only), the gate proper unless the ready map
// already holds this very trader, then the decision pass. Any error removes
// the contract from the ready map and propagates to the worker loop, which
// records it on the contract's row and gates the contract again next visit.
//
// The gate fails closed: it never infers, adopts or overwrites an exchange
// position; any mismatch with the trader's records stops that contract only.
//
//  validate_instrument(trader, record or null)  (engine/instrument_check.h) checks the instrument against
//      the configuration and stores it as the trader's `instrument`.
//  prepare_symbol(trader)    ledger sync and position check, then positions,
//      pending orders (fewer than 100) and conditional orders compared.
//  reconcile(traders, positions, orders)  the final comparison per trader.

#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "engine/instrument_check.h"
#include "worker/worker.h"

namespace harbrook::worker {

void process_symbol(const std::shared_ptr<SymbolTrader>& trader, Json& instruments, ExchangeApi& public_client,
                    ReadyMap& ready);
using harbrook::validate_instrument;
void prepare_symbol(SymbolTrader& trader);
void reconcile(const std::map<std::string, SymbolTrader*>& traders, const Json& positions, const Json& orders);

}  // namespace harbrook::worker
