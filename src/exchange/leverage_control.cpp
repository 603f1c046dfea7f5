#include "exchange/leverage_control.h"

#include <nlohmann/json.hpp>

#include "core/config_schema.h"
#include "core/decimal.h"
#include "core/contract_id.h"
#include "core/errors.h"
#include "exchange/envelope.h"
#include "exchange/exchange_api.h"

namespace harbrook {
namespace {

// The decimal a JSON value reads as: text as written, numbers by their
// shortest text; anything else reads as nothing. Leverage is compared exactly
// ("10", "10.0" and 10 are equal), never through binary floating point.
std::optional<Decimal> decimal_of(const Json& value) {
  if (value.is_string()) return Decimal::parse(value.get_ref<const std::string&>());
  if (is_finite_number(value)) return Decimal::parse(number_text(value));
  return std::nullopt;
}

bool positive(const std::optional<Decimal>& value) { return value && value->sign() > 0; }

bool is_empty_text(const Json& value) { return value.is_string() && value.get_ref<const std::string&>().empty(); }

std::optional<std::pair<std::string, std::string>> scope_of(const std::string& symbol) {
  try {
    std::string type = instrument_type(Json(symbol));
    return std::make_pair(type, type == "FUTURES" ? contract_family(symbol) : symbol);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
}

// The records of a leverage answer, when every one of them is a cross-margin
// record of this contract with a positive leverage; nullopt otherwise.
std::optional<std::vector<Decimal>> cross_levers(const Json& answer, const std::string& symbol) {
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  std::vector<Decimal> levers;
  for (const Json& row : *data) {
    if (!row.is_object()) return std::nullopt;
    auto inst = row.find("instId");
    auto mode = row.find("mgnMode");
    auto lever = row.find("lever");
    if (inst == row.end() || *inst != symbol || mode == row.end() || *mode != "cross" || lever == row.end()) {
      return std::nullopt;
    }
    std::optional<Decimal> value = decimal_of(*lever);
    if (!positive(value)) return std::nullopt;
    levers.push_back(*value);
  }
  return levers;
}

}  // namespace

std::string leverage_text(double leverage) { return Decimal::from_double(leverage).normalized().plain_text(); }

LeverageControl::LeverageControl(ExchangeApi& client, LeverageTraders traders, LeverageSetting setting)
    : client_(client), traders_(std::move(traders)), setting_(setting) {}

std::optional<double> LeverageControl::ensure(LeverageTrader& trader) {
  const std::string& c = trader.symbol();

  // The configuration was validated before the trader was built; a broken one
  // still refuses the entry, with its own reason.
  double desired = 0;
  Scope scope;
  try {
    desired = symbol_leverage(trader.config());
    const std::string type = instrument_type(Json(c));
    scope = {type, type == "FUTURES" ? contract_family(c) : c};
  } catch (const ValidationError& error) {
    throw LeverageError(c + " " + error.what());
  }
  const std::string d = short_number_text(desired);
  const Decimal wanted = Decimal::from_double(desired);

  // External inventory anywhere in the scope makes it read-only; a neighbour
  // configured differently is a conflict until the configurations agree.
  bool external = trader.has_external_inventory();
  bool conflict = false;
  for (LeverageTrader* other : traders_()) {
    if (other == nullptr || other == &trader || scope_of(other->symbol()) != std::optional<Scope>(scope)) continue;
    external = external || other->has_external_inventory();
    try {
      conflict = conflict || symbol_leverage(other->config()) != desired;
    } catch (const ValidationError&) {
      conflict = true;
    }
  }

  if (conflict && !external) {
    throw LeverageError(c + " 同合约族仍有其他生效杠杆，等待参数同步后再新开 / 加仓");
  }

  // The contract's maximum leverage, when the instrument record names one.
  const Json& instrument = trader.instrument();
  if (instrument.is_object()) {
    auto limit = instrument.find("lever");
    if (limit != instrument.end() && !limit->is_null() && !is_empty_text(*limit)) {
      std::optional<Decimal> maximum = decimal_of(*limit);
      if (!positive(maximum)) throw LeverageError(c + " 无法确认合约杠杆上限");
      if (!external && wanted > *maximum) {
        const std::string written = limit->is_string() ? limit->get<std::string>() : number_text(*limit);
        throw LeverageError(c + " 杠杆 " + d + " 倍超过合约上限 " + written + " 倍，暂停新开 / 加仓");
      }
    }
  }

  // Read-only scope and no leverage of its own: nothing to confirm.
  if (external && !(trader.config().is_object() && trader.config().contains("leverage"))) {
    applied_.erase(scope);
    return std::nullopt;
  }

  const bool read_only_site = setting_ == LeverageSetting::kReadOnly;

  // Confirmed earlier at this value: no exchange call.
  if (!external && !read_only_site) {
    auto known = applied_.find(scope);
    if (known != applied_.end() && known->second == desired) {
      trader.set_confirmed_leverage(desired);
      return desired;
    }
  }

  // Ask the exchange; forget the scope first so that any failure is retried in full.
  applied_.erase(scope);
  Json answer;
  try {
    if (external || read_only_site) {
      answer = client_.get_leverage(Json{{"instId", c}, {"mgnMode", "cross"}});
    } else {
      answer = client_.set_leverage(Json{{"instId", c}, {"lever", leverage_text(desired)}, {"mgnMode", "cross"}});
    }
  } catch (const ExchangeError& error) {
    throw LeverageError(c + " 杠杆 " + d + " 倍未确认（" + error.kind_name() + "），暂停新开 / 加仓");
  } catch (const std::exception&) {
    throw LeverageError(c + " 杠杆 " + d + " 倍未确认（error），暂停新开 / 加仓");
  }

  if (answer_code(answer) != "0" || !answer.at("code").is_string()) {
    throw LeverageError(c + " 杠杆 " + d + " 倍设置或核验失败（OKX code=" + answer_code(answer) +
                        "），暂停新开 / 加仓");
  }

  std::optional<std::vector<Decimal>> levers = cross_levers(answer, c);

  // Read-only scope: confirm what the exchange uses, if it is one value.
  if (external) {
    if (!levers) throw LeverageError(c + " 无法读取有效的交易所实际杠杆，暂停新开 / 加仓");
    std::optional<double> confirmed = levers->front().to_double();
    for (const Decimal& lever : *levers) {
      if (lever != levers->front()) confirmed.reset();
    }
    trader.set_confirmed_leverage(confirmed);
    return confirmed;
  }

  // A site that cannot set leverage: the exchange must already use the
  // configured one; only the operator can change it, in OKX's app.
  if (read_only_site) {
    if (!levers) throw LeverageError(c + " 无法读取有效的交易所实际杠杆，暂停新开 / 加仓");
    std::string actual;
    bool matches_read = true;
    for (const Decimal& lever : *levers) {
      matches_read = matches_read && lever == wanted;
      const std::string text = lever.normalized().plain_text();
      if (actual.find(text) == std::string::npos) actual += (actual.empty() ? "" : "/") + text;
    }
    if (!matches_read) {
      throw LeverageError(c + " 要求 " + d + " 倍，交易所当前杠杆为 " + actual +
                          " 倍；当前站点不支持通过 API 调整杠杆，请在 OKX App 中将该合约全仓杠杆调整为 " + d +
                          " 倍，暂停新开 / 加仓");
    }
    trader.set_confirmed_leverage(desired);
    return desired;
  }

  // The set answer must echo the desired leverage on every record.
  bool matches = levers.has_value();
  if (levers) {
    for (const Decimal& lever : *levers) matches = matches && lever == wanted;
  }
  if (!matches) throw LeverageError(c + " 要求 " + d + " 倍；交易所返回的杠杆与配置不一致，暂停新开 / 加仓");
  applied_[scope] = desired;
  trader.set_confirmed_leverage(desired);
  return desired;
}

}  // namespace harbrook
