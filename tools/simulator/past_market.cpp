// The simulator's past: 1-minute history candles and funding rates of a
// seeded walk, for downloads of price history (market/history-candles,
// public/funding-rate-history).
//
// Every contract has one fixed past from kPastStart to the present minute:
// minute i opens at the close of minute i - 1 (the first at the contract's
// seeded price), moves by a seeded normal step of the log price with a gentle
// pull back to the start, and visits a high and low a little beyond its open
// and close; prices are whole ticks. The same contract always has the same
// past. Swaps pay funding every 8 hours (00:00, 08:00, 16:00 UTC) at a seeded
// rate around 0.01 %.

#include <cmath>
#include <functional>
#include <random>

#include "simulator/exchange.h"

namespace okxsim {
namespace {

constexpr int64_t kPastStart = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr int64_t kMinute = 60000;
constexpr int64_t kFundingInterval = 8 * 3600 * 1000;

double tick_of(const Json* inst) {
  if (inst == nullptr) return 0.01;
  const auto tick = read_num(inst->value("tickSz", Json("0.01")));
  return tick && *tick > 0 ? *tick : 0.01;
}

double on_tick(double price, double tick) { return std::max(tick, std::round(price / tick) * tick); }

std::string tick_text(double price, double tick) {
  int decimals = 0;
  for (double t = tick; decimals < 12 && std::fabs(t - std::round(t)) > 1e-9; t *= 10) ++decimals;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, price);
  return text;
}

uint64_t contract_seed(const std::string& inst_id) { return std::hash<std::string>{}(inst_id) ^ 0x5eedULL; }

}  // namespace

// The past candles of a contract up to (and including) minute index `last`,
// generated once and kept: [open, high, low, close] per minute.
const std::vector<std::array<double, 4>>& Exchange::past_locked(const std::string& inst_id, size_t last) {
  auto found = past_.find(inst_id);
  if (found == past_.end()) found = past_.emplace(inst_id, Past{std::mt19937_64(contract_seed(inst_id)), {}}).first;
  auto& past = found->second.candles;
  if (past.size() > last) return past;
  std::mt19937_64& engine = found->second.engine;
  const double tick = tick_of(instrument_locked(inst_id));
  const double start = seed_price(inst_id);
  // The draws go on where the last read left them, so the past is the same
  // whatever the order of the reads.
  // A standard normal from two uniform draws (no value is kept between reads).
  const auto normal = [&engine] {
    const double u1 = (static_cast<double>(engine() >> 11) + 1) / 9007199254740993.0;
    const double u2 = static_cast<double>(engine() >> 11) / 9007199254740992.0;
    return std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  past.reserve(last + 1);
  double close = past.empty() ? on_tick(start, tick) : past.back()[3];
  for (size_t i = past.size(); i <= last; ++i) {
    const double open = close;
    const double pull = 0.0005 * (std::log(start) - std::log(open));
    close = on_tick(open * std::exp(pull + 0.0008 * normal()), tick);
    const double high = on_tick(std::max(open, close) * (1 + 0.0003 * std::fabs(normal())), tick);
    const double low = on_tick(std::min(open, close) * (1 - 0.0003 * std::fabs(normal())), tick);
    past.push_back({open, std::max(high, std::max(open, close)), std::min(low, std::min(open, close)), close});
  }
  return past;
}

Answer Exchange::history_candles_locked(const Json& params) {
  const std::string inst_id = text_of(params, "instId");
  if (inst_id.empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  const Json* inst = instrument_locked(inst_id);
  if (inst == nullptr) return error_answer(200, "51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  const std::string bar = text_of(params, "bar").empty() ? "1m" : text_of(params, "bar");
  if (bar != "1m") return error_answer(400, "51000", "Parameter bar error");
  size_t limit = 100;
  const std::string limit_text = text_of(params, "limit");
  if (!limit_text.empty()) {
    const auto value = read_num(Json(limit_text));
    if (!value || *value < 1 || *value != std::floor(*value)) return error_answer(400, "51000", "Parameter limit error");
    limit = std::min<size_t>(100, static_cast<size_t>(*value));
  }
  const int64_t now_minute = now_ms_locked() / kMinute * kMinute;
  int64_t newest = now_minute;  // the forming minute is the newest row
  const std::string after = text_of(params, "after");
  if (!after.empty()) {
    const auto cursor = read_num(Json(after));
    if (!cursor) return error_answer(400, "51000", "Parameter after error");
    newest = std::min(newest, (static_cast<int64_t>(*cursor) - 1) / kMinute * kMinute);
  }
  const std::string before = text_of(params, "before");
  int64_t oldest = kPastStart;
  if (!before.empty()) {
    const auto cursor = read_num(Json(before));
    if (!cursor) return error_answer(400, "51000", "Parameter before error");
    oldest = std::max(oldest, (static_cast<int64_t>(*cursor) / kMinute + 1) * kMinute);
  }
  Json data = Json::array();
  if (newest >= oldest) {
    const double tick = tick_of(inst);
    const auto& past = past_locked(inst_id, static_cast<size_t>((newest - kPastStart) / kMinute));
    for (int64_t ts = newest; ts >= oldest && data.size() < limit; ts -= kMinute) {
      const auto& c = past[static_cast<size_t>((ts - kPastStart) / kMinute)];
      data.push_back(Json::array({std::to_string(ts), tick_text(c[0], tick), tick_text(c[1], tick), tick_text(c[2], tick),
                                  tick_text(c[3], tick), "100", "1", num(100 * c[3]), ts == now_minute ? "0" : "1"}));
    }
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

Answer Exchange::funding_history_locked(const Json& params) {
  const std::string inst_id = text_of(params, "instId");
  if (inst_id.empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  const Json* inst = instrument_locked(inst_id);
  if (inst == nullptr || text_of(*inst, "instType") != "SWAP") {
    return error_answer(200, "51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  }
  size_t limit = 400;
  const std::string limit_text = text_of(params, "limit");
  if (!limit_text.empty()) {
    const auto value = read_num(Json(limit_text));
    if (!value || *value < 1 || *value != std::floor(*value)) return error_answer(400, "51000", "Parameter limit error");
    limit = std::min<size_t>(400, static_cast<size_t>(*value));
  }
  int64_t newest = now_ms_locked() / kFundingInterval * kFundingInterval;
  const std::string after = text_of(params, "after");
  if (!after.empty()) {
    const auto cursor = read_num(Json(after));
    if (!cursor) return error_answer(400, "51000", "Parameter after error");
    newest = std::min(newest, (static_cast<int64_t>(*cursor) - 1) / kFundingInterval * kFundingInterval);
  }
  Json data = Json::array();
  for (int64_t t = newest; t >= kPastStart && data.size() < limit; t -= kFundingInterval) {
    std::mt19937_64 engine(contract_seed(inst_id) ^ static_cast<uint64_t>(t));
    const double rate = 0.0001 + 0.00005 * std::normal_distribution<double>(0, 1)(engine);
    const std::string text = num(std::round(rate * 1e8) / 1e8);
    data.push_back(Json{{"instType", "SWAP"}, {"instId", inst_id}, {"formulaType", "withRate"}, {"fundingRate", text},
                        {"realizedRate", text}, {"fundingTime", std::to_string(t)}, {"method", "current_period"}});
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

}  // namespace okxsim
