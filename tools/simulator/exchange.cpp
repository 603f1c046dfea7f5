// Accounts, authentication, faults and the request log of the simulator.

#include "simulator/exchange.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace okxsim {
namespace {

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string hmac_sha256_base64(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return base64(digest, length);
}

// "2020-12-08T09:08:57.715Z" -> epoch milliseconds.
std::optional<int64_t> parse_timestamp(const std::string& text) {
  int year, month, day, hour, minute, second, millis;
  char zone = 0;
  if (text.size() != 24 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour,
                                       &minute, &second, &millis, &zone) != 8 || zone != 'Z') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + millis;
}

std::string header(const HttpRequest& request, const std::string& lower_name) {
  auto it = request.headers.find(lower_name);
  return it == request.headers.end() ? "" : it->second;
}

Answer auth_error(const std::string& code, const std::string& msg) {
  // OKX answers authentication failures with HTTP 401 and no `data` member.
  return Answer{401, Json{{"msg", msg}, {"code", code}}, "", {}};
}

bool is_public(const std::string& operation) {
  return operation == "instruments" || operation == "candlesticks" || operation == "server_time" ||
         operation == "history_candles" || operation == "funding_rate_history";
}

}  // namespace

Exchange::Exchange() {
  next_id_ = 700000000000000000;
  const int64_t now = now_ms_locked();
  for (Json& row : seed_instruments(now)) {
    const std::string id = row["instId"];
    instrument_order_.push_back(id);
    history_[id] = {seed_price(id)};
    instruments_[id] = std::move(row);
  }
  AccountProfile demo;
  demo.name = kDemoAccount;
  demo.demo = true;
  AccountProfile live;
  live.name = kLiveAccount;
  live.demo = false;
  for (const auto& [profile, key] : {std::pair{demo, ApiKey{kDemoApiKey, kDemoSecretKey, kDemoPassphrase}},
                                   std::pair{live, ApiKey{kLiveApiKey, kLiveSecretKey, kLivePassphrase}}}) {
    Account account;
    account.profile = profile;
    account.keys.push_back(key);
    account.cash["USDT"] = profile.cash_usdt;
    account.funding["USDT"] = 1000;
    accounts_[profile.name] = std::move(account);
  }
}

