#include "backtest/sweep.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace harbrook::backtest {

Json with_parameter(const Json& config, const std::string& path, const Json& value) {
  Json out = config;
  if (path == "martingale.intervals") {
    if (!value.is_number() || !(value.get<double>() > 0)) throw BacktestRefusal("martingale.intervals 的倍数必须是正数");
    Json& intervals = out["martingale"]["intervals"];
    if (!intervals.is_array()) throw BacktestRefusal("配置缺少 martingale.intervals");
    for (Json& interval : intervals) interval = interval.get<double>() * value.get<double>();
    return out;
  }
  const size_t dot = path.find('.');
  if (dot == std::string::npos) {
    if (path.empty() || !out.is_object()) throw BacktestRefusal("参数路径无效: " + path);
    out[path] = value;
    return out;
  }
  const std::string head = path.substr(0, dot), tail = path.substr(dot + 1);
  if (head != "martingale" || tail.empty() || tail.find('.') != std::string::npos) {
    throw BacktestRefusal("参数路径无效: " + path);
  }
  Json& m = out["martingale"];
  if (!m.is_object()) throw BacktestRefusal("配置缺少 martingale");
  m[tail] = value;
  if (tail == "n" && value.is_number_integer() && m.contains("intervals") && m["intervals"].is_array() &&
      !m["intervals"].empty()) {
    Json& intervals = m["intervals"];
    const auto n = static_cast<size_t>(std::max<long long>(1, value.get<long long>()));
    const Json last = intervals.back();
    while (intervals.size() < n) intervals.push_back(last);
    while (intervals.size() > n) intervals.erase(intervals.size() - 1);
  }
  return out;
}

std::vector<SweepRow> sweep_rows(const Json& config, const std::vector<SweepParameter>& parameters) {
  if (parameters.empty() || parameters.size() > kMaxSweepParameters) throw BacktestRefusal("请选择 1 到 3 个参数");
  size_t combinations = 1;
  for (const auto& p : parameters) {
    if (p.values.empty()) throw BacktestRefusal(p.path + " 没有取值");
    combinations *= p.values.size();
    if (combinations > kMaxSweepCombinations) throw BacktestRefusal("组合数超过 256");
  }
  std::vector<SweepRow> rows;
  for (size_t i = 0; i < combinations; ++i) {
    SweepRow row;
    row.values = Json::object();
    row.config = config;
    size_t rest = i;
    std::vector<size_t> pick(parameters.size());
    for (size_t k = parameters.size(); k-- > 0;) {
      pick[k] = rest % parameters[k].values.size();
      rest /= parameters[k].values.size();
    }
    for (size_t k = 0; k < parameters.size(); ++k) {
      const Json& value = parameters[k].values[pick[k]];
      row.values[parameters[k].path] = value;
      row.config = with_parameter(row.config, parameters[k].path, value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void mark_pareto(std::vector<SweepRow>& rows) {
  for (auto& row : rows) {
    row.pareto = false;
    if (row.summary.is_null()) continue;
    const double r = row.summary["return"].get<double>(), d = row.summary["max_drawdown"].get<double>();
    bool beaten = false;
    for (const auto& other : rows) {
      if (&other == &row || other.summary.is_null()) continue;
      const double ro = other.summary["return"].get<double>(), dd = other.summary["max_drawdown"].get<double>();
      if (ro >= r && dd <= d && (ro > r || dd < d)) {
        beaten = true;
        break;
      }
    }
    row.pareto = !beaten;
  }
}

void run_sweep(const Json& document, const std::string& symbol, const std::vector<MarketData>& markets,
               std::vector<SweepRow>& rows, const BacktestOptions& options, unsigned threads,
               const std::function<void(size_t, size_t)>& progress) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(1, rows.size())));
  std::atomic<size_t> next{0}, done{0};
  std::mutex progress_mutex;
  auto work = [&] {
    BacktestOptions own = options;
    own.progress = {};
    for (size_t i = next++; i < rows.size(); i = next++) {
      if (options.cancel && options.cancel->load()) break;
      SweepRow& row = rows[i];
      Json doc = document;
      doc["symbols"] = Json::object();
      doc["symbols"][symbol] = row.config;
      try {
        row.summary = summary_json(run_backtest(doc, markets, own));
      } catch (const std::exception& e) {
        row.summary = Json();
        row.error = e.what();
      }
      const size_t finished = ++done;
      if (progress) {
        std::lock_guard<std::mutex> hold(progress_mutex);
        progress(finished, rows.size());
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  mark_pareto(rows);
}

}  // namespace harbrook::backtest
