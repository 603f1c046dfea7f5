#include "exchange/okx_client.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/encoding.h"

namespace harbrook {
namespace {

std::string field_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

class OkxClient : public ExchangeApi {
 public:
  explicit OkxClient(const ClientOptions& options)
      : options_(options), base_url_(effective_base_url(options.base_url)) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    budget_dir_ = options_.budget_dir.empty() ? default_budget_dir() : options_.budget_dir;
    try {
      http_ = std::make_unique<httplib::Client>(base_url_);
    } catch (const std::exception&) {
      // An unusable address (unknown scheme) fails each call, not the construction.
      return;
    }
    const auto timeout = options_.timeout;
    http_->set_connection_timeout(timeout);
    http_->set_read_timeout(timeout);
    http_->set_write_timeout(timeout);
    http_->set_keep_alive(true);
    http_->set_tcp_nodelay(true);  // small signed requests must not wait for delayed ACKs
    // The query string is formed (and signed) here; the transport must send it as is.
    http_->set_url_encode(false);
  }

  Json place_order(const Json& p) override { return post("/api/v5/trade/order", p); }
  Json get_order(const Json& p) override { return get("/api/v5/trade/order", p); }
  Json cancel_order(const Json& p) override { return post("/api/v5/trade/cancel-order", p); }
  Json amend_order(const Json& p) override { return post("/api/v5/trade/amend-order", p); }
  Json pending_orders(const Json& p) override { return get("/api/v5/trade/orders-pending", p); }
  Json pending_algo_orders(const Json& p) override { return get("/api/v5/trade/orders-algo-pending", p); }
  Json get_algo_order(const Json& p) override { return get("/api/v5/trade/order-algo", p); }
  Json positions(const Json& p) override { return get("/api/v5/account/positions", p); }
  Json positions_with(const Json& p, const std::vector<std::string>& fields) override {
    const std::string path = "/api/v5/account/positions";
    const std::string what = "GET " + path;
    return budgeted(
        "GET", path, path + okx_query_string(p), "", p,
        [&](Sent& sent) {
          Json answer = parse_records_with(sent.body, fields);
          if (!answer.is_object() && sent.status == 429) answer = refusal_envelope();
          if (!answer.is_object()) throw unreadable(sent.status, what);
          return answer;
        },
        [](const Json& answer) -> const Json& { return answer; });
  }
  Json positions_history(const Json& p) override { return get("/api/v5/account/positions-history", p); }
  Json bills_archive(const Json& p) override { return get("/api/v5/account/bills-archive", p); }
  Json withdrawal_history(const Json& p) override { return get("/api/v5/asset/withdrawal-history", p); }
  Json trading_balance(const Json& p) override { return get("/api/v5/account/balance", p); }
  Json account_config(const Json& p) override { return get("/api/v5/account/config", p); }
  Json get_leverage(const Json& p) override { return get("/api/v5/account/leverage-info", p); }
  Json set_leverage(const Json& p) override { return post("/api/v5/account/set-leverage", p); }
  Json fills_history(const Json& p) override { return get("/api/v5/trade/fills-history", p); }
  Json funding_balances(const Json& p) override { return get("/api/v5/asset/balances", p); }
  Json instruments(const Json& p) override { return get("/api/v5/public/instruments", p); }
  Json candlesticks(const Json& p) override { return get("/api/v5/market/candles", p); }
  CandleRows candle_rows(const Json& p) override {
    const std::string path = "/api/v5/market/candles";
    const std::string what = "GET " + path;
    return budgeted(
        "GET", path, path + okx_query_string(p), "", p,
        [&](Sent& sent) {
          std::optional<CandleRows> rows = read_candle_rows(std::move(sent.body));
          if (!rows && sent.status == 429) return candle_rows_of(refusal_envelope());
          if (!rows) throw unreadable(sent.status, what);
          return std::move(*rows);
        },
        // The code is all that tells a refusal for the rate.
        [](const CandleRows& rows) { return Json{{"code", rows.code}}; });
  }

 private:
  // An answer's HTTP status and body text, before it is read.
  struct Sent {
    int status = 0;
    std::string body;
  };

  static ExchangeError unreadable(int status, const std::string& what) {
    return ExchangeError(ExchangeError::Kind::kBadResponse,
                         "OKX 返回的数据无法解析（" + what + "，HTTP " + std::to_string(status) + "）");
  }