int64_t Exchange::now_ms_locked() const {
  const auto now = std::chrono::system_clock::now() + clock_offset_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

std::string Exchange::next_id_locked() { return std::to_string(++next_id_); }

Account& Exchange::account_locked(const std::string& name) {
  auto it = accounts_.find(name);
  if (it == accounts_.end()) throw std::runtime_error("unknown simulator account: " + name);
  return it->second;
}

Account* Exchange::account_by_key_locked(const std::string& api_key, const ApiKey** key) {
  for (auto& [name, account] : accounts_) {
    for (const ApiKey& candidate : account.keys) {
      if (candidate.api_key == api_key) {
        *key = &candidate;
        return &account;
      }
    }
  }
  return nullptr;
}

const Json* Exchange::instrument_locked(const std::string& inst_id) const {
  auto it = instruments_.find(inst_id);
  return it == instruments_.end() ? nullptr : &it->second;
}

double Exchange::price_locked(const std::string& inst_id) const {
  auto it = history_.find(inst_id);
  if (it == history_.end() || it->second.empty()) return seed_price(inst_id);
  return it->second.back();
}

std::string Exchange::scope_locked(const std::string& inst_id) const {
  const Json* inst = instrument_locked(inst_id);
  if (inst != nullptr && text_of(*inst, "instType") == "FUTURES") return inst_id.substr(0, inst_id.rfind('-'));
  return inst_id;
}

std::optional<Answer> Exchange::authenticate_locked(const HttpRequest& request, Account** account) {
  const std::string key = header(request, "ok-access-key");
  const std::string passphrase = header(request, "ok-access-passphrase");
  const std::string sign = header(request, "ok-access-sign");
  const std::string timestamp = header(request, "ok-access-timestamp");
  if (key.empty()) return auth_error("50103", "Request header \"OK-ACCESS-KEY\" cannot be empty.");
  if (passphrase.empty()) return auth_error("50104", "Request header \"OK-ACCESS-PASSPHRASE\" cannot be empty.");
  if (sign.empty()) return auth_error("50106", "Request header \"OK-ACCESS-SIGN\" cannot be empty.");
  if (timestamp.empty()) return auth_error("50107", "Request header \"OK-ACCESS-TIMESTAMP\" cannot be empty.");
  const ApiKey* api_key = nullptr;
  Account* owner = account_by_key_locked(key, &api_key);
  if (owner == nullptr) return auth_error("50111", "Invalid OK-ACCESS-KEY");
  const auto when = parse_timestamp(timestamp);
  if (!when) return auth_error("50112", "Invalid OK-ACCESS-TIMESTAMP");
  if (std::llabs(now_ms_locked() - *when) > 30000) return auth_error("50102", "Timestamp request expired");
  if (passphrase != api_key->passphrase) return auth_error("50105", "Request header \"OK-ACCESS-PASSPHRASE\" incorrect.");
  const bool demo_request = header(request, "x-simulated-trading") == "1";
  if (demo_request != owner->profile.demo) return auth_error("50101", "APIKey does not match current environment.");
  const std::string expected = hmac_sha256_base64(api_key->secret_key, timestamp + request.method + request.target + request.body);
  if (expected != sign) return auth_error("50113", "Invalid Sign");
  *account = owner;
  return std::nullopt;
}

Answer Exchange::handle(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string operation = operation_of(request.method, request.path);
  RecordedRequest record{operation, request.method, request.path, request.query, request.body, request.headers, 0, "", "", ""};
  if (record.headers.count("ok-access-passphrase")) record.headers["ok-access-passphrase"] = "***";
  calls_[operation] += 1;

  auto finish = [&](Answer answer) {
    record.status = answer.status;
    record.code = answer.body.is_object() ? text_of(answer.body, "code") : "";
    log_.push_back(std::move(record));
    return answer;
  };

  // A repeated Content-Type or credential header is ambiguous: a strict
  // gateway in front of the exchange refuses it before any handler runs.
  if (!request.repeated_headers.empty()) {
    return finish(Answer{400, Json(), "<html><body><h1>400 Bad Request</h1>repeated header: " +
                                          request.repeated_headers.front() + "</body></html>", {}});
  }
  if (operation.empty()) return finish(Answer{404, Json{{"msg", "Not Found"}, {"code", "404"}}, "", {}});
  if (request.method == "POST" && header(request, "content-type").rfind("application/json", 0) != 0) {
    return finish(error_answer(400, "50006", "Invalid Content-Type. Please use \"application/JSON\"."));
  }
  Account* account = nullptr;
  if (!is_public(operation)) {
    if (auto refused = authenticate_locked(request, &account)) return finish(*refused);
  }

  Json params = Json::object();
  if (request.method == "POST") {
    if (request.body.empty()) return finish(error_answer(400, "50000", "Body for POST request cannot be empty."));
    try {
      params = Json::parse(request.body);
    } catch (const nlohmann::json::exception&) {
      return finish(error_answer(400, "50002", "JSON syntax error"));
    }
    if (!params.is_object()) return finish(error_answer(400, "50002", "JSON syntax error"));
  } else {
    for (const auto& [name, value] : request.params) params[name] = value;
  }

  if (params.contains("instId") && params["instId"].is_string()) record.inst_id = params["instId"].get<std::string>();
  if (auto refused = admit_locked(operation, account, request, params)) {
    record.fault = "rate_limit";
    return finish(*refused);
  }
  // On request, OKX's own time-out: the outcome is unknown, so a change may
  // or may not have been made.
  if (timeout_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < timeout_rate_) {
    record.fault = "random_timeout";
    if (request.method == "POST" && (random_() & 1) != 0) dispatch_locked(operation, account, params);
    return finish(error_answer(400, "50004",
                               "Endpoint request timeout (does not indicate success or failure of order, please "
                               "check order status)"));
  }
  std::optional<Fault> fault;
  auto pending = faults_.find(operation);
  if (pending != faults_.end()) {
    auto& queue = pending->second;
    const auto match = std::find_if(queue.begin(), queue.end(), [&](const Fault& f) {
      return f.inst_id.empty() || f.inst_id == record.inst_id;
    });
    if (match != queue.end()) {
      fault = *match;
      if (match->times >= 0 && --match->times <= 0) queue.erase(match);
    }
  }
  if (fault) record.fault = fault_kind_name(fault->kind);
  if (fault && fault->kind == Fault::Kind::kErrorCode) {
    return finish(error_answer(fault->http_status, fault->code, fault->msg));
  }
  if (fault && fault->kind == Fault::Kind::kMalformedBody) {
    Answer answer{200, Json(), "{\"code\":\"0\",\"data\":[{\"instId\":", {}};
    return finish(answer);
  }
  if (fault && fault->kind == Fault::Kind::kEmptyData) return finish(Answer{200, envelope("0", "", Json::array()), "", {}});
  if (fault && fault->kind == Fault::Kind::kPartialFill) partial_fill_ = fault->fill_ratio;
  inclusive_cursor_ = fault && fault->kind == Fault::Kind::kInclusiveCursor;
  Answer answer = dispatch_locked(operation, account, params);
  partial_fill_.reset();
  inclusive_cursor_ = false;
  if (fault && fault->kind == Fault::Kind::kTimeout) answer.delay = fault->delay;
  if (fault && fault->kind == Fault::Kind::kFullPage && answer.body.contains("data") && answer.body["data"].is_array()) {
    Json& data = answer.body["data"];
    Json filler = data.empty() ? Json{{"instId", params.value("instId", kSeedSwap)}, {"state", "live"}} : data.back();
    if (data.empty() && operation == "pending_algo_orders") {
      // A plain reduce-only take profit on a long position, one contract.
      filler.update(Json{{"algoId", ""}, {"ordType", params.value("ordType", "conditional")}, {"side", "sell"},
                         {"posSide", "long"}, {"tdMode", "cross"}, {"sz", "1"}, {"closeFraction", ""},
                         {"reduceOnly", "true"}, {"tpTriggerPx", "999999"}, {"tpOrdPx", "-1"},
                         {"tpTriggerPxType", "last"}, {"slTriggerPx", ""}, {"ordIdList", Json::array()}});
    }
    // Filler ids fall below the `after` cursor, so paging through padded pages
    // meets new rows on every page, as a long real list would.
    int64_t id = 690000000000000000;
    if (const std::string after = params.value("after", ""); !after.empty()) {
      try {
        id = std::min<int64_t>(id, std::stoll(after) - 1);
      } catch (const std::exception&) {
      }
    }
    while (data.size() < 100) {
      Json row = filler;
      row["ordId"] = row.contains("ordId") || !row.contains("algoId") ? std::to_string(id) : "";
      if (row.contains("algoId")) row["algoId"] = std::to_string(id);
      row["clOrdId"] = "";
      row["tag"] = "";
      data.push_back(row);
      --id;
    }
  }
  return finish(answer);
}

// --- control operations ------------------------------------------------------

void Exchange::add_account(const AccountProfile& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (profile.name.empty()) throw std::runtime_error("account name must not be empty");
  Account account;
  account.profile = profile;
  account.cash["USDT"] = profile.cash_usdt;
  account.funding["USDT"] = 1000;
  accounts_[profile.name] = std::move(account);
}

void Exchange::add_api_key(const std::string& name, const ApiKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ApiKey* existing = nullptr;
  if (account_by_key_locked(key.api_key, &existing) != nullptr) throw std::runtime_error("API key already exists");
  account_locked(name).keys.push_back(key);
}

void Exchange::set_pos_mode(const std::string& name, const std::string& pos_mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pos_mode != "long_short_mode" && pos_mode != "net_mode") throw std::runtime_error("posMode must be long_short_mode or net_mode");
  account_locked(name).profile.pos_mode = pos_mode;
}

