// Number texts, envelopes and the operation table shared by the simulator.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "simulator/exchange.h"

namespace okxsim {

std::string num(double value) {
  if (!std::isfinite(value)) return "";
  if (value == 0) return "0";
  // Twelve significant digits hide binary noise from averaging while keeping
  // every price and size the simulator handles exact.
  char text[64];
  std::snprintf(text, sizeof text, "%.12g", value);
  std::string out = text;
  if (out.find('e') != std::string::npos) {
    const int decimals = std::max(0, 12 - static_cast<int>(std::floor(std::log10(std::fabs(value)))));
    std::snprintf(text, sizeof text, "%.*f", std::min(decimals, 30), value);
    out = text;
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
  }
  return out;
}

std::optional<double> read_num(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double result = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(result)) return std::nullopt;
  return result;
}

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Json envelope(const std::string& code, const std::string& msg, Json data) {
  return Json{{"code", code}, {"msg", msg}, {"data", std::move(data)}};
}

Answer error_answer(int status, const std::string& code, const std::string& msg) {
  return Answer{status, envelope(code, msg, Json::array()), "", {}};
}

std::string operation_of(const std::string& method, const std::string& path) {
  static const struct {
    const char* method;
    const char* path;
    const char* operation;
  } kRoutes[] = {
      {"POST", "/api/v5/trade/order", "place_order"},
      {"GET", "/api/v5/trade/order", "get_order"},
      {"POST", "/api/v5/trade/cancel-order", "cancel_order"},
      {"POST", "/api/v5/trade/amend-order", "amend_order"},
      {"GET", "/api/v5/trade/orders-pending", "pending_orders"},
      {"GET", "/api/v5/trade/orders-algo-pending", "pending_algo_orders"},
      {"GET", "/api/v5/trade/order-algo", "get_algo_order"},
      {"GET", "/api/v5/trade/fills-history", "fills_history"},
      {"GET", "/api/v5/account/positions", "positions"},
      {"GET", "/api/v5/account/positions-history", "positions_history"},
      {"GET", "/api/v5/account/bills-archive", "bills_archive"},
      {"GET", "/api/v5/account/balance", "trading_balance"},
      {"GET", "/api/v5/account/config", "account_config"},
      {"GET", "/api/v5/account/leverage-info", "get_leverage"},
      {"POST", "/api/v5/account/set-leverage", "set_leverage"},
      {"GET", "/api/v5/asset/balances", "funding_balances"},
      {"GET", "/api/v5/asset/withdrawal-history", "withdrawal_history"},
      {"GET", "/api/v5/public/instruments", "instruments"},
      {"GET", "/api/v5/market/candles", "candlesticks"},
      {"GET", "/api/v5/market/history-candles", "history_candles"},
      {"GET", "/api/v5/public/funding-rate-history", "funding_rate_history"},
      {"GET", "/api/v5/public/time", "server_time"},
  };
  for (const auto& route : kRoutes) {
    if (method == route.method && path == route.path) return route.operation;
  }
  return "";
}

}  // namespace okxsim
