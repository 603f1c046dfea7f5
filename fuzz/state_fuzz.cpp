// The strategy state loader on arbitrary state files: constructing a trader
// either succeeds or raises one of the system's error kinds. A trader that
// loads holds a consistent layer state, and the file it leaves behind must
// load again into the same position (a restart never refuses what the engine
// itself wrote).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_context.h"
#include "engine/symbol_trader.h"
#include "fuzz_support.h"

using harbrook::Json;

namespace {

const char* const kSymbol = "BTC-USDT-SWAP";

const Json& trader_config() {
  static const Json config = harbrook::parse_json(R"({
    "leverage": 10, "entrading": true, "dkcs": "long", "sz": 1, "cwsx": 1000,
    "kdjgd": 1, "kdjgu": 2, "zsd": 0, "zsk": 0, "zy": 0.0033, "sjjg": 3800, "jgjd": 2,
    "htxx": 1.1, "xs1": 0.001,
    "martingale": {"n": 3, "k": 3, "start": 1, "intervals": [0.0033, 0.0033, 0.01], "tp_ratio": 0.0033}
  })");
  return config;
}

const harbrook::EngineContext& context() {
  static const harbrook::EngineContext c = [] {
    harbrook::EngineContext ctx;
    ctx.state_path = harbrook::fuzz::scratch_file("orvo_state.json");
    ctx.account_root = ctx.state_path.parent_path();
    ctx.config_path = ctx.account_root / "orvo.json";
    ctx.logs.main = harbrook::fuzz::null_logger("main");
    ctx.logs.trade = harbrook::fuzz::null_logger("orvo.trade");
    ctx.logs.stop = harbrook::fuzz::null_logger("orvo.stop");
    ctx.logs.error = harbrook::fuzz::null_logger("error");
    return ctx;
  }();
  return c;
}

void check_layers(const harbrook::SymbolTrader& t) {
  if (!t.in_position) return;
  const size_t layers = static_cast<size_t>(t.layer_idx) + 1;
  if (t.layer_idx < 0 || t.fill_prices.size() != layers || t.layer_highs.size() != layers) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harbrook::fuzz::write_bytes(context().state_path, data, size);
  std::unique_ptr<harbrook::SymbolTrader> first;
  try {
    first = std::make_unique<harbrook::SymbolTrader>(context(), kSymbol, trader_config(), harbrook::ExchangeClients{});
  } catch (const std::exception& e) {
    harbrook::fuzz::require_expected(e);
    return 0;
  }
  check_layers(*first);
  // Persist what was loaded, as every decision pass does, then restart. The
  // reader takes NaN and infinities that the writer refuses: such a document
  // cannot be saved, and the refused save must leave the file untouched.
  const auto loaded = harbrook::read_file_bytes(context().state_path);
  try {
    first->_save_strategy_state();
  } catch (const harbrook::JsonError&) {
    if (harbrook::read_file_bytes(context().state_path) != loaded) {
      std::fprintf(stderr, "a refused save changed the state file\n");
      std::abort();
    }
    return 0;
  }
  std::unique_ptr<harbrook::SymbolTrader> again;
  try {
    again = std::make_unique<harbrook::SymbolTrader>(context(), kSymbol, trader_config(), harbrook::ExchangeClients{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "saved state does not load again: %s\n", e.what());
    std::abort();
  }
  check_layers(*again);
  if (again->in_position != first->in_position || again->layer_idx != first->layer_idx ||
      again->trade_mode != first->trade_mode || again->fill_prices != first->fill_prices) {
    std::abort();
  }
  return 0;
}