  // A gateway's own refusal may carry no envelope; it means the same.
  static Json refusal_envelope() {
    return Json{{"code", "50011"}, {"msg", "Too Many Requests"}, {"data", Json::array()}};
  }

  // The answer as a JSON object (the envelope), whatever it holds.
  static Json parsed(const Sent& sent, const std::string& what) {
    Json answer;
    try {
      answer = Json::parse(sent.body);
    } catch (const nlohmann::json::exception&) {
      answer = Json();
    }
    if (!answer.is_object() && sent.status == 429) answer = refusal_envelope();
    if (!answer.is_object()) throw unreadable(sent.status, what);
    return answer;
  }

  Json get(const std::string& path, const Json& params) {
    const std::string what = "GET " + path;
    return budgeted("GET", path, path + okx_query_string(params), "", params,
                    [&](Sent& sent) { return parsed(sent, what); },
                    [](const Json& answer) -> const Json& { return answer; });
  }

  Json post(const std::string& path, const Json& params) {
    const Json body = params.is_object() ? params : Json::object();
    const std::string what = "POST " + path;
    return budgeted("POST", path, path, body.dump(), body, [&](Sent& sent) { return parsed(sent, what); },
                    [](const Json& answer) -> const Json& { return answer; });
  }

  // One call within the request budget: `read` turns the answer's text into
  // the result (raising when it cannot), `envelope` gives of a result what
  // tells a refusal for the rate (its code). A refused call is sent again
  // after the budget's back-off, up to kRateLimitedAttempts sends.
  template <typename Read, typename Envelope>
  auto budgeted(const std::string& method, const std::string& path, const std::string& target,
                const std::string& body, const Json& params, Read read, Envelope envelope)
      -> decltype(read(std::declval<Sent&>())) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The site named by the options, also when a loopback simulator stands in for it.
    if (!site_offers(options_.base_url, method, path)) {
      throw ExchangeError(ExchangeError::Kind::kBadResponse, "OKX 当前站点不提供此接口（" + method + " " + path + "）");
    }
    const std::optional<RateRule> rule = rate_rule(method, path);
    if (!rule || options_.rate_limits == ClientOptions::RateLimits::kLifted) {
      Sent sent = send(method, path, target, body);
      return read(sent);
    }
    RequestBudget& budget = is_public_rule(*rule) ? public_budget() : private_budget();
    const std::string slot = rule_key(*rule, method, path, params);
    for (int attempt = 1;; ++attempt) {
      budget.acquire(slot, *rule, options_.priority);
      Sent sent = send(method, path, target, body);
      const int status = sent.status;
      auto result = read(sent);
      if (!rate_limited_answer(status, envelope(result)) || attempt == kRateLimitedAttempts) return result;
      budget.back_off(slot, *rule);
    }
  }

  // Every header exactly once. A POST's Content-Type comes with its body (the
  // transport adds it from the body call), so it is not listed here as well: a
  // gateway may refuse a request that names it twice.
  httplib::Headers headers(const std::string& method, const std::string& target, const std::string& body) const {
    httplib::Headers result{{"Accept", "application/json"}, {"x-simulated-trading", options_.flag}};
    if (method != "POST") result.emplace("Content-Type", "application/json");
    if (!options_.api_key.empty()) {
      const std::string timestamp = okx_timestamp(std::chrono::system_clock::now());
      result.emplace("OK-ACCESS-KEY", options_.api_key);
      result.emplace("OK-ACCESS-SIGN", okx_signature(options_.secret_key, timestamp, method, target, body));
      result.emplace("OK-ACCESS-TIMESTAMP", timestamp);
      result.emplace("OK-ACCESS-PASSPHRASE", options_.passphrase);
    }
    return result;
  }

  // Opened at the first request that needs them: a public-data client never
  // creates an account's budget. REQUIRES: mutex_ held.
  RequestBudget& private_budget() {
    if (!private_budget_) {
      private_budget_ = budget_dir_.empty()
                            ? RequestBudget::in_memory(base_url_ + "\n" + options_.flag + "\n" + options_.api_key)
                            : RequestBudget::shared(private_budget_file(budget_dir_, base_url_, options_.flag,
                                                                        options_.api_key));
    }
    return *private_budget_;
  }
  RequestBudget& public_budget() {
    if (!public_budget_) {
      public_budget_ = budget_dir_.empty() ? RequestBudget::in_memory(base_url_)
                                           : RequestBudget::shared(public_budget_file(budget_dir_, base_url_));
    }
    return *public_budget_;
  }

