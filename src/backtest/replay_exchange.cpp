#include "backtest/replay_exchange.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/strategy_order.h"

namespace harbrook::backtest {
namespace {

constexpr double kEpsilon = 1e-9;
constexpr std::int64_t kFillsHistoryMs = 90LL * 24 * 3600 * 1000;

std::string text(const Json& params, const char* key) {
  if (!params.is_object()) return "";
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return number_text(*it);
  return "";
}

std::optional<double> number(const Json& params, const char* key) {
  const std::string t = text(params, key);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double field(const Json& record, const char* key, double fallback) {
  return number(record, key).value_or(fallback);
}

Json envelope(const std::string& code, const std::string& msg, Json data) {
  Json out = Json::object();
  out["code"] = code;
  out["msg"] = msg;
  out["data"] = std::move(data);
  return out;
}

Json ok(Json data) { return envelope("0", "", std::move(data)); }

Json error(const std::string& code, const std::string& msg) { return envelope(code, msg, Json::array()); }

bool multiple_of(double value, double step) {
  if (!(step > 0)) return true;
  const double k = value / step;
  return std::fabs(k - std::round(k)) < 1e-7;
}

// `ticks` whole ticks as the double nearest to its decimal text.
double whole_ticks(double ticks, double tick) {
  int decimals = 0;
  for (double t = tick; decimals < 12 && std::fabs(t - std::round(t)) > 1e-9; t *= 10) ++decimals;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, ticks * tick);
  return std::strtod(text, nullptr);
}

int bar_minutes(const std::string& bar) {
  static const std::map<std::string, int> bars = {{"1m", 1},   {"3m", 3},  {"5m", 5},  {"15m", 15},
                                                  {"30m", 30}, {"1H", 60}, {"2H", 120}, {"4H", 240}};
  const auto it = bars.find(bar.empty() ? "1m" : bar);
  return it == bars.end() ? 0 : it->second;
}

}  // namespace

struct ReplayExchange::Impl {
  struct Lot {
    double size;
    double px;
  };
  struct Position {
    double pos = 0;
    double avg = 0;
    std::vector<Lot> lots;
    std::int64_t c_time = 0, u_time = 0;
    std::string pos_id;
  };
  struct Order {
    ReplayOrder record;
    std::string tag, td_mode, inst_type;
    double acc_fill = 0;
    std::int64_t u_time = 0;
  };
  struct Market {
    MarketData data;
    std::string inst_type;
    double face = 1;  // ctVal x ctMult
    double lot = 0, min = 0, tick = 0, mmr = 0, max_lever = 0;
    std::int64_t expires = 0;  // a dated future's delivery time (ms), 0 for none
    bool delivered = false;
    double price = 0;
    size_t funding_next = 0;
    double fees = 0, funding = 0;
    // Completed bars already rendered, per bar length: rows oldest first and
    // the bucket number of the first.
    std::map<int, std::pair<std::int64_t, std::vector<Json>>> done;
  };

  class ReplayClock : public Clock {
   public:
    double wall() const override { return wall_; }
    double monotonic() const override { return wall_ - origin_ + 1000; }
    // Waits inside a pass (the ledger's spacing of reads) take no history time.
    void pause(double) const override {}
    mutable double wall_ = 0;
    double origin_ = 0;
  };

  ReplayCosts costs;
  std::vector<Market> markets;
  std::map<std::string, size_t> by_id;
  size_t index = 0;
  bool started = false;
  double cash = 0;
  bool liquidated = false;
  std::int64_t liquidated_at = 0;
  std::map<std::pair<std::string, std::string>, Position> positions;
  std::vector<Order> orders;
  std::vector<size_t> open;  // indices of orders still live or partially filled, oldest first
  std::map<std::string, size_t> order_by_id, order_by_client;
  std::vector<Json> fills;  // oldest first
  std::vector<ReplayOrder> log;
  std::map<std::string, double> leverage;
  std::int64_t next_id = 1000001;
  ReplayClock clock;

  std::int64_t now_ms() const { return static_cast<std::int64_t>(clock.wall_ * 1000); }
  std::string fresh_id() { return std::to_string(next_id++); }

  Market* market(const std::string& inst_id) {
    const auto it = by_id.find(inst_id);
    return it == by_id.end() ? nullptr : &markets[it->second];
  }

  double lever_of(const std::string& inst_id) {
    const auto it = leverage.find(inst_id);
    if (it != leverage.end()) return it->second;
    const Market* m = market(inst_id);
    return m && m->max_lever > 0 ? std::min(10.0, m->max_lever) : 10.0;
  }

