// The simulator's fault injection as the fault suites use it: faults limited
// to one instrument, faults that last until cleared, empty answers, padded
// pages that page on, and the request log's record of what was applied.
#include <gtest/gtest.h>

#include "exchange/okx_client.h"
#include "simulator/simulator.h"

namespace harbrook::testing {
namespace {

class SimulatorFaultTest : public ::testing::Test {
 protected:
  okxsim::Simulator sim;
  std::unique_ptr<ExchangeApi> client;

  void SetUp() override {
    sim.start();
    ClientOptions options;
    options.api_key = okxsim::kDemoApiKey;
    options.secret_key = okxsim::kDemoSecretKey;
    options.passphrase = okxsim::kDemoPassphrase;
    options.flag = "1";
    options.base_url = sim.base_url();
    client = make_exchange_client(options);
  }
  // Drops the client while the simulator still exists; the sim member is destroyed only after
  // TearDown has run.
  void TearDown() override { client.reset(); }

  // A missing code comes back as "", which matches neither "0" nor "50001", so a malformed answer
  // fails the expectation instead of passing for success.
  std::string positions_code(const std::string& inst_id) {
    return client->positions(Json{{"instType", "SWAP"}, {"instId", inst_id}}).value("code", "");
  }
};

TEST_F(SimulatorFaultTest, FaultLimitedToOneInstrumentLeavesOthersAlone) {
  // The kind keeps its default, which the checks below pin down: the call answers 50001 and the
  // log names it "error_code".
  okxsim::Fault fault;
  fault.inst_id = okxsim::kSeedSwap;
  // Only matching calls use up the count. Of the six calls below, the third and fifth are refused,
  // and the sixth succeeds although it names the same instrument.
  fault.times = 2;
  sim.inject_fault("positions", fault);

  EXPECT_EQ(positions_code(okxsim::kSeedSwap2), "0");
  EXPECT_EQ(client->positions(Json{{"instType", "SWAP"}}).value("code", ""), "0") << "no instId: not matched";
  EXPECT_EQ(positions_code(okxsim::kSeedSwap), "50001");
  EXPECT_EQ(positions_code(okxsim::kSeedSwap2), "0");
  EXPECT_EQ(positions_code(okxsim::kSeedSwap), "50001");
  EXPECT_EQ(positions_code(okxsim::kSeedSwap), "0") << "used up after two matching calls";

  const auto log = sim.requests("positions");
  // The log also holds the calls that no fault touched. The size is asserted because the loop
  // indexes seen by positions in log.
  ASSERT_EQ(log.size(), 6u);
  // Each pair is the instrument the request named and the fault applied to it, with "" for none.
  const std::vector<std::pair<std::string, std::string>> seen = {
      {okxsim::kSeedSwap2, ""}, {"", ""}, {okxsim::kSeedSwap, "error_code"},
      {okxsim::kSeedSwap2, ""}, {okxsim::kSeedSwap, "error_code"}, {okxsim::kSeedSwap, ""}};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(std::make_pair(log[i].inst_id, log[i].fault), seen[i]) << "request " << i;
  }