void Exchange::set_cash(const std::string& name, const std::string& ccy, double amount) {
  std::lock_guard<std::mutex> lock(mutex_);
  account_locked(name).cash[ccy] = amount;
}

void Exchange::set_funding_balance(const std::string& name, const std::string& ccy, double amount) {
  std::lock_guard<std::mutex> lock(mutex_);
  account_locked(name).funding[ccy] = amount;
}

void Exchange::set_leverage(const std::string& name, const std::string& inst_id, double lever) {
  std::lock_guard<std::mutex> lock(mutex_);
  account_locked(name).leverage[scope_locked(inst_id)] = lever;
}

double Exchange::leverage(const std::string& name, const std::string& inst_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  auto it = account.leverage.find(scope_locked(inst_id));
  return it == account.leverage.end() ? 10 : it->second;
}

void Exchange::set_price(const std::string& inst_id, double price) {
  std::lock_guard<std::mutex> lock(mutex_);
  set_price_locked(inst_id, price);
}

void Exchange::set_price_locked(const std::string& inst_id, double price) {
  if (!(price > 0) || !std::isfinite(price)) throw std::runtime_error("price must be positive");
  auto& history = history_[inst_id];
  history.push_back(price);
  if (history.size() > 2000) history.erase(history.begin(), history.begin() + 1000);
  if (auto_fill_) match_resting_locked(inst_id);
}

