#include "launcher/backtest_command.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "backtest/backtest.h"
#include "backtest/history_cache.h"
#include "core/documents.h"
#include "launcher/command_line.h"
#include "launcher/data_directory.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using namespace harbrook::backtest;

constexpr const char* kBacktestUsage =
    "usage: Harbrook backtest --config FILE --symbol S [--symbol S ...] [--from T] [--to T] [--balance USDT] "
    "[--fee-maker R] [--fee-taker R] [--slippage R] [--candles-csv FILE | --candles-csv S=FILE ...] "
    "[--instrument FILE] [--json] [--orders FILE.csv] [--data-dir DIR]\n";
constexpr const char* kHistoryUsage = "usage: Harbrook history fetch --symbol S --from T --to T [--data-dir DIR]\n";

class Usage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int usage(const char* text, const std::string& message) {
  std::cerr << text << kProgramName << ": error: " << message << std::endl;
  return kExitUsage;
}

double rate_value(const std::string& option, const std::string& text, bool positive) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || (positive && v <= 0)) {
    throw Usage("argument " + option + ": invalid value '" + text + "'");
  }
  return v;
}

std::int64_t time_value(const std::string& option, const std::string& text) {
  try {
    return parse_time(text);
  } catch (const std::exception&) {
    throw Usage("argument " + option + ": invalid time '" + text + "' (epoch ms or YYYY-MM-DD[THH:MM[:SS]Z])");
  }
}

// A progress bar on standard error when it is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)), on_(::isatty(2) == 1) {}
  ~ProgressBar() { finish(); }
  void show(double fraction) {
    if (!on_) return;
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * 30 / 100;
    std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(30 - filled, '.').c_str(), percent);
    std::fflush(stderr);
    shown_ = true;
  }
  void finish() {
    if (on_ && shown_) std::fprintf(stderr, "\n");
    shown_ = false;
  }

 private:
  std::string label_;
  bool on_;
  bool shown_ = false;
  int last_ = -1;
};

struct BacktestArgs {
  std::optional<std::string> config, from, to, instrument, orders, data_dir;
  std::vector<std::string> symbols;
  std::vector<std::string> csv;
  double balance = 10000;
  ReplayCosts costs;
  bool json = false;
};

BacktestArgs parse_backtest(const std::vector<std::string>& args) {
  BacktestArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      out.json = true;
      continue;
    }
    static const char* kValued[] = {"--config", "--symbol", "--from", "--to", "--balance", "--fee-maker", "--fee-taker",
                                    "--slippage", "--candles-csv", "--instrument", "--orders", "--data-dir"};
    bool known = false;
    for (const char* name : kValued) known = known || a == name;
    if (!known) throw Usage("unrecognized argument: " + a);
    if (i + 1 >= args.size()) throw Usage("argument " + a + ": expected one argument");
    const std::string v = args[++i];
    if (a == "--config") out.config = v;
    else if (a == "--symbol") out.symbols.push_back(v);
    else if (a == "--from") out.from = v;
    else if (a == "--to") out.to = v;
    else if (a == "--balance") out.balance = rate_value(a, v, true);
    else if (a == "--fee-maker") out.costs.maker_fee = rate_value(a, v, false);
    else if (a == "--fee-taker") out.costs.taker_fee = rate_value(a, v, false);
    else if (a == "--slippage") out.costs.slippage = rate_value(a, v, false);
    else if (a == "--candles-csv") out.csv.push_back(v);
    else if (a == "--instrument") out.instrument = v;
    else if (a == "--orders") out.orders = v;
    else if (a == "--data-dir") out.data_dir = v;
  }
  if (!out.config) throw Usage("the following arguments are required: --config");
  if (out.symbols.empty()) throw Usage("the following arguments are required: --symbol");
  for (size_t i = 0; i < out.symbols.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (out.symbols[i] == out.symbols[j]) throw Usage("argument --symbol: " + out.symbols[i] + " given twice");
    }
  }
  return out;
}

