#include "exchange/instruments.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/contract_id.h"
#include "core/errors.h"
#include "exchange/credential_store.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"

namespace harbrook {
namespace {

constexpr const char* kListFailed = "OKX 合约列表读取失败，请稍后重试或手动输入完整名称";
constexpr const char* kListIncomplete = "OKX 合约列表返回不完整，请重试";
constexpr const char* kInverse = "币本位合约暂不支持";
constexpr const char* kUnsupportedKind = "此合约类型暂不支持";
constexpr const char* kNotReturned = "该环境或地区未返回此合约，请核对完整名称及 API 地区";
constexpr const char* kNotTradable = "仅支持当前可交易的线性合约";

// The field as the exchange sent it, empty text when absent.
Json field(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return *it;
}

std::string text_field(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

bool plausible_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  if (id.size() < 3 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// True when the row is at or past its expiry, or its expiry is not a whole number.
bool expired(const Json& row, long long now_ms) {
  auto it = row.find("expTime");
  if (it == row.end() || it->is_null()) return false;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number_integer() || it->is_number_unsigned()) {
    text = it->dump();
  } else {
    return true;
  }
  if (text.empty()) return false;
  const bool digits = std::all_of(text.begin() + (text[0] == '-' ? 1 : 0), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || text == "-") return true;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return true;
  return value <= now_ms;
}

std::string unsupported_reason(const Json& row, const std::string& list_type) {
  const std::string ct_type = text_field(row, "ctType");
  if (ct_type != "linear") return ct_type == "inverse" ? kInverse : kUnsupportedKind;
  const std::string id = row["instId"].get<std::string>();
  std::string type;
  try {
    type = instrument_type(row["instId"]);
  } catch (const ValidationError&) {
    return kUnsupportedKind;
  }
  if (type != list_type) return kUnsupportedKind;
  if (text_field(row, "ctValCcy") != id.substr(0, id.find('-'))) return kUnsupportedKind;
  return "";
}

std::string mode_flag(const std::string& mode) { return simulated_flag(mode); }

long long wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PublicClientFactory default_public_client_factory() {
  return [](const std::string& base_url, const std::string& flag) {
    ClientOptions options;
    options.flag = flag;
    options.base_url = base_url;
    options.timeout = std::chrono::seconds(10);
    options.priority = RequestPriority::kBackground;  // the console's look-ups
    return make_exchange_client(options);
  };
}

InstrumentCatalog::InstrumentCatalog(PublicClientFactory factory, Clock clock)
    : factory_(std::move(factory)), clock_(std::move(clock)) {}

Json InstrumentCatalog::catalog(const std::string& base_url, const std::string& mode) {
  check_mode(mode);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto key = std::make_pair(base_url, mode);
  auto cached = cache_.find(key);
  if (cached != cache_.end() && clock_() - cached->second.fetched < kLifetime) return cached->second.list;

  Json list = fetch(base_url, mode);
  if (cache_.find(key) == cache_.end()) {
    if (key_order_.size() >= kMaxKeys) {
      cache_.erase(key_order_.front());
      key_order_.erase(key_order_.begin());
    }
    key_order_.push_back(key);
  }
  cache_[key] = Entry{clock_(), list};
  return list;
}

Json InstrumentCatalog::fetch(const std::string& base_url, const std::string& mode) {
  std::unique_ptr<ExchangeApi> client = factory_(base_url, mode_flag(mode));
  std::map<std::string, Json> entries;
  const long long now_ms = wall_clock_ms();
  for (const std::string list_type : {"SWAP", "FUTURES"}) {
    const Json answer = client->instruments(Json{{"instType", list_type}});
    if (!answer.is_object()) throw ValidationError(kListFailed);
    auto code = answer.find("code");
    auto data = answer.find("data");
    if (code == answer.end() || !code->is_string() || code->get<std::string>() != "0" || data == answer.end() ||
        !data->is_array()) {
      throw ValidationError(kListFailed);
    }
    for (const Json& row : *data) {
      if (!row.is_object()) throw ValidationError(kListIncomplete);
    }
    for (const Json& row : *data) {
      if (!plausible_id(field(row, "instId")) || text_field(row, "state") != "live" || expired(row, now_ms)) continue;
      const std::string reason = unsupported_reason(row, list_type);
      const std::string id = row["instId"].get<std::string>();
      entries[id] = Json{{"instId", id},
                         {"instType", list_type},
                         {"ctType", field(row, "ctType")},
                         {"ruleType", field(row, "ruleType")},
                         {"settleCcy", field(row, "settleCcy")},
                         {"minSz", field(row, "minSz")},
                         {"lotSz", field(row, "lotSz")},
                         {"tickSz", field(row, "tickSz")},
                         {"supported", reason.empty()},
                         {"reason", reason}};
    }
  }
  Json list = Json::array();
  for (auto& [id, entry] : entries) list.push_back(std::move(entry));
  return list;
}

InstrumentCatalog& shared_instrument_catalog() {
  static InstrumentCatalog catalog;
  return catalog;
}

Json catalog(const std::string& base_url, const std::string& mode) {
  return shared_instrument_catalog().catalog(base_url, mode);
}

Json lookup(const Json& inst_id, const std::string& base_url, const std::string& mode,
            const PublicClientFactory& factory) {
  const std::string type = instrument_type(inst_id);
  const std::string id = inst_id.get<std::string>();
  std::unique_ptr<ExchangeApi> client = factory(base_url, mode_flag(mode));
  const Json answer = client->instruments(Json{{"instType", type}, {"instId", id}});
  if (!answer.is_object()) throw ValidationError(kNotReturned);
  auto code = answer.find("code");
  auto data = answer.find("data");
  if (code == answer.end() || !code->is_string() || code->get<std::string>() != "0" || data == answer.end() ||
      !data->is_array() || data->empty()) {
    throw ValidationError(kNotReturned);
  }
  const Json* row = nullptr;
  for (const Json& candidate : *data) {
    if (candidate.is_object() && text_field(candidate, "instId") == id) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr || text_field(*row, "ctType") != "linear" || text_field(*row, "state") != "live") {
    throw ValidationError(kNotTradable);
  }
  Json result = Json::object();
  for (const char* key : {"instId", "instType", "ruleType", "ctType", "ctVal", "ctValCcy", "ctMult", "settleCcy",
                          "tickSz", "lotSz", "minSz", "expTime", "state", "lever"}) {
    result[key] = field(*row, key);
  }
  const Json tick = field(*row, "tickSz");
  result["price_decimals"] = price_decimals(tick.is_string() ? tick.get<std::string>() : tick.dump());
  return result;
}

int price_decimals(const std::string& tick_size) {
  std::string mantissa = tick_size;
  int exponent = 0;
  const auto e = tick_size.find_first_of("eE");
  if (e != std::string::npos) {
    mantissa = tick_size.substr(0, e);
    exponent = std::atoi(tick_size.c_str() + e + 1);
  }
  int decimals = 0;
  const auto point = mantissa.find('.');
  if (point != std::string::npos) {
    std::string fraction = mantissa.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    decimals = static_cast<int>(fraction.size());
  }
  return std::max(0, decimals - exponent);
}

}  // namespace harbrook
