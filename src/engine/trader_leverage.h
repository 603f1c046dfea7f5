#pragma once
// The view of a SymbolTrader that leverage control works with: its contract,
// configuration, stored instrument record and inventory ledger, and the place
// where the confirmed leverage is written back.

#include "engine/symbol_trader.h"
#include "exchange/leverage_control.h"

namespace harbrook {

class TraderLeverageView : public LeverageTrader {
 public:
  explicit TraderLeverageView(SymbolTrader& trader) : trader_(trader) {}
  const std::string& symbol() const override { return trader_.symbol; }
  const Json& config() const override { return trader_.config; }
  const Json& instrument() const override { return trader_.instrument; }
  bool has_external_inventory() const override { return trader_.external_inventory_enabled(); }
  void set_confirmed_leverage(std::optional<double> leverage) override { trader_.confirmed_leverage = leverage; }

 private:
  SymbolTrader& trader_;
};

}  // namespace harbrook