std::string text_summary(const Json& s) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "period        %s .. %s (%s minutes)\n", s["from"].get<std::string>().c_str(),
                s["to"].get<std::string>().c_str(), s["minutes"].dump().c_str());
  out += line;
  std::snprintf(line, sizeof line, "balance       %.2f -> %.2f USDT (return %.2f%%, max drawdown %.2f%%)%s\n",
                s["balance"].get<double>(), s["final_equity"].get<double>(), s["return"].get<double>() * 100,
                s["max_drawdown"].get<double>() * 100, s["liquidated"].get<bool>() ? "  LIQUIDATED" : "");
  out += line;
  for (auto it = s["symbols"].begin(); it != s["symbols"].end(); ++it) {
    const Json& v = it.value();
    std::snprintf(line, sizeof line,
                  "%-22s cycles %d  take profits %d  stop losses %d  risk locks %d  max layers %d  max notional %.2f  "
                  "orders %d  fees %.4f  funding %.4f  gaps %d\n",
                  it.key().c_str(), v["cycles"].get<int>(), v["take_profits"].get<int>(), v["stop_losses"].get<int>(),
                  v["risk_locks"].get<int>(), v["max_layers"].get<int>(), v["max_notional"].get<double>(),
                  v["orders"].get<int>(), v["fees"].get<double>(), v["funding"].get<double>(), v["gaps"].get<int>());
    out += line;
  }
  return out;
}

int backtest(const BacktestArgs& a, const fs::path& executable) {
  // Inputs first, every one named when it is at fault.
  Json document;
  {
    std::error_code ec;
    if (!fs::is_regular_file(*a.config, ec)) throw BacktestInputError(*a.config + ": 无法读取文件");
    try {
      document = read_json(*a.config);
    } catch (const std::exception& e) {
      throw BacktestInputError(*a.config + ": " + e.what());
    }
  }
  const Json configuration = configuration_of(document);

  std::map<std::string, fs::path> csv_of;
  for (const std::string& entry : a.csv) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (a.symbols.size() != 1 || a.csv.size() != 1) {
        throw Usage("argument --candles-csv: with several symbols, give S=FILE for each");
      }
      csv_of[a.symbols[0]] = entry;
    } else {
      csv_of[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [symbol, path] : csv_of) {
    if (std::find(a.symbols.begin(), a.symbols.end(), symbol) == a.symbols.end()) {
      throw Usage("argument --candles-csv: " + symbol + " is not a --symbol");
    }
  }
  const std::int64_t from = a.from ? time_value("--from", *a.from) : std::numeric_limits<std::int64_t>::min() / 2;
  const std::int64_t to = a.to ? time_value("--to", *a.to) : std::numeric_limits<std::int64_t>::max() / 2;
  if (a.from && a.to && to <= from) throw Usage("argument --to: must be after --from");
  const fs::path data_dir = resolve_data_dir(a.data_dir, executable);

  std::vector<MarketData> markets;
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
  for (const std::string& symbol : a.symbols) {
    MarketData m;
    m.inst_id = symbol;
    const auto csv = csv_of.find(symbol);
    CachedHistory cached;
    if (csv == csv_of.end() || !a.instrument) cached = read_history(data_dir, symbol, from, to);
    if (csv != csv_of.end()) {
      for (const Candle& c : read_candles_csv(csv->second)) {
        if (c.ts >= from && c.ts < to) m.candles.push_back(c);
      }
    } else {
      m.candles = std::move(cached.candles);
      if (m.candles.empty()) {
        throw BacktestInputError(symbol + ": 历史缓存没有该时段的K线，请先运行 Harbrook history fetch");
      }
    }
    m.funding = std::move(cached.funding);
    m.instrument = a.instrument ? read_instrument_file(*a.instrument, symbol) : cached.instrument;
    if (m.instrument.is_null()) {
      throw BacktestInputError(symbol + ": 没有合约规格，请用 --instrument 指定或先运行 Harbrook history fetch");
    }
    if (m.candles.empty()) throw BacktestInputError(symbol + ": 所选时段没有K线");
    first = std::min(first, m.candles.front().ts);
    last = std::max(last, m.candles.back().ts);
    markets.push_back(std::move(m));
  }
  // One minute grid for every contract: the period asked, else what the candles cover.
  const std::int64_t start = a.from ? from - from % kMinuteMs : first;
  const std::int64_t end = a.to ? to : last + kMinuteMs;
  std::int64_t grid_start = end;
  for (MarketData& m : markets) {
    std::vector<Candle> dense = dense_minutes(m.candles, start, end, m.gaps);
    m.candles = std::move(dense);
    if (!m.candles.empty()) grid_start = std::min(grid_start, m.candles.front().ts);
  }
  // A contract whose history starts later than another's is carried from its first candle back to the
  // common start with that candle's open; those minutes count as gaps.
  for (MarketData& m : markets) {
    if (m.candles.empty() || m.candles.front().ts == grid_start) continue;
    std::vector<Candle> padded;
    const double open = m.candles.front().o;
    for (std::int64_t ts = grid_start; ts < m.candles.front().ts; ts += kMinuteMs) {
      Candle c;
      c.ts = ts;
      c.o = c.h = c.l = c.c = open;
      padded.push_back(c);
      ++m.gaps;
    }
    padded.insert(padded.end(), m.candles.begin(), m.candles.end());
    m.candles = std::move(padded);
  }

  BacktestOptions options;
  options.balance = a.balance;
  options.costs = a.costs;
  ProgressBar bar("backtest");
  options.progress = [&](size_t done, size_t total) { bar.show(total ? static_cast<double>(done) / total : 1); };
  const BacktestResult result = run_backtest(configuration, std::move(markets), options);
  bar.finish();

  if (a.orders) {
    std::ofstream out(*a.orders, std::ios::binary | std::ios::trunc);
    out << orders_csv(result);
    if (!out) throw BacktestInputError(*a.orders + ": 无法写入文件");
  }
  const Json summary = summary_json(result);
  if (a.json) {
    std::cout << summary.dump() << std::endl;
  } else {
    std::cout << text_summary(summary) << std::flush;
  }
  return 0;
}

}  // namespace

