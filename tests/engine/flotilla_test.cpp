/*
 * Checks how Flotilla keeps its traders in step with a JSON document on disk. Constructing a
 * Flotilla already performs a first load, so the document and any saved state have to be in place
 * before that. Later edits take effect through load_config, which goes by the document's
 * modification time. The outcome is read from the held symbols, the trader pointers, the two logs
 * and the state file. A contract that leaves the document while it still has a position is kept
 * with entries off until the position ends.
 */
#include "engine/flotilla.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"

namespace harbrook {
namespace {

using testing::EngineTestContext;
using testing::sample_config;

class FlotillaTest : public ::testing::Test {
 protected:
  EngineTestContext env;
  // Number of documents written so far in this test; it feeds the modification time below.
  int edits_ = 0;

  // Writes orvo.json with the given contracts and a modification time that
  // differs from every earlier edit (file systems may keep coarse times).
  void write_config(std::initializer_list<const char*> symbols, double delay = 0.5) {
    Json listed = Json::object();
    for (const char* s : symbols) listed[s] = sample_config();
    write_symbols(listed, delay);
  }
  void write_symbols(const Json& symbols, double delay = 0.5) {
    Json doc = Json::object();
    doc["symbol_delay"] = delay;
    doc["symbols"] = symbols;
    testing::write_file(env.context.config_path, write_json(doc));
    namespace fs = std::filesystem;
    // The stamp is one hour ago plus the edit count in seconds, so the first edit lands 3599
    // seconds back and the second 3598. Successive edits therefore differ by at least a second.
    // This has to follow the write, which sets the time itself.
    fs::last_write_time(env.context.config_path,
                        fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++edits_));
  }
  std::vector<std::string> held(const Flotilla& f) { return f.symbols(); }
};

TEST_F(FlotillaTest, UnchangedDocumentCostsNothing) {
  write_config({"BTC-USDT-SWAP", "ETH-USDT-SWAP"}, 1.5);
  Flotilla f(env.context, ExchangeClients{});
  EXPECT_EQ(held(f), (std::vector<std::string>{"BTC-USDT-SWAP", "ETH-USDT-SWAP"}));
  EXPECT_EQ(f.symbol_delay(), 1.5);
  EXPECT_NE(env.main_log.text().find("[配置加载] 当前交易对: ['BTC-USDT-SWAP', 'ETH-USDT-SWAP']"), std::string::npos);
  // Taken after construction, so whatever the first load saves is already included and only the
  // second load could change it.
  const std::string state = testing::read_file(env.context.state_path);
  env.main_log.clear();
  f.load_config();
  EXPECT_EQ(env.main_log.text(), "");
  EXPECT_EQ(testing::read_file(env.context.state_path), state);
}

TEST_F(FlotillaTest, EditedDocumentAddsAndRetires) {
  write_config({"BTC-USDT-SWAP", "ETH-USDT-SWAP"});
  Flotilla f(env.context, ExchangeClients{});
  auto btc = f.trader("BTC-USDT-SWAP");
  // Builds an open cycle by hand: layer 0 filled at 100. This alone separates BTC, which must
  // stay, from ETH, which may go.
  btc->in_position = true;
  btc->layer_idx = 0;
  btc->fill_prices = btc->layer_highs = {100};

  write_config({"SOL-USDT-SWAP"});
  env.main_log.clear();
  f.load_config();
  EXPECT_EQ(held(f), (std::vector<std::string>{"BTC-USDT-SWAP", "SOL-USDT-SWAP"}));
  EXPECT_FALSE(btc->entrading);
  // The same object is kept rather than rebuilt, so the position fields set above survive the
  // load.
  EXPECT_EQ(f.trader("BTC-USDT-SWAP"), btc);
  const std::string log = env.main_log.text();
  EXPECT_NE(log.find("BTC-USDT-SWAP 已从配置删除但仍有策略仓位，停止新开/加仓并继续管理平仓"), std::string::npos);
  EXPECT_NE(log.find("移除币对：ETH-USDT-SWAP"), std::string::npos);
  EXPECT_NE(log.find("新增币对：SOL-USDT-SWAP"), std::string::npos);

  // The warning repeats on every load until the exposure has ended.
  write_config({"SOL-USDT-SWAP"});
  env.main_log.clear();
  f.load_config();
  EXPECT_NE(env.main_log.text().find("BTC-USDT-SWAP 已从配置删除"), std::string::npos);
  // Ends the exposure. The fresh write that follows gives the document a new time, so the next
  // load really reconsiders the contract and drops it.
  btc->_reset_position_state();
  write_config({"SOL-USDT-SWAP"});
  f.load_config();
  EXPECT_EQ(held(f), (std::vector<std::string>{"SOL-USDT-SWAP"}));

  // Listed again, a retired contract trades with its own switch once more.
  write_config({"SOL-USDT-SWAP", "BTC-USDT-SWAP"});
  f.load_config();
  ASSERT_TRUE(f.trader("BTC-USDT-SWAP"));
  EXPECT_TRUE(f.trader("BTC-USDT-SWAP")->entrading);
}

TEST_F(FlotillaTest, InvalidDocumentIsLoggedAndRetried) {
  write_config({"BTC-USDT-SWAP"});
  Flotilla f(env.context, ExchangeClients{});
  const auto mtime = f.last_config_mtime();
  // A delay of 0.05 lies under the lower bound of 0.1, so the whole document is refused and its
  // new contract is not taken up either.
  write_config({"ETH-USDT-SWAP"}, 0.05);
  f.load_config();
  const char* expected = "配置加载失败: 交易对间隔应为 0.1 到 60 秒";
  EXPECT_NE(env.main_log.text().find(expected), std::string::npos);
  EXPECT_NE(env.error_log.text().find(expected), std::string::npos);
  EXPECT_EQ(held(f), (std::vector<std::string>{"BTC-USDT-SWAP"}));
  // The remembered time stays at the last good load. The refused document thus still counts as
  // changed, and that causes the retry below.
  EXPECT_EQ(f.last_config_mtime(), mtime);
  env.error_log.clear();
  f.load_config();
  EXPECT_NE(env.error_log.text().find(expected), std::string::npos) << "the next call must try again";
}

TEST_F(FlotillaTest, RetiredContractNeverOpensAgain) {
  write_config({"BTC-USDT-SWAP", "ETH-USDT-SWAP"});
  Flotilla f(env.context, ExchangeClients{});
  auto btc = f.trader("BTC-USDT-SWAP");
  btc->in_position = true;
  btc->layer_idx = 0;
  btc->fill_prices = btc->layer_highs = {100};

  // An edit under the open cycle waits as the pending configuration, then the
  // contract leaves the document.
  Json larger = sample_config();
  // Only the size changes. With a layer open, the edit must not reach the running configuration.
  larger["sz"] = 2;
  write_symbols(Json{{"BTC-USDT-SWAP", larger}, {"ETH-USDT-SWAP", sample_config()}});
  f.load_config();
  ASSERT_FALSE(btc->pending_config.is_null());
  write_config({"ETH-USDT-SWAP"});
  f.load_config();
  ASSERT_EQ(f.trader("BTC-USDT-SWAP"), btc);
  EXPECT_FALSE(btc->entrading);

  // Whatever configuration reaches it afterwards — under the open cycle, or its
  // pending one once the cycle has ended, as the decision pass applies it —
  // entries stay off.
  btc->update_config(larger);
  EXPECT_FALSE(btc->entrading);
  ASSERT_EQ(btc->pending_config, larger);
  btc->_reset_position_state();
  // Now flat, the trader takes the configuration over: sz becomes 2 and the pending slot is
  // emptied. The configuration itself has entries on, so only the retirement can keep them off.
  btc->update_config(btc->pending_config);
  EXPECT_EQ(btc->config["sz"], 2);
  EXPECT_TRUE(btc->pending_config.is_null());
  EXPECT_FALSE(btc->entrading);
  EXPECT_EQ(env.record("BTC-USDT-SWAP")["entrading"], false);
  f.load_config();
  EXPECT_FALSE(btc->entrading);

  // Listed again, it trades with its own switch.
  write_config({"ETH-USDT-SWAP", "BTC-USDT-SWAP"});
  f.load_config();
  // The pointer is unchanged, so the load above, with an unedited document, did not drop the flat
  // retired trader. It is revived in place.
  EXPECT_EQ(f.trader("BTC-USDT-SWAP"), btc);
  EXPECT_TRUE(btc->entrading);
}

TEST_F(FlotillaTest, RefusedStateStopsOnlyItsOwnContract) {
  Json state = Json::object();
  // The saved ETH record has an object for parked_cycles, and loading that trader refuses it.
  state["symbol_states"]["ETH-USDT-SWAP"] = parse_json(R"({"in_position": false, "parked_cycles": {}})");
  env.write_state(state);
  write_config({"BTC-USDT-SWAP", "ETH-USDT-SWAP", "SOL-USDT-SWAP"});
  Flotilla f(env.context, ExchangeClients{});
  EXPECT_EQ(held(f), (std::vector<std::string>{"BTC-USDT-SWAP", "SOL-USDT-SWAP"}));
  const char* kNamed = "ETH-USDT-SWAP 配置加载失败: 轮次状态文件格式无效";
  EXPECT_NE(env.error_log.text().find(kNamed), std::string::npos) << env.error_log.text();
  EXPECT_NE(env.main_log.text().find(kNamed), std::string::npos);

  // An operator switches a contract after the refused one off: it applies.
  Json off = sample_config();
  off["entrading"] = false;
  write_symbols(Json{{"BTC-USDT-SWAP", sample_config()}, {"ETH-USDT-SWAP", sample_config()}, {"SOL-USDT-SWAP", off}});
  env.error_log.clear();
  f.load_config();
  EXPECT_FALSE(f.trader("SOL-USDT-SWAP")->entrading);
  EXPECT_NE(env.error_log.text().find(kNamed), std::string::npos) << "each load of the document names it once";

  // Retried on every call without repeating the same line.
  env.error_log.clear();
  env.main_log.clear();
  // The document is unedited, so these calls only retry ETH. Its failure was already reported for
  // this document and stays silent.
  f.load_config();
  f.load_config();
  EXPECT_EQ(env.error_log.text(), "");
  EXPECT_EQ(env.main_log.text(), "");

  // Starts from the current state rather than the one written at the top, so records saved since
  // then for the other contracts are kept.
  Json fixed = env.state();
  fixed["symbol_states"].erase("ETH-USDT-SWAP");
  env.write_state(fixed);
  // Only the state file was repaired, so it is the retry that admits ETH. It joins at the end,
  // after SOL, not in document order.
  f.load_config();
  EXPECT_EQ(held(f), (std::vector<std::string>{"BTC-USDT-SWAP", "SOL-USDT-SWAP", "ETH-USDT-SWAP"}));
  EXPECT_NE(env.main_log.text().find("新增币对：ETH-USDT-SWAP"), std::string::npos);
  env.main_log.clear();
  f.load_config();
  EXPECT_EQ(env.main_log.text(), "") << "nothing left to retry";
}

TEST_F(FlotillaTest, MissingDocumentIsLoggedNotRaised) {
  // No document was written here. Construction must still succeed, leaving an empty set and a
  // logged error.
  Flotilla f(env.context, ExchangeClients{});
  EXPECT_TRUE(f.symbol_traders().empty());
  EXPECT_NE(env.error_log.text().find("配置加载失败: "), std::string::npos);
}

}  // namespace
}  // namespace harbrook
