// Trader saves through the process's memo of the state file: the file always
// ends up as a read-modify-write of its current bytes, whoever wrote them, and
// the document is parsed again only when those bytes changed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "engine/engine_fixture.h"
#include "engine/state_file_memo.h"

namespace harbrook {
namespace {

using testing::EngineTestContext;
using testing::sample_config;

TEST(StateFileMemoTest, SavesOfSeveralTradersReuseTheDocumentTheyWrote) {
  EngineTestContext env;
  auto a = env.trader("A-USDT-SWAP", sample_config());
  auto b = env.trader("B-USDT-SWAP", sample_config());
  StateFileMemo& memo = state_file_memo(env.context.state_path);
  const int parses = memo.parses();
  for (int i = 1; i <= 5; ++i) {
    a->last_observed_price = 100 + i;
    a->_save_strategy_state();
    b->last_observed_price = 200 + i;
    b->_save_strategy_state();
  }
  EXPECT_EQ(memo.parses(), parses) << "the file held what this process wrote";
  EXPECT_EQ(env.record("A-USDT-SWAP")["last_observed_price"], 105.0);
  EXPECT_EQ(env.record("B-USDT-SWAP")["last_observed_price"], 205.0);
}

TEST(StateFileMemoTest, ChangesByOthersBetweenSavesAreKept) {
  static const struct {
    const char* change;
    bool in_place;  // rewritten in the same file (same inode, same size)
  } cases[] = {{"replaced atomically", false}, {"rewritten in place", true}};
  for (const auto& c : cases) {
    EngineTestContext env;
    auto a = env.trader("A-USDT-SWAP", sample_config());
    a->_save_strategy_state();
    Json document = env.state();
    document["note"] = "aaaa";
    document["symbol_states"]["X-USDT-SWAP"] = Json{{"in_position", false}};
    env.write_state(document);
    a->_save_strategy_state();

    // Same length, so size and (coarse) time stamps need not change.
    std::string text = testing::read_file(env.context.state_path);
    text.replace(text.find("aaaa"), 4, "bbbb");
    if (c.in_place) {
      testing::write_file(env.context.state_path, text);
    } else {
      atomic_write_text(env.context.state_path, text);
    }
    a->last_observed_price = 42;
    a->_save_strategy_state();

    const Json saved = env.state();
    EXPECT_EQ(saved["note"], "bbbb") << c.change;
    EXPECT_TRUE(saved["symbol_states"].contains("X-USDT-SWAP")) << c.change;
    EXPECT_EQ(saved["symbol_states"]["A-USDT-SWAP"]["last_observed_price"], 42.0) << c.change;
  }
}

// A record is formed straight from the trader's fields: the text must be the
// document form of state_record(), for flat, layered and ledger-laden traders.
TEST(StateFileMemoTest, RecordTextIsTheDocumentFormOfTheRecord) {
  EngineTestContext env;
  auto t = env.trader("A-USDT-SWAP", sample_config());
  const auto same = [&](const char* what) {
    std::string text;
    t->append_state_record(text, 2, 1767225600.25);
    std::string expected;
    append_document_json(expected, t->state_record(1767225600.25), 2);
    EXPECT_EQ(text, expected) << what;
  };
  same("flat");
  t->in_position = true;
  t->layer_idx = 1;
  t->fill_prices = {100.5, 99.8};
  t->layer_highs = {101.0, 99.9};
  t->last_observed_price = 1e-05;
  t->pending_exit_px = 99.1;
  t->pending_exit_order_id = "引号\"";
  t->layer_sizes = Json::array({1.0, 3});
  t->parked_cycles = Json::array({Json{{"id", "c1"}, {"sizes", Json::array()}, {"px", 100.25}}});
  t->execution_guard = Json{{"cl_ord_id", "ORVOR1"}, {"nested", Json{{"x", Json::object()}}}};
  t->pending_config = sample_config();
  same("in position with a ledger");
}

// A save that would change only the record's save time writes nothing: the
// file is already that state. Any other change, or a file that someone else
// wrote, is written.
TEST(StateFileMemoTest, SaveThatChangesOnlyItsTimeWritesNothing) {
  EngineTestContext env;
  auto a = env.trader("A-USDT-SWAP", sample_config());
  a->last_observed_price = 100;
  a->_save_strategy_state();
  StateFileMemo& memo = state_file_memo(env.context.state_path);
  const std::string written = testing::read_file(env.context.state_path);
  const int skipped = memo.skipped();
  a->_save_strategy_state();
  EXPECT_EQ(memo.skipped(), skipped + 1);
  EXPECT_EQ(testing::read_file(env.context.state_path), written);

  a->last_observed_price = 101;
  a->_save_strategy_state();
  EXPECT_EQ(env.record("A-USDT-SWAP")["last_observed_price"], 101.0);
  EXPECT_NE(env.record("A-USDT-SWAP")["updated_at"], parse_json(written)["symbol_states"]["A-USDT-SWAP"]["updated_at"]);

  // Rewritten by someone else with the same content: written again, in this
  // process's form.
  const Json document = env.state();
  testing::write_file(env.context.state_path, document.dump());
  a->_save_strategy_state();
  EXPECT_EQ(memo.skipped(), skipped + 1);
  EXPECT_EQ(testing::read_file(env.context.state_path), write_json(env.state()));
}

TEST(StateFileMemoTest, RemovedFileStartsAFreshDocument) {
  EngineTestContext env;
  auto a = env.trader("A-USDT-SWAP", sample_config());
  auto b = env.trader("B-USDT-SWAP", sample_config());
  std::filesystem::remove(env.context.state_path);
  a->_save_strategy_state();
  const Json saved = env.state();
  EXPECT_TRUE(saved["symbol_states"].contains("A-USDT-SWAP"));
  EXPECT_FALSE(saved["symbol_states"].contains("B-USDT-SWAP")) << "a record from memory came back";
}

TEST(StateFileMemoTest, FailedSavesLeaveNothingBehindInMemory) {
  EngineTestContext env;
  auto a = env.trader("A-USDT-SWAP", sample_config());
  auto b = env.trader("B-USDT-SWAP", sample_config());
  b->last_observed_price = 7;
  b->_save_strategy_state();

  // A record that cannot be written: the save fails, the file is untouched,
  // and the edit must not ride along with the next trader's save.
  b->last_observed_price = std::nan("");
  EXPECT_THROW(b->_save_strategy_state(), JsonError);
  EXPECT_NE(env.error_log.text().find("保存运行状态失败"), std::string::npos);
  EXPECT_NO_THROW(a->_save_strategy_state());
  EXPECT_EQ(env.record("B-USDT-SWAP")["last_observed_price"], 7.0);

  // Unreadable and malformed files raise on every save, naming the file.
  std::filesystem::remove(env.context.state_path);
  std::filesystem::create_directory(env.context.state_path);
  EXPECT_THROW(a->_save_strategy_state(), std::system_error);
  std::filesystem::remove(env.context.state_path);
  testing::write_file(env.context.state_path, "{\"symbol_states\": ");
  try {
    a->_save_strategy_state();
    ADD_FAILURE() << "malformed state file accepted";
  } catch (const JsonError& e) {
    EXPECT_NE(std::string(e.what()).find(env.context.state_path.string()), std::string::npos) << e.what();
  }
  EXPECT_NE(env.error_log.text().find("读取运行状态失败"), std::string::npos);
  EXPECT_EQ(testing::read_file(env.context.state_path), "{\"symbol_states\": ") << "a malformed file is never repaired";
}

}  // namespace
}  // namespace harbrook
