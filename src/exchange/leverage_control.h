#pragma once
// LeverageControl: makes sure, before every new entry or added layer, that the
// exchange really trades the contract in cross margin at its configured
// leverage. Never consulted before an exit.
//
// Leverage scope: (SWAP, instId) for swaps, (FUTURES, family) for dated
// futures — the exchange keeps one cross leverage per scope, so every trader of
// a scope must agree. The control remembers, per scope, the leverage it last set
// and confirmed (the applied map, not stored); a later entry of the same scope
// at the same leverage makes no exchange call. Scopes that hold enrolled
// external inventory are read-only: the leverage is read back, never set.
//
// On a site that offers no way to set leverage through the API (the United
// States site has no set-leverage endpoint, see regions.h) every scope is
// read-only: the leverage is read and must already equal the configured one,
// else the entry is refused with a message that asks the operator to set it
// in OKX's app. Such a verification is not remembered: the operator may change
// the leverage in the app at any time.
//
// ensure() raises LeverageError with the message the engine shows unchanged.
// Single-threaded: used only by the worker's thread. The client and the
// provider must outlive the control.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace harbrook {

class ExchangeApi;

class LeverageError : public std::runtime_error {
 public:
  explicit LeverageError(const std::string& message) : std::runtime_error(message) {}
};

// The trader as the leverage control sees it (implemented by the engine's
// trader).
class LeverageTrader {
 public:
  virtual ~LeverageTrader() = default;
  virtual const std::string& symbol() const = 0;
  // The trader's own per-contract configuration (its `leverage`, 10 when absent).
  virtual const Json& config() const = 0;
  // The instrument record the startup gate stored; null when there is none.
  virtual const Json& instrument() const = 0;
  virtual bool has_external_inventory() const = 0;
  // The last leverage confirmed on the exchange, or nullopt (published in telemetry).
  virtual void set_confirmed_leverage(std::optional<double> leverage) = 0;
};

// All traders of the engine set at the moment of the call.
using LeverageTraders = std::function<std::vector<LeverageTrader*>()>;

enum class LeverageSetting { kSettable, kReadOnly };

class LeverageControl {
 public:
  LeverageControl(ExchangeApi& client, LeverageTraders traders,
                  LeverageSetting setting = LeverageSetting::kSettable);

  // The leverage now confirmed for the trader's contract, or nullopt when the
  // scope holds external inventory and nothing can be confirmed. Sets the
  // trader's confirmed leverage on every confirmed path.
  std::optional<double> ensure(LeverageTrader& trader);

 private:
  using Scope = std::pair<std::string, std::string>;  // (instType, instId or family)

  // Constant after construction.
  ExchangeApi& client_;
  LeverageTraders traders_;
  LeverageSetting setting_;

  // Scope -> leverage this control last set and confirmed.
  std::map<Scope, double> applied_;
};

// `lever` as sent to the exchange: a plain decimal without exponent or trailing
// zeros (10 and 10.0 -> "10", 12.5 -> "12.5").
std::string leverage_text(double leverage);

}  // namespace harbrook