double Exchange::price(const std::string& inst_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return price_locked(inst_id);
}

void Exchange::set_price_path(const std::string& inst_id, const std::vector<double>& path, const std::string& step_bar) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (double point : path) {
    if (!(point > 0) || !std::isfinite(point)) throw std::runtime_error("price must be positive");
  }
  paths_[inst_id] = {path, 0};
  if (step_bar.empty()) {
    path_step_bars_.erase(inst_id);
  } else {
    path_step_bars_[inst_id] = step_bar;
  }
}

bool Exchange::step_price_locked(const std::string& inst_id) {
  auto it = paths_.find(inst_id);
  if (it == paths_.end() || it->second.second >= it->second.first.size()) return false;
  set_price_locked(inst_id, it->second.first[it->second.second++]);
  return true;
}

int Exchange::path_remaining(const std::string& inst_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = paths_.find(inst_id);
  return it == paths_.end() ? 0 : static_cast<int>(it->second.first.size() - it->second.second);
}

bool Exchange::step_price(const std::string& inst_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return step_price_locked(inst_id);
}

void Exchange::set_auto_fill(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto_fill_ = on;
}

void Exchange::set_instrument(const Json& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = text_of(row, "instId");
  if (id.empty()) throw std::runtime_error("instrument row needs instId");
  auto it = instruments_.find(id);
  if (it == instruments_.end()) {
    const bool future = id.size() > 5 && id.substr(id.size() - 5) != "-SWAP";
    Json base = seed_instruments(0).front();
    base["instType"] = future ? "FUTURES" : "SWAP";
    base["instId"] = id;
    base["uly"] = base["instFamily"] = id.substr(0, id.rfind('-'));
    base["ctValCcy"] = id.substr(0, id.find('-'));
    instrument_order_.push_back(id);
    it = instruments_.emplace(id, base).first;
  }
  for (const auto& [key, value] : row.items()) it->second[key] = value;
  if (!history_.count(id)) history_[id] = {seed_price(id)};
}

void Exchange::remove_instrument(const std::string& inst_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  instruments_.erase(inst_id);
  std::erase(instrument_order_, inst_id);
}

Json Exchange::instrument(const std::string& inst_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Json* row = instrument_locked(inst_id);
  return row == nullptr ? Json() : *row;
}

void Exchange::add_withdrawal(const std::string& name, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  Json record{{"ccy", "USDT"}, {"chain", "USDT-TRC20"}, {"nonTradableAsset", false}, {"amt", "1"},
              {"ts", std::to_string(now_ms_locked())}, {"from", ""}, {"to", "TXsimulated"}, {"txId", ""},
              {"fee", "1"}, {"feeCcy", "USDT"}, {"state", "2"}, {"wdId", next_id_locked()}, {"clientId", ""},
              {"note", ""}};
  for (const auto& [key, value] : fields.items()) record[key] = value;
  account.withdrawals.push_back(record);
  std::stable_sort(account.withdrawals.begin(), account.withdrawals.end(), [](const Json& a, const Json& b) {
    return std::stoll(text_of(a, "ts")) < std::stoll(text_of(b, "ts"));
  });
}

void Exchange::inject_fault(const std::string& operation, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[operation].push_back(fault);
}

void Exchange::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void Exchange::set_clock_offset(std::chrono::milliseconds offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_offset_ = offset;
}

std::vector<RecordedRequest> Exchange::requests(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (operation.empty()) return log_;
  std::vector<RecordedRequest> out;
  for (const auto& request : log_) {
    if (request.operation == operation) out.push_back(request);
  }
  return out;
}

int Exchange::call_count(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

void Exchange::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  calls_.clear();
}

}  // namespace okxsim
