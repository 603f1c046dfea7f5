// The backtest and history fetch commands as an operator runs them: the real
// executable, input files, the summary, refusals with their file and line,
// exit statuses, and a download from the simulator's past into the cache that
// a backtest then runs on.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "simulator/simulator.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/worker/layered_config.h"
#include "testing/worker/worker_root.h"

namespace harbrook::testing {
namespace {

constexpr const char* kContract = "TST-USDT-SWAP";
constexpr std::int64_t kStart = 1699999200000;  // 2023-11-14T22:00:00Z

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BacktestCommandTest : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    atomic_json(dir / "orvo.json", Json{{"symbol_delay", 0.5},
                                        {"symbols", {{kContract, layered_test_config({{"sjjg", 0}, {"entrading", false}})}}}});
    atomic_json(dir / "instrument.json", Json{{"code", "0"}, {"msg", ""}, {"data", {linear_test_contract(kContract)}}});
  }

  // One flat candle a minute per price; `skip` leaves minutes out.
  std::string candles(const std::vector<double>& prices, const std::set<size_t>& skip = {}) {
    std::string csv = "ts,o,h,l,c,vol,volCcy,volCcyQuote,confirm\n";
    for (size_t i = 0; i < prices.size(); ++i) {
      if (skip.count(i)) continue;
      const std::string p = number_text(prices[i]);
      csv += std::to_string(kStart + static_cast<std::int64_t>(i) * 60000) + "," + p + "," + p + "," + p + "," + p +
             ",1,1,100,1\n";
    }
    return csv;
  }