  // An order names its instrument in the body.
  sim.inject_fault("place_order", fault);
  // The same settings are injected under another operation and get their own count there, since
  // the positions fault was already used up.
  const Json refused = client->place_order(Json{{"instId", okxsim::kSeedSwap}, {"tdMode", "cross"}, {"side", "buy"},
                                                {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}});
  EXPECT_EQ(refused.value("code", ""), "50001");
  EXPECT_EQ(sim.requests("place_order").back().inst_id, okxsim::kSeedSwap);
  EXPECT_TRUE(sim.orders(okxsim::kDemoAccount).empty()) << "a refused call does nothing";
}

TEST_F(SimulatorFaultTest, UntilClearedAndEmptyData) {
  okxsim::Fault empty;
  empty.kind = okxsim::Fault::Kind::kEmptyData;
  empty.times = okxsim::Fault::kUntilCleared;
  empty.inst_id = okxsim::kSeedSwap;
  sim.inject_fault("candlesticks", empty);
  const auto candles = [&](const std::string& inst_id) {
    return client->candlesticks(Json{{"instId", inst_id}, {"bar", "3m"}, {"limit", "200"}});
  };
  for (int i = 0; i < 5; ++i) {
    // Unlike an error fault, the answer keeps code "0" and only its data is empty, so a caller
    // looking at the code alone would see success.
    const Json answer = candles(okxsim::kSeedSwap);
    EXPECT_EQ(answer.value("code", ""), "0");
    EXPECT_EQ(answer["data"], Json::array()) << "call " << i;
  }
  // The other instrument still gets all 200 rows it asks for, so the limit to one instrument holds
  // for this kind of fault too.
  EXPECT_EQ(candles(okxsim::kSeedSwap2)["data"].size(), 200u);
  sim.clear_faults();
  EXPECT_EQ(candles(okxsim::kSeedSwap)["data"].size(), 200u);
}

TEST_F(SimulatorFaultTest, FullPagesOfConditionalOrdersPageOn) {
  okxsim::Fault full;
  full.kind = okxsim::Fault::Kind::kFullPage;
  // One use for each page requested below; both must come from the same injected fault.
  full.times = 2;
  sim.inject_fault("pending_algo_orders", full);
  const Json first = client->pending_algo_orders(Json{{"ordType", "conditional"}, {"instId", okxsim::kSeedSwap}});
  ASSERT_EQ(first["data"].size(), 100u);
  // A reference into first, which therefore has to stay alive and unchanged while last is read.
  const Json& last = first["data"].back();
  EXPECT_EQ(last.value("instId", ""), okxsim::kSeedSwap);
  EXPECT_EQ(last.value("ordType", ""), "conditional");
  EXPECT_EQ(last.value("state", ""), "live");
  EXPECT_EQ(last.value("reduceOnly", ""), "true");
  // The id of the last row is the paging cursor: passing it as "after" asks for the rows beyond
  // it.
  const std::string cursor = last.value("algoId", "");
  ASSERT_FALSE(cursor.empty());
  const Json second = client->pending_algo_orders(
      Json{{"ordType", "conditional"}, {"instId", okxsim::kSeedSwap}, {"after", cursor}});
  ASSERT_EQ(second["data"].size(), 100u);
  // Ids fall from page to page, so the next page must start below the cursor. They are compared as
  // numbers because as text "9" would sort after "10".
  EXPECT_LT(std::stoll(second["data"][0].value("algoId", "")), std::stoll(cursor)) << "the next page goes on";
}

TEST_F(SimulatorFaultTest, PartialFillCancelsTheRestOfAnOrder) {
  okxsim::Fault thin;
  thin.kind = okxsim::Fault::Kind::kPartialFill;
  // Half of the 3 ordered fills, giving 1.5. The count is left at its default, which the second
  // order below shows to be a single use.
  thin.fill_ratio = 0.5;
  sim.inject_fault("place_order", thin);
  const Json order{{"instId", okxsim::kSeedSwap}, {"tdMode", "cross"}, {"side", "buy"},
                   {"posSide", "long"},         {"ordType", "market"}, {"sz", "3"}};
  const Json placed = client->place_order(order);
  ASSERT_EQ(placed.value("code", ""), "0") << placed.dump();
  // The placing answer has code "0" even for a partial fill, so the outcome has to be read from
  // the order record: "canceled", yet with 1.5 filled and a position of that size.
  const Json record = sim.order(okxsim::kDemoAccount, placed["data"][0].value("ordId", ""));
  EXPECT_EQ(record.value("state", ""), "canceled");
  EXPECT_EQ(record.value("accFillSz", ""), "1.5");
  ASSERT_EQ(sim.positions(okxsim::kDemoAccount).size(), 1u);
  EXPECT_EQ(sim.positions(okxsim::kDemoAccount)[0].value("pos", ""), "1.5");

  // The next order fills whole again.
  const Json again = client->place_order(order);
  EXPECT_EQ(sim.order(okxsim::kDemoAccount, again["data"][0].value("ordId", "")).value("state", ""), "filled");
}

TEST_F(SimulatorFaultTest, ControlFormTakesTheInstrumentAndTheNewKind) {
  // A count of -1 does not run out: all three calls below come back empty.
  sim.control("inject_fault", Json{{"operation", "positions"}, {"kind", "empty_data"}, {"times", -1},
                                   {"instId", okxsim::kSeedSwap}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->positions(Json{{"instType", "SWAP"}, {"instId", okxsim::kSeedSwap}})["data"], Json::array());
  }
  const Json log = sim.control("requests", Json{{"operation", "positions"}});
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["instId"], okxsim::kSeedSwap);
  EXPECT_EQ(log[0]["fault"], "empty_data");
  // An unknown kind raises instead of falling back to a default fault.
  EXPECT_THROW(sim.control("inject_fault", Json{{"operation", "positions"}, {"kind", "sometimes"}}), std::runtime_error);
}

}  // namespace
}  // namespace harbrook::testing
