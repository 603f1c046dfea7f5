// The worker trading a whole new cycle beside older exposure that was enrolled
// before the start: its own layers and take profit move only its own share,
// and the enrolled position and order are never closed, amended or cancelled.
#include <gtest/gtest.h>

#include "exchange/okx_client.h"
#include "ledger/prepare_external_inventory.h"
#include "scenario_fixture.h"

namespace harbrook::testing {
namespace {

using Orders = std::vector<std::string>;

TEST_F(WorkerScenarioTest, NewCycleTradesBesideEnrolledInventoryWithoutClosingIntoIt) {
  document["symbols"][kScenarioContract] = config_with();
  sim.set_position(okxsim::kDemoAccount, kScenarioContract, "long", 5, 90);
  const Json resting = sim.manual_order(okxsim::kDemoAccount, Json{{"instId", kScenarioContract},
                                                                   {"tdMode", "cross"},
                                                                   {"side", "sell"},
                                                                   {"posSide", "long"},
                                                                   {"ordType", "limit"},
                                                                   {"sz", "2"},
                                                                   {"px", "150"}});
  const std::string enrolled_order = resting["data"][0].value("ordId", "");
  {
    ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim.base_url(),
                          std::chrono::seconds(10)};
    auto client = make_exchange_client(options);
    const Json result = prepare_many(dir.path(), {kScenarioContract}, "demo", *client, *client);
    ASSERT_EQ(result["ledgers"][kScenarioContract]["positions"]["long"], 5.0);
  }
  sim.clear_requests();

  // The same path as a plain cycle: open, add, close layer 1 on its turn, add
  // twice, the combined take profit placed and filled.
  sim.set_price_path(kScenarioContract, {100, 99.6, 100, 99.94, 99.5, 99.1, 98.2, 98.5, 99.6}, "3m");
  start_worker();
  ASSERT_TRUE(eventually([&] { return record().value("sleep_until", 0.0) > 0; })) << telemetry().dump();

  const Orders expected = {
      "TST-USDT-SWAP buy long market 1",  "TST-USDT-SWAP buy long market 3", "TST-USDT-SWAP sell long market 3",
      "TST-USDT-SWAP buy long market 3",  "TST-USDT-SWAP buy long market 9",
      "TST-USDT-SWAP sell long limit 13 @99.59"};
  EXPECT_EQ(orders(), expected);
  // Every market order of a trader with enrolled inventory ran under the
  // execution guard and every order protects resting older orders.
  for (const auto& request : sim.requests("place_order")) {
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body.value("stpMode", ""), "cancel_taker") << request.body;
    if (body.value("ordType", "") == "market") {
      EXPECT_TRUE(body.value("clOrdId", "").starts_with("ORVOR")) << request.body;
    }
  }
  EXPECT_TRUE(sim.requests("cancel_order").empty());
  EXPECT_TRUE(sim.requests("amend_order").empty());

  const Json r = record();
  EXPECT_EQ(r["in_position"], false);
  EXPECT_EQ(r["external_inventory"]["positions"]["long"], 5.0);
  EXPECT_EQ(r["external_inventory"]["orders"][0]["ordId"], enrolled_order);
  EXPECT_EQ(sim.order(okxsim::kDemoAccount, enrolled_order)["state"], "live");
  EXPECT_EQ(open_sizes(sim.positions(okxsim::kDemoAccount), kScenarioContract)["long"], 5.0);
  EXPECT_EQ(telemetry()["symbols"][kScenarioContract]["error"], "");
}

}  // namespace
}  // namespace harbrook::testing