  double equity() const {
    double total = cash;
    for (const auto& [key, p] : positions) {
      if (p.pos <= 0) continue;
      const auto it = by_id.find(key.first);
      const Market& m = markets[it->second];
      const double dir = key.second == "short" ? -1 : 1;
      total += (m.price - p.avg) * p.pos * m.face * dir;
    }
    return total;
  }

  double maintenance() const {
    double total = 0;
    for (const auto& [key, p] : positions) {
      if (p.pos <= 0) continue;
      const Market& m = markets[by_id.at(key.first)];
      total += p.pos * m.face * m.price * m.mmr;
    }
    return total;
  }

  // Fills `size` of `order` at `px`; returns the realised profit of the fill.
  void fill(Order& order, double size, double px, bool maker) {
    Market& m = *market(order.record.inst_id);
    ReplayOrder& r = order.record;
    const std::int64_t now = now_ms();
    const double fee = size * m.face * px * (maker ? costs.maker_fee : costs.taker_fee);
    cash -= fee;
    m.fees += fee;
    Position& p = positions[{r.inst_id, r.pos_side}];
    const double dir = r.pos_side == "short" ? -1 : 1;
    double pnl = 0;
    if (r.opening) {
      r.layer = static_cast<int>(p.lots.size());
      if (p.pos <= 0) {
        p.c_time = now;
        p.pos_id = fresh_id();
        p.avg = px;
      } else {
        p.avg = (p.avg * p.pos + px * size) / (p.pos + size);
      }
      p.pos += size;
      p.lots.push_back({size, px});
    } else {
      cash += (px - p.avg) * size * m.face * dir;
      // Layers close newest first, as the strategy closes them.
      double left = size;
      const int lots_before = static_cast<int>(p.lots.size());
      int touched = 0;
      while (left > kEpsilon && !p.lots.empty()) {
        Lot& lot = p.lots.back();
        const double take = std::min(lot.size, left);
        pnl += (px - lot.px) * take * m.face * dir;
        lot.size -= take;
        left -= take;
        ++touched;
        if (lot.size <= kEpsilon) p.lots.pop_back();
      }
      r.layer = touched == 1 ? lots_before - 1 : -1;
      p.pos -= size;
      if (p.pos <= kEpsilon) {
        p.pos = 0;
        p.avg = 0;
        p.lots.clear();
      }
    }
    p.u_time = now;
    const double before = order.acc_fill;
    order.acc_fill += size;
    r.fill_px = before > 0 ? (r.fill_px * before + px * size) / order.acc_fill : px;
    r.fee += fee;
    r.pnl += pnl;
    r.fill_time = now;
    r.state = order.acc_fill + kEpsilon >= r.sz ? "filled" : "partially_filled";
    order.u_time = now;

    Json row = Json::object();
    row["instType"] = order.inst_type;
    row["instId"] = r.inst_id;
    row["tradeId"] = fresh_id();
    row["ordId"] = r.ord_id;
    row["clOrdId"] = r.cl_ord_id;
    row["billId"] = fresh_id();
    row["tag"] = order.tag;
    row["fillPx"] = okx_number(px);
    row["fillSz"] = okx_number(size);
    row["side"] = r.side;
    row["posSide"] = r.pos_side;
    row["execType"] = maker ? "M" : "T";
    row["feeCcy"] = "USDT";
    row["fee"] = okx_number(-fee);
    row["ts"] = std::to_string(now);
    row["fillTime"] = std::to_string(now);
    fills.push_back(std::move(row));
    log[log_index(order)] = r;
  }

  std::map<std::string, size_t> log_positions;
  size_t log_index(const Order& order) { return log_positions.at(order.record.ord_id); }

  static bool is_open(const Order& order) {
    return order.record.state == "live" || order.record.state == "partially_filled";
  }

  void prune_open() {
    open.erase(std::remove_if(open.begin(), open.end(), [&](size_t i) { return !is_open(orders[i]); }), open.end());
  }

  void match_resting(Market& m) {
    for (const size_t i : open) {
      Order& order = orders[i];
      ReplayOrder& r = order.record;
      if (!is_open(order)) continue;
      if (r.inst_id != m.data.inst_id || r.ord_type != "limit") continue;
      const bool reached = r.side == "buy" ? m.price <= r.px + kEpsilon : m.price + kEpsilon >= r.px;
      if (!reached) continue;
      const Position& p = positions[{r.inst_id, r.pos_side}];
      double size = r.sz - order.acc_fill;
      if (!r.opening) size = std::min(size, p.pos);
      if (size <= kEpsilon) {
        r.state = "canceled";
        log[log_index(order)] = r;
        continue;
      }
      fill(order, size, r.px, true);
    }
    prune_open();
  }