  // REQUIRES: mutex_ held.
  Sent send(const std::string& method, const std::string& path, const std::string& target, const std::string& body) {
    const std::string what = method + " " + path;
    if (!http_ || !http_->is_valid()) {
      throw ExchangeError(ExchangeError::Kind::kConnection, "OKX 接口地址无效（" + base_url_ + "）");
    }
    const auto started = std::chrono::steady_clock::now();
    httplib::Result result = method == "GET"
                                 ? http_->Get(target.c_str(), headers(method, target, body))
                                 : http_->Post(target.c_str(), headers(method, target, body), body, "application/json");
    if (!result) {
      const auto error = result.error();
      const auto elapsed = std::chrono::steady_clock::now() - started;
      // httplib reports an expired read as a plain read failure; the time spent tells them apart.
      const bool timed_out = error == httplib::Error::ConnectionTimeout ||
                             (error == httplib::Error::Read && elapsed + std::chrono::milliseconds(50) >= options_.timeout);
      if (timed_out) throw ExchangeError(ExchangeError::Kind::kTimeout, "OKX 请求超时（" + what + "）");
      throw ExchangeError(ExchangeError::Kind::kConnection,
                          "OKX 连接失败（" + what + "，" + httplib::to_string(error) + "）");
    }
    return Sent{result->status, std::move(result->body)};
  }

  const ClientOptions options_;
  std::string base_url_;
  std::mutex mutex_;
  std::unique_ptr<httplib::Client> http_;  // guarded by mutex_
  std::filesystem::path budget_dir_;                // empty: budgets of this process only
  std::shared_ptr<RequestBudget> private_budget_;  // guarded by mutex_
  std::shared_ptr<RequestBudget> public_budget_;   // guarded by mutex_
};

std::string code_of(const Json& value) {
  if (!value.is_object()) return "";
  auto it = value.find("code");
  if (it == value.end()) it = value.find("sCode");
  if (it == value.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool rate_limited_answer(int http_status, const Json& answer) {
  if (http_status == 429) return true;
  const std::string code = code_of(answer);
  if (code == "50011") return true;
  if (code != "1" || !answer.contains("data") || !answer["data"].is_array()) return false;
  for (const Json& item : answer["data"]) {
    if (!item.is_object() || !item.contains("sCode")) continue;
    const std::string s_code = item["sCode"].is_string() ? item["sCode"].get<std::string>() : item["sCode"].dump();
    if (s_code == "50011" || s_code == "50061") return true;
  }
  return false;
}

std::unique_ptr<ExchangeApi> make_exchange_client(const ClientOptions& options) {
  return std::make_unique<OkxClient>(options);
}

std::string okx_timestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string okx_signature(const std::string& secret, const std::string& timestamp, const std::string& method,
                          const std::string& request_path, const std::string& body) {
  const std::string prehash = timestamp + method + request_path + body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), digest, &length);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Json parse_records_with(const std::string& text, const std::vector<std::string>& fields) {
  // Depths as the parser counts them: the answer's members' keys at 1, the
  // records of `data` (when it is an array) at 2 and their keys at 3.
  std::string member;
  bool data_is_array = false;
  const Json::parser_callback_t keep = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    if (event == Event::key && depth == 1) member = parsed.get<std::string>();
    if ((event == Event::array_start || event == Event::object_start) && depth == 1) {
      data_is_array = member == "data" && event == Event::array_start;
    }
    if (event == Event::key && depth == 3 && data_is_array) {
      return std::find(fields.begin(), fields.end(), parsed.get_ref<const std::string&>()) != fields.end();
    }
    return true;
  };
  try {
    return Json::parse(text, keep);
  } catch (const nlohmann::json::exception&) {
    return Json();
  }
}

std::string okx_query_string(const Json& params) {
  std::string query;
  if (!params.is_object()) return query;
  for (const auto& [key, value] : params.items()) {
    const std::string text = field_text(value);
    if (text.empty()) continue;
    query += query.empty() ? '?' : '&';
    query += percent_encode(key, ",") + "=" + percent_encode(text, ",");
  }
  return query;
}

}  // namespace harbrook