static bool asks_help(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "-h") != args.end() ||
         std::find(args.begin(), args.end(), "--help") != args.end();
}

int run_backtest_command(const std::vector<std::string>& args, const fs::path& executable) {
  if (asks_help(args)) {
    std::cout << kBacktestUsage << std::flush;
    return 0;
  }
  BacktestArgs parsed;
  try {
    parsed = parse_backtest(args);
    return backtest(parsed, executable);
  } catch (const Usage& e) {
    return usage(kBacktestUsage, e.what());
  } catch (const std::exception& e) {
    std::cerr << kProgramName << " backtest: " << e.what() << std::endl;
    return 1;
  }
}

int run_history_command(const std::vector<std::string>& args, const fs::path& executable) {
  if (asks_help(args)) {
    std::cout << kHistoryUsage << std::flush;
    return 0;
  }
  try {
    if (args.empty() || args[0] != "fetch") throw Usage("the command is: history fetch");
    std::optional<std::string> symbol, from, to, data_dir;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a != "--symbol" && a != "--from" && a != "--to" && a != "--data-dir") throw Usage("unrecognized argument: " + a);
      if (i + 1 >= args.size()) throw Usage("argument " + a + ": expected one argument");
      const std::string v = args[++i];
      (a == "--symbol" ? symbol : a == "--from" ? from : a == "--to" ? to : data_dir) = v;
    }
    if (!symbol || !from || !to) throw Usage("the following arguments are required: --symbol, --from, --to");
    const std::int64_t start = time_value("--from", *from), end = time_value("--to", *to);
    if (end <= start) throw Usage("argument --to: must be after --from");
    const fs::path dir = resolve_data_dir(data_dir, executable);
    ProgressBar bar("history " + *symbol);
    int requests = 0;
    fetch_history(dir, *symbol, start - start % kMinuteMs, end, [&](const FetchProgress& p) {
      bar.show(p.total_ms ? static_cast<double>(p.done_ms) / p.total_ms : 1);
      requests = p.requests;
    });
    bar.finish();
    const CachedHistory held = read_history(dir, *symbol, start - start % kMinuteMs, end);
    std::cout << *symbol << ": " << held.candles.size() << " candles, " << held.funding.size()
              << " funding rates in " << history_cache_path(dir).string() << std::endl;
    return 0;
  } catch (const Usage& e) {
    return usage(kHistoryUsage, e.what());
  } catch (const std::exception& e) {
    std::cerr << kProgramName << " history: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace harbrook::launcher