  void check_liquidation(std::int64_t at) {
    if (liquidated) return;
    const double mm = maintenance();
    if (mm <= 0 || equity() >= mm) return;
    liquidated = true;
    liquidated_at = at;
    for (auto& [key, p] : positions) {
      if (p.pos <= 0) continue;
      Market& m = *market(key.first);
      const double dir = key.second == "short" ? -1 : 1;
      cash += (m.price - p.avg) * p.pos * m.face * dir;
      p.pos = 0;
      p.avg = 0;
      p.lots.clear();
    }
    for (const size_t i : open) {
      Order& order = orders[i];
      if (is_open(order)) {
        order.record.state = "canceled";
        log[log_index(order)] = order.record;
      }
    }
    open.clear();
  }

  // A dated future at its delivery time: its positions settle at the price of
  // that moment, its orders are cancelled, and it takes no more orders.
  void deliver(Market& m) {
    m.delivered = true;
    for (const char* side : {"long", "short"}) {
      const auto it = positions.find({m.data.inst_id, side});
      if (it == positions.end() || it->second.pos <= 0) continue;
      Position& p = it->second;
      cash += (m.price - p.avg) * p.pos * m.face * (std::string(side) == "short" ? -1 : 1);
      p.pos = 0;
      p.avg = 0;
      p.lots.clear();
    }
    for (const size_t i : open) {
      Order& order = orders[i];
      if (order.record.inst_id == m.data.inst_id && is_open(order)) {
        order.record.state = "canceled";
        log[log_index(order)] = order.record;
      }
    }
    prune_open();
  }

  void charge_funding(Market& m, std::int64_t from, std::int64_t to) {
    while (m.funding_next < m.data.funding.size() && m.data.funding[m.funding_next].time < to) {
      const FundingRate& f = m.data.funding[m.funding_next++];
      if (f.time < from) continue;
      for (const char* side : {"long", "short"}) {
        const auto it = positions.find({m.data.inst_id, side});
        if (it == positions.end() || it->second.pos <= 0) continue;
        // Longs pay a positive rate, shorts receive it.
        const double amount = it->second.pos * m.face * m.price * f.rate * (std::string(side) == "long" ? 1 : -1);
        cash -= amount;
        m.funding -= amount;
      }
    }
  }

  Json order_json(const Order& o) const {
    const ReplayOrder& r = o.record;
    Json j = Json::object();
    j["instType"] = o.inst_type;
    j["instId"] = r.inst_id;
    j["ordId"] = r.ord_id;
    j["clOrdId"] = r.cl_ord_id;
    j["tag"] = o.tag;
    j["px"] = r.ord_type == "limit" ? okx_number(r.px) : "";
    j["sz"] = okx_number(r.sz);
    j["ordType"] = r.ord_type;
    j["side"] = r.side;
    j["posSide"] = r.pos_side;
    j["tdMode"] = o.td_mode;
    j["accFillSz"] = okx_number(o.acc_fill);
    j["fillPx"] = o.acc_fill > 0 ? okx_number(r.fill_px) : "";
    j["avgPx"] = o.acc_fill > 0 ? okx_number(r.fill_px) : "";
    j["state"] = r.state;
    j["lever"] = okx_number(const_cast<Impl*>(this)->lever_of(r.inst_id));
    j["feeCcy"] = "USDT";
    j["fee"] = okx_number(-r.fee);
    j["pnl"] = okx_number(r.pnl);
    j["source"] = "";
    j["category"] = "normal";
    j["reduceOnly"] = "false";
    j["algoId"] = "";
    j["cTime"] = std::to_string(r.time);
    j["uTime"] = std::to_string(o.u_time);
    j["fillTime"] = r.fill_time ? std::to_string(r.fill_time) : "";
    return j;
  }

  Order* find_order(const Json& params) {
    const std::string id = text(params, "ordId");
    if (!id.empty()) {
      const auto it = order_by_id.find(id);
      return it == order_by_id.end() ? nullptr : &orders[it->second];
    }
    const std::string client = text(params, "clOrdId");
    if (client.empty()) return nullptr;
    const auto it = order_by_client.find(client);
    return it == order_by_client.end() ? nullptr : &orders[it->second];
  }

