#include <stdexcept>

#include "engine/symbol_trader.h"

// TRANSITIONAL: replaced by the combined take-profit order's implementation.
namespace harbrook {
bool SymbolTrader::_sync_pending_exit_order() { throw std::logic_error("_sync_pending_exit_order is not built yet"); }
}  // namespace harbrook