  ProcessResult backtest(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{harbrook_binary().string(), "backtest"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessOptions o;
    o.env["HARBROOK_DATA_DIR"] = (dir / "data").string();
    return run_process(argv, o);
  }

  std::vector<std::string> standard(const std::string& csv) {
    return {"--config", (dir / "orvo.json").string(), "--symbol", kContract, "--candles-csv", csv, "--instrument",
            (dir / "instrument.json").string()};
  }
};

TEST_F(BacktestCommandTest, SummaryOrdersAndGapsFromACandleFile) {
  // Open at 100, add at 99.6; 100.02 is layer 1's best and 99.94 turns back
  // from it in profit: layer 1 closes. Minutes 5 and 6 are missing and carried
  // at 99.94.
  write_text(dir / "c.csv", candles({100, 99.6, 100, 100.02, 99.94, 99.94, 99.94, 99.9, 99.9}, {5, 6}));
  auto args = standard((dir / "c.csv").string());
  args.insert(args.end(), {"--json", "--orders", (dir / "orders.csv").string(), "--balance", "1000", "--fee-taker",
                           "0.001", "--slippage", "0"});
  const ProcessResult r = backtest(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json s = parse_json(r.out);
  EXPECT_EQ(s["from"], "2023-11-14T22:00:00Z");
  EXPECT_EQ(s["to"], "2023-11-14T22:09:00Z");
  EXPECT_EQ(s["balance"], 1000.0);
  const Json& c = s["symbols"][kContract];
  EXPECT_EQ(c["gaps"], 2);
  EXPECT_EQ(c["cycles"], 1);
  EXPECT_EQ(c["orders"], 3);
  EXPECT_EQ(c["max_layers"], 2);
  EXPECT_EQ(c["take_profits"], 1);
  EXPECT_EQ(c["stop_losses"], 0);
  EXPECT_NEAR(c["max_notional"].get<double>(), 4 * 100.02, 1e-9);  // two layers at 100.02
  EXPECT_NEAR(c["fees"].get<double>(), (100 + 3 * 99.6 + 3 * 99.94) * 0.001, 1e-9);
  // Layer 1 closed 3 x 0.34 in profit; layer 0 is open at 100 against 99.9.
  EXPECT_NEAR(s["final_equity"].get<double>(), 1000 + 3 * 0.34 - 0.1 - c["fees"].get<double>(), 1e-6);
  EXPECT_NEAR(s["return"].get<double>(), (s["final_equity"].get<double>() - 1000) / 1000, 1e-9);
  EXPECT_GT(s["max_drawdown"].get<double>(), 0);
  EXPECT_EQ(s["liquidated"], false);
  const std::string orders = read_text(dir / "orders.csv");
  EXPECT_EQ(orders.substr(0, orders.find('\n')),
            "time,symbol,side,pos_side,ord_type,layer,size,price,fill_price,fee,pnl,state,cl_ord_id");
  EXPECT_NE(orders.find(",TST-USDT-SWAP,sell,long,market,1,3,,99.94,0.29982,1.02,filled,"), std::string::npos) << orders;
  EXPECT_EQ(std::count(orders.begin(), orders.end(), '\n'), 4);
  // Nothing of the data directory was touched.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST_F(BacktestCommandTest, BadInputIsRefusedWithFileAndLine) {
  const std::string good = candles({100, 100, 100});
  struct Case {
    std::string name, csv, message;
  } cases[] = {
      {"number", "ts,o,h,l,c\n" + std::to_string(kStart) + ",100,100,100,100\n" + std::to_string(kStart + 60000) +
                     ",100,1x0,100,100\n",
       "bad.csv:3: 价格无法读取或不是正数"},
      {"repeat", good + std::to_string(kStart + 120000) + ",100,100,100,100\n", "bad.csv:5: 时间重复"},
      {"backwards", good + std::to_string(kStart) + ",100,100,100,100\n", "bad.csv:5: 时间倒退"},
      {"high", std::to_string(kStart) + ",100,99,98,99.5\n", "bad.csv:1: 最高价或最低价与开收盘价矛盾"},
  };
  for (const Case& c : cases) {
    write_text(dir / "bad.csv", c.csv);
    const ProcessResult r = backtest(standard((dir / "bad.csv").string()));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  const ProcessResult missing = backtest(standard((dir / "none.csv").string()));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none.csv: 无法读取文件"), std::string::npos) << missing.err;

  write_text(dir / "c.csv", good);
  auto args = standard((dir / "c.csv").string());
  args[3] = "OTHER-USDT-SWAP";
  EXPECT_EQ(backtest(args).status, 1);
}

TEST_F(BacktestCommandTest, CommandLineErrorsExitWithTwo) {
  write_text(dir / "c.csv", candles({100, 100}));
  const std::vector<std::vector<std::string>> bad = {
      {"--symbol", kContract},
      {"--config", (dir / "orvo.json").string()},
      {"--config", (dir / "orvo.json").string(), "--symbol", kContract, "--balance", "-5"},
      {"--config", (dir / "orvo.json").string(), "--symbol", kContract, "--from", "yesterday"},
      {"--config", (dir / "orvo.json").string(), "--symbol", kContract, "--frobnicate"},
      {"--config", (dir / "orvo.json").string(), "--symbol", kContract, "--symbol", "B-USDT-SWAP", "--candles-csv",
       (dir / "c.csv").string()},
  };
  for (const auto& args : bad) {
    const ProcessResult r = backtest(args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
    EXPECT_NE(r.err.find("usage: Harbrook backtest"), std::string::npos) << r.err;
  }
}

// The download from the simulator's past: a whole day into the cache, a
// second fetch of the same day asks for nothing more, an interrupted fetch
// resumes where it stopped, and a backtest runs on the cache.
TEST(HistoryFetchTest, DownloadsResumesAndFeedsABacktest) {
  TempDir dir;
  okxsim::Simulator sim;
  std::atomic<int> candle_reads{0};
  std::atomic<int> fail_at{5};
  sim.set_request_hook([&](const std::string& operation, bool after) {
    if (after || operation != "history_candles") return true;
    return ++candle_reads != fail_at.load();
  });
  sim.start();
  const std::string day_from = "2024-03-01", day_to = "2024-03-02";
  ProcessOptions o;
  o.env["HARBROOK_OKX_BASE_URL"] = sim.base_url();
  o.env["HARBROOK_DATA_DIR"] = (dir / "data").string();
  const std::vector<std::string> fetch{harbrook_binary().string(), "history", "fetch", "--symbol", "BTC-USDT-SWAP",
                                       "--from", day_from, "--to", day_to};

  const ProcessResult broken = run_process(fetch, o);
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_EQ(candle_reads.load(), 5);
  const ProcessResult resumed = run_process(fetch, o);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("BTC-USDT-SWAP: 1440 candles, 3 funding rates"), std::string::npos) << resumed.out;
  // 15 pages of 100 reach back past the day's first minute; the one dropped
  // was asked again and the four before it were not.
  EXPECT_EQ(candle_reads.load(), 5 + 11);
  EXPECT_EQ(sim.call_count("funding_rate_history"), 1);
  const ProcessResult again = run_process(fetch, o);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(candle_reads.load(), 16);
  // The download kept within the public limits the simulator enforces.
  const Json stats = sim.rate_stats();
  EXPECT_EQ(stats["history_candles"]["refused"], 0) << stats.dump();
  EXPECT_EQ(stats["funding_rate_history"]["refused"], 0) << stats.dump();

  const Json config = layered_test_config({{"sz", 0.01}, {"jgjd", 1}, {"sjjg", 0}, {"cwsx", 0}});
  atomic_json(dir / "orvo.json", Json{{"symbol_delay", 0.5}, {"symbols", {{"BTC-USDT-SWAP", config}}}});
  const ProcessResult run = run_process({harbrook_binary().string(), "backtest", "--config", (dir / "orvo.json").string(),
                                         "--symbol", "BTC-USDT-SWAP", "--from", day_from, "--to", day_to, "--json"},
                                        o);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json s = parse_json(run.out);
  EXPECT_EQ(s["minutes"], 1440);
  EXPECT_EQ(s["symbols"]["BTC-USDT-SWAP"]["gaps"], 0);
  EXPECT_GT(s["symbols"]["BTC-USDT-SWAP"]["orders"].get<int>(), 2);
  // Funding of 00:00, 08:00 and 16:00 reached the open position.
  EXPECT_NE(s["symbols"]["BTC-USDT-SWAP"]["funding"].get<double>(), 0);
}

}  // namespace
}  // namespace harbrook::testing