  // Candle row [ts, o, h, l, c, vol, volCcy, volCcyQuote, confirm] over
  // minutes [first, last] of the market.
  static Json candle_row(const Market& m, size_t first, size_t last, bool confirmed) {
    const auto& c = m.data.candles;
    double h = c[first].h, l = c[first].l, vol = 0, vol_ccy = 0, vol_quote = 0;
    for (size_t i = first; i <= last; ++i) {
      h = std::max(h, c[i].h);
      l = std::min(l, c[i].l);
      vol += c[i].vol;
      vol_ccy += c[i].vol_ccy;
      vol_quote += c[i].vol_quote;
    }
    // The fields are numbers: the trader reads numbers and texts alike, and
    // a row of numbers is one allocation instead of ten on every read.
    Json row = Json::array();
    auto& a = row.get_ref<Json::array_t&>();
    a.reserve(9);
    a.emplace_back(c[first].ts);
    a.emplace_back(c[first].o);
    a.emplace_back(h);
    a.emplace_back(l);
    a.emplace_back(c[last].c);
    a.emplace_back(vol);
    a.emplace_back(vol_ccy);
    a.emplace_back(vol_quote);
    a.emplace_back(confirmed ? 1 : 0);
    return row;
  }

  Json candles(const Json& params) {
    Market* m = market(text(params, "instId"));
    if (m == nullptr) return error("51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
    const int minutes = bar_minutes(text(params, "bar"));
    if (minutes == 0) return error("51000", "Parameter bar error");
    long limit = 100;
    if (const auto asked = number(params, "limit")) limit = static_cast<long>(*asked);
    limit = std::clamp(limit, 1L, 300L);
    const auto& c = m->data.candles;
    if (!started || c.empty()) return ok(Json::array());
    const std::int64_t span = static_cast<std::int64_t>(minutes) * kMinuteMs;
    auto bucket_of = [&](size_t i) { return c[i].ts / span; };
    const std::int64_t current = bucket_of(index);
    // Render every bar that completed since the last read.
    auto& [first_bucket, rows] = m->done[minutes];
    if (rows.empty()) first_bucket = bucket_of(0);
    size_t next = 0;
    {
      // The first minute of the next bar still to render.
      std::int64_t want = first_bucket + static_cast<std::int64_t>(rows.size());
      // Minutes are dense: bucket b starts at index (b * span - c[0].ts) / minute.
      const std::int64_t start_ms = std::max(c[0].ts, want * span);
      next = static_cast<size_t>((start_ms - c[0].ts) / kMinuteMs);
    }
    while (next < c.size() && bucket_of(next) < current) {
      const std::int64_t bucket = bucket_of(next);
      size_t last = next;
      while (last + 1 < c.size() && bucket_of(last + 1) == bucket) ++last;
      rows.push_back(candle_row(*m, next, last, true));
      next = last + 1;
    }
    Json data = Json::array();
    auto& out = data.get_ref<Json::array_t&>();
    out.reserve(static_cast<size_t>(limit));
    size_t start = index;
    while (start > 0 && bucket_of(start - 1) == current) --start;
    out.push_back(candle_row(*m, start, index, false));
    for (auto it = rows.rbegin(); it != rows.rend() && static_cast<long>(out.size()) < limit; ++it) out.push_back(*it);
    return ok(std::move(data));
  }
};

ReplayExchange::ReplayExchange(std::vector<MarketData> markets, double balance, ReplayCosts costs)
    : impl_(std::make_unique<Impl>()) {
  impl_->costs = costs;
  impl_->cash = balance;
  for (MarketData& data : markets) {
    Impl::Market m;
    m.inst_type = text(data.instrument, "instType");
    if (m.inst_type.empty()) m.inst_type = data.inst_id.size() > 5 && data.inst_id.substr(data.inst_id.size() - 5) == "-SWAP" ? "SWAP" : "FUTURES";
    m.face = field(data.instrument, "ctVal", 1) * field(data.instrument, "ctMult", 1);
    m.lot = field(data.instrument, "lotSz", 0);
    m.min = field(data.instrument, "minSz", 0);
    m.tick = field(data.instrument, "tickSz", 0);
    m.max_lever = field(data.instrument, "lever", 0);
    m.expires = static_cast<std::int64_t>(field(data.instrument, "expTime", 0));
    m.mmr = field(data.instrument, "mmr", m.max_lever > 0 ? 1 / (2 * m.max_lever) : 0.005);
    if (!data.candles.empty()) m.price = data.candles.front().o;
    minutes_ = std::max(minutes_, data.candles.size());
    impl_->by_id[data.inst_id] = impl_->markets.size();
    m.data = std::move(data);
    impl_->markets.push_back(std::move(m));
  }
  if (!impl_->markets.empty() && !impl_->markets.front().data.candles.empty()) {
    impl_->clock.origin_ = impl_->markets.front().data.candles.front().ts / 1000.0;
    impl_->clock.wall_ = impl_->clock.origin_;
  }
}

ReplayExchange::~ReplayExchange() = default;

std::int64_t ReplayExchange::minute_ts(size_t index) const {
  for (const auto& m : impl_->markets) {
    if (index < m.data.candles.size()) return m.data.candles[index].ts;
  }
  return 0;
}

const Clock& ReplayExchange::clock() const { return impl_->clock; }

void ReplayExchange::advance(size_t index) {
  Impl& s = *impl_;
  s.index = index;
  s.started = true;
  const std::int64_t ts = minute_ts(index);
  s.clock.wall_ = ts / 1000.0;
  for (auto& m : s.markets) {
    if (index >= m.data.candles.size()) continue;
    const Candle& c = m.data.candles[index];
    if (m.delivered) {
      m.price = c.c;
      continue;
    }
    if (m.expires > 0 && c.ts >= m.expires) {
      s.deliver(m);
      continue;
    }
    const double points[4] = {c.o, c.c >= c.o ? c.l : c.h, c.c >= c.o ? c.h : c.l, c.c};
    for (int i = 0; i < 4; ++i) {
      m.price = points[i];
      if (s.liquidated) continue;
      if (i == 0) s.charge_funding(m, c.ts, c.ts + kMinuteMs);
      s.match_resting(m);
      s.check_liquidation(c.ts);
    }
  }
  // The traders act at the minute's last second, on its close.
  s.clock.wall_ = ts / 1000.0 + 59;
}

double ReplayExchange::cash() const { return impl_->cash; }
double ReplayExchange::equity() const { return impl_->equity(); }
bool ReplayExchange::liquidated() const { return impl_->liquidated; }
std::int64_t ReplayExchange::liquidated_at() const { return impl_->liquidated_at; }
const std::vector<ReplayOrder>& ReplayExchange::orders() const { return impl_->log; }

double ReplayExchange::notional(const std::string& inst_id) const {
  double total = 0;
  const auto* m = impl_->market(inst_id);
  if (!m) return 0;
  for (const char* side : {"long", "short"}) {
    const auto it = impl_->positions.find({inst_id, side});
    if (it != impl_->positions.end()) total += it->second.pos * m->face * m->price;
  }
  return total;
}

double ReplayExchange::price(const std::string& inst_id) const {
  const auto* m = impl_->market(inst_id);
  return m ? m->price : 0;
}

double ReplayExchange::fees(const std::string& inst_id) const {
  const auto* m = impl_->market(inst_id);
  return m ? m->fees : 0;
}

double ReplayExchange::funding(const std::string& inst_id) const {
  const auto* m = impl_->market(inst_id);
  return m ? m->funding : 0;
}

Json ReplayExchange::place_order(const Json& params) {
  Impl& s = *impl_;
  const std::int64_t now = s.now_ms();
  const std::string inst_id = text(params, "instId");
  const std::string client = text(params, "clOrdId");
  Json item = Json{{"ordId", ""}, {"clOrdId", client}, {"tag", text(params, "tag")}, {"ts", std::to_string(now)},
                   {"sCode", "0"}, {"sMsg", "Order placed"}};
  auto refuse = [&](const std::string& code, const std::string& msg) {
    item["sCode"] = code;
    item["sMsg"] = msg;
    return envelope("1", "All operations failed", Json::array({item}));
  };
  Impl::Market* m = s.market(inst_id);
  if (m == nullptr) return refuse("51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  if (s.liquidated) return refuse("51008", "Order failed. Insufficient USDT margin in account");
  if (m->delivered) return refuse("51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  const std::string side = text(params, "side"), pos_side = text(params, "posSide"), type = text(params, "ordType");
  const std::string td_mode = text(params, "tdMode");
  if (td_mode != "cross" && td_mode != "isolated") return refuse("51000", "Parameter tdMode error");
  if ((side != "buy" && side != "sell") || (pos_side != "long" && pos_side != "short")) {
    return refuse("51000", "Parameter posSide error");
  }
  if (type != "market" && type != "limit") return refuse("51000", "Parameter ordType error");
  const auto size = number(params, "sz");
  if (!size || !(*size > 0)) return refuse("51000", "Parameter sz error");
  if (!multiple_of(*size, m->lot)) return refuse("51121", "Order quantity must be a multiple of the lot size.");
  if (*size + kEpsilon < m->min) return refuse("51020", "Your order should meet or exceed the minimum order amount.");
  double px = 0;
  if (type == "limit") {
    const auto price = number(params, "px");
    if (!price || !(*price > 0)) return refuse("51000", "Parameter px error");
    if (!multiple_of(*price, m->tick)) return refuse("51006", "Order price is not within the price limit");
    px = *price;
  }
  if (!client.empty() && s.order_by_client.count(client)) return refuse("51016", "Duplicated clOrdId");
  const bool opening = side == (pos_side == "long" ? "buy" : "sell");
  if (!opening) {
    double pending = 0;
    for (const size_t i : s.open) {
      const auto& o = s.orders[i];
      if (Impl::is_open(o) && !o.record.opening &&
          o.record.inst_id == inst_id && o.record.pos_side == pos_side) {
        pending += o.record.sz - o.acc_fill;
      }
    }
    const auto it = s.positions.find({inst_id, pos_side});
    const double held = it == s.positions.end() ? 0 : it->second.pos;
    if (*size > held - pending + kEpsilon) {
      return refuse("51169", "Order failed because you don't have any positions in this direction for this contract to reduce or close.");
    }
  }

  Impl::Order order;
  ReplayOrder& r = order.record;
  r.time = now;
  r.inst_id = inst_id;
  r.ord_id = s.fresh_id();
  r.cl_ord_id = client;
  r.side = side;
  r.pos_side = pos_side;
  r.ord_type = type;
  r.state = "live";
  r.sz = *size;
  r.px = px;
  r.opening = opening;
  order.tag = text(params, "tag");
  order.td_mode = td_mode;
  order.inst_type = m->inst_type;
  order.u_time = now;
  s.order_by_id[r.ord_id] = s.orders.size();
  if (!client.empty()) s.order_by_client[client] = s.orders.size();
  s.log_positions[r.ord_id] = s.log.size();
  s.log.push_back(r);
  s.orders.push_back(std::move(order));
  Impl::Order& placed = s.orders.back();

  const bool buy = side == "buy";
  if (type == "market") {
    // Slippage moves the fill against the order, to the next whole tick.
    double fill_px = m->price;
    if (s.costs.slippage > 0) {
      const double moved = m->price * (buy ? 1 + s.costs.slippage : 1 - s.costs.slippage);
      fill_px = moved;
      if (m->tick > 0) {
        const double ticks = buy ? std::ceil(moved / m->tick - 1e-9) : std::floor(moved / m->tick + 1e-9);
        fill_px = whole_ticks(ticks, m->tick);
      }
    }
    s.fill(placed, *size, fill_px, false);
  } else if (buy ? m->price <= px : m->price >= px) {
    s.fill(placed, *size, m->price, false);
  }
  if (Impl::is_open(placed)) s.open.push_back(s.orders.size() - 1);
  item["ordId"] = placed.record.ord_id;
  Json answer = ok(Json::array({item}));
  answer["inTime"] = std::to_string(now * 1000);
  answer["outTime"] = std::to_string(now * 1000);
  return answer;
}

Json ReplayExchange::get_order(const Json& params) {
  Impl& s = *impl_;
  if (text(params, "instId").empty()) return error("50014", "Parameter instId can not be empty.");
  const Impl::Order* order = s.find_order(params);
  if (order == nullptr || order->record.inst_id != text(params, "instId")) return error("51603", "Order does not exist.");
  return ok(Json::array({s.order_json(*order)}));
}

Json ReplayExchange::cancel_order(const Json& params) {
  Impl& s = *impl_;
  const std::int64_t now = s.now_ms();
  Impl::Order* order = s.find_order(params);
  Json item{{"clOrdId", text(params, "clOrdId")}, {"ordId", text(params, "ordId")}, {"ts", std::to_string(now)},
            {"sCode", "0"}, {"sMsg", ""}};
  if (order == nullptr || (order->record.state != "live" && order->record.state != "partially_filled")) {
    item["sCode"] = "51400";
    item["sMsg"] = "Order cancellation failed as the order has been filled, canceled or does not exist.";
    return envelope("1", "All operations failed", Json::array({item}));
  }
  order->record.state = "canceled";
  order->u_time = now;
  s.prune_open();
  s.log[s.log_index(*order)] = order->record;
  item["ordId"] = order->record.ord_id;
  item["clOrdId"] = order->record.cl_ord_id;
  return ok(Json::array({item}));
}

Json ReplayExchange::amend_order(const Json& params) {
  Impl& s = *impl_;
  Impl::Order* order = s.find_order(params);
  Json item{{"clOrdId", text(params, "clOrdId")}, {"ordId", text(params, "ordId")}, {"reqId", text(params, "reqId")},
            {"sCode", "0"}, {"sMsg", ""}};
  if (order == nullptr || (order->record.state != "live" && order->record.state != "partially_filled")) {
    item["sCode"] = "51603";
    item["sMsg"] = "Order does not exist.";
    return envelope("1", "All operations failed", Json::array({item}));
  }
  if (const auto sz = number(params, "newSz")) order->record.sz = *sz;
  if (const auto px = number(params, "newPx")) order->record.px = *px;
  s.log[s.log_index(*order)] = order->record;
  item["ordId"] = order->record.ord_id;
  return ok(Json::array({item}));
}

Json ReplayExchange::pending_orders(const Json& params) {
  Impl& s = *impl_;
  const std::string inst_id = text(params, "instId"), inst_type = text(params, "instType");
  Json data = Json::array();
  for (auto it = s.open.rbegin(); it != s.open.rend() && data.size() < 100; ++it) {
    const Impl::Order& order = s.orders[*it];
    const ReplayOrder& r = order.record;
    if (!Impl::is_open(order)) continue;
    if ((!inst_id.empty() && r.inst_id != inst_id) || (!inst_type.empty() && order.inst_type != inst_type)) continue;
    data.push_back(s.order_json(order));
  }
  return ok(std::move(data));
}

Json ReplayExchange::pending_algo_orders(const Json& params) {
  if (text(params, "ordType").empty()) return error("50014", "Parameter ordType can not be empty.");
  return ok(Json::array());
}

Json ReplayExchange::get_algo_order(const Json&) { return error("51603", "Order does not exist."); }

Json ReplayExchange::positions(const Json& params) {
  Impl& s = *impl_;
  const std::string inst_id = text(params, "instId"), inst_type = text(params, "instType");
  Json data = Json::array();
  for (const auto& [key, p] : s.positions) {
    if (p.pos <= 0) continue;
    const Impl::Market& m = *s.market(key.first);
    if ((!inst_id.empty() && key.first != inst_id) || (!inst_type.empty() && m.inst_type != inst_type)) continue;
    const double dir = key.second == "short" ? -1 : 1;
    const double notional = p.pos * m.face * m.price;
    const double lever = s.lever_of(key.first);
    const double upl = (m.price - p.avg) * p.pos * m.face * dir;
    double closing = 0;
    for (const size_t i : s.open) {
      const auto& o = s.orders[i];
      if (Impl::is_open(o) && !o.record.opening &&
          o.record.inst_id == key.first && o.record.pos_side == key.second) {
        closing += o.record.sz - o.acc_fill;
      }
    }
    Json row = Json::object();
    row["instType"] = m.inst_type;
    row["instId"] = key.first;
    row["mgnMode"] = "cross";
    row["posId"] = p.pos_id;
    row["posSide"] = key.second;
    row["pos"] = okx_number(p.pos);
    row["availPos"] = okx_number(std::max(0.0, p.pos - closing));
    row["avgPx"] = okx_number(p.avg);
    row["markPx"] = okx_number(m.price);
    row["last"] = okx_number(m.price);
    row["lever"] = okx_number(lever);
    row["notionalUsd"] = okx_number(notional);
    row["imr"] = okx_number(notional / lever);
    row["mmr"] = okx_number(notional * m.mmr);
    row["upl"] = okx_number(upl);
    row["ccy"] = "USDT";
    row["cTime"] = std::to_string(p.c_time);
    row["uTime"] = std::to_string(p.u_time);
    data.push_back(std::move(row));
  }
  return ok(std::move(data));
}

Json ReplayExchange::positions_history(const Json&) { return ok(Json::array()); }
Json ReplayExchange::bills_archive(const Json&) { return ok(Json::array()); }
Json ReplayExchange::withdrawal_history(const Json&) { return ok(Json::array()); }
Json ReplayExchange::funding_balances(const Json&) { return ok(Json::array()); }

Json ReplayExchange::trading_balance(const Json&) {
  Impl& s = *impl_;
  const double eq = s.equity();
  double imr = 0;
  for (const auto& [key, p] : s.positions) {
    if (p.pos > 0) imr += p.pos * s.market(key.first)->face * s.market(key.first)->price / s.lever_of(key.first);
  }
  const std::string now = std::to_string(s.now_ms());
  Json detail{{"ccy", "USDT"},           {"eq", okx_number(eq)},       {"cashBal", okx_number(s.cash)},
              {"availBal", okx_number(std::max(0.0, eq - imr))}, {"availEq", okx_number(std::max(0.0, eq - imr))},
              {"upl", okx_number(eq - s.cash)}, {"imr", okx_number(imr)}, {"mmr", okx_number(s.maintenance())},
              {"frozenBal", okx_number(imr)}, {"eqUsd", okx_number(eq)}, {"uTime", now}};
  Json row{{"uTime", now},
           {"totalEq", okx_number(eq)},
           {"adjEq", okx_number(eq)},
           {"imr", okx_number(imr)},
           {"mmr", okx_number(s.maintenance())},
           {"details", Json::array({detail})}};
  return ok(Json::array({row}));
}

Json ReplayExchange::account_config(const Json&) {
  return ok(Json::array({Json{{"uid", "0"}, {"mainUid", "0"}, {"acctLv", "2"}, {"posMode", "long_short_mode"},
                              {"autoLoan", false}, {"greeksType", "PA"}, {"level", "Lv1"}, {"ctIsoMode", "automatic"},
                              {"mgnIsoMode", "automatic"}, {"label", "backtest"}}}));
}

Json ReplayExchange::get_leverage(const Json& params) {
  Impl& s = *impl_;
  const std::string inst_id = text(params, "instId");
  if (inst_id.empty()) return error("50014", "Parameter instId can not be empty.");
  if (!s.market(inst_id)) return error("51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  const std::string lever = okx_number(s.lever_of(inst_id));
  Json data = Json::array();
  for (const char* side : {"long", "short"}) {
    data.push_back(Json{{"instId", inst_id}, {"mgnMode", text(params, "mgnMode")}, {"posSide", side}, {"lever", lever}});
  }
  return ok(std::move(data));
}

Json ReplayExchange::set_leverage(const Json& params) {
  Impl& s = *impl_;
  const std::string inst_id = text(params, "instId");
  const Impl::Market* m = s.market(inst_id);
  if (!m) return error("51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  const auto lever = number(params, "lever");
  if (!lever || *lever < 1 || (m->max_lever > 0 && *lever > m->max_lever + kEpsilon)) {
    return error("51004", "Order failed. The leverage you entered is invalid.");
  }
  s.leverage[inst_id] = *lever;
  return ok(Json::array({Json{{"instId", inst_id}, {"lever", okx_number(*lever)}, {"mgnMode", text(params, "mgnMode")},
                              {"posSide", text(params, "posSide")}}}));
}

Json ReplayExchange::fills_history(const Json& params) {
  Impl& s = *impl_;
  if (text(params, "instType").empty()) return error("50014", "Parameter instType can not be empty.");
  const std::string inst_id = text(params, "instId");
  long limit = 100;
  if (const auto asked = number(params, "limit")) limit = std::clamp(static_cast<long>(*asked), 1L, 100L);
  const std::string after = text(params, "after");
  const long long cursor = after.empty() ? 0 : std::atoll(after.c_str());
  // Like OKX, the history reaches back three months.
  const std::string oldest = std::to_string(s.now_ms() - kFillsHistoryMs);
  Json data = Json::array();
  for (auto it = s.fills.rbegin(); it != s.fills.rend() && static_cast<long>(data.size()) < limit; ++it) {
    const Json& row = *it;
    const std::string& ts = row["ts"].get_ref<const std::string&>();
    if (ts.size() < oldest.size() || (ts.size() == oldest.size() && ts < oldest)) break;
    if (cursor && std::atoll(row["billId"].get_ref<const std::string&>().c_str()) >= cursor) continue;
    if (!inst_id.empty() && row["instId"].get_ref<const std::string&>() != inst_id) continue;
    data.push_back(row);
  }
  return ok(std::move(data));
}

Json ReplayExchange::instruments(const Json& params) {
  Impl& s = *impl_;
  const std::string inst_type = text(params, "instType"), inst_id = text(params, "instId");
  if (inst_type.empty()) return error("50014", "Parameter instType can not be empty.");
  Json data = Json::array();
  for (const auto& m : s.markets) {
    if (m.inst_type != inst_type || (!inst_id.empty() && m.data.inst_id != inst_id)) continue;
    data.push_back(m.data.instrument);
  }
  return ok(std::move(data));
}

Json ReplayExchange::candlesticks(const Json& params) { return impl_->candles(params); }

}  // namespace harbrook::backtest
