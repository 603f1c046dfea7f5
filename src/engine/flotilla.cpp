#include "engine/flotilla.h"

#include <spdlog/spdlog.h>

#include "core/log_files.h"
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/config_schema.h"
#include "engine/martingale_plan.h"
#include "exchange/okx_client.h"

namespace harbrook {

std::int64_t file_mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

ExchangeClients make_engine_clients(const EngineContext& context) {
  ClientOptions options;
  options.api_key = context.api_key;
  options.secret_key = context.secret_key;
  options.passphrase = context.passphrase;
  options.flag = context.flag;
  options.base_url = context.base_url;
  ExchangeClients clients;
  clients.account_api = make_exchange_client(options);
  clients.market_api = make_exchange_client(options);
  clients.trade_api = make_exchange_client(options);
  return clients;
}

Flotilla::Flotilla(const EngineContext& context, ExchangeClients clients, TraderFactory make_trader)
    : context_(context), clients_(std::move(clients)), make_trader_(std::move(make_trader)) {
  if (clients_.account_api) {
    const LeverageSetting setting = site_offers(context_.base_url, "POST", "/api/v5/account/set-leverage")
                                        ? LeverageSetting::kSettable
                                        : LeverageSetting::kReadOnly;
    leverage_control_ = std::make_unique<LeverageControl>(
        *clients_.account_api,
        [this] {
          std::vector<LeverageTrader*> views;
          for (const auto& t : traders_) views.push_back(leverage_views_.at(t.get()).get());
          return views;
        },
        setting);
  }
  load_config(true);
}

void Flotilla::add_trader(std::shared_ptr<SymbolTrader> trader) {
  auto view = std::make_unique<TraderLeverageView>(*trader);
  if (leverage_control_) {
    TraderLeverageView* raw = view.get();
    LeverageControl* control = leverage_control_.get();
    trader->entry_leverage_check = [control, raw](SymbolTrader&) { return control->ensure(*raw); };
  }
  leverage_views_[trader.get()] = std::move(view);
  traders_.push_back(std::move(trader));
}

std::shared_ptr<SymbolTrader> Flotilla::trader(const std::string& symbol) const {
  for (const auto& t : traders_) {
    if (t->symbol == symbol) return t;
  }
  return nullptr;
}

std::vector<std::string> Flotilla::symbols() const {
  std::vector<std::string> out;
  out.reserve(traders_.size());
  for (const auto& t : traders_) out.push_back(t->symbol);
  return out;
}

void Flotilla::load_config(bool force_reload) {
  try {
    if (context_.config_document) {
      // A document held in memory never changes: loaded once, then retried.
      if (!force_reload && last_config_mtime_ != 0) {
        if (!failed_contracts_.empty()) retry_failed_contracts();
        return;
      }
      apply_document(*context_.config_document, 1);
      return;
    }
    const std::int64_t mtime = file_mtime_ns(context_.config_path);
    if (!force_reload && mtime == last_config_mtime_) {
      if (!failed_contracts_.empty()) retry_failed_contracts();
      return;
    }
    load_document(mtime);
  } catch (const std::exception& e) {
    log_error(*context_.logs.main, fmt::format("配置加载失败: {}", e.what()));
    log_error(*context_.logs.error, fmt::format("配置加载失败: {}", e.what()));
  }
}

void Flotilla::load_document(std::int64_t mtime) {
  std::ifstream in(context_.config_path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), context_.config_path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  apply_document(parse_json(buffer.str()), mtime);
}

void Flotilla::apply_document(const Json& document, std::int64_t mtime) {
  validate_config(document);

  symbol_delay_ = std::max(0.0, document["symbol_delay"].get<double>());
  const Json& symbols = document["symbols"];

  for (auto it = traders_.begin(); it != traders_.end();) {
    SymbolTrader& t = **it;
    if (symbols.contains(t.symbol)) {
      ++it;
      continue;
    }
    if (t.has_exposure()) {
      t.retire();
      log_warning(*context_.logs.main, fmt::format("{} 已从配置删除但仍有策略仓位，停止新开/加仓并继续管理平仓", t.symbol));
      ++it;
    } else {
      log_info(*context_.logs.main, fmt::format("移除币对：{}", t.symbol));
      leverage_views_.erase(it->get());
      it = traders_.erase(it);
    }
  }

  // Each load of the document names every contract that fails once more.
  failed_contracts_.clear();
  logged_failures_.clear();
  for (auto it = symbols.begin(); it != symbols.end(); ++it) apply_contract(it.key(), it.value());

  last_config_mtime_ = mtime;
  std::string listing = "[";
  for (size_t i = 0; i < traders_.size(); ++i) {
    if (i) listing += ", ";
    listing += "'" + traders_[i]->symbol + "'";
  }
  listing += "]";
  log_info(*context_.logs.main, fmt::format("[配置加载] 当前交易对: {}", listing));
}

void Flotilla::apply_contract(const std::string& symbol, const Json& config) {
  try {
    if (auto existing = trader(symbol)) {
      // A contract retired with exposure had entries switched off in memory
      // only; listed again, its configuration's switch is back in force.
      if (existing->retired()) existing->reinstate();
      existing->update_config(config);
    } else {
      add_trader(make_trader_ ? make_trader_(context_, symbol, config, clients_)
                              : std::make_shared<SymbolTrader>(context_, symbol, config, clients_));
      log_info(*context_.logs.main, fmt::format("新增币对：{}", symbol));
    }
    logged_failures_.erase(symbol);
  } catch (const std::exception& e) {
    failed_contracts_.emplace_back(symbol, config);
    auto logged = logged_failures_.find(symbol);
    if (logged == logged_failures_.end() || logged->second != e.what()) {
      const std::string line = fmt::format("{} 配置加载失败: {}", symbol, e.what());
      log_error(*context_.logs.main, line);
      log_error(*context_.logs.error, line);
      logged_failures_[symbol] = e.what();
    }
  }
}

void Flotilla::retry_failed_contracts() {
  std::vector<std::pair<std::string, Json>> pending;
  pending.swap(failed_contracts_);
  for (const auto& [symbol, config] : pending) apply_contract(symbol, config);
}

}  // namespace harbrook
