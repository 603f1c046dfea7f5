// History rows written by hand or as a past of trading: bills, fills and
// closed positions with OKX's fields, for readers that page through them.
//
// History rows carry ids formed from their time (milliseconds times 100 plus a
// sequence), so they sort below every id the simulator hands out for live
// activity and page in time order like the exchange's do.

#include <algorithm>
#include <cmath>

#include "simulator/exchange.h"

namespace okxsim {
namespace {

constexpr int64_t kDayMs = 86400000;

int64_t id_value(const Json& row, const char* key) {
  try {
    return std::stoll(text_of(row, key));
  } catch (...) {
    return 0;
  }
}

// Keeps a history list oldest first by its cursor field.
void insert_sorted(std::vector<Json>& rows, Json row, const char* cursor) {
  const int64_t value = id_value(row, cursor);
  auto at = std::upper_bound(rows.begin(), rows.end(), value,
                             [cursor](int64_t v, const Json& other) { return v < id_value(other, cursor); });
  rows.insert(at, std::move(row));
}

// A small deterministic generator: the same seed gives the same past.
class Dice {
 public:
  explicit Dice(unsigned seed) : state_(seed * 2654435761u + 1) {}
  double unit() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  double between(double low, double high) { return low + (high - low) * unit(); }

 private:
  uint64_t state_;
};

double round_to(double value, double step) { return std::round(value / step) * step; }

}  // namespace

std::string Exchange::history_id_locked(const std::string& ts) {
  int64_t ms = 0;
  try {
    ms = std::stoll(ts);
  } catch (...) {
    return next_id_locked();
  }
  // Ids grow with time and stay unique however many records share one
  // millisecond, so that cursors over them never skip or repeat a row.
  return std::to_string(ms * 100000 + history_ids_per_ms_[ms]++);
}

Json Exchange::bill_row_locked(const Json& fields) {
  const int64_t now = now_ms_locked();
  const std::string ts = fields.contains("ts") ? text_of(fields, "ts") : std::to_string(now);
  Json record{{"bal", "100000"},       {"balChg", "0"},       {"billId", history_id_locked(ts)},
              {"ccy", "USDT"},         {"clOrdId", ""},       {"execType", "T"},
              {"fee", "0"},            {"fillTime", ts},      {"from", ""},
              {"instId", kSeedSwap},   {"instType", "SWAP"},  {"interest", "0"},
              {"mgnMode", "cross"},    {"notes", ""},         {"ordId", ""},
              {"pnl", "0"},            {"posBal", "0"},       {"posBalChg", "0"},
              {"px", ""},              {"subType", "1"},      {"sz", "0"},
              {"tag", ""},             {"to", ""},            {"tradeId", ""},
              {"ts", ts},              {"type", "2"}};
  for (const auto& [key, value] : fields.items()) record[key] = value;
  return record;
}

std::string Exchange::add_bill(const std::string& name, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  Json record = bill_row_locked(fields);
  const std::string id = text_of(record, "billId");
  insert_sorted(account.bills, std::move(record), "billId");
  return id;
}

std::string Exchange::add_fill(const std::string& name, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  const std::string ts = fields.contains("ts") ? text_of(fields, "ts") : std::to_string(now_ms_locked());
  Json record{{"instType", "SWAP"}, {"instId", kSeedSwap}, {"tradeId", history_id_locked(ts)},
              {"ordId", history_id_locked(ts)}, {"clOrdId", ""}, {"billId", history_id_locked(ts)}, {"subType", "3"}, {"tag", ""}, {"fillPx", "60000"},
              {"fillSz", "1"}, {"fillIdxPx", "60000"}, {"fillPnl", "0"}, {"fillMarkPx", "60000"}, {"side", "buy"},
              {"posSide", "long"}, {"execType", "T"}, {"feeCcy", "USDT"}, {"fee", "-0.3"}, {"ts", ts},
              {"fillTime", ts}};
  for (const auto& [key, value] : fields.items()) record[key] = value;
  const std::string id = text_of(record, "billId");
  insert_sorted(account.fills, std::move(record), "billId");
  return id;
}

void Exchange::add_closed_position(const std::string& name, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  const std::string u_time = fields.contains("uTime") ? text_of(fields, "uTime") : std::to_string(now_ms_locked());
  Json record{{"instType", "SWAP"}, {"instId", kSeedSwap}, {"mgnMode", "cross"}, {"type", "2"},
              {"cTime", u_time}, {"uTime", u_time}, {"openAvgPx", "60000"}, {"nonSettleAvgPx", ""},
              {"closeAvgPx", "60100"}, {"posId", history_id_locked(u_time)}, {"openMaxPos", "1"}, {"closeTotalPos", "1"},
              {"realizedPnl", "0.7"}, {"settledPnl", ""}, {"pnlRatio", "0.0116"}, {"fee", "-0.3"},
              {"fundingFee", "0"}, {"liqPenalty", "0"}, {"pnl", "1"}, {"posSide", "long"}, {"lever", "10"},
              {"direction", "long"}, {"triggerPx", ""}, {"uly", "BTC-USDT"}, {"ccy", "USDT"}};
  for (const auto& [key, value] : fields.items()) record[key] = value;
  insert_sorted(account.closed_positions, std::move(record), "uTime");
}

void Exchange::seed_history(const std::string& name, const HistorySeed& seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  Dice dice(seed.seed);
  const int64_t now = now_ms_locked();
  auto history_id = [&](int64_t ts) { return history_id_locked(std::to_string(ts)); };
  double balance = account.cash["USDT"];

  // One round trip (open, later close) of one contract: two fills, two trade
  // bills and the closed position.
  auto round_trip = [&](const std::string& inst_id, int64_t open_ts, int64_t close_ts) {
    const Json* inst = instrument_locked(inst_id);
    if (inst == nullptr) return;
    const std::string inst_type = text_of(*inst, "instType");
    const double ct_val = read_num((*inst)["ctVal"]).value_or(0.01);
    const bool is_long = dice.unit() < 0.55;
    const std::string pos_side = is_long ? "long" : "short";
    const double base = seed_price(inst_id);
    const double open_px = round_to(base * dice.between(0.97, 1.03), 0.1);
    const double close_px = round_to(open_px * dice.between(0.985, 1.02), 0.1);
    const double size = round_to(dice.between(1, 20), 1);
    const double open_fee = -round_to(open_px * size * ct_val * 0.0005, 1e-6);
    const double close_fee = -round_to(close_px * size * ct_val * 0.0005, 1e-6);
    const double pnl = round_to((close_px - open_px) * size * ct_val * (is_long ? 1 : -1), 1e-6);
    const std::string pos_id = history_id(open_ts);
    struct Leg {
      int64_t ts;
      double px, fee, pnl;
      std::string side, sub_type;
    };
    const Leg legs[2] = {{open_ts, open_px, open_fee, 0, is_long ? "buy" : "sell", is_long ? "3" : "4"},
                         {close_ts, close_px, close_fee, pnl, is_long ? "sell" : "buy", is_long ? "5" : "6"}};
    for (const Leg& leg : legs) {
      const std::string ts = std::to_string(leg.ts);
      const std::string bill_id = history_id(leg.ts);
      const std::string ord_id = history_id(leg.ts);
      const std::string trade_id = history_id(leg.ts);
      balance += leg.pnl + leg.fee;
      insert_sorted(account.fills,
                    Json{{"instType", inst_type}, {"instId", inst_id}, {"tradeId", trade_id}, {"ordId", ord_id},
                         {"clOrdId", ""}, {"billId", bill_id}, {"subType", leg.sub_type}, {"tag", ""},
                         {"fillPx", num(leg.px)}, {"fillSz", num(size)}, {"fillIdxPx", num(leg.px)},
                         {"fillPnl", num(leg.pnl)}, {"fillMarkPx", num(leg.px)}, {"side", leg.side},
                         {"posSide", pos_side}, {"execType", "T"}, {"feeCcy", "USDT"}, {"fee", num(leg.fee)},
                         {"ts", ts}, {"fillTime", ts}},
                    "billId");
      insert_sorted(account.bills,
                    bill_row_locked(Json{{"bal", num(round_to(balance, 1e-6))}, {"balChg", num(leg.pnl + leg.fee)},
                                         {"billId", bill_id}, {"fee", num(leg.fee)}, {"instId", inst_id},
                                         {"instType", inst_type}, {"ordId", ord_id}, {"pnl", num(leg.pnl)},
                                         {"px", num(leg.px)}, {"subType", leg.sub_type}, {"sz", num(size)},
                                         {"tradeId", trade_id}, {"ts", ts}, {"fillTime", ts}, {"type", "2"}}),
                    "billId");
    }
    insert_sorted(account.closed_positions,
                  Json{{"instType", inst_type}, {"instId", inst_id}, {"mgnMode", "cross"}, {"type", "2"},
                       {"cTime", std::to_string(open_ts)}, {"uTime", std::to_string(close_ts)},
                       {"openAvgPx", num(open_px)}, {"nonSettleAvgPx", ""}, {"closeAvgPx", num(close_px)},
                       {"posId", pos_id}, {"openMaxPos", num(size)}, {"closeTotalPos", num(size)},
                       {"realizedPnl", num(pnl + open_fee + close_fee)}, {"settledPnl", ""},
                       {"pnlRatio", num(round_to(pnl / (open_px * size * ct_val / 10), 1e-4))},
                       {"fee", num(open_fee + close_fee)}, {"fundingFee", "0"}, {"liqPenalty", "0"},
                       {"pnl", num(pnl)}, {"posSide", pos_side}, {"lever", "10"}, {"direction", pos_side},
                       {"triggerPx", ""}, {"uly", text_of(*inst, "uly")}, {"ccy", "USDT"}},
                  "uTime");
  };

  for (int day = seed.days - 1; day >= 0; --day) {
    const int64_t day_start = (now / kDayMs - day) * kDayMs;
    const int64_t day_end = std::min(day_start + kDayMs, now - 1000);
    if (day_end <= day_start) continue;
    auto moment = [&](double low, double high) {
      return day_start + static_cast<int64_t>((day_end - day_start) * dice.between(low, high));
    };
    for (int i = 0; i < seed.swap_trips_per_day; ++i) {
      const double slot = static_cast<double>(i) / seed.swap_trips_per_day;
      const double width = 1.0 / seed.swap_trips_per_day;
      const int64_t open_ts = moment(slot, slot + width * 0.4);
      round_trip(i % 2 == 0 ? kSeedSwap : kSeedSwap2, open_ts, moment(slot + width * 0.5, slot + width * 0.95));
    }
    for (int i = 0; i < seed.futures_trips_per_day; ++i) {
      const double slot = static_cast<double>(i) / seed.futures_trips_per_day;
      const double width = 1.0 / seed.futures_trips_per_day;
      round_trip(kSeedFuture, moment(slot, slot + width * 0.4), moment(slot + width * 0.5, slot + width * 0.95));
    }
    if (seed.funding_fees) {
      // Funding is settled every eight hours on a held swap position.
      for (int settle = 0; settle < 3; ++settle) {
        const int64_t ts = day_start + settle * 8 * 3600000LL;
        if (ts >= now) continue;
        const double change = round_to(dice.between(-0.8, 0.5), 1e-6);
        balance += change;
        insert_sorted(account.bills,
                      bill_row_locked(Json{{"bal", num(round_to(balance, 1e-6))}, {"balChg", num(change)},
                                           {"billId", history_id(ts)}, {"instId", kSeedSwap},
                                           {"subType", change < 0 ? "173" : "174"}, {"ts", std::to_string(ts)},
                                           {"fillTime", std::to_string(ts)}, {"execType", ""}, {"type", "8"}}),
                      "billId");
      }
    }
    if (seed.transfers && day % 7 == 3) {
      const int64_t ts = moment(0.1, 0.2);
      balance += 1000;
      insert_sorted(account.bills,
                    bill_row_locked(Json{{"bal", num(round_to(balance, 1e-6))}, {"balChg", "1000"},
                                         {"billId", history_id(ts)}, {"instId", ""}, {"instType", ""},
                                         {"subType", "11"}, {"sz", "1000"}, {"from", "6"}, {"to", "18"},
                                         {"ts", std::to_string(ts)}, {"fillTime", std::to_string(ts)},
                                         {"execType", ""}, {"type", "1"}}),
                    "billId");
    }
  }
  for (int i = 0; i < seed.withdrawals; ++i) {
    const int64_t ts = now - static_cast<int64_t>(kDayMs * dice.between(0.5, std::max(1, seed.days) - 0.1));
    Json record{{"ccy", "USDT"}, {"chain", "USDT-TRC20"}, {"nonTradableAsset", false},
                {"amt", num(round_to(dice.between(50, 500), 1))}, {"ts", std::to_string(ts)}, {"from", ""},
                {"to", "TXsimulated"}, {"txId", ""}, {"fee", "1"}, {"feeCcy", "USDT"}, {"state", "2"},
                {"wdId", history_id(ts)}, {"clientId", ""}, {"note", ""}};
    insert_sorted(account.withdrawals, std::move(record), "ts");
  }
}

}  // namespace okxsim
