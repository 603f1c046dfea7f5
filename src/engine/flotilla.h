#pragma once
// Flotilla: the engine set of one worker — one SymbolTrader per contract of the
// account's orvo.json, all sharing one trading, market-data and account client.
//
// load_config(force) brings the traders in line with the document:
//  - unless forced, stops after one file-status query when the document's
//    modification time (ns) equals the last one loaded successfully;
//  - validates the whole document (nothing changes when it is invalid);
//  - symbol_delay from the document;
//  - a contract that left the document is removed, unless its trader still has
//    exposure: then it stays with entrading off (memory only) and keeps
//    managing its exits;
//  - new contracts get a trader (in document order, appended to the set) with
//    leverage control's ensure as its entry_leverage_check; existing ones
//    receive update_config.
// Errors never leave it. A document that cannot be read or validated is logged
// "配置加载失败: ..." to the main and the error log and last_config_mtime keeps
// its old value (the next call reads it again). A contract whose trader cannot
// be created or updated (a refused state record, a failed save) is logged
// "{contract} 配置加载失败: ..." once per load of the document and again only
// when its error changes; the other contracts go on, and every later call
// retries the failed ones until they succeed. What changed before an error stays.
//
// A context with a config_document (a backtest) applies that document once
// instead of reading orvo.json.
//
// Used by the worker's single trading thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "engine/engine_context.h"
#include "engine/symbol_trader.h"
#include "engine/trader_leverage.h"

namespace harbrook {

class Flotilla {
 public:
  // Builds a contract's trader; null builds a SymbolTrader (the worker's).
  using TraderFactory = std::function<std::shared_ptr<SymbolTrader>(const EngineContext&, const std::string& symbol,
                                                                    const Json& config, ExchangeClients clients)>;

  // Loads the document with load_config(true). REQUIRES: `context` outlives it.
  Flotilla(const EngineContext& context, ExchangeClients clients, TraderFactory make_trader = {});

  void load_config(bool force_reload = false);

  // Traders in the order their contracts were added.
  const std::vector<std::shared_ptr<SymbolTrader>>& symbol_traders() const { return traders_; }
  // The trader of a contract, or null.
  std::shared_ptr<SymbolTrader> trader(const std::string& symbol) const;
  std::vector<std::string> symbols() const;

  double symbol_delay() const { return symbol_delay_; }
  std::int64_t last_config_mtime() const { return last_config_mtime_; }
  const std::filesystem::path& config_path() const { return context_.config_path; }

  ExchangeApi& AccountAPI() const { return *clients_.account_api; }
  ExchangeApi& TradeApi() const { return *clients_.trade_api; }
  ExchangeApi& MarketApi() const { return *clients_.market_api; }

  // Shared by every trader as its entry_leverage_check; null without an
  // account client.
  LeverageControl* leverage_control() const { return leverage_control_.get(); }

 private:
  void load_document(std::int64_t mtime);
  void apply_document(const Json& document, std::int64_t mtime);
  void add_trader(std::shared_ptr<SymbolTrader> trader);
  // Creates or updates the contract's trader; on failure remembers it for the
  // next call and logs the error unless it was the one last logged for it.
  void apply_contract(const std::string& symbol, const Json& config);
  void retry_failed_contracts();

  const EngineContext& context_;
  ExchangeClients clients_;
  TraderFactory make_trader_;
  std::vector<std::shared_ptr<SymbolTrader>> traders_;
  std::map<const SymbolTrader*, std::unique_ptr<TraderLeverageView>> leverage_views_;
  std::unique_ptr<LeverageControl> leverage_control_;
  double symbol_delay_ = 0.5;
  std::int64_t last_config_mtime_ = 0;
  // Contracts of the loaded document still without their configuration in
  // force, in document order, and the error last logged for each.
  std::vector<std::pair<std::string, Json>> failed_contracts_;
  std::map<std::string, std::string> logged_failures_;
};

// The three clients of an engine context's mode (real OKX client factory).
ExchangeClients make_engine_clients(const EngineContext& context);

// Modification time of a file in nanoseconds; raises std::system_error.
std::int64_t file_mtime_ns(const std::filesystem::path& path);

}  // namespace harbrook
